// The download's own parts (download.cpp): what a reply says of the size, and
// the status texts of a transfer. The library's, and its tests'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ai_runtime {

class HttpResponse;

std::uint64_t _expected_total(const HttpResponse& response, std::uint64_t downloaded);
// The percent of the transfer: held of total, truncated, at most 100.
int _download_percent(std::uint64_t held, std::uint64_t total);
// The time left as a person reads it: "剩余约 N 秒" below 100 seconds, whole
// minutes below an hour ("剩余约 39 分钟"), else hours and minutes ("剩余约
// 10 小时 42 分"); "剩余时间未知" without an estimate.
std::string _download_time_left_text(std::optional<std::uint64_t> seconds);
// The status of the transfer: percent, amounts, `speed` in bytes per second
// and the time left. With `silent_seconds` above 0 it says instead that the
// link has been silent that long.
std::string _download_progress_text(std::uint64_t held, std::uint64_t total, double speed,
                                    std::optional<std::uint64_t> seconds_left, std::uint64_t silent_seconds = 0);

}  // namespace ai_runtime
