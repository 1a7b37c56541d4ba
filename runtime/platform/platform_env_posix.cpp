/*
 * Reads, changes and lists the environment of the current process through the C library.
 */
#include <cstdlib>

#include "ai_runtime/platform/platform_env.h"

extern char** environ;

namespace ai_runtime {

std::optional<std::string> env_get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The final 1 makes setenv replace an existing value.
void env_set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void env_unset(const std::string& name) { ::unsetenv(name.c_str()); }

Environment env_snapshot() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t eq = text.find('=');
    // Entries without a name or an equals sign are skipped; the first sign splits, so A=b=c gives
    // A and b=c.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace ai_runtime
