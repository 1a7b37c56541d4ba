// Internal to the process launcher (process_common.cpp): the wording of its
// failures and the clean-up of captured output, shared by both builds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ai_runtime/platform/process.h"

namespace ai_runtime {

// Bytes as UTF-8 with U+FFFD for ill-formed sequences; CR LF and lone CR to LF.
std::string normalise_captured_output(std::string_view bytes);
// "60" for 60000 ms, "0.25" for 250 ms.
std::string seconds_text(std::chrono::milliseconds timeout);
// "Ollama 命令超过 60 秒没有结束，已强制结束。"
ProcessTimeout process_timeout_error(const fs::path& program, std::chrono::milliseconds timeout);
// "无法启动程序：<path>（<reason>）。"
ProcessStartError process_start_error(const fs::path& program, const std::string& reason);

}  // namespace ai_runtime
