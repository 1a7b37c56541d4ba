// Where the model's records lie in the Ollama store and in the download
// directory beside it, and whether the store holds the model completely.
#include <stdexcept>

#include "ai_runtime.h"
#include "platform_fs.h"
#include "text.h"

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
fs::path parent_of_root(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  // A normal form that ends in a separator ("a/b/.." gives "a/") names the
  // directory before it.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  // Nothing left to strip off the text ("." or a chain of ".."): climb one more.
  if (normal == "." || normal.filename() == "..") return (normal / "..").lexically_normal();
  return normal.parent_path();
}

}  // namespace

fs::path model_manifest_path(const std::string& model_name) {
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
  return resolve_model_root(false) / "manifests" / REGISTRY_DIR / "library" / path_from_utf8(name) /
         path_from_utf8(tag);
}

fs::path model_blob_path() {
  return resolve_model_root(false) / "blobs" / path_from_utf8("sha256-" + model_identity().sha256);
}

bool model_artifacts_valid(const std::string& model_name) {
  fs::path manifest = model_manifest_path(model_name);
  fs::path blob = model_blob_path();
  if (!ai_runtime::is_regular_file(manifest)) return false;
  std::optional<std::uint64_t> size = file_size_if_regular(blob);
  return size && *size == model_identity().size_bytes;
}

fs::path model_download_path() {
  fs::path downloads = parent_of_root(resolve_model_root(true)) / "downloads";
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
