// A registration holds the store's lock while it writes; what killed writers
// of ours leave in the store (the temporary of a cross-volume move in blobs/,
// of a manifest write in the manifests tree) is removed by the next
// registration; files of anyone else stay; and the manifest's own temporary
// never lies in its tag directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/store_locks.h"
#include "runtime/store_layout.h"
#include "runtime/store_temporaries.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace {

namespace fs = std::filesystem;
using ai_runtime::path_from_utf8;
using ai_runtime::path_to_utf8;

struct NameCase {
  const char* name;
  bool ours;
};

class TemporaryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TemporaryName, OnlyOurPatternCounts) {
  EXPECT_EQ(ai_runtime::_is_own_temporary_name(path_from_utf8(GetParam().name)), GetParam().ours) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, TemporaryName,
                         ::testing::Values(NameCase{"sha256-0123abcd.tmp-4242-0-123456", true},
                                           NameCase{"8b.tmp-1-2-3", true}, NameCase{"标签.tmp-77-12-0", true},
                                           NameCase{"sha256-0123abcd", false}, NameCase{"sha256-0123abcd.tmp", false},
                                           NameCase{"notes.tmp-1-2", false}, NameCase{"x.tmp-1-2-3x", false},
                                           NameCase{"x.tmp-a-2-3", false}, NameCase{".tmp-1-2-3", false},
                                           NameCase{"x.tmp-1--3", false}, NameCase{"x.tmp-1-2-3-4", false},
                                           NameCase{"latest", false}));

class StoreTemporariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.set_env("OLLAMA_MODELS", path_to_utf8(root()));
    int port = test_support::free_loopback_port();
    sandbox_.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(port));
    sandbox_.set_env("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));
    sandbox_.set_env("PARLAVO_TEST_MODEL_SIZE", "64");
    sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", std::string(64, 'a'));
    exe_ = test_support::copy_standin(sandbox_.base() / "程序");
    server_.emplace(exe_, ai_runtime::ollama_environment());
  }

  fs::path root() const { return sandbox_.model_root(); }
  fs::path source() const { return sandbox_.base() / "downloads" / "model.gguf"; }
  fs::path tag_dir() const { return ai_runtime::model_manifest_path().parent_path(); }
  void import() {
    test_support::Sandbox::write_file(source(), std::string(64, 'M'));
    ai_runtime::import_model(exe_, source());
  }

  test_support::Sandbox sandbox_;
  fs::path exe_;
  std::optional<test_support::StandinServer> server_;
};

TEST_F(StoreTemporariesTest, TheNextRegistrationRemovesOurStraysAndNothingElse) {
  const fs::path blobs = ai_runtime::store_blobs_dir(root());
  // The manifests of every model: a directory for each, a file for each tag.
  const fs::path library = ai_runtime::store_manifest_path(root()).parent_path().parent_path();
  const std::string blob_name = path_to_utf8(ai_runtime::store_blob_path(root(), std::string(64, 'a')).filename());
  // What a registration writes as the manifest: a killed write of it leaves
  // the whole text or a first part of it.
  import();
  const std::string manifest = test_support::Sandbox::read_file(ai_runtime::model_manifest_path());
  const std::vector<std::pair<fs::path, std::string>> strays = {
      {blobs / (blob_name + ".tmp-4242-0-123456"), "stray"},              // a killed cross-volume move
      {library / "qwen3" / "8b.tmp-4242-1-99", manifest.substr(0, 100)},  // a killed manifest write, old style
      {library / "其他" / "latest.tmp-17-0-5", manifest},
      {library / "其他" / "v2.tmp-17-0-6", ""},
      {ai_runtime::store_work_dir(root()) / "8b.tmp-4242-2-7", "stray"},  // a killed manifest write
  };
  // A user's tag may be named like a temporary of ours ("v1.tmp-1-2-3" is a
  // valid tag); it holds a manifest of its own.
  const std::string user_manifest = R"({"schemaVersion":2,"layers":[]})";
  const std::vector<std::pair<fs::path, std::string>> foreign = {
      {ai_runtime::store_blob_path(root(), "bbbb"), "foreign"},
      {blobs / (blob_name + ".tmp"), "foreign"},
      {blobs / "notes.tmp-1-2", "foreign"},
      {blobs / "x.tmp-1-2-3x", "foreign"},
      {blobs / "photo.jpg.tmp-1-2-3", "foreign"},  // not named after a blob
      {library / "qwen3" / "4b", "foreign"},
      {library / "qwen3" / "keep.tmp-a-b-c", "foreign"},
      {library / "llama3" / "v1.tmp-1-2-3", user_manifest},
      {library / "qwen3" / "8b.tmp-1-2-4", manifest + "\n"},
      {root() / "readme.tmp-1-2-3", "foreign"},  // not a directory we sweep
      {ai_runtime::_download_directory(root()) / (std::string(ai_runtime::MODEL_FILE_NAME) + ".tmp-1-2-3"), "foreign"},
  };
  for (const auto& [file, bytes] : strays) test_support::Sandbox::write_file(file, bytes);
  for (const auto& [file, bytes] : foreign) test_support::Sandbox::write_file(file, bytes);
  // A directory of that name is no file of ours.
  fs::create_directories(blobs / "dir.tmp-1-2-3");

  import();

  for (const auto& [file, bytes] : strays) EXPECT_FALSE(fs::exists(file)) << path_to_utf8(file);
  for (const auto& [file, bytes] : foreign) {
    ASSERT_TRUE(fs::exists(file)) << path_to_utf8(file);
    EXPECT_EQ(test_support::Sandbox::read_file(file), bytes) << path_to_utf8(file);
  }
  EXPECT_TRUE(fs::is_directory(blobs / "dir.tmp-1-2-3"));
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
}

