// What a hostile neighbour or a careless caller may put in the download's
// way besides a link: a named pipe, a socket or a directory where the partial
// file belongs, and destinations that reach a store's blobs by a way round
// ("blobs/./", a folder below blobs/, another spelling).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/store_locks.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/planted_link.h"
#include "tests/support/standin_control.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace download_tests {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

#ifndef _WIN32
enum class Special { fifo, socket };

// A named pipe or a socket is no file of ours: it goes like a link, and the
// download goes on from byte 0 instead of failing every run for good.
class SpecialFileAsPartialTest : public DownloadTest, public ::testing::WithParamInterface<Special> {};

TEST_P(SpecialFileAsPartialTest, IsRemovedAndTheDownloadCompletes) {
  fs::create_directories(partial().parent_path());
  if (GetParam() == Special::fifo) {
    ASSERT_EQ(::mkfifo(partial().c_str(), 0644), 0);
  } else {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = partial().string();
    if (name.size() >= sizeof address.sun_path) {
      ::close(fd);
      GTEST_SKIP() << "path too long for a socket";
    }
    std::copy(name.begin(), name.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  EXPECT_EQ(run(3), destination_);

  EXPECT_EQ(ai_runtime::sha256_file(destination_), ai_runtime::sha256_hex(model_bytes()));
  EXPECT_THAT(log_, Contains(HasSubstr("不是本程序的文件，已删除")));
  EXPECT_TRUE(pauses_.empty()) << "no attempt failed on it";
}

INSTANTIATE_TEST_SUITE_P(Cases, SpecialFileAsPartialTest, ::testing::Values(Special::fifo, Special::socket),
                         [](const auto& info) { return std::string(info.param == Special::fifo ? "Fifo" : "Socket"); });
#endif

// A directory there may hold someone's files: it stays, and the call says so
// in plain words at once, without retries that could never get past it.
TEST_F(DownloadTest, ADirectoryAsPartialIsRefusedAtOnceAndKept) {
  test_support::Sandbox::write_file(partial() / "别人的文件.txt", "kept");

  try {
    run(3);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("是一个目录")) << e.what();
  }
  EXPECT_EQ(test_support::Sandbox::read_file(partial() / "别人的文件.txt"), "kept");
  EXPECT_TRUE(pauses_.empty()) << "no retry";
  EXPECT_TRUE(hub_->requests().empty());
}

// Destinations in the blobs directory of a store other than the configured
// one, by ways round the plain "blobs/<name>".
class RoundaboutBlobsDestinationTest : public DownloadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoundaboutBlobsDestinationTest, IsRefusedWithNothingWritten) {
  const fs::path store = sandbox_->base() / "另一个库";
  fs::create_directories(store / "blobs");
  fs::create_directories(store / "manifests");
  const fs::path spelled = ai_runtime::path_from_utf8(GetParam());
#ifndef _WIN32
  if (spelled.begin()->string() == "BLOBS") GTEST_SKIP() << "another directory where names keep their case";
#endif
  destination_ = store / spelled;

  try {
    run(3);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("模型的下载位置不能在 Ollama 模型库的记录目录")) << e.what();
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(store / "blobs", ec)) << "no partial or lock file among the blobs";
  EXPECT_TRUE(hub_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundaboutBlobsDestinationTest,
                         ::testing::Values("blobs/./x.gguf", "blobs/子目录/x.gguf", "manifests/../blobs/x.gguf",
                                           "BLOBS/x.gguf"),
                         [](const auto& info) {
                           const std::string p = info.param;
                           return std::string(p == "blobs/./x.gguf"              ? "Dot"
                                              : p == "manifests/../blobs/x.gguf" ? "DotDot"
                                              : p == "BLOBS/x.gguf"              ? "OtherCase"
                                                                                 : "Subfolder");
                         });

// A folder link to the configured store's blobs (made by a user who moved
// things around): a destination through it lies among the blobs all the
// same, though the file itself does not exist yet.
TEST_F(DownloadTest, DestinationThroughALinkToTheBlobsIsRefused) {
  const fs::path root = sandbox_->model_root();
  sandbox_->set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(root));
  const fs::path blobs = ai_runtime::store_blobs_dir(root);
  fs::create_directories(blobs);
  const fs::path alias = sandbox_->base() / "快捷方式";
  std::error_code ec;
  fs::create_directory_symlink(blobs, alias, ec);
  if (ec || !fs::is_symlink(fs::symlink_status(alias, ec))) GTEST_SKIP() << "no folder links here";
  destination_ = alias / "Qwen3-8B-Q4_K_M.gguf";

  try {
    run(3);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("模型的下载位置不能在 Ollama 模型库的记录目录")) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(blobs, ec)) << "no partial or lock file among the blobs";
  EXPECT_TRUE(hub_->requests().empty());
}

// Links named like a temporary of an ended copy, to the user's file: the
// sweep before the free-space test never deletes what they name.
class LinkNamedLikeATemporaryTest : public DownloadTest,
                                    public ::testing::WithParamInterface<test_support::LinkKind> {};

TEST_P(LinkNamedLikeATemporaryTest, LeavesWhatItNamesUntouched) {
  ai_runtime::ProcessOptions options;
  options.program = test_support::caller_exe();
  ai_runtime::ChildProcess child = ai_runtime::start_process(options);
  const std::string dead = std::to_string(child.pid());
  child.wait(std::chrono::seconds(30));
  const fs::path notes = sandbox_->base() / "张三" / "notes.txt";
  test_support::Sandbox::write_file(notes, "张三的笔记");
  const fs::path link =
      destination_.parent_path() / (ai_runtime::path_to_utf8(partial().filename()) + ".tmp-" + dead + "-1-2");
  if (!test_support::plant_link(GetParam(), notes, link)) GTEST_SKIP() << "no such link on this system";
  sandbox_->set_env("PARLAVO_TEST_FREE_SPACE_BYTES", "0");

  EXPECT_THROW(run(3), std::runtime_error);

  EXPECT_EQ(test_support::Sandbox::read_file(notes), "张三的笔记");
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkNamedLikeATemporaryTest,
                         ::testing::Values(test_support::LinkKind::symbolic, test_support::LinkKind::hard),
                         [](const auto& info) { return test_support::link_kind_name(info.param); });

}  // namespace
}  // namespace download_tests
