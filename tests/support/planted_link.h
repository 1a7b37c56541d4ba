// A link put where a file of ours belongs, as another account of a shared
// store could put one: a symbolic link (on Linux; Wine's CreateSymbolicLinkW
// makes nothing, and Windows allows it only with a privilege), a dangling
// one, or a hard link (every build, Wine included). Wine 8 cannot show the
// symbolic kinds at all: it follows a Unix link even when asked to open the
// link itself (FILE_FLAG_OPEN_REPARSE_POINT), and reports no reparse point.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace test_support {

enum class LinkKind { symbolic, dangling, hard };

inline std::string link_kind_name(LinkKind kind) {
  return kind == LinkKind::symbolic ? "Symbolic" : kind == LinkKind::dangling ? "Dangling" : "Hard";
}

// Makes `link` a link of `kind` to `target` (for a dangling link, `target`
// must not exist). False when this system cannot make one; the test skips.
inline bool plant_link(LinkKind kind, const std::filesystem::path& target, const std::filesystem::path& link) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (kind == LinkKind::hard) {
    // (The C runtime's link count is always 1 on Windows: no check of it.)
    fs::create_hard_link(target, link, ec);
    return !ec && fs::exists(link, ec);
  }
  fs::create_symlink(target, link, ec);
  if (ec || !fs::is_symlink(fs::symlink_status(link, ec))) return false;
#ifndef _WIN32
  // As root (the suite in CI), the link becomes another account's, as on a
  // shared store.
  if (::geteuid() == 0 && ::lchown(link.c_str(), 65534, 65534) != 0) return false;
#endif
  return true;
}

}  // namespace test_support
