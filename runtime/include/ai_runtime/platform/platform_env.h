// The process environment (platform_env_posix.cpp, platform_env_win.cpp).
// Names and values are UTF-8. Setting a variable changes the tool's own process,
// so that every child started afterwards inherits it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai_runtime/platform/platform_base.h"

namespace ai_runtime {

std::optional<std::string> env_get(const std::string& name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);
// A copy of the whole current environment, for a child.
Environment env_snapshot();

// Replaces $NAME and ${NAME} (and on Windows %NAME%) by the variables' values;
// a reference to an unset variable stays as written. Then replaces a leading
// "~" component by the home directory.
std::string expand_path_text(std::string_view text);

}  // namespace ai_runtime
