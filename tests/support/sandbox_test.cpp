// The sandbox itself: everything a test does must land inside it.
#include <gtest/gtest.h>

#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "tests/support/sandbox.h"

#ifndef _WIN32
#include <sys/mount.h>

#include "tests/support/private_mount_namespace.h"
#endif

namespace {

using ai_runtime::env_get;
using ai_runtime::path_to_utf8;
using test_support::Sandbox;

TEST(Sandbox, PointsHomeTempAndStateIntoItsOwnDirectory) {
  Sandbox sandbox;
  EXPECT_EQ(path_to_utf8(ai_runtime::home_directory()), path_to_utf8(sandbox.home()));
  // Compared with paths_equal rather than as text, so the check does not hang on how the temporary
  // path is spelled.
  EXPECT_TRUE(ai_runtime::paths_equal(ai_runtime::temp_directory(), sandbox.temp()));
  EXPECT_EQ(env_get("LOCALAPPDATA"), path_to_utf8(sandbox.local_app_data()));
  EXPECT_FALSE(env_get("OLLAMA_MODELS").has_value());
  EXPECT_NE(path_to_utf8(sandbox.base()).find("张三"), std::string::npos);
}

TEST(Sandbox, RestoresTheEnvironmentAndRemovesItsDirectory) {
  // Set outside the sandbox so that there is a known earlier value to come back to.
  ai_runtime::env_set("PARLAVO_SANDBOX_PROBE", "before");
  std::filesystem::path base;
  {
    Sandbox sandbox;
    // Copied out because the sandbox is gone when the path is checked below.
    base = sandbox.base();
    sandbox.set_env("PARLAVO_SANDBOX_PROBE", "inside");
    // The second change of the same name must not replace the saved value: the check after the
    // block expects "before", not "inside".
    sandbox.set_env("PARLAVO_SANDBOX_PROBE", "again");
    // Covers the other kind of restore, a variable that did not exist and must be unset again.
    sandbox.set_env("PARLAVO_SANDBOX_NEW", "x");
    Sandbox::write_file(base / "a" / "文件.txt", "内容");
    EXPECT_EQ(Sandbox::read_file(base / "a" / "文件.txt"), "内容");
  }
  EXPECT_EQ(env_get("PARLAVO_SANDBOX_PROBE"), "before");
  EXPECT_FALSE(env_get("PARLAVO_SANDBOX_NEW").has_value());
  EXPECT_FALSE(std::filesystem::exists(base));
  ai_runtime::env_unset("PARLAVO_SANDBOX_PROBE");
}

#ifndef _WIN32
// A test's mounts stay in a child's namespace: this process, and every test
// after it, keeps its own namespace and never sees them.
TEST(PrivateMountNamespace, MountsAreSeenByTheBodyAlone) {
  Sandbox sandbox;
  const std::filesystem::path mounted = sandbox.base() / "挂载";
  std::filesystem::create_directories(mounted);
  // The link's target identifies the mount namespace, so comparing two reads tells whether they
  // were made in the same one.
  const auto own_namespace = std::filesystem::read_symlink("/proc/self/ns/mnt");
  auto run = test_support::in_private_mount_namespace([&] {
    // A failed ASSERT returns from this lambda only, so nothing is written to the plain directory
    // when the mount did not work.
    ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64k"), 0);
    Sandbox::write_file(mounted / "在挂载里", "x");
    EXPECT_NE(std::filesystem::read_symlink("/proc/self/ns/mnt"), own_namespace);
  });
  // Must come before the check for passed, since without a namespace the body proves nothing
  // either way.
  if (run == test_support::PrivateMountsRun::no_namespace) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run, test_support::PrivateMountsRun::passed);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/ns/mnt"), own_namespace);
  // Looks at the directory beneath the mount point; a file here would mean that the body wrote
  // outside its own mount.
  EXPECT_TRUE(std::filesystem::is_empty(mounted)) << "the file went into the tmpfs, which ends with the child";
}

// A failed check in the body fails the run, and the run is not mistaken for
// a skip.
TEST(PrivateMountNamespace, AFailedCheckInTheBodyFailsTheRun) {
  auto run = test_support::in_private_mount_namespace(
      [] { ADD_FAILURE() << "(a failure on purpose, in the child: this test expects it)"; });
  // A system that gives no namespace skips here, so the check below tells a failed body from a
  // passed one.
  if (run == test_support::PrivateMountsRun::no_namespace) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run, test_support::PrivateMountsRun::failed);
}
#endif

}  // namespace
