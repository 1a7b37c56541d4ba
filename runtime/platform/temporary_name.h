// The names of the temporary files that our writers make for a target (a
// copy across volumes, a record write): "<target name>.tmp-<pid>-<counter>-<random>",
// so that no two writers, in this process or another, pick one name, and a
// later sweep can tell a temporary of ours and whose it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ai_runtime {

// A fresh name for a temporary of `target`: in `dir`, or beside `target` when
// `dir` is empty.
std::filesystem::path temporary_sibling(const std::filesystem::path& target, const std::filesystem::path& dir = {});

// The parts of a file name of that pattern (UTF-8); none for any other name.
struct TemporaryName {
  std::string target_name;  // never empty
  std::string pid;          // decimal digits, as written
};
std::optional<TemporaryName> parse_temporary_name(const std::filesystem::path& file_name);

}  // namespace ai_runtime
