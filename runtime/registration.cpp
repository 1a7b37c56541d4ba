// Registration of a complete model file in the Ollama store: the model blob,
// the config blob and the manifest written directly, then confirmed by the
// runtime's `show` command.
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/store_locks.h"
#include "runtime/platform/sha256.h"
#include "runtime/store_temporaries.h"

namespace ai_runtime {
namespace {

std::string model_digest_text() { return "sha256:" + model_identity().sha256; }

std::string config_bytes() {
  nlohmann::ordered_json config;
  config["model_format"] = "gguf";
  config["model_family"] = "qwen3";
  config["model_families"] = nlohmann::ordered_json::array({"qwen3"});
  config["model_type"] = "8.2B";
  config["file_type"] = "Q4_K_M";
  config["architecture"] = "amd64";
  config["os"] = "windows";
  nlohmann::ordered_json rootfs;
  rootfs["type"] = "layers";
  rootfs["diff_ids"] = nlohmann::ordered_json::array({model_digest_text()});
  config["rootfs"] = rootfs;
  return config.dump() + "\n";
}

std::string manifest_text(const std::string& config_digest, std::size_t config_size) {
  nlohmann::ordered_json config;
  config["mediaType"] = "application/vnd.docker.container.image.v1+json";
  config["digest"] = "sha256:" + config_digest;
  config["size"] = config_size;
  nlohmann::ordered_json layer;
  layer["mediaType"] = "application/vnd.ollama.image.model";
  layer["digest"] = model_digest_text();
  layer["size"] = model_identity().size_bytes;
  nlohmann::ordered_json manifest;
  manifest["schemaVersion"] = 2;
  manifest["mediaType"] = "application/vnd.docker.distribution.manifest.v2+json";
  manifest["config"] = config;
  manifest["layers"] = nlohmann::ordered_json::array({layer});
  return manifest.dump();
}

// Once the store holds the model, a source that cannot be deleted (read-only,
// immutable, on a read-only mount, held open) is left where it is: failing
// here would fail every later run the same way.
void remove_source_or_leave(const fs::path& gguf_path, const LogCallback& log) {
  try {
    ai_runtime::remove_file_if_exists(gguf_path);
  } catch (const FileSystemError&) {
    if (log) log("原模型文件无法删除，已保留，可稍后手动删除：" + path_to_utf8(gguf_path));
  }
}

// A record that already holds exactly these bytes is left as it is: one that
// cannot be replaced (read-only, immutable, copied from a read-only medium)
// would otherwise fail every registration although nothing in it changes.
void write_record(const fs::path& path, const std::string& bytes, const fs::path& temp_dir = {}) {
  // A link in the record's place is not ours: what it names is not looked at,
  // and the rename below puts the record in the link's place.
  auto size = ai_runtime::own_file_size(path);
  if (size && *size == bytes.size()) {
    try {
      if (ai_runtime::read_file(path) == bytes) return;
    } catch (const FileSystemError&) {
      // Unreadable: written anew below, whose failure stands.
    }
  }
  ai_runtime::write_file_atomic(path, bytes, temp_dir);
}

// A blob that Ollama rejected: when its content is not the model (a damaged
// copy of the right size), a later run would register it again and be
// rejected again for ever, never downloading. Such a blob goes, so the next
// run downloads; the model itself stays, for a later run to register. Only on
// this failure is the blob hashed.
void discard_blob_unless_model(const fs::path& blob, const LogCallback& log) {
  try {
    if (sha256_file(blob) == model_identity().sha256) return;
    ai_runtime::remove_file_if_exists(blob);
    if (log) log("模型文件内容与翻译模型不符，已删除，下次准备时将重新下载。");
  } catch (const std::runtime_error&) {
    // Unreadable or undeletable: the registration's own failure is the one reported.
  }
}

// Whether `file` holds the bytes of the model; false when it cannot be read.
bool holds_digest(const fs::path& file, const std::string& digest, const CancelledCallback& cancelled) {
  try {
    return sha256_file(file, cancelled) == digest;
  } catch (const FileSystemError&) {
    return false;
  }
}

// Puts the model into the store's blob. Returns the files to delete once the
// records are written, never before: until then the source is the only sure
// copy.
std::vector<fs::path> place_model_blob(const fs::path& gguf_path, const fs::path& blob, const LogCallback& log,
                                       const CancelledCallback& cancelled, const CopyProgress& copy_progress) {
  // One file under two names (a bind mount, a mapped drive, a hard link) is the
  // store's blob already: deleting either name as "the source" or "the wrong
  // blob" could lose the only copy.
  if (ai_runtime::same_file(gguf_path, blob)) return {};
  std::error_code ec;
  // A link in the blob's place is not ours: it goes, and the source takes
  // its place; what it names stays untouched.
  if (fs::is_symlink(fs::symlink_status(blob, ec))) ai_runtime::remove_file_if_exists(blob);
  const ModelIdentity identity = model_identity();
  auto blob_size = ai_runtime::file_size_if_regular(blob);
  if (blob_size && *blob_size != identity.size_bytes) {
    ai_runtime::remove_file_if_exists(blob);
    blob_size.reset();
  }
  // A blob of the right size is the model only when its digest says so (a
  // zero-filled file has the size too); then the source, the same bytes,
  // is not needed, and a source of other bytes is left alone. A blob that is
  // not the model is replaced by the source.
  if (blob_size && holds_digest(blob, identity.sha256, cancelled)) {
    if (holds_digest(gguf_path, identity.sha256, cancelled)) return {gguf_path};
    if (log) log("所给的模型文件与模型库中已校验的模型不同，已保留该文件：" + path_to_utf8(gguf_path));
    return {};
  }
  if (log) log("正在将翻译模型写入 Ollama 模型库...");
  // A source that is a link (to save disk space, say): moving the link itself
  // would make the store's blob a link into the earlier place, dangling at
  // once when relative and gone with that place when absolute. The file it
  // names moves in, and the link, which then leads nowhere, goes too.
  const std::optional<fs::path> target = ai_runtime::file_link_target(gguf_path);
  const fs::path source = target.value_or(gguf_path);
  std::vector<fs::path> to_remove;
  // The copy is made once, whether the source lies on another volume or will
  // not move (immutable, on a read-only mount, held by another process); its
  // failure stands, since a second copy would fail the same way.
  bool copy = false;
  try {
    copy = !ai_runtime::rename_on_same_volume(source, blob);
  } catch (const FileSystemError&) {
    if (log) log("模型文件无法移动，改为复制到 Ollama 模型库...");
    copy = true;
  }
  if (copy) {
    // Gigabytes from another disk: the copy reports as it goes and stops at
    // a cancel, its half removed and the source kept.
    ai_runtime::copy_file_replace(source, blob, [&](std::uint64_t copied, std::uint64_t total) {
      if (cancelled && cancelled()) throw DownloadCancelled();
      if (copy_progress) copy_progress(copied, total);
    });
    to_remove.push_back(source);
  }
  if (target) to_remove.push_back(gguf_path);
  return to_remove;
}

}  // namespace

void import_model(const fs::path& ollama_exe, const fs::path& gguf_path, const std::string& model_name,
                  const LogCallback& log, const CancelledCallback& cancelled, const CopyProgress& copy_progress) {
  if (!ai_runtime::is_regular_file(ollama_exe)) throw std::runtime_error("未找到 Ollama 运行库，无法导入翻译模型。");
  if (!ai_runtime::is_regular_file(gguf_path)) throw std::runtime_error("未找到已下载的 GGUF 模型文件。");
  // A file of another size is no model: registered, it would be refused by
  // the runtime and then removed as a wrong blob. It is left as it is.
  const std::uint64_t model_size = model_identity().size_bytes;
  if (std::uint64_t size = ai_runtime::file_size_if_regular(gguf_path).value_or(0); size != model_size) {
    throw std::runtime_error("所给的文件不是完整的翻译模型（" + std::to_string(size) + " 字节，应为 " +
                             std::to_string(model_size) + " 字节），未作任何改动：" + path_to_utf8(gguf_path));
  }
  // A name that the manifests tree cannot hold is refused while nothing is
  // touched yet, not after the source has been moved into the store.
  model_manifest_path(model_name);

  const fs::path root = resolve_model_root(true, log);
  ai_runtime::create_directories(store_blobs_dir(root));
  // Held until the check is done: another registration must neither write the
  // records meanwhile nor have its temporary files taken for strays.
  const FileLock store_lock = lock_model_store(root, log, cancelled);
  const std::string config = config_bytes();
  const std::string config_digest = sha256_hex(config);
  remove_store_temporaries(root, manifest_text(config_digest, config.size()));
  const fs::path model_blob = model_blob_path();

  const std::vector<fs::path> sources_to_remove =
      place_model_blob(gguf_path, model_blob, log, cancelled, copy_progress);

  // Both records are written whole or not at all: a manifest cut short by a
  // crash or a full disk would still count as an installed model.
  write_record(store_blob_path(root, config_digest), config);

  fs::path manifest = model_manifest_path(model_name);
  ai_runtime::create_directories(manifest.parent_path());
  // The runtime reads every file in a tag directory as a tag: the temporary
  // file lies in our own directory of the store.
  write_record(manifest, manifest_text(config_digest, config.size()), store_work_dir(root));
  for (const fs::path& source : sources_to_remove) remove_source_or_leave(source, log);

  ProcessOptions show;
  show.program = ollama_exe;
  show.args = {"show", model_name};
  show.env = ollama_environment();
  // A tool killed during the check must not leave `show` (and whatever it
  // started) running.
  show.die_with_parent = true;
  ProcessResult result = run_process(show, std::chrono::milliseconds(runtime_limits().show_timeout_ms));

  if (cancelled && cancelled()) throw DownloadCancelled();

  if (result.exit_code != 0) {
    ai_runtime::remove_file_if_exists(manifest);
    discard_blob_unless_model(model_blob, log);
    std::string detail = trim(result.output);
    if (detail.empty()) detail = "退出代码 " + std::to_string(result.exit_code);
    throw std::runtime_error("Ollama 无法读取本地翻译模型：" + detail);
  }
  if (log) log("翻译模型已注册到 Ollama：" + model_name);
}

}  // namespace ai_runtime
