/*
 * Builds temporary file names by appending a marker and three numbers to the target's name, and
 * takes such names apart again. Both directions share one marker and the same order of numbers, so
 * a change to the format must be made in both. Neither touches the disk.
 */
#include "runtime/platform/temporary_name.h"

#include <atomic>
#include <random>
#include <string_view>

#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"

namespace ai_runtime {

namespace {

constexpr std::string_view TEMPORARY_MARK = ".tmp-";

bool is_decimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& target, const std::filesystem::path& dir) {
  // One counter serves all threads, so it is atomic; the generator is not thread-safe, so each
  // thread has its own.
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 random{std::random_device{}()};
  const std::string suffix = std::string(TEMPORARY_MARK) + std::to_string(current_process_id()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(random() % 1000000);
  std::filesystem::path name = target.filename();
  // += adds no separator: "a.bin" becomes "a.bin.tmp-12-0-7".
  name += path_from_utf8(suffix);
  return (dir.empty() ? target.parent_path() : dir) / name;
}

std::optional<TemporaryName> parse_temporary_name(const std::filesystem::path& file_name) {
  const std::string name = path_to_utf8(file_name);
  // The last marker counts, as the target may itself be a temporary: "a.tmp-1-2-3.tmp-4-5-6"
  // yields "a.tmp-1-2-3" and pid "4".
  const std::size_t at = name.rfind(TEMPORARY_MARK);
  if (at == std::string::npos || at == 0) return std::nullopt;
  // pid, counter and random part: three decimal numbers joined by "-".
  const std::string_view rest = std::string_view(name).substr(at + TEMPORARY_MARK.size());
  const std::size_t first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The third part runs to the end, so a further "-" or an extension rejects the name.
  if (!is_decimal(rest.substr(0, first)) || !is_decimal(rest.substr(first + 1, second - first - 1)) ||
      !is_decimal(rest.substr(second + 1))) {
    return std::nullopt;
  }
  return TemporaryName{name.substr(0, at), std::string(rest.substr(0, first))};
}

}  // namespace ai_runtime
