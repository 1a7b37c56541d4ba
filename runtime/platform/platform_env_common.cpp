// Expansion of variable references and of a leading tilde in a path text.
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"

namespace ai_runtime {

namespace {

bool is_name_char(char c) {
  // Compares ASCII ranges directly, so neither the locale nor the signedness of char affects which
  // bytes count.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// Goes through the text once and never rescans an inserted value, so a variable whose value refers
// to itself cannot loop.
std::string expand_variables(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    std::size_t name_begin = 0;
    std::size_t name_end = 0;
    std::size_t ref_end = 0;
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      // An empty ${} or a missing brace leaves ref_end at 0, and the dollar sign is then copied as
      // plain text.
      if (close != std::string_view::npos && close > i + 2) {
        name_begin = i + 2, name_end = close, ref_end = close + 1;
      }
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < text.size() && is_name_char(text[j])) ++j;
      // The name ends at the first other character: $HOME/x looks up HOME and continues at the
      // slash.
      if (j > i + 1) name_begin = i + 1, name_end = j, ref_end = j;
#ifdef _WIN32
    } else if (c == '%') {
      std::size_t close = text.find('%', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        name_begin = i + 1, name_end = close, ref_end = close + 1;
      }
#endif
    }
    if (ref_end == 0) {
      out += c;
      ++i;
      continue;
    }
    auto value = env_get(std::string(text.substr(name_begin, name_end - name_begin)));
    if (value) {
      out += *value;
    } else {
      // An unset variable keeps its reference as written, while one set to an empty value
      // vanishes.
      out.append(text.substr(i, ref_end - i));
    }
    i = ref_end;
  }
  return out;
}

}  // namespace

std::string expand_path_text(std::string_view text) {
  std::string expanded = expand_variables(text);
  // Checked after the variables are expanded, so a tilde that came from a value counts too. A form
  // like ~name/x stays unchanged.
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || is_separator(expanded[1]))) {
    std::string home = path_to_utf8(home_directory());
    // Avoid a doubled separator when the home directory ends with one ("/").
    if (expanded.size() > 1 && !home.empty() && is_separator(home.back())) home.pop_back();
    expanded = home + expanded.substr(1);
  }
  return expanded;
}

}  // namespace ai_runtime
