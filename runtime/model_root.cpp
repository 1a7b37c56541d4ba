// Choice and recording of the model root, and the environment of Ollama
// children. Nothing is cached: every call consults the environment, the marker,
// the default store and the drives again.
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/test_hooks.h"
#include "runtime/model_root.h"

namespace ai_runtime {

namespace {

constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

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

// Absolute against the current directory; a relative path whose base is gone
// (the current directory was deleted) stays as written.
fs::path absolute_or_given(const fs::path& path) {
  try {
    return absolute_path(path);
  } catch (const FileSystemError&) {
    return path;
  }
}

// When the first missing component of a resolved path is a dangling link,
// the path through that link's target; otherwise none. canonical_path stops
// at such a link, so that a link into a temporary directory whose target is
// not created yet would look like an ordinary missing directory.
std::optional<fs::path> through_dangling_link(const fs::path& resolved) {
  fs::path prefix = resolved.root_path();
  fs::path rest = resolved.relative_path();
  for (auto part = rest.begin(); part != rest.end(); ++part) {
    fs::path next = prefix / *part;
    std::error_code ec;
    fs::file_status own = fs::symlink_status(next, ec);
    if (ec || own.type() == fs::file_type::not_found) return std::nullopt;
    if (own.type() == fs::file_type::symlink && !fs::exists(next, ec)) {
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      fs::path followed = target.is_absolute() ? target : prefix / target;
      for (auto tail = std::next(part); tail != rest.end(); ++tail) followed /= *tail;
      return followed;
    }
    prefix = next;
  }
  return std::nullopt;
}

// Enough for any real chain of links; a longer one is taken as a loop.
constexpr int MAX_LINK_HOPS = 40;

// Canonical form for the temporary test: links followed as far as they go,
// dangling ones included. Never fails: what cannot be resolved keeps the form
// reached so far (the plain absolute form when nothing could be resolved).
fs::path resolved_for_comparison(const fs::path& path) {
  fs::path current = absolute_or_given(path);
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    fs::path resolved;
    try {
      resolved = canonical_path(current);
    } catch (const FileSystemError&) {
      return current;
    }
    std::optional<fs::path> followed = through_dangling_link(resolved);
    if (!followed) return resolved;
    current = std::move(*followed);
  }
  return current;
}

// The marker's content: the recorded root, nothing, or bytes that name no
// path (with the failure text for where the record would decide).
struct MarkerContent {
  std::optional<fs::path> root;
  std::optional<std::string> unusable;
};

// No path is longer: 32,767 UTF-16 units on Windows, at most 3 bytes each in
// UTF-8; blanks around it are allowed for.
constexpr std::uintmax_t MAX_MARKER_BYTES = 128 * 1024;

MarkerContent read_marker() {
  const fs::path marker = model_root_marker();
  // Only a regular file is read (through links): a named pipe would make
  // every call wait for a writer, and a link to a device such as /dev/zero
  // would never end. Anything else counts like an unreadable file.
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec) || ec) return {};
  std::uintmax_t size = fs::file_size(marker, ec);
  if (ec) return {};
  if (size > MAX_MARKER_BYTES) {
    return {std::nullopt, "模型位置记录文件过大，其中记录的不是一个路径：" + path_to_utf8(marker)};
  }
  std::string content;
  try {
    content = read_file(marker);
  } catch (const FileSystemError&) {
    return {};
  }
  // PowerShell 5.1 and older Notepad put one in front of what they save.
  if (content.rfind(UTF8_BYTE_ORDER_MARK, 0) == 0) content.erase(0, UTF8_BYTE_ORDER_MARK.size());
  if (!is_valid_utf8(content)) {
    return {std::nullopt, "模型位置记录文件不是有效的 UTF-8 文本：" + path_to_utf8(marker)};
  }
  // A NUL would cut the path short in every system call, so that a different
  // directory than the recorded one would be created and used.
  if (content.find('\0') != std::string::npos) {
    return {std::nullopt, "模型位置记录文件含有无效字符：" + path_to_utf8(marker)};
  }
  std::string root = trim(content);
  if (root.empty()) return {};
  return {path_from_utf8(root), std::nullopt};
}

