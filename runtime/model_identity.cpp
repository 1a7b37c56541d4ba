// The one seam between the fixed model identity and the tests. Without
// MODEL_SETUP_TEST_HOOKS this file only returns constants.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/test_hooks.h"

#ifdef MODEL_SETUP_TEST_HOOKS
#include <mutex>

#include "ai_runtime/platform/platform_env.h"
#endif

namespace ai_runtime {

#ifdef MODEL_SETUP_TEST_HOOKS
namespace {

// Blank counts as unset, so a variable holding only spaces leaves the built-in value in force. The
// environment is read again on every call.
std::optional<std::string> hook(const char* name) {
  auto value = env_get(name);
  if (!value || trim(*value).empty()) return std::nullopt;
  return trim(*value);
}

// Text that does not start with a number makes std::stoull raise std::invalid_argument; only an
// unset or blank variable gives `fallback`.
std::uint64_t hook_number(const char* name, std::uint64_t fallback) {
  auto value = hook(name);
  if (!value) return fallback;
  return std::stoull(*value);
}

// Guards pause_observer(); both are function-local statics, built on first use whatever the
// initialisation order of other files.
std::mutex& pause_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(int)>& pause_observer() {
  static std::function<void(int)> observer;
  return observer;
}

}  // namespace

std::optional<std::string> test_hook_value(const char* name) { return hook(name); }

void set_pause_observer(std::function<void(int)> observer) {
  std::lock_guard<std::mutex> lock(pause_mutex());
  pause_observer() = std::move(observer);
}
#endif

ModelIdentity model_identity() {
  ModelIdentity id{MODEL_URL, MODEL_SHA256, MODEL_SIZE_BYTES, MIN_FREE_BYTES, OLLAMA_PORT, std::nullopt};
#ifdef MODEL_SETUP_TEST_HOOKS
  if (auto url = hook("PARLAVO_TEST_MODEL_URL")) id.url = *url;
  if (auto sha = hook("PARLAVO_TEST_MODEL_SHA256")) id.sha256 = ascii_lower(*sha);
  id.size_bytes = hook_number("PARLAVO_TEST_MODEL_SIZE", id.size_bytes);
  // Must follow the size override, since it is derived from it: a test size of 1000 requires GIB +
  // 1000 free bytes.
  id.min_free_bytes = id.size_bytes + GIB;
  id.ollama_port = static_cast<int>(hook_number("PARLAVO_TEST_OLLAMA_PORT", id.ollama_port));
  if (auto ca = hook("PARLAVO_TEST_CA_FILE")) id.extra_ca_file = path_from_utf8(*ca);
#endif
  return id;
}

RuntimeLimits runtime_limits() {
  RuntimeLimits limits;
#ifdef MODEL_SETUP_TEST_HOOKS
  auto ms = [](const char* name, int fallback) { return static_cast<int>(hook_number(name, fallback)); };
  limits.request_timeout_ms = ms("PARLAVO_TEST_REQUEST_TIMEOUT_MS", limits.request_timeout_ms);
  limits.show_timeout_ms = ms("PARLAVO_TEST_SHOW_TIMEOUT_MS", limits.show_timeout_ms);
  limits.generate_timeout_ms = ms("PARLAVO_TEST_GENERATE_TIMEOUT_MS", limits.generate_timeout_ms);
  limits.probe_timeout_ms = ms("PARLAVO_TEST_PROBE_TIMEOUT_MS", limits.probe_timeout_ms);
  limits.second_ms = ms("PARLAVO_TEST_SECOND_MS", limits.second_ms);
#endif
  return limits;
}

void pause_seconds(int seconds) {
#ifdef MODEL_SETUP_TEST_HOOKS
  {
    // The observer runs under this lock, so it must not call set_pause_observer or pause_seconds
    // itself: the mutex is not recursive. The inner block ends before the sleep, which therefore
    // holds up no other thread.
    std::lock_guard<std::mutex> lock(pause_mutex());
    if (pause_observer()) pause_observer()(seconds);
  }
#endif
  // A "second" lasts second_ms: at 10, a pause of 3 sleeps 30 ms, while the observer is still told
  // 3. Widening before the multiplication keeps long pauses from overflowing int.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds) * runtime_limits().second_ms));
}

}  // namespace ai_runtime
