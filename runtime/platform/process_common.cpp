// Parts of the process launcher shared by both builds: the texts of its
// failures and the clean-up of captured output.
#include "runtime/platform/process_common.h"

#include "ai_runtime/platform/text.h"

namespace ai_runtime {

std::string normalise_captured_output(std::string_view bytes) {
  std::string text = utf8_replace_invalid(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  long long ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string text = format_fixed(static_cast<double>(ms) / 1000.0, 3);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string program_display_name(const fs::path& program) {
  std::string stem = path_to_utf8(program.stem());
  // Every program the tool runs with a time limit is the Ollama runtime.
  if (ascii_lower(stem).rfind("ollama", 0) == 0) return "Ollama";
  return stem;
}

ProcessTimeout process_timeout_error(const fs::path& program, std::chrono::milliseconds timeout) {
  return ProcessTimeout(program_display_name(program) + " 命令超过 " + seconds_text(timeout) +
                        " 秒没有结束，已强制结束。");
}

ProcessStartError process_start_error(const fs::path& program, const std::string& reason) {
  return ProcessStartError("无法启动程序：" + path_to_utf8(program) + "（" + trim(reason) + "）。");
}

}  // namespace ai_runtime
