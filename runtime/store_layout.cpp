// Where the model's records lie in the Ollama store and in the download
// directory beside it, and whether the store holds the model completely.
#include <stdexcept>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform_fs.h"
#include "ai_runtime/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ai_runtime {

namespace {

// Name and tag become directory names under the manifests tree, so no part
// may climb out of it or add levels.
bool is_safe_component(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find_first_of("/\\") == std::string::npos &&
         part.find('\0') == std::string::npos;
}

// The directory that holds the root, taken from the text once it is
// normalised: the text's own parent of "/srv/ai/models/.." is "/srv/ai/models",
// a directory inside that store, while the store's parent is "/srv".
fs::path parent_of_normal_root(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  // A normal form that ends in a separator ("a/b/.." gives "a/") names the
  // directory before it.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  // Nothing left to strip off the text ("." or a chain of ".."): climb one more.
  if (normal == "." || normal.filename() == "..") return (normal / "..").lexically_normal();
  return normal.parent_path();
}

#ifdef _WIN32
bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// End of the name that starts at `from` (the next separator or the end).
std::size_t name_end(const std::wstring& text, std::size_t from) {
  while (from < text.size() && !is_separator(text[from])) ++from;
  return from;
}

// Length of the part of the text that no ".." climbs above and that the
// standard library of mingw-w64 does not know as a root: "\\server\share",
// "\\?\UNC\server\share", "\\?\D:" (also with "\\.\"). Its normal form of
// "\\server\share\models" is "\server\share\models", a folder on the current
// drive, and "\\?\D:\x" loses a separator. 0 for every other text.
std::size_t network_or_device_prefix(const std::wstring& text) {
  if (text.size() < 3 || !is_separator(text[0]) || !is_separator(text[1])) return 0;
  std::size_t first = name_end(text, 2);
  std::wstring head = text.substr(2, first - 2);
  if (head == L"?" || head == L".") {
    if (first >= text.size()) return text.size();
    std::size_t second = name_end(text, first + 1);
    if (CompareStringOrdinal(text.data() + first + 1, static_cast<int>(second - first - 1), L"UNC", 3, TRUE) !=
        CSTR_EQUAL) {
      return second;
    }
    first = second < text.size() ? name_end(text, second + 1) : second;
  }
  return first < text.size() ? name_end(text, first + 1) : first;
}

// Windows drops the dots and spaces that end the last name, so that
// "models." and "models\..." name "models" and "models\" itself.
std::wstring without_trailing_dots_and_spaces(std::wstring text) {
  std::size_t start = text.size();
  while (start > 0 && !is_separator(text[start - 1])) --start;
  std::wstring_view last(text.data() + start, text.size() - start);
  if (last.empty() || last == L"." || last == L"..") return text;
  std::size_t end = text.size();
  while (end > start && (text[end - 1] == L'.' || text[end - 1] == L' ')) --end;
  text.resize(end);
  return text;
}
#endif

fs::path parent_of_root(const fs::path& root) {
#ifdef _WIN32
  std::wstring text = without_trailing_dots_and_spaces(root.native());
  std::size_t prefix = network_or_device_prefix(text);
  if (prefix > 0) {
    // The rest is normalised below a root of its own, so that ".." stops at
    // the share or the drive.
    std::size_t begin = prefix;
    while (begin < text.size() && is_separator(text[begin])) ++begin;
    fs::path rest = fs::path(L"\\" + text.substr(begin)).lexically_normal();
    if (rest.has_relative_path() && rest.filename().empty()) rest = rest.parent_path();
    std::wstring parent = rest.parent_path().native();
    if (parent == L"\\") parent.clear();
    return fs::path(text.substr(0, prefix) + parent);
  }
  fs::path normal = parent_of_normal_root(fs::path(text));
  normal.make_preferred();
  return normal;
#else
  return parent_of_normal_root(root);
#endif
}

}  // namespace

fs::path store_blobs_dir(const fs::path& model_root) { return model_root / "blobs"; }

fs::path store_manifests_dir(const fs::path& model_root) { return model_root / "manifests"; }

fs::path store_blob_path(const fs::path& model_root, const std::string& sha256_hex) {
  return store_blobs_dir(model_root) / path_from_utf8(BLOB_NAME_PREFIX + sha256_hex);
}

namespace {

// The manifest's path below the manifests directory; raises for a name that
// would climb out of it.
fs::path manifest_below_manifests_dir(const std::string& model_name) {
  std::string normal = ascii_lower(trim(model_name));
  std::string name = normal;
  std::string tag;
  if (std::size_t colon = normal.find(':'); colon != std::string::npos) {
    name = normal.substr(0, colon);
    tag = normal.substr(colon + 1);
  }
  if (tag.empty()) tag = "latest";
  if (!is_safe_component(name) || !is_safe_component(tag)) {
    throw std::runtime_error("模型名称无效，无法在 Ollama 模型库中定位：" + model_name);
  }
  return fs::path(REGISTRY_DIR) / "library" / path_from_utf8(name) / path_from_utf8(tag);
}

}  // namespace

fs::path store_manifest_path(const fs::path& model_root, const std::string& model_name) {
  return store_manifests_dir(model_root) / manifest_below_manifests_dir(model_name);
}

fs::path model_manifest_path(const std::string& model_name) {
  // The name first: a root that cannot be chosen must not hide its failure.
  const fs::path below = manifest_below_manifests_dir(model_name);
  return store_manifests_dir(resolve_model_root(false)) / below;
}

fs::path model_blob_path() { return store_blob_path(resolve_model_root(false), model_identity().sha256); }

fs::path partial_path_of(const fs::path& destination) {
  return fs::path(destination.native() + fs::path(".part").native());
}

bool model_artifacts_valid(const std::string& model_name) {
  fs::path manifest = model_manifest_path(model_name);
  fs::path blob = model_blob_path();
  if (!ai_runtime::is_regular_file(manifest)) return false;
  std::optional<std::uint64_t> size = file_size_if_regular(blob);
  return size && *size == model_identity().size_bytes;
}

fs::path _download_directory(const fs::path& model_root) { return parent_of_root(model_root) / "downloads"; }

fs::path model_download_path() {
  fs::path downloads = _download_directory(resolve_model_root(true));
  ai_runtime::create_directories(downloads);
  return downloads / MODEL_FILE_NAME;
}

nlohmann::ordered_json runtime_metadata() {
  ModelIdentity id = model_identity();
  nlohmann::ordered_json record;
  record["model"] = MODEL_NAME;
  record["model_url"] = id.url;
  record["model_file"] = MODEL_FILE_NAME;
  record["model_sha256"] = id.sha256;
  record["model_size"] = id.size_bytes;
  return record;
}

}  // namespace ai_runtime
