// The names of the model store and its neighbours as the runtime library
// builds them, for the scripts (the drills, the shell tests) that look at a
// store from outside. Each is taken from the library's own functions, applied
// to placeholder paths, so that a script never spells one by hand.
//
//   store_names     prints one JSON object on standard output:
//
//   blob_path        a blob relative to the model root, "{digest}" standing
//                    for its lowercase hexadecimal SHA-256
//                    ("blobs/sha256-{digest}")
//   manifest_path    the manifest of qwen3:8b relative to the model root
//   download_dir     the download directory relative to the directory that
//                    holds the model root
//   model_file_name  the model file's name in the download directory
//   partial_suffix   what follows a download's file name while it is
//                    unfinished (".part")
//   state_dir_name   the per-user state directory's name inside LOCALAPPDATA
//                    (or the home directory)
//   marker_name      the marker file's name inside the state directory
//
// Paths are UTF-8 text with "/" between their parts, on every platform.
// Status 0, or 2 with the failure on standard error.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/text.h"
#include "runtime/store_layout.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* DIGEST_PLACEHOLDER = "{digest}";

std::string generic_utf8(const fs::path& path) {
  std::string text = ai_runtime::path_to_utf8(path);
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '\\', '/');
#endif
  return text;
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  return generic_utf8(path.lexically_relative(base));
}

// What `longer` adds after `name`, which it must begin with.
std::string suffix_after(const fs::path& longer, const fs::path& name) {
  std::string whole = ai_runtime::path_to_utf8(longer);
  std::string start = ai_runtime::path_to_utf8(name);
  if (whole.compare(0, start.size(), start) != 0) throw std::runtime_error(whole + " does not begin with " + start);
  return whole.substr(start.size());
}

nlohmann::ordered_json store_names() {
  const fs::path parent = "store-parent";
  const fs::path root = parent / "models";
  const fs::path download = ai_runtime::_download_directory(root) / ai_runtime::MODEL_FILE_NAME;
  const fs::path partial = ai_runtime::partial_path_of(download);
  // The state directory lies where LOCALAPPDATA says; a placeholder of our
  // own keeps the names apart from this machine's folders.
  const fs::path local = "local-app-data";
  ai_runtime::env_set("LOCALAPPDATA", ai_runtime::path_to_utf8(local));

  nlohmann::ordered_json names;
  names["blob_path"] = relative_text(ai_runtime::store_blob_path(root, DIGEST_PLACEHOLDER), root);
  names["manifest_path"] = relative_text(ai_runtime::store_manifest_path(root, ai_runtime::MODEL_NAME), root);
  names["download_dir"] = relative_text(download.parent_path(), parent);
  names["model_file_name"] = generic_utf8(download.filename());
  names["partial_suffix"] = suffix_after(partial.filename(), download.filename());
  names["state_dir_name"] = relative_text(ai_runtime::runtime_state_dir(), local);
  names["marker_name"] = relative_text(ai_runtime::model_root_marker(), ai_runtime::runtime_state_dir());
  return names;
}

}  // namespace

// The Windows build links with -municode.
#ifdef _WIN32
int wmain()
#else
int main()
#endif
{
  std::string text;
  try {
    text = store_names().dump(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_names: %s\n", e.what());
    return 2;
  }
  std::puts(text.c_str());
  return std::fflush(stdout) == 0 ? 0 : 2;
}
