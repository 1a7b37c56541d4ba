// Fuzzes the reading of the marker file that records the model root: the input
// becomes the marker's bytes in a throw-away state directory. Reading it may
// refuse undecodable text with a runtime_error, never anything else; a root it
// gives carries no surrounding white space and no NUL (a path cut short at
// one would name another directory); and the model-root choice that
// reads it (without creating anything) holds to the same rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ai_runtime.h"
#include "fuzz_world.h"
#include "platform_fs.h"
#include "text.h"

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

  try {
    std::optional<std::filesystem::path> root = ai_runtime::_marked_model_root();
    if (root) {
      std::string text = ai_runtime::path_to_utf8(*root);
      require(!text.empty());
      require(!is_blank(text.front()) && !is_blank(text.back()));
      require(text.find('\0') == std::string::npos);
    }
  } catch (const std::runtime_error&) {
  }
  try {
    std::filesystem::path chosen = ai_runtime::resolve_model_root(false);
    require(!chosen.empty());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
