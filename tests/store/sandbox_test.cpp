// The sandbox itself: everything a test does must land inside it.
#include <gtest/gtest.h>

#include "ai_runtime/platform_env.h"
#include "ai_runtime/platform_fs.h"
#include "ai_runtime/text.h"
#include "tests/support/sandbox.h"

namespace {

using ai_runtime::env_get;
using ai_runtime::path_to_utf8;
using test_support::Sandbox;

// Each of these places must resolve inside the sandbox whatever the machine running the tests has
// in its own environment; OLLAMA_MODELS must read as unset even where the machine defines it.
TEST(Sandbox, PointsHomeTempAndStateIntoItsOwnDirectory) {
  Sandbox sandbox;
  EXPECT_EQ(path_to_utf8(ai_runtime::home_directory()), path_to_utf8(sandbox.home()));
  EXPECT_TRUE(ai_runtime::paths_equal(ai_runtime::temp_directory(), sandbox.temp()));
  EXPECT_EQ(env_get("LOCALAPPDATA"), path_to_utf8(sandbox.local_app_data()));
  EXPECT_FALSE(env_get("OLLAMA_MODELS").has_value());
  // The base path holds Chinese characters, so work done under it also goes through non-ASCII path
  // handling.
  EXPECT_NE(path_to_utf8(sandbox.base()).find("张三"), std::string::npos);
}

TEST(Sandbox, RestoresTheEnvironmentAndRemovesItsDirectory) {
  // Set before the sandbox exists, so there is an earlier value to come back; PARLAVO_SANDBOX_NEW
  // has none and must end up unset.
  ai_runtime::env_set("PARLAVO_SANDBOX_PROBE", "before");
  std::filesystem::path base;
  {
    Sandbox sandbox;
    base = sandbox.base();
    sandbox.set_env("PARLAVO_SANDBOX_PROBE", "inside");
    // Setting the name twice must not overwrite the remembered original, or "inside" would come
    // back instead of "before".
    sandbox.set_env("PARLAVO_SANDBOX_PROBE", "again");
    sandbox.set_env("PARLAVO_SANDBOX_NEW", "x");
    Sandbox::write_file(base / "a" / "文件.txt", "内容");
    EXPECT_EQ(Sandbox::read_file(base / "a" / "文件.txt"), "内容");
  }
  EXPECT_EQ(env_get("PARLAVO_SANDBOX_PROBE"), "before");
  EXPECT_FALSE(env_get("PARLAVO_SANDBOX_NEW").has_value());
  EXPECT_FALSE(std::filesystem::exists(base));
  ai_runtime::env_unset("PARLAVO_SANDBOX_PROBE");
}

}  // namespace
