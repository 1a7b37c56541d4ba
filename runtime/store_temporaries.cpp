#include "runtime/store_temporaries.h"

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/store_locks.h"
#include "runtime/platform/temporary_name.h"

namespace ai_runtime {

namespace {

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// True when the file holds `text` or a first part of it; false on any error.
bool holds_prefix_of(const fs::path& file, std::string_view text) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec || size > text.size()) return false;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return size == 0 && in.good();
  return text.compare(0, bytes.size(), bytes) == 0;
}

void sweep(const fs::path& dir, bool recursive, const std::function<bool(const fs::path&)>& ours) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  auto visit = [&](const fs::directory_entry& entry) {
    std::error_code status_ec;
    if (entry.is_regular_file(status_ec) && _is_own_temporary_name(entry.path().filename()) && ours(entry.path()))
      remove_quietly(entry.path());
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  }
}

}  // namespace

bool _is_own_temporary_name(const fs::path& file_name) { return parse_temporary_name(file_name).has_value(); }

void remove_download_temporaries(const fs::path& destination) {
  fs::path dir = destination.parent_path();
  if (dir.empty()) dir = ".";
  const std::string finished = path_to_utf8(destination.filename());
  const std::string partial = path_to_utf8(partial_path_of(destination).filename());
  sweep(dir, false, [&](const fs::path& file) {
    const std::optional<TemporaryName> temporary = parse_temporary_name(file.filename());
    if (!temporary || (temporary->target_name != finished && temporary->target_name != partial)) return false;
    if (temporary->pid.size() > 9) return false;
    return !process_is_running(std::stol(temporary->pid));
  });
}

void remove_store_temporaries(const fs::path& model_root, std::string_view manifest_text) {
  // Every blob of ours is named by its digest after the prefix, and so is its
  // temporary.
  sweep(store_blobs_dir(model_root), false,
        [](const fs::path& file) { return path_to_utf8(file.filename()).rfind(BLOB_NAME_PREFIX, 0) == 0; });
  // A tag may be named like a temporary of ours ("v1.tmp-1-2-3" is a valid
  // tag): only a file holding what we write as a manifest, or a first part
  // of it, is one of ours.
  sweep(store_manifests_dir(model_root), true,
        [&](const fs::path& file) { return holds_prefix_of(file, manifest_text); });
  sweep(store_work_dir(model_root), false, [](const fs::path&) { return true; });
}

}  // namespace ai_runtime
