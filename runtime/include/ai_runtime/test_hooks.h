// Test-only seams, compiled with MODEL_SETUP_TEST_HOOKS. Release builds have
// none of these functions; callers guard their use with the same macro.
#pragma once

#ifdef MODEL_SETUP_TEST_HOOKS
#include <functional>
#include <optional>
#include <string>

namespace ai_runtime {

// The trimmed value of a PARLAVO_TEST_* variable, or none when unset or blank.
std::optional<std::string> test_hook_value(const char* name);

// Called with the number of seconds of every pause_seconds(), before it sleeps.
void set_pause_observer(std::function<void(int)> observer);

// PARLAVO_TEST_FIXED_DRIVES replaces the fixed drives that the model root
// resolution sees (model_root.cpp, the only reader): a list separated by "|"
// of entries "PATH=FREEBYTES" (that free space), "PATH=error" (free space
// unreadable) or "PATH" (the real free space of PATH); the value "none" means
// that there is no fixed drive. Unset, the system's drives are used.
inline constexpr const char* TEST_FIXED_DRIVES_VARIABLE = "PARLAVO_TEST_FIXED_DRIVES";

}  // namespace ai_runtime
#endif
