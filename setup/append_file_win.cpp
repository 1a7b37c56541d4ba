#include <utility>

#include <windows.h>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "setup/append_file.h"

namespace model_setup {

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path, std::string& problem) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target;
  // it is then refused below. FILE_APPEND_DATA alone puts every write at the end.
  HANDLE file =
      CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = ai_runtime::system_error_text(static_cast<int>(GetLastError()), path);
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    problem = "该位置是一个链接";
    return std::nullopt;
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(file));
}

void AppendFile::HandleTraits::close(Handle handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

bool AppendFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_.get()), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace model_setup
