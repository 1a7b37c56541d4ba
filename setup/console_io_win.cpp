/*
 * Sends text to the process's standard handles and counts Ctrl+C for a caller that polls.
 * prepare_console() has to come before the first output, since it may put console handles in place
 * of unusable ones; each later call fetches its handle afresh. write_to() then picks the wide
 * console path or plain bytes by whether GetConsoleMode accepts the handle. The control handler
 * shares only an atomic counter with take_interrupts().
 */
#include <algorithm>
#include <atomic>

#include <windows.h>

#include "ai_runtime/platform/text.h"
#include "setup/console_io.h"

namespace model_setup {

namespace {
std::atomic<int> pending_interrupts{0};

// Windows calls this on a thread of its own, hence the atomic counter. TRUE ends the handling, so
// the default handler does not end the process; FALSE passes other events, such as closing the
// console, on to the next handler.
BOOL WINAPI on_console_control(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    pending_interrupts.fetch_add(1);
    return TRUE;
  }
  return FALSE;
}

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// From the cursor to the end of its line, blanks; the cursor stays.
void erase_to_line_end(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return;
  // With a buffer 80 cells wide and the cursor in column 30, 50 cells are blanked.
  const DWORD cells = static_cast<DWORD>(std::max<SHORT>(0, info.dwSize.X - info.dwCursorPosition.X));
  DWORD done = 0;
  FillConsoleOutputCharacterW(console, L' ', cells, info.dwCursorPosition, &done);
  FillConsoleOutputAttribute(console, info.wAttributes, cells, info.dwCursorPosition, &done);
}

void write_to(DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  if (!usable(handle) || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // A real console shows Chinese only through the wide API, whatever its
    // code page. The erase of the line is done here, not left to a VT mode
    // that older consoles lack.
    constexpr std::string_view ERASE_TO_END = "\x1b[K";
    while (!text.empty()) {
      const std::size_t erase = text.find(ERASE_TO_END);
      // Without an erase sequence the position is npos and substr takes all the rest. "ab", the
      // sequence, then "cd" gives two rounds: "ab" and the erase, then "cd".
      std::wstring wide = ai_runtime::utf8_to_wide(text.substr(0, erase));
      DWORD written = 0;
      if (!wide.empty()) WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      if (erase == std::string_view::npos) return;
      erase_to_line_end(handle);
      text.remove_prefix(erase + ERASE_TO_END.size());
    }
    return;
  }
  // A pipe or a file gets the UTF-8 bytes as they are.
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void reopen_console_stream(DWORD which) {
  // Read access is needed too: the mode and screen buffer queries fail on a write-only console
  // handle.
  HANDLE handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (usable(handle)) SetStdHandle(which, handle);  // owned by the process until it ends
}
}  // namespace

void prepare_console() {
  // Both are tested before attaching, so that a stream redirected to a pipe or file keeps its
  // handle.
  bool out_ok = usable(GetStdHandle(STD_OUTPUT_HANDLE));
  bool err_ok = usable(GetStdHandle(STD_ERROR_HANDLE));
  if (!out_ok || !err_ok) {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
      if (!out_ok) reopen_console_stream(STD_OUTPUT_HANDLE);
      if (!err_ok) reopen_console_stream(STD_ERROR_HANDLE);
    }
  }
}

std::optional<int> standard_error_terminal_columns() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!usable(handle) || !GetConsoleMode(handle, &mode)) return std::nullopt;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(handle, &info)) return 0;
  // Both edges are inclusive, so a window from 0 to 79 has 80 columns. The visible window counts
  // here, not the buffer, which may be wider.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool standard_output_is_pipe() {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  return usable(handle) && GetFileType(handle) == FILE_TYPE_PIPE;
}

bool standard_output_is_terminal() {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return usable(handle) && GetConsoleMode(handle, &mode);
}

void write_standard_output(std::string_view text) { write_to(STD_OUTPUT_HANDLE, text); }
void write_standard_error(std::string_view text) { write_to(STD_ERROR_HANDLE, text); }

void install_interrupt_handler() { SetConsoleCtrlHandler(on_console_control, TRUE); }

int take_interrupts() { return pending_interrupts.exchange(0); }

}  // namespace model_setup
