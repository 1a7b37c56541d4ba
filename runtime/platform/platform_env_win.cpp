#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/text.h"

#include <windows.h>

namespace ai_runtime {

std::optional<std::string> env_get(const std::string& name) {
  std::wstring wname = utf8_to_wide(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // A present but empty variable also returns 0; only the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return wide_to_utf8(buffer);
    }
    buffer.resize(n);
  }
}

void env_set(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(utf8_to_wide(name).c_str(), utf8_to_wide(value).c_str());
}

void env_unset(const std::string& name) { SetEnvironmentVariableW(utf8_to_wide(name).c_str(), nullptr); }

Environment env_snapshot() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    // Skip the first character when looking for '=': the hidden per-drive
    // entries ("=C:=C:\dir") start with one, and a child does not need them.
    std::size_t eq = text.find(L'=', 1);
    if (eq != std::wstring_view::npos && text[0] != L'=')
      env.emplace(wide_to_utf8(text.substr(0, eq)), wide_to_utf8(text.substr(eq + 1)));
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace ai_runtime
