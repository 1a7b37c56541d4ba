// RFC 3986 sections 5.2 to 5.3, over the five components of appendix B.
#include "runtime/platform/url_reference.h"

#include <optional>

namespace ai_runtime {
namespace {

// An optional tells an absent component from an empty one: "/p?" has an empty query and gets its
// "?" back on output, "/p" has none. The path is always there, if only as an empty string.
struct Parts {
  std::optional<std::string> scheme, authority;
  std::string path;
  std::optional<std::string> query, fragment;
};

// ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
Parts split(const std::string& text) {
  Parts parts;
  std::size_t pos = 0;
  // The first delimiter decides: in "a/b:c" the slash comes first, so the later colon belongs to
  // the path and there is no scheme. A colon at position 0 names no scheme either.
  std::size_t colon = text.find_first_of(":/?#");
  if (colon != std::string::npos && colon > 0 && text[colon] == ':') {
    parts.scheme = text.substr(0, colon);
    pos = colon + 1;
  }
  if (text.compare(pos, 2, "//") == 0) {
    std::size_t end = text.find_first_of("/?#", pos + 2);
    if (end == std::string::npos) end = text.size();
    parts.authority = text.substr(pos + 2, end - pos - 2);
    pos = end;
  }
  std::size_t end = text.find_first_of("?#", pos);
  if (end == std::string::npos) end = text.size();
  parts.path = text.substr(pos, end - pos);
  pos = end;
  if (pos < text.size() && text[pos] == '?') {
    end = text.find('#', pos);
    if (end == std::string::npos) end = text.size();
    parts.query = text.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if (pos < text.size() && text[pos] == '#') parts.fragment = text.substr(pos + 1);
  return parts;
}

// Section 5.2.4.
std::string remove_dot_segments(std::string input) {
  std::string output;
  // Cuts the output back by one segment together with its slash: "/a/b" becomes "/a". Without a
  // slash everything goes, so surplus ".." segments stop at the root.
  auto drop_last_segment = [&output] {
    std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  // Each pass shortens the input or turns it into "/", which the last branch then consumes. For
  // "/a/b/../c", "/a" and "/b" move to the output, "/../c" becomes "/c" while "/b" is dropped, and
  // the result is "/a/c".
  while (!input.empty()) {
    if (input.compare(0, 3, "../") == 0) {
      input.erase(0, 3);
    } else if (input.compare(0, 2, "./") == 0) {
      input.erase(0, 2);
    } else if (input.compare(0, 3, "/./") == 0) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.compare(0, 4, "/../") == 0) {
      input.erase(0, 3);
      drop_last_segment();
    } else if (input == "/..") {
      input = "/";
      drop_last_segment();
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search skips a leading slash so that the segment moves along with it. Started at 0 it
      // would find that same slash, move nothing and loop for ever.
      std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = input.size();
      output += input.substr(0, next);
      input.erase(0, next);
    }
  }
  return output;
}

// Section 5.2.3.
std::string merge(const Parts& base, const std::string& reference_path) {
  if (base.authority && base.path.empty()) return "/" + reference_path;
  std::size_t slash = base.path.rfind('/');
  // The base's last segment is replaced: "/a/b" with "c" gives "/a/c".
  return slash == std::string::npos ? reference_path : base.path.substr(0, slash + 1) + reference_path;
}

}  // namespace

std::string resolve_reference(const std::string& base_text, const std::string& reference_text) {
  const Parts base = split(base_text);
  const Parts reference = split(reference_text);
  Parts target;
  if (reference.scheme) {
    target.scheme = reference.scheme;
    target.authority = reference.authority;
    target.path = remove_dot_segments(reference.path);
    target.query = reference.query;
  } else {
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      if (reference.path.empty()) {
        // The base's path is taken over as it stands, without dot removal. Its query survives only
        // if the reference has none; an empty "?" replaces it.
        target.path = base.path;
        target.query = reference.query ? reference.query : base.query;
      } else {
        target.path = remove_dot_segments(reference.path[0] == '/' ? reference.path : merge(base, reference.path));
        target.query = reference.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  // The base's fragment is never inherited, not even for an empty reference.
  target.fragment = reference.fragment;

  // Section 5.3.
  std::string result;
  if (target.scheme) result += *target.scheme + ":";
  if (target.authority) result += "//" + *target.authority;
  result += target.path;
  if (target.query) result += "?" + *target.query;
  if (target.fragment) result += "#" + *target.fragment;
  return result;
}

std::string without_fragment(const std::string& url) { return url.substr(0, url.find('#')); }

}  // namespace ai_runtime