// The tag directory is watched during registrations: no file but the tag
// itself may ever appear in it.
TEST_F(StoreTemporariesTest, TheManifestsTemporaryNeverLiesInTheTagDirectory) {
#ifdef _WIN32
  // Under Wine a directory listed without pause while files are renamed into
  // it slows each registration to seconds; WriteFileAtomic's own test shows
  // where this build puts the temporary.
  GTEST_SKIP() << "watching a directory this closely is for the Linux build";
#endif
  import();
  fs::create_directories(tag_dir());
  std::atomic<bool> done{false};
  auto watcher = std::async(std::launch::async, [&] {
    std::set<std::string> seen;
    while (!done) {
      std::error_code ec;
      for (fs::directory_iterator it(tag_dir(), ec), end; !ec && it != end; it.increment(ec))
        seen.insert(path_to_utf8(it->path().filename()));
    }
    return seen;
  });
  for (int i = 0; i < 20; ++i) ai_runtime::import_model(exe_, ai_runtime::model_blob_path());
  done = true;
  EXPECT_EQ(watcher.get(), std::set<std::string>{"8b"});
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(ai_runtime::store_work_dir(root())))
    if (ai_runtime::_is_own_temporary_name(entry.path().filename())) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << "no temporary left in our own directory either";
}

TEST_F(StoreTemporariesTest, ARegistrationWaitsWhileAnotherHoldsTheStore) {
  using namespace std::chrono_literals;
  fs::create_directories(ai_runtime::store_work_dir(root()));
  auto other = ai_runtime::try_lock_file(ai_runtime::store_lock_path(root()));
  ASSERT_TRUE(other);
  test_support::Sandbox::write_file(source(), std::string(64, 'M'));
  std::vector<std::string> log;
  std::atomic<bool> stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    ai_runtime::import_model(
        exe_, source(), ai_runtime::MODEL_NAME, [&](const std::string& line) { log.push_back(line); },
        [&] { return stop.load(); });
  });
  EXPECT_EQ(waiting.wait_for(700ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(ai_runtime::model_blob_path())) << "nothing written while another holds the store";
  other->release();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  waiting.get();
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Ollama 模型库正由另一个注册写入，等待其完成后继续...");

  // Cancelled while it waits: nothing happens to the store.
  other = ai_runtime::try_lock_file(ai_runtime::store_lock_path(root()));
  ASSERT_TRUE(other);
  fs::remove(ai_runtime::model_manifest_path());
  stop = true;
  EXPECT_THROW(ai_runtime::import_model(exe_, ai_runtime::model_blob_path(), ai_runtime::MODEL_NAME, {},
                                        [&] { return stop.load(); }),
               ai_runtime::DownloadCancelled);
  EXPECT_FALSE(fs::exists(ai_runtime::model_manifest_path()));
}

}  // namespace
