// Choice and recording of the model root, and the environment of Ollama
// children. Nothing is cached: every call consults the environment, the marker,
// the default store and the drives again.
#include <stdexcept>

#include "ai_runtime.h"
#include "platform_env.h"
#include "platform_fs.h"
#include "test_hooks.h"
#include "text.h"

namespace ai_runtime {

namespace {

#ifdef MODEL_SETUP_TEST_HOOKS
// PARLAVO_TEST_FIXED_DRIVES: "PATH=FREEBYTES|PATH=error|PATH", or "none".
struct InjectedDrive {
  fs::path root;
  std::optional<std::string> free;  // digits, "error", or none for the real value
};

std::optional<std::vector<InjectedDrive>> injected_drives() {
  auto value = test_hook_value(TEST_FIXED_DRIVES_VARIABLE);
  if (!value) return std::nullopt;
  std::vector<InjectedDrive> drives;
  if (*value == "none") return drives;
  std::size_t begin = 0;
  while (begin <= value->size()) {
    std::size_t end = value->find('|', begin);
    if (end == std::string::npos) end = value->size();
    std::string entry = trim(std::string_view(*value).substr(begin, end - begin));
    if (!entry.empty()) {
      InjectedDrive drive;
      std::size_t eq = entry.rfind('=');
      std::string tail = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
      bool digits = !tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos;
      if (eq != std::string::npos && (digits || tail == "error")) {
        drive.root = path_from_utf8(entry.substr(0, eq));
        drive.free = tail;
      } else {
        drive.root = path_from_utf8(entry);
      }
      drives.push_back(std::move(drive));
    }
    begin = end + 1;
  }
  return drives;
}
#endif

// Free bytes of a drive's volume; raises FileSystemError when unreadable.
std::uint64_t drive_free_space(const fs::path& root) {
#ifdef MODEL_SETUP_TEST_HOOKS
  if (auto drives = injected_drives()) {
    for (const InjectedDrive& drive : *drives) {
      if (drive.root != root || !drive.free) continue;
      if (*drive.free == "error") throw file_system_error("读取可用空间", root, "测试设定为不可读");
      return std::stoull(*drive.free);
    }
  }
#endif
  return free_space(root);
}

// Canonical form for the temporary test, falling back to the plain absolute
// form when the file system cannot resolve it.
fs::path resolved_for_comparison(const fs::path& path) {
  try {
    return canonical_path(path);
  } catch (const FileSystemError&) {
    return absolute_path(path);
  }
}

bool has_mei_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (ascii_upper(path_to_utf8(part)).rfind("_MEI", 0) == 0) return true;
  }
  return false;
}

}  // namespace

fs::path runtime_state_dir() {
  // A present LOCALAPPDATA is used as it is, even empty (then the directory is relative).
  if (auto local = env_get("LOCALAPPDATA")) return path_from_utf8(*local) / "Corvanel-Runtime";
  return home_directory() / "Corvanel-Runtime";
}

fs::path model_root_marker() { return runtime_state_dir() / "ollama-model-root.txt"; }

std::vector<fs::path> _fixed_drive_roots() {
#ifdef MODEL_SETUP_TEST_HOOKS
  if (auto drives = injected_drives()) {
    std::vector<fs::path> roots;
    for (const InjectedDrive& drive : *drives) roots.push_back(drive.root);
    return roots;
  }
#endif
  return fixed_drive_roots();
}

void _write_model_root_marker(const fs::path& model_root) {
  ai_runtime::create_directories(runtime_state_dir());
  // Written atomically: a crash mid-write must not leave a truncated root
  // that a later run would take as the recorded store.
  write_file_atomic(model_root_marker(), path_to_utf8(model_root));
}

std::optional<fs::path> _marked_model_root() {
  std::string content;
  try {
    content = read_file(model_root_marker());
  } catch (const FileSystemError&) {
    return std::nullopt;
  }
  if (!is_valid_utf8(content)) {
    throw std::runtime_error("模型位置记录文件不是有效的 UTF-8 文本：" + path_to_utf8(model_root_marker()));
  }
  // A NUL would cut the path short in every system call, so that a different
  // directory than the recorded one would be created and used.
  if (content.find('\0') != std::string::npos) {
    throw std::runtime_error("模型位置记录文件含有无效字符：" + path_to_utf8(model_root_marker()));
  }
  std::string root = trim(content);
  if (root.empty()) return std::nullopt;
  return path_from_utf8(root);
}

bool _is_temporary_path(const fs::path& path) {
  fs::path resolved = resolved_for_comparison(path);
  std::vector<fs::path> candidates{temp_directory()};
  if (auto local = env_get("LOCALAPPDATA")) {
    std::string trimmed = trim(*local);
    if (!trimmed.empty()) candidates.push_back(path_from_utf8(trimmed) / "Temp");
  }
  for (const fs::path& candidate : candidates) {
    fs::path temp = resolved_for_comparison(candidate);
    if (paths_equal(resolved, temp) || path_is_ancestor(temp, resolved)) return true;
  }
  return has_mei_component(resolved);
}

fs::path resolve_model_root(bool create) {
  std::optional<fs::path> configured;
  std::string configured_text = trim(env_get("OLLAMA_MODELS").value_or(std::string()));
  if (!configured_text.empty()) configured = path_from_utf8(expand_path_text(configured_text));
  // Read on every call, so that undecodable marker content always surfaces.
  std::optional<fs::path> recorded = _marked_model_root();

  fs::path root;
  if (configured && !_is_temporary_path(*configured)) {
    root = *configured;
  } else if (recorded && !_is_temporary_path(*recorded)) {
    root = *recorded;
  } else if (fs::path store = home_directory() / ".ollama" / "models"; directory_has_entry(store)) {
    root = store;
  } else {
    std::optional<fs::path> best_drive;
    std::uint64_t best_free = 0;
    for (const fs::path& drive : _fixed_drive_roots()) {
      std::uint64_t free = 0;
      try {
        free = drive_free_space(drive);
      } catch (const FileSystemError&) {
        continue;
      }
      // Only strictly more space replaces the choice, so equal drives keep the earlier letter.
      if (!best_drive || free > best_free) {
        best_drive = drive;
        best_free = free;
      }
    }
    root = best_drive ? *best_drive / "Parlavo-AI" / "models" : runtime_state_dir() / "models";
  }

  if (create) {
    ai_runtime::create_directories(root);
    _write_model_root_marker(root);
  }
  return root;
}

Environment ollama_environment() {
  Environment env = env_snapshot();
  env["OLLAMA_MODELS"] = path_to_utf8(resolve_model_root(true));
  env["OLLAMA_NUM_PARALLEL"] = "1";
  env["OLLAMA_MAX_LOADED_MODELS"] = "1";
  env["NO_COLOR"] = "1";
  env["TERM"] = "dumb";
  // The runtime deletes at start every blob that no manifest names; that would
  // destroy a complete model blob whose manifest is missing, which the repair
  // road registers again instead of downloading 5 GB.
  env["OLLAMA_NOPRUNE"] = "1";
  return env;
}

}  // namespace ai_runtime
