#include "ai_runtime/platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ai_runtime {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// Length of the longest prefix of an ill-formed sequence, so that U+FFFD
// replaces one maximal subpart, as decoders with "replace" do.
std::size_t invalid_span(std::string_view s, std::size_t i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1) return 1;
  std::size_t k = 1;
  while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) {
    // Reject second bytes that can never start a valid sequence.
    if (k == 1) {
      unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) || (b0 == 0xF0 && b1 < 0x90) ||
          (b0 == 0xF4 && b1 > 0x8F) || b0 > 0xF4 || b0 < 0xC2)
        break;
    }
    ++k;
  }
  return k;
}

bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = utf8_sequence(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t n = utf8_sequence(bytes, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_span(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    char32_t cp;
    std::size_t n = utf8_sequence(text, begin, &cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    std::size_t n = utf8_sequence(text, start, &cp);
    if (n == 0 || start + n != end || !is_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Removes one empty pair of quotes that a dropped insert leaves: the opening
// one at the end of `out`, the closing one at the start of `rest`.
void drop_empty_quotes(std::string& out, std::string_view& rest) {
  static constexpr std::string_view PAIRS[][2] = {{"\"", "\""}, {"'", "'"}, {"“", "”"}, {"‘", "’"}, {"「", "」"}};
  for (const auto& pair : PAIRS) {
    if (ends_with(out, pair[0]) && rest.substr(0, pair[1].size()) == pair[1]) {
      out.erase(out.size() - pair[0].size());
      rest.remove_prefix(pair[1].size());
      return;
    }
  }
}

}  // namespace

std::string tidy_system_message(std::string_view text, std::string_view insert) {
  std::string out;
  // Where the filled inserts begin and end: the path concerned is shown as it
  // is, so neither trimming reaches into it ("D:\模型。" keeps its stop).
  std::size_t first_insert = std::string::npos;
  std::size_t last_insert_end = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    char c = rest.front();
    rest.remove_prefix(1);
    // A message of several lines becomes one log line.
    if (c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    if (c != '%' || rest.empty()) {
      out += c;
      continue;
    }
    char next = rest.front();
    if (next >= '1' && next <= '9') {
      std::size_t digits = 1;
      while (digits < rest.size() && digits < 2 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      bool first = digits == 1 && next == '1';
      rest.remove_prefix(digits);
      // "%1!s!": the printf format between the exclamation marks.
      if (!rest.empty() && rest.front() == '!') {
        std::size_t close = rest.find('!', 1);
        if (close != std::string_view::npos) rest.remove_prefix(close + 1);
      }
      if (first && !insert.empty()) {
        if (first_insert == std::string::npos) first_insert = out.size();
        out.append(insert);
        last_insert_end = out.size();
      } else {
        drop_empty_quotes(out, rest);
        // "文件 %1 不存在" must not keep both spaces.
        if ((out.empty() || out.back() == ' ') && !rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      }
      continue;
    }
    rest.remove_prefix(1);
    if (next == '0') break;
    if (next == 'n' || next == 'r' || next == 't' || next == 'b') {
      out += ' ';
    } else if (next == '%' || next == '.' || next == '!') {
      out += next;
    } else {
      out += '%';
      out += next;
    }
  }
  // A sentinel that is no white space keeps trim() to one side.
  std::string head = out.substr(0, first_insert == std::string::npos ? out.size() : first_insert);
  std::string lead = trim(head + "x");
  std::size_t dropped = head.size() - (lead.size() - 1);
  std::string tidy = out.substr(dropped);
  std::size_t floor = last_insert_end > dropped ? last_insert_end - dropped : 0;
  for (;;) {
    std::string_view tail = std::string_view(tidy).substr(floor);
    if (ends_with(tail, ".")) {
      tidy.pop_back();
    } else if (ends_with(tail, "。")) {
      tidy.erase(tidy.size() - std::string_view("。").size());
    } else {
      // Built by appending: GCC 12 takes `"x" + std::string(tail)` at -O3 for
      // an overlapping copy (-Wrestrict), which it is not.
      std::string sentinel_first = "x";
      sentinel_first += tail;
      std::string trimmed = trim(sentinel_first);
      if (trimmed.size() == tail.size() + 1) break;
      tidy.resize(floor + trimmed.size() - 1);
    }
  }
  return tidy;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string format_fixed(double value, int decimals) {
  // Not printf: its decimal point follows the C locale, which the Linux window
  // toolkit sets from the environment, and some locales write a comma.
  char buffer[384];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return "?";
  return std::string(buffer, result.ptr);
}

#ifdef _WIN32
std::wstring utf8_to_wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string wide_to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(utf8_to_wide(text)); }
std::string path_to_utf8(const std::filesystem::path& path) { return wide_to_utf8(path.native()); }
#else
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }
std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }
#endif

}  // namespace ai_runtime
