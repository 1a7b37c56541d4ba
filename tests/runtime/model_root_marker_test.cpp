// The marker of the model root, written only when it does not hold the root
// already; a marker that cannot be replaced (held open by the main program,
// or immutable) costs a log line, not the call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/store_test_support.h"
#include "tests/support/planted_link.h"
#include "tests/support/sandbox.h"
#include "tests/support/undeletable_file.h"

#ifdef _WIN32
#include "tests/support/file_holder.h"
#endif

namespace {

using namespace store_tests;
using test_support::Sandbox;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string NOT_UPDATED = "模型位置记录文件暂时无法更新，本次仍使用此模型位置：";

class MarkerRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.set_env("OLLAMA_MODELS", u8(sandbox_.model_root())); }

  fs::path resolve() {
    return ai_runtime::resolve_model_root(true, [this](const std::string& line) { log_.push_back(line); });
  }

  Sandbox sandbox_;
  std::vector<std::string> log_;
};

TEST_F(MarkerRewriteTest, MarkerThatHoldsTheRootIsNotRewritten) {
  resolve();
  const fs::path marker = ai_runtime::model_root_marker();
  const auto identity = ai_runtime::file_identity(marker);
  ASSERT_TRUE(identity);

  EXPECT_EQ(resolve(), sandbox_.model_root());

  EXPECT_EQ(ai_runtime::file_identity(marker), identity) << "a rewrite would be a new file";
  EXPECT_EQ(Sandbox::read_file(marker), u8(sandbox_.model_root()));
  EXPECT_TRUE(log_.empty());
}

// A link in the marker's place that names a file with the root's text is not
// taken for the marker: the marker is written in its place, and the file it
// named stays as it was.
TEST_F(MarkerRewriteTest, LinkInTheMarkersPlaceIsReplacedNotFollowed) {
  const fs::path other = sandbox_.base() / "别人的文件.txt";
  Sandbox::write_file(other, u8(sandbox_.model_root()));
  fs::create_directories(ai_runtime::runtime_state_dir());
  if (!test_support::plant_link(test_support::LinkKind::hard, other, ai_runtime::model_root_marker())) {
    GTEST_SKIP() << "no hard links here";
  }

  resolve();

  EXPECT_FALSE(ai_runtime::is_link_itself(ai_runtime::model_root_marker()));
  EXPECT_FALSE(ai_runtime::same_file(other, ai_runtime::model_root_marker()));
  EXPECT_EQ(Sandbox::read_file(other), u8(sandbox_.model_root()));
}

#ifndef _WIN32
// The immutable flag (as root): the marker of an earlier root cannot be
// replaced. (Wine renames over a read-only file, so the Windows build shows
// this with a marker held open, below.)
TEST_F(MarkerRewriteTest, UnreplaceableMarkerIsLoggedAndTheRootIsUsed) {
  const fs::path marker = ai_runtime::model_root_marker();
  Sandbox::write_file(marker, u8(sandbox_.base() / "earlier"));
  test_support::UndeletableFile stuck(marker);
  if (!stuck.applied()) GTEST_SKIP() << "cannot make a file unreplaceable here (needs root on Linux)";

  EXPECT_EQ(resolve(), sandbox_.model_root());

  EXPECT_THAT(log_, ElementsAre(StartsWith(NOT_UPDATED)));
  EXPECT_TRUE(fs::is_directory(sandbox_.model_root()));
}

#endif

// Creating the first marker is no replacement: its failure stands.
TEST_F(MarkerRewriteTest, StateDirectoryThatCannotBeMadeStillFails) {
  Sandbox::write_file(ai_runtime::runtime_state_dir(), "a file in the way");
  EXPECT_THROW(resolve(), ai_runtime::FileSystemError);
}

#ifdef _WIN32
// The main program reading the marker, sharing reading, writing and deleting:
// Windows cannot replace a file that is open, and every call failed.
TEST_F(MarkerRewriteTest, MarkerHeldOpenByAnotherProcessIsLoggedAndTheRootIsUsed) {
  const fs::path marker = ai_runtime::model_root_marker();
  Sandbox::write_file(marker, u8(sandbox_.base() / "earlier"));
  test_support::FileHolder holder(marker, test_support::FileHolder::Share::All, std::chrono::seconds(30));

  EXPECT_EQ(resolve(), sandbox_.model_root());

  EXPECT_THAT(log_, ElementsAre(StartsWith(NOT_UPDATED)));
}

// Held open while it already holds the root: nothing to write, nothing logged.
TEST_F(MarkerRewriteTest, HeldMarkerThatHoldsTheRootIsLeftAlone) {
  resolve();
  test_support::FileHolder holder(ai_runtime::model_root_marker(), test_support::FileHolder::Share::All,
                                  std::chrono::seconds(30));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(resolve(), sandbox_.model_root());
  EXPECT_TRUE(log_.empty());
}
#endif

}  // namespace
