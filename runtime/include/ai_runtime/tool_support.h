// What the setup tool uses of the library beyond the model API (ai_runtime.h):
// rules that the tool applies the way the library does, so that the two
// never disagree.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ai_runtime {

// Whether `path` lies in a temporary directory, links followed as far as
// they go, as resolve_model_root judges a root. Never fails.
bool is_temporary_path(const std::filesystem::path& path);
// The percent of `held` bytes of `total`, truncated, at most 100, as the
// download reports it.
int download_percent(std::uint64_t held, std::uint64_t total);

}  // namespace ai_runtime
