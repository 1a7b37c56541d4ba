// Where the model's records lie in the Ollama store and in the download
// directory beside it, and whether the store holds the model completely.
#include <stdexcept>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "runtime/store_layout.h"

namespace ai_runtime {

namespace {

// Name and tag become directory names under the manifests tree, so no part
// may climb out of it or add levels.
bool is_safe_component(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find_first_of("/\\") == std::string::npos &&
         part.find('\0') == std::string::npos;
}

fs::path parent_of_root(const fs::path& root) { return containing_directory_from_text(root); }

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
