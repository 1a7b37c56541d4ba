/*
 * Locates the running executable, chooses the directory to read the config from, and reduces that
 * file's bytes to a version text. Nothing is cached, so each product_version() call looks up the
 * path and reads the file again.
 */
#include "setup/resources.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "setup/json_truth.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace model_setup {

namespace fs = std::filesystem;

namespace {
constexpr const char* CONFIG_FILE = "product_config.json";

bool holds_config(const fs::path& dir) { return ai_runtime::is_regular_file(dir / CONFIG_FILE); }
}  // namespace

fs::path executable_dir() {
  fs::path exe;
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fs::current_path();
    // A truncated path returns the full buffer size, so only a strictly smaller length proves it
    // whole: with 260 characters, a result of 260 retries with 520.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  exe = fs::path(buffer);
#else
  std::error_code link_error;
  exe = fs::read_symlink("/proc/self/exe", link_error);
  if (link_error) return fs::current_path();
#endif
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(exe, ec);
  // If resolving fails, the unresolved path still yields a directory.
  return (ec ? exe : resolved).parent_path();
}

fs::path resource_dir() {
  fs::path installed = executable_dir();
  if (holds_config(installed)) return installed;
#if defined(MODEL_SETUP_TEST_HOOKS) && defined(MODEL_SETUP_SOURCE_DIR)
  // Test builds only: the tool run from the build directory.
  fs::path tree = ai_runtime::path_from_utf8(MODEL_SETUP_SOURCE_DIR).parent_path();
  if (holds_config(tree)) return tree;
#endif
  // Reached without a config file too, so callers must still handle a failed read.
  return installed;
}

std::string product_version_from_text(std::string_view bytes) {
  if (!ai_runtime::is_valid_utf8(bytes)) return DEFAULT_PRODUCT_VERSION;
  // nlohmann skips a byte-order mark, but JSON text has none (RFC 8259): a
  // file that begins with one was not written as JSON and is not read as it.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return DEFAULT_PRODUCT_VERSION;
  // With exceptions off, malformed text comes back as a discarded value, tested below.
  nlohmann::ordered_json config = nlohmann::ordered_json::parse(bytes, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return DEFAULT_PRODUCT_VERSION;
  auto version = config.find("version");
  if (version == config.end() || !json_truthy(*version)) return DEFAULT_PRODUCT_VERSION;
  if (version->is_string()) return version->get<std::string>();
  // Strings return earlier because dump() would keep their quotes; a number such as 1.5 becomes
  // the text 1.5.
  return version->dump();
}

std::string product_version() {
  try {
    return product_version_from_text(ai_runtime::read_file(resource_dir() / CONFIG_FILE));
  } catch (...) {
    return DEFAULT_PRODUCT_VERSION;
  }
}

}  // namespace model_setup
