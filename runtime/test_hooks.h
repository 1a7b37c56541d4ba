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

}  // namespace ai_runtime
#endif
