// The console side of the tool's unattended mode, one implementation per
// platform (console_io_posix.cpp, console_io_win.cpp).
//
// Output is UTF-8, one whole line per call, unbuffered, so lines of the two
// streams never tear and nothing waits in a buffer when the process ends.
// Ctrl+C (SIGINT; CTRL_C_EVENT/CTRL_BREAK_EVENT on Windows) does not end the
// process: it is counted, and the console view turns each one into a close
// request on its own thread.
#pragma once

#include <optional>
#include <string_view>

namespace model_setup {

// Windows: a GUI-subsystem program has no console; attach to the parent's when
// the standard handles are not already valid. A console is written through the
// wide API and a pipe or a file gets UTF-8 bytes, so the console's code page
// is never touched. Elsewhere nothing to do.
void prepare_console();

// The width in columns of the terminal (a console on Windows) that standard
// error writes to, 0 when it cannot be told; none when standard error is a
// pipe or a file.
std::optional<int> standard_error_terminal_columns();
bool standard_output_is_terminal();
// A pipe: what goes there may still reach the terminal, through tee say.
bool standard_output_is_pipe();

// On a Windows console the VT erase of the line (ERASE_LINE in status_line.h)
// is done with the console functions.
void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

// Installs the Ctrl+C handler; afterwards take_interrupts() gives how many
// arrived since the last call.
void install_interrupt_handler();
int take_interrupts();

}  // namespace model_setup
