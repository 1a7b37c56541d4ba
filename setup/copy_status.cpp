/*
 * Turns a running copy's byte counts into throttled session progress, and a cancelled session into
 * an exception thrown out of the callback.
 */
#include "setup/copy_status.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/tool_support.h"

namespace model_setup {

namespace {
constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(500);
}  // namespace

std::string copy_status_text(const std::string& title, std::uint64_t copied, std::uint64_t total) {
  const auto gib = static_cast<double>(ai_runtime::GIB);
  return title + " " + std::to_string(ai_runtime::download_percent(copied, total)) + "% · " +
         ai_runtime::format_fixed(static_cast<double>(copied) / gib, 2) + "/" +
         ai_runtime::format_fixed(static_cast<double>(total) / gib, 2) + " GiB";
}

ai_runtime::CopyProgress copy_status(SetupSession& session, std::string title) {
  using Clock = std::chrono::steady_clock;
  // The copy calls it by value: the last report's time is shared.
  auto last = std::make_shared<std::optional<Clock::time_point>>();
  // The session is held by reference, so it must outlive every copy of this callback.
  return [&session, title = std::move(title), last](std::uint64_t copied, std::uint64_t total) {
    // Tested before the throttle, so calls whose report is skipped still notice a cancellation.
    if (session.cancelled()) throw ai_runtime::DownloadCancelled();
    const auto now = Clock::now();
    // The first call finds no time and passes, as does copied == total; otherwise, after a report
    // at 0 ms, 300 ms is dropped and 500 ms passes.
    if (*last && copied < total && now - **last < REPORT_INTERVAL) return;
    *last = now;
    session.set_progress(ai_runtime::download_percent(copied, total), copy_status_text(title, copied, total));
  };
}

}  // namespace model_setup
