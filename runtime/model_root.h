// The model root's own parts (model_root.cpp), beneath resolve_model_root:
// the library's, and its tests'.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace ai_runtime {

std::vector<std::filesystem::path> _fixed_drive_roots();
// Refuses (runtime_error) a root whose text is not UTF-8.
void _write_model_root_marker(const std::filesystem::path& model_root);
// The marker's trimmed text after one leading byte-order mark; none when the
// file is missing, unreadable or no regular file, blank, far longer than any
// path, not UTF-8 or holds a NUL.
std::optional<std::filesystem::path> _marked_model_root();
// Links followed as far as they go; never fails.
bool _is_temporary_path(const std::filesystem::path& path);

}  // namespace ai_runtime
