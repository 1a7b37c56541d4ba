// The tool's command line:
//
//   model_setup [-h] --model-root 目录 [--previous-root 目录] [--no-window] [--log-file 文件] ollama_exe
//
// One positional path and long options in any order. A value follows its
// option as the next argument or joined with "="; a long option may be
// shortened to any prefix that names only one option; a later value wins.
// "--" ends the options. Path texts are normalised (platform separator,
// doubled separators and "." components removed, no trailing separator, empty
// read as ".") but not made absolute.
//
// parse_args() never ends the process: for -h/--help it gives status 0 and the
// help text for standard output; for a command line it cannot accept, status 2
// and the usage plus one error line for standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace model_setup {

struct CommandLine {
  std::filesystem::path ollama_exe;
  std::filesystem::path model_root;
  std::optional<std::filesystem::path> previous_root;  // absent when not given
  bool no_window = false;                              // console view: log to stdout, status to stderr
  std::optional<std::filesystem::path> log_file;       // the run's log file; absent: default_log_file()
};

struct ParseResult {
  std::optional<CommandLine> command_line;  // set when the tool is to run
  int exit_status = 0;                      // otherwise: end with this status
  std::string standard_output;              // and these texts
  std::string standard_error;
};

// `args` are the arguments after the program name, UTF-8.
ParseResult parse_args(const std::vector<std::string>& args);

// The normalised text of a path given on the command line (UTF-8).
std::string normalise_path_text(const std::string& text);

}  // namespace model_setup
