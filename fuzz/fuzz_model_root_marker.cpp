// Fuzzes the reading of the marker file that records the model root: the input
// becomes the marker's bytes in a throw-away state directory. Reading it never
// fails; a root it gives is UTF-8 and carries no surrounding white space and
// no NUL (a path cut short at one would name another directory). The
// model-root choice that reads it (without creating anything) may refuse
// such content with a runtime_error only where the record decides: beside a
// usable configured root it never fails and takes that root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "fuzz/fuzz_world.h"
#include "runtime/model_root.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::fuzz_world();
  const std::filesystem::path marker = ai_runtime::model_root_marker();
  ai_runtime::create_directories(marker.parent_path());
  ai_runtime::write_file_atomic(marker, std::string(reinterpret_cast<const char*>(data), size));

  std::optional<std::filesystem::path> root = ai_runtime::_marked_model_root();
  if (root) {
    std::string text = ai_runtime::path_to_utf8(*root);
    require(!text.empty());
    require(ai_runtime::is_valid_utf8(text));
    require(!is_blank(text.front()) && !is_blank(text.back()));
    require(text.find('\0') == std::string::npos);
  }
  try {
    std::filesystem::path chosen = ai_runtime::resolve_model_root(false);
    require(!chosen.empty());
    if (root && !ai_runtime::_is_temporary_path(*root)) require(chosen == *root);
  } catch (const std::runtime_error&) {
    require(!root);
  }
  // Outside the temporary directory, which holds the whole fuzz world; with
  // create false nothing is made there.
  const std::filesystem::path configured = "/parlavo-fuzz-configured/models";
  ai_runtime::env_set("OLLAMA_MODELS", ai_runtime::path_to_utf8(configured));
  std::filesystem::path chosen = ai_runtime::resolve_model_root(false);
  ai_runtime::env_unset("OLLAMA_MODELS");
  require(chosen == configured);
  return 0;
}
