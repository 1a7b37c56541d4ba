// The console side of the tool's unattended mode, one implementation per
// platform (console_view_posix.cpp, console_view_win.cpp).
//
// Output is UTF-8, one whole line per call, unbuffered, so lines of the two
// streams never tear and nothing waits in a buffer when the process ends.
// Ctrl+C (SIGINT; CTRL_C_EVENT/CTRL_BREAK_EVENT on Windows) does not end the
// process: it is counted, and the console view turns each one into a close
// request on its own thread.
#pragma once

#include <string_view>

namespace model_setup {

// Windows: a GUI-subsystem program has no console; attach to the parent's when
// the standard handles are not already valid, and write UTF-8 to it.
// Elsewhere nothing to do.
void prepare_console();

void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

// Installs the Ctrl+C handler; afterwards take_interrupts() gives how many
// arrived since the last call.
void install_interrupt_handler();
int take_interrupts();

}  // namespace model_setup
