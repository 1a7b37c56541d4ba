#include "setup/reuse.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "setup/copy_status.h"
#include "setup/server_api.h"

namespace model_setup {

namespace fs = std::filesystem;

namespace {

constexpr const char* MIGRATING_STATUS = "正在迁移已有翻译模型...";

fs::path previous_blob(const fs::path& previous_root) {
  return ai_runtime::store_blob_path(previous_root, ai_runtime::model_identity().sha256);
}

// The earlier store's manifest is found by the fixed names of the place an
// earlier installation wrote it to, not by MODEL: a later model name must not
// make the tool look for, or delete, another model's record there.
fs::path previous_manifest(const fs::path& previous_root) {
  return ai_runtime::store_manifests_dir(previous_root) / ai_runtime::REGISTRY_DIR / "library" / "qwen3" / "8b";
}

// Absence is "not a regular file". Any other error while looking (a link loop,
// denied access to another user's installation) is given as the failure's text;
// the caller logs it and skips the file, since no run of this tool can mend the
// earlier installation and raising would fail every run the same way.
bool regular_file_or_reason(const fs::path& path, std::string& reason) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    reason = ai_runtime::file_system_error("检查旧的模型下载文件", path, ai_runtime::error_code_text(ec)).what();
    return false;
  }
  return fs::is_regular_file(status);
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool model_installed() { return ai_runtime::model_artifacts_valid(MODEL); }

bool is_complete_blob(const fs::path& path) {
  auto size = ai_runtime::file_size_if_regular(path);
  return size && *size == ai_runtime::model_identity().size_bytes;
}

bool same_location(const fs::path& a, const fs::path& b) { return ai_runtime::same_file(a, b); }

void raise_if_blob_path_blocked() {
  const fs::path blob = ai_runtime::model_blob_path();
  std::error_code ec;
  fs::file_status status = fs::symlink_status(blob, ec);
  if (ec || !fs::is_directory(status)) return;
  throw ai_runtime::file_system_error("放置模型文件", blob, "该位置已有同名目录，请删除或移走后重试");
}

fs::path parent_from_text(const fs::path& path) {
  if (path.has_root_path() && path == path.root_path()) return path;
  fs::path parent = path.parent_path();
  if (parent.empty()) return fs::path(".");
  return parent;
}

bool migrate_previous_model(SetupSession& session, const fs::path& ollama_exe,
                            const std::optional<fs::path>& previous_root) {
  if (!previous_root) return false;
  fs::path blob = previous_blob(*previous_root);
  if (!is_complete_blob(blob)) {
    move_previous_download(session, previous_root);
    return false;
  }
  fs::path current_root = ai_runtime::resolve_model_root();
  if (same_location(current_root, *previous_root)) return false;
  session.set_progress(std::nullopt, MIGRATING_STATUS);
  session.log("检测到旧模型位置：" + ai_runtime::path_to_utf8(*previous_root));
  try {
    ai_runtime::import_model(ollama_exe, blob, MODEL, session.log_callback(), session.cancelled_callback(),
                             copy_status(session, MIGRATING_STATUS));
  } catch (const ai_runtime::FileSystemError& e) {
    // The earlier blob could be neither moved nor copied into the store: this
    // road is not taken, and repair or a download follow. A failure after the
    // store holds the blob is the registration's own and stands.
    if (is_complete_blob(ai_runtime::model_blob_path())) throw;
    raise_if_blob_path_blocked();
    session.log("旧位置的翻译模型无法迁移，改为修复或重新下载：" + std::string(e.what()));
    return false;
  }
  fs::path earlier_manifest = previous_manifest(*previous_root);
  // An earlier `manifests` that links to the current one holds the manifest
  // just written.
  if (!ai_runtime::same_file(earlier_manifest, ai_runtime::model_manifest_path(MODEL))) {
    try {
      ai_runtime::remove_file_if_exists(earlier_manifest);
    } catch (const ai_runtime::FileSystemError&) {
      // The model is registered in the current store; a read-only earlier
      // store keeps its record.
      session.log("旧的模型清单无法删除，已保留：" + ai_runtime::path_to_utf8(earlier_manifest));
    }
  }
  session.log("模型已迁移到：" + ai_runtime::path_to_utf8(current_root));
  return true;
}

void move_previous_download(SetupSession& session, const std::optional<fs::path>& previous_root) {
  if (!previous_root) return;
  fs::path current_root = ai_runtime::resolve_model_root();
  if (same_location(current_root, *previous_root)) return;
  fs::path current_file = ai_runtime::model_download_path();
  fs::path earlier_dir = parent_from_text(*previous_root) / "downloads";
  const std::string file_name = ai_runtime::MODEL_FILE_NAME;
  const std::pair<fs::path, fs::path> pairs[] = {
      {earlier_dir / file_name, current_file},
      {ai_runtime::partial_path_of(earlier_dir / file_name), ai_runtime::partial_path_of(current_file)},
  };
  for (const auto& [earlier, current] : pairs) {
    std::string reason;
    if (!regular_file_or_reason(earlier, reason)) {
      if (!reason.empty()) session.log(reason);
      continue;
    }
    auto earlier_size = ai_runtime::file_size_if_regular(earlier);
    if (!earlier_size) continue;
    if (exists_quietly(current)) {
      auto current_size = ai_runtime::file_size_if_regular(current);
      if (!current_size || *current_size >= *earlier_size) continue;
    }
    ai_runtime::create_directories(current.parent_path());
    // The smaller current file is not deleted first: the move and the copy
    // both replace it only when they succeed, so a carry that fails keeps it.
    session.log("正在迁移已有模型下载文件：" + ai_runtime::path_to_utf8(earlier));
    // Gives way like the blob's migration, or every later run would fail here
    // the same way: a file on another volume or one that cannot be moved is
    // copied, once...
    bool renamed = false;
    try {
      renamed = ai_runtime::rename_on_same_volume(earlier, current);
    } catch (const ai_runtime::FileSystemError&) {
      // Will not move (immutable, a read-only mount, held): copied below.
    }
    if (renamed) continue;
    try {
      ai_runtime::copy_file_replace(earlier, current, copy_status(session, "正在迁移已有模型下载文件..."));
    } catch (const ai_runtime::FileSystemError& e) {
      // ...one that cannot even be copied is not carried over, and the
      // download starts without it.
      session.log("旧的模型下载文件无法迁移，将重新下载：" + std::string(e.what()));
      continue;
    }
    // ...and the earlier file that cannot be deleted stays; the next run finds
    // the current one as large and leaves both.
    try {
      ai_runtime::remove_file_if_exists(earlier);
    } catch (const ai_runtime::FileSystemError&) {
      session.log("旧的模型下载文件无法删除，已保留，可稍后手动删除：" + ai_runtime::path_to_utf8(earlier));
    }
  }
}

bool repair_current_model(SetupSession& session, const fs::path& ollama_exe) {
  fs::path blob = ai_runtime::model_blob_path();
  if (!is_complete_blob(blob)) return false;
  session.set_progress(std::nullopt, "正在修复本地模型注册信息...");
  session.log("检测到完整模型文件，正在修复 Ollama 清单，无需重新下载。");
  ai_runtime::import_model(ollama_exe, blob, MODEL, session.log_callback(), session.cancelled_callback());
  return true;
}

}  // namespace model_setup
