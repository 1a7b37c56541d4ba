/*
 * Writes text straight to the standard descriptors and counts Ctrl+C for a caller that polls. Both
 * writers share one loop that carries on after a partial write. The signal handler and
 * take_interrupts() meet only in an atomic counter, which stays at zero until
 * install_interrupt_handler() has run.
 */
#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "setup/console_io.h"

namespace model_setup {

namespace {
std::atomic<int> pending_interrupts{0};

extern "C" void on_interrupt(int) { pending_interrupts.fetch_add(1); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed stream must not stop the preparation
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}
}  // namespace

void prepare_console() {}

std::optional<int> standard_error_terminal_columns() {
  if (!isatty(STDERR_FILENO)) return std::nullopt;
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return static_cast<int>(size.ws_col);
}

bool standard_output_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool standard_output_is_pipe() {
  struct stat info {};
  // A socket counts as a pipe here, since its reader too may pass the text on.
  return fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

void write_standard_output(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_standard_error(std::string_view text) { write_all(STDERR_FILENO, text); }

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls that can be restarted go on after Ctrl+C instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  // A reader that went away must not kill the tool in the middle of its work.
  signal(SIGPIPE, SIG_IGN);
}

// Read and cleared in one step, so that a signal arriving in between is not lost.
int take_interrupts() { return pending_interrupts.exchange(0); }

}  // namespace model_setup
