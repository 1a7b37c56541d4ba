// Fuzzes the tool's command-line parser: the input is split at NUL bytes into
// arguments. Beyond not crashing, the parser must give status 0 or 2 with the
// texts that belong to it, in UTF-8; an accepted command line's paths are
// UTF-8 text (the model root is recorded in a UTF-8 marker); and path
// normalisation must be idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai_runtime/platform/text.h"
#include "setup/command_line.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_normalised(const std::string& text) {
  std::string once = model_setup::normalise_path_text(text);
  require(!once.empty());
  require(model_setup::normalise_path_text(once) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (args.size() > 64) return -1;

  model_setup::ParseResult result = model_setup::parse_args(args);
  if (result.command_line) {
    require(result.exit_status == 0);
    require(result.standard_error.empty());
    const model_setup::CommandLine& line = *result.command_line;
    require(!line.ollama_exe.empty());
    require(!line.model_root.empty());
    require(ai_runtime::is_valid_utf8(ai_runtime::path_to_utf8(line.model_root)));
    require(ai_runtime::is_valid_utf8(ai_runtime::path_to_utf8(line.ollama_exe)));
    if (line.previous_root) require(ai_runtime::is_valid_utf8(ai_runtime::path_to_utf8(*line.previous_root)));
  } else {
    require(result.exit_status == 0 || result.exit_status == 2);
    // Help goes to standard output, every refusal to standard error.
    if (result.exit_status == 0) require(!result.standard_output.empty());
    if (result.exit_status == 2) require(!result.standard_error.empty());
    require(ai_runtime::is_valid_utf8(result.standard_error));
  }
  for (const std::string& arg : args) check_normalised(arg);
  return 0;
}
