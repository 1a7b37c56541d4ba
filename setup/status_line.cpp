#include "setup/status_line.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace model_setup {
namespace {

constexpr int COLUMNS_WHEN_UNKNOWN = 80;

// One UTF-8 sequence from the front of `text`: its code point and length. An
// invalid byte counts as one character of width 1.
std::pair<std::uint32_t, std::size_t> next_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || length > text.size()) return {0xfffd, 1};
  std::uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return {0xfffd, 1};
    code = (code << 6) | (next & 0x3f);
  }
  return {code, length};
}

bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// East Asian ambiguous width: one column in a Western terminal, two on a
// Chinese Windows console (code page 936) and in terminals set to treat them
// as wide. Counted as two: a line one column short is harmless, a wrapped one
// leaves a fragment at every redraw. The status uses "·", "…" and quotes.
bool is_ambiguous(std::uint32_t c) {
  if (c >= 0xa1 && c <= 0xff)
    return c == 0xa1 || c == 0xa4 || c == 0xa7 || c == 0xa8 || c == 0xaa || c == 0xad || c == 0xae ||
           (c >= 0xb0 && c <= 0xb4) || (c >= 0xb6 && c <= 0xba) || (c >= 0xbc && c <= 0xbf) || c == 0xc6 || c == 0xd0 ||
           c == 0xd7 || c == 0xd8 || (c >= 0xde && c <= 0xe1) || c == 0xe6 || (c >= 0xe8 && c <= 0xea) || c == 0xec ||
           c == 0xed || c == 0xf0 || c == 0xf2 || c == 0xf3 || (c >= 0xf7 && c <= 0xfa) || c == 0xfc || c == 0xfe;
  return (c >= 0x391 && c <= 0x3c9) || (c >= 0x401 && c <= 0x451) || (c >= 0x2010 && c <= 0x203e) ||
         (c >= 0x2103 && c <= 0x2122) || (c >= 0x2150 && c <= 0x21ff) || (c >= 0x2460 && c <= 0x24ff) ||
         (c >= 0x2500 && c <= 0x25ff) || (c >= 0x2600 && c <= 0x266f) || (c >= 0xe000 && c <= 0xf8ff) || c == 0xfffd;
}

int code_point_width(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f)) return 0;
  const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0x33ff) ||
                    (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
                    (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
                    (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
                    (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
  return wide || is_ambiguous(c) ? 2 : 1;
}

}  // namespace

int terminal_width(const std::string& text) {
  int width = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto [code, length] = next_code_point(rest);
    width += code_point_width(code);
    rest.remove_prefix(length);
  }
  return width;
}

namespace {

int room_of(int columns) {
  // The last column stays free: writing into it makes some terminals wrap.
  return std::max(0, (columns > 0 ? columns : COLUMNS_WHEN_UNKNOWN) - 1);
}

// One line: line breaks and tabs become one space, other control characters
// (a backspace, an escape from a server's text) would move the cursor or
// drive the terminal and are dropped.
std::string one_line(const std::string& text) {
  std::string out;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto [code, length] = next_code_point(rest);
    if (code == '\n' || code == '\r' || code == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (!is_control(code)) {
      out.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  return out;
}

// The front of `text` that fits `room` columns, never half a character.
std::string cut_to(const std::string& text, int room) {
  std::string out;
  int width = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto [code, length] = next_code_point(rest);
    const int w = code_point_width(code);
    if (width + w > room) break;
    out.append(rest.substr(0, length));
    width += w;
    rest.remove_prefix(length);
  }
  return out;
}

// Where the numbers begin: the first digit at the start or after a space.
std::size_t numbers_start(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9' && (i == 0 || text[i - 1] == ' ')) return i;
  }
  return std::string::npos;
}

constexpr std::string_view FIELD_SEPARATOR = " · ";
constexpr std::string_view CUT_MARK = "…";
// The mark is ambiguous in width; counted as two it never overflows.
constexpr int CUT_MARK_WIDTH = 2;

}  // namespace

std::string fit_status(const std::string& status, int room) {
  const std::string text = one_line(status);
  if (terminal_width(text) <= room) return text;
  const std::size_t at = numbers_start(text);
  if (at == std::string::npos) return cut_to(text, room);
  std::string words = text.substr(0, at);
  std::string numbers = text.substr(at);
  while (!words.empty() && words.back() == ' ') words.pop_back();
  const int numbers_width = terminal_width(numbers);
  if (numbers_width <= room) {
    // The words give way first, then the numbers stand alone.
    const int left = room - numbers_width - 1 - CUT_MARK_WIDTH;
    if (left <= 0) return numbers;
    return cut_to(words, left) + std::string(CUT_MARK) + " " + numbers;
  }
  while (terminal_width(numbers) > room) {
    const std::size_t last = numbers.rfind(FIELD_SEPARATOR);
    if (last == std::string::npos) return cut_to(numbers, room);
    numbers.resize(last);
  }
  return numbers;
}

std::string StatusLine::show(const std::string& text, int columns) {
  text_ = text;
  drawn_ = true;
  // Erased first: a shorter status leaves nothing of a longer one behind, and
  // neither does a terminal narrowed since.
  return ERASE_LINE + fit_status(text, room_of(columns));
}

std::string StatusLine::clear() { return drawn_ ? ERASE_LINE : std::string(); }

std::string StatusLine::redraw(int columns) {
  if (!drawn_) return {};
  return show(text_, columns);
}

std::string StatusLine::finish(bool keep) {
  if (!drawn_) return {};
  drawn_ = false;
  if (!keep) return ERASE_LINE;
  // The whole text where its fitted copy stood; the terminal wraps it as it
  // wants, nothing is redrawn after it.
  std::string out = ERASE_LINE;
  std::string_view rest(text_);
  while (!rest.empty()) {
    auto [code, length] = next_code_point(rest);
    if (code == '\n' || code == '\t' || !is_control(code)) out.append(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  if (text_.empty() || text_.back() != '\n') out += "\n";
  return out;
}

}  // namespace model_setup
