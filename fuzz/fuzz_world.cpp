/*
 * Builds a directory tree once, points the process's environment into it, and leaves its removal
 * to a static object's destructor at normal exit.
 */
#include "fuzz/fuzz_world.h"

#include <cstdlib>
#include <random>
#include <string>
#include <system_error>

#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/text.h"

namespace fuzz_support {
namespace {

namespace fs = std::filesystem;

struct World {
  fs::path outer;
  fs::path base;

  World() {
    std::random_device random;
    outer = fs::temp_directory_path() / ("fuzz-" + std::to_string(random()) + std::to_string(random()));
    base = outer / ai_runtime::path_from_utf8("用户 张三");
    fs::create_directories(base / "home");
    fs::create_directories(base / "localappdata");
    fs::create_directories(base / "drives" / "C");
    ai_runtime::env_set("HOME", ai_runtime::path_to_utf8(base / "home"));
    ai_runtime::env_set("USERPROFILE", ai_runtime::path_to_utf8(base / "home"));
    ai_runtime::env_set("LOCALAPPDATA", ai_runtime::path_to_utf8(base / "localappdata"));
    ai_runtime::env_set("PARLAVO_TEST_FIXED_DRIVES", ai_runtime::path_to_utf8(base / "drives" / "C"));
    // An inherited value would take precedence over the model root recorded inside this world.
    ai_runtime::env_unset("OLLAMA_MODELS");
  }

  ~World() {
    // The overload taking an error code reports a failed removal there instead of throwing, which
    // would end the process from a destructor.
    std::error_code ignored;
    fs::remove_all(outer, ignored);
  }
};

}  // namespace

const fs::path& fuzz_world() {
  // Constructed on the first call only; later calls leave the environment as it stands.
  static World world;
  return world.base;
}

}  // namespace fuzz_support
