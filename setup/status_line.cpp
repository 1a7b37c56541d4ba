#include "setup/status_line.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace model_setup {
namespace {

constexpr int kColumnsWhenUnknown = 80;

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

int code_point_width(std::uint32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f)) return 0;
  const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0x33ff) ||
                    (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
                    (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
                    (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
                    (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
  return wide ? 2 : 1;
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
  return std::max(0, (columns > 0 ? columns : kColumnsWhenUnknown) - 1);
}

}  // namespace

std::string StatusLine::show(const std::string& text, int columns) {
  const int room = room_of(columns);
  std::string fitted;
  int width = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto [code, length] = next_code_point(rest);
    // A line break or a tab inside a status would move the cursor off the line.
    const bool breaks = code == '\n' || code == '\r' || code == '\t';
    const int w = breaks ? 1 : code_point_width(code);
    if (width + w > room) break;
    if (breaks) {
      if (!fitted.empty() && fitted.back() != ' ') {
        fitted += ' ';
        width += 1;
      }
    } else if (!is_control(code)) {
      // Other control characters (a backspace, an escape from a server's
      // text) would move the cursor or drive the terminal: dropped.
      fitted.append(rest.substr(0, length));
      width += w;
    }
    rest.remove_prefix(length);
  }
  std::string out = "\r" + fitted;
  // Spaces over what is left of a longer earlier status, then back to the end
  // of the text; never past the edge of a terminal narrowed since, where the
  // spaces would wrap onto a line of their own.
  const int covered = std::min(shown_width_, room);
  if (drawn_ && covered > width) {
    out.append(static_cast<std::size_t>(covered - width), ' ');
    out += "\r" + fitted;
  }
  text_ = text;
  shown_width_ = width;
  drawn_ = true;
  return out;
}

std::string StatusLine::clear(int columns) {
  if (!drawn_) return {};
  const int covered = std::min(shown_width_, room_of(columns));
  // Appended piece by piece: GCC 12 takes `"\r" + std::string(n, ' ')` at -O3
  // for an overlapping copy (-Wrestrict), which it is not.
  std::string out = "\r";
  out.append(static_cast<std::size_t>(covered), ' ');
  out += '\r';
  return out;
}

std::string StatusLine::redraw(int columns) {
  if (!drawn_) return {};
  shown_width_ = 0;  // the line was just cleared
  return show(text_, columns);
}

std::string StatusLine::finish(int columns) {
  if (!drawn_) return {};
  // The cut copy is blanked and the whole text written where it stood; the
  // terminal wraps it as it wants, nothing is redrawn after it.
  std::string out = clear(columns);
  std::string_view rest(text_);
  while (!rest.empty()) {
    auto [code, length] = next_code_point(rest);
    if (code == '\n' || code == '\t' || !is_control(code)) out.append(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  if (text_.empty() || text_.back() != '\n') out += "\n";
  drawn_ = false;
  shown_width_ = 0;
  return out;
}

}  // namespace model_setup
