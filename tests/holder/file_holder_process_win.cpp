// file_holder PATH SHARE HOLD_MS READY_FILE: opens PATH for reading the way
// another program may (SHARE "read": FILE_SHARE_READ, as an Ollama reading its
// blobs; "all": reading, writing and deleting shared; "none": no sharing at
// all), creates READY_FILE, keeps the handle for
// HOLD_MS milliseconds and lets go. Exit status 0, or 3 when PATH cannot be
// opened.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  const std::wstring mode = argv[2];
  DWORD share = mode == L"read"  ? FILE_SHARE_READ
                : mode == L"all" ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                 : 0;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  HANDLE ready = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
