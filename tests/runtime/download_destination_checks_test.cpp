// What download_model does before its first request: destinations that name
// no file or lie among a store's records are refused with nothing written,
// and the temporaries of a killed copy into the download directory are
// removed before the free-space test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "tests/runtime/download_fixture.h"
#include "tests/runtime/store_test_support.h"
#include "tests/support/standin_control.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace download_tests {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool is_empty_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

struct CarelessCase {
  const char* label;
  const char* destination;  // relative to a fresh current directory
};

class CarelessDestinationTest : public DownloadTest, public ::testing::WithParamInterface<CarelessCase> {};

TEST_P(CarelessDestinationTest, NamesNoFileAndIsRefusedWithNothingWritten) {
  const fs::path here = sandbox_->base() / "当前目录";
  fs::create_directories(here);
  store_tests::ScopedCurrentDirectory cwd(here);
  destination_ = ai_runtime::path_from_utf8(GetParam().destination);

  try {
    run(3);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("模型的下载位置必须是一个文件的路径：")) << e.what();
  }
  EXPECT_TRUE(is_empty_dir(here)) << "no .part or .lock in the current directory";
  EXPECT_TRUE(hub_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CarelessDestinationTest,
                         ::testing::Values(CarelessCase{"Empty", ""}, CarelessCase{"Blank", "  "},
                                           CarelessCase{"CurrentDirectory", "."}, CarelessCase{"ParentDirectory", ".."},
                                           CarelessCase{"TrailingSeparator", "子目录/"}),
                         [](const auto& info) { return std::string(info.param.label); });

class StoreRecordsDestinationTest : public DownloadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoreRecordsDestinationTest, IsRefusedWithNothingWritten) {
  const fs::path root = sandbox_->model_root();
  sandbox_->set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(root));
  const std::string where = GetParam();
  fs::path dir = where == "blobs"       ? ai_runtime::store_blobs_dir(root)
                 : where == "manifests" ? ai_runtime::store_manifests_dir(root) / "registry.ollama.ai"
                                        : sandbox_->base() / "另一个库" / "blobs";
  fs::create_directories(dir);
  if (where == "other") fs::create_directories(dir.parent_path() / "manifests");
  destination_ = dir / (std::string(ai_runtime::BLOB_NAME_PREFIX) + ai_runtime::sha256_hex(model_bytes()));

  try {
    run(3);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("模型的下载位置不能在 Ollama 模型库的记录目录")) << e.what();
  }
  EXPECT_TRUE(is_empty_dir(dir)) << "no partial or lock file among the records";
  EXPECT_TRUE(hub_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreRecordsDestinationTest, ::testing::Values("blobs", "manifests", "other"),
                         [](const auto& info) { return std::string(info.param); });

long own_pid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// The id of a process that has ended.
long ended_pid() {
  ai_runtime::ProcessOptions options;
  options.program = test_support::caller_exe();
  ai_runtime::ChildProcess child = ai_runtime::start_process(options);
  long pid = child.pid();
  child.wait(std::chrono::seconds(30));
  return pid;
}

// A copy into the download directory that was killed (an earlier
// installation's partial file carried over across volumes) leaves its
// temporary; on a small volume every later run would fail the free-space
// test because of it.
TEST_F(DownloadTest, TemporariesOfEndedCopiesAreRemovedBeforeTheFreeSpaceTest) {
  const fs::path dir = destination_.parent_path();
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(own_pid());
  const std::string part = ai_runtime::path_to_utf8(partial().filename());
  const std::string file = ai_runtime::path_to_utf8(destination_.filename());
  const std::vector<std::string> ended = {part + ".tmp-" + dead + "-3-123456", file + ".tmp-" + dead + "-0-7"};
  const std::vector<std::string> kept = {
      part + ".tmp-" + alive + "-0-1",   // a copy of this process, still at work
      "notes.txt.tmp-" + dead + "-1-2",  // not a file of the download
      part + ".tmp-x-1-2",               // not our pattern
  };
  for (const auto& name : ended) test_support::Sandbox::write_file(dir / name, std::string(1 << 20, 'T'));
  for (const auto& name : kept) test_support::Sandbox::write_file(dir / name, "kept");
  sandbox_->set_env("PARLAVO_TEST_FREE_SPACE_BYTES", "0");

  try {
    run(3);
    ADD_FAILURE() << "no free-space failure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("完成翻译模型至少还需要")) << e.what();
  }

  for (const auto& name : ended) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

}  // namespace
}  // namespace download_tests
