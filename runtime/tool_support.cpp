/*
 * Forwards two public helpers to the library's internal ones, so that callers need no runtime/
 * header.
 */
#include "ai_runtime/tool_support.h"

#include "runtime/download_parts.h"
#include "runtime/model_root.h"

namespace ai_runtime {

bool is_temporary_path(const std::filesystem::path& path) { return _is_temporary_path(path); }

int download_percent(std::uint64_t held, std::uint64_t total) { return _download_percent(held, total); }

}  // namespace ai_runtime