// A root whose text is not UTF-8 (possible on Linux, where paths are bytes)
// would be recorded as a marker that no later call can read.
void require_utf8_root(const fs::path& root) {
  std::string text = path_to_utf8(root);
  if (!is_valid_utf8(text)) {
    throw std::runtime_error("模型目录的路径必须是有效的 UTF-8 文本：" + utf8_replace_invalid(text));
  }
}

bool has_mei_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (ascii_upper(path_to_utf8(part)).rfind("_MEI", 0) == 0) return true;
  }
  return false;
}

// Whether the marker is itself a file (no link) holding exactly `text`.
bool marker_holds(const std::string& text) {
  const fs::path marker = model_root_marker();
  if (own_file_size(marker) != text.size()) return false;
  try {
    return read_file(marker) == text;
  } catch (const FileSystemError&) {
    return false;
  }
}

// Records the root in the marker unless it holds it already: the main
// program may be reading the marker, and on Windows a file held open cannot
// be replaced. A replacement that still fails after the retries leaves the
// earlier record; the root itself is usable, so the failure is logged, not
// raised. Creating the state directory or the first marker fails the call.
void record_model_root(const fs::path& root, const LogCallback& log) {
  const std::string text = path_to_utf8(root);
  if (marker_holds(text)) return;
  std::error_code ec;
  const bool replacing = fs::exists(fs::symlink_status(model_root_marker(), ec));
  try {
    _write_model_root_marker(root);
  } catch (const FileSystemError& e) {
    if (!replacing) throw;
    if (log) log("模型位置记录文件暂时无法更新，本次仍使用此模型位置：" + utf8_replace_invalid(e.what()));
  }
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
  require_utf8_root(model_root);
  ai_runtime::create_directories(runtime_state_dir());
  // Written atomically: a crash mid-write must not leave a truncated root
  // that a later run would take as the recorded store.
  write_file_atomic(model_root_marker(), path_to_utf8(model_root));
}

std::optional<fs::path> _marked_model_root() { return read_marker().root; }

bool _is_temporary_path(const fs::path& path) {
  fs::path resolved = resolved_for_comparison(path);
  std::vector<fs::path> candidates;
  try {
    candidates.push_back(temp_directory());
  } catch (const FileSystemError&) {
    // No system temporary directory: only the other candidate remains.
  }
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

fs::path resolve_model_root(bool create, const LogCallback& log) {
  std::optional<fs::path> configured;
  std::string configured_text = trim(env_get("OLLAMA_MODELS").value_or(std::string()));
  if (!configured_text.empty()) configured = path_from_utf8(expand_path_text(configured_text));
  // Read on every call; content that names no path matters only where the
  // record would decide, and a call with `create` true then replaces it.
  MarkerContent marker = read_marker();
  const std::optional<fs::path>& recorded = marker.root;

  fs::path root;
  if (configured && !_is_temporary_path(*configured)) {
    root = *configured;
  } else if (recorded && !_is_temporary_path(*recorded)) {
    root = *recorded;
  } else if (marker.unusable) {
    // Choosing another store here would hide the one the user recorded.
    throw std::runtime_error(*marker.unusable);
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
    require_utf8_root(root);
    ai_runtime::create_directories(root);
    record_model_root(root, log);
  }
  return root;
}

Environment ollama_environment() {
  Environment env = env_snapshot();
  env["OLLAMA_MODELS"] = path_to_utf8(resolve_model_root(true));
  // Each value a std::string of its own: GCC 12 takes the assignment of a
  // literal at -O3 for an overlapping copy (-Wrestrict), which it is not.
  env["OLLAMA_NUM_PARALLEL"] = std::string("1");
  env["OLLAMA_MAX_LOADED_MODELS"] = std::string("1");
  env["NO_COLOR"] = std::string("1");
  env["TERM"] = std::string("dumb");
  // The runtime deletes at start every blob that no manifest names; that would
  // destroy a complete model blob whose manifest is missing, which the repair
  // road registers again instead of downloading 5 GB.
  env["OLLAMA_NOPRUNE"] = std::string("1");
  return env;
}

}  // namespace ai_runtime
