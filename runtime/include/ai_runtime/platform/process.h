// Child processes (process_posix.cpp, process_win.cpp).
//
// Arguments are UTF-8; on Windows the command line is quoted by the rules that
// CommandLineToArgvW and the C runtime read, so every argument arrives as given.
// Children get no console window on Windows (CREATE_NO_WINDOW).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai_runtime/platform/platform_base.h"

namespace ai_runtime {

// The child ran past its time limit and was killed.
class ProcessTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The child could not be started. The text names the program and the system's
// reason.
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessOptions {
  fs::path program;                // started by its path, never looked up
  std::vector<std::string> args;   // after the program name
  std::optional<Environment> env;  // the whole environment; none: inherit
  bool capture_output = false;     // else stdout/stderr go to the null device
  // The child dies with this process: a job object with kill-on-close on
  // Windows (which also takes the processes it starts), PR_SET_PDEATHSIG on Linux.
  bool die_with_parent = false;
};

// A running child. Move-only; destruction neither waits for nor kills it.
class ChildProcess {
 public:
  class Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  long pid() const;
  // Exit status once ended, else none. Never blocks.
  std::optional<int> poll();
  bool running() { return !poll().has_value(); }
  // A polite request: SIGTERM, or TerminateProcess on Windows.
  void terminate();
  // SIGKILL, or TerminateProcess; also ends the job on Windows.
  void kill();
  // Waits up to `timeout` (forever when none); the exit status, or none.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Internal to the launcher's own sources (run_process reads the capture).
  Impl* impl_for_launcher() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

ChildProcess start_process(const ProcessOptions& options);

// Whether a process of that id runs on this machine now. Never fails: one
// that cannot be told (another account's, say) counts as running; a zombie
// left unreaped does not.
bool process_is_running(long pid);
// The id of this process, as process_is_running takes it.
unsigned long current_process_id();

struct ProcessResult {
  int exit_code;
  std::string output;  // stdout and stderr joined; UTF-8 with U+FFFD; LF line ends
};

// Starts with output captured, waits, returns status and output. Past
// `timeout` the child is killed and ProcessTimeout is raised.
ProcessResult run_process(ProcessOptions options, std::chrono::milliseconds timeout);

#ifdef _WIN32
// The command line CreateProcessW gets for program + args (exposed for tests).
std::wstring build_command_line(const fs::path& program, const std::vector<std::string>& args);
#endif

}  // namespace ai_runtime
