#include "store_temporaries.h"

#include <string>
#include <system_error>

#include "store_locks.h"
#include "text.h"

namespace ai_runtime {

namespace {

bool is_decimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

void sweep(const fs::path& dir, bool recursive) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  auto visit = [](const fs::directory_entry& entry) {
    std::error_code status_ec;
    if (entry.is_regular_file(status_ec) && _is_own_temporary_name(entry.path().filename()))
      remove_quietly(entry.path());
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) visit(*it);
  }
}

}  // namespace

bool _is_own_temporary_name(const fs::path& file_name) {
  const std::string name = path_to_utf8(file_name);
  const std::string marker = ".tmp-";
  std::size_t at = name.rfind(marker);
  if (at == std::string::npos || at == 0) return false;
  // pid, counter and random part: three decimal numbers joined by "-".
  std::string rest = name.substr(at + marker.size());
  std::size_t first = rest.find('-');
  if (first == std::string::npos) return false;
  std::size_t second = rest.find('-', first + 1);
  if (second == std::string::npos) return false;
  return is_decimal(rest.substr(0, first)) && is_decimal(rest.substr(first + 1, second - first - 1)) &&
         is_decimal(rest.substr(second + 1));
}

void remove_store_temporaries(const fs::path& model_root) {
  sweep(model_root / "blobs", false);
  sweep(model_root / "manifests", true);
  sweep(store_work_dir(model_root), false);
}

}  // namespace ai_runtime
