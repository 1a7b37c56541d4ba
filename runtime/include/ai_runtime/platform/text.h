// Text helpers shared by the library and the tool. All std::string values are
// UTF-8; paths convert to and from UTF-8 without passing through any ANSI code
// page, so a user named 张三 works on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ai_runtime {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

#ifdef _WIN32
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);
#endif

// Decodes bytes as UTF-8, replacing every ill-formed sequence by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes the white space of Python's str.strip() from both ends (ASCII white
// space and the Unicode spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string trim(std::string_view text);
// A system message (FormatMessageW's text, read with its inserts left in)
// made fit to stand as the reason inside one of our sentences: the insert %1
// filled with `insert`, other inserts (%2..%99, also in the "%1!s!" form)
// dropped, and %1 too when `insert` is empty, together with the empty quotes
// around a dropped one; %n, %r, %t and %b become a space, %0 ends the text,
// %%, %. and %! give the character. White space, "." and "。" go from the end
// (our sentence closes itself), white space from the start; neither reaches
// into the filled insert, which is shown as it is.
std::string tidy_system_message(std::string_view text, std::string_view insert = {});

// ASCII letters to lower or upper case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Fixed-point with `decimals` digits after the point, rounded to nearest.
std::string format_fixed(double value, int decimals);

}  // namespace ai_runtime
