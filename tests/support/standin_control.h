// Helpers for tests that run the stand-in Ollama runtime (ollama_standin, built
// next to the test executables): where it lies, a `serve` that is up before
// the constructor returns and is killed by the destructor, and the lines it
// records in the file named by OLLAMA_STANDIN_RECORD.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/process.h"

namespace test_support {

// The directory of the running test executable, as it was when the program
// started.
std::filesystem::path executable_dir();
// ollama_standin (ollama_standin.exe on Windows) in that directory.
std::filesystem::path standin_exe();
// The setup tool, model_setup (model_setup.exe on Windows), in that directory.
std::filesystem::path tool_exe();
// The second caller of the library, runtime_caller, in that directory.
std::filesystem::path caller_exe();
// Copies the stand-in to `dir` under `file_name` ("ollama" gets ".exe" on
// Windows), creating `dir`; returns the copy's path.
std::filesystem::path copy_standin(const std::filesystem::path& dir, const std::string& file_name = "ollama");

// `exe serve` with `env`, listening at env's OLLAMA_HOST. The constructor
// returns once GET /api/tags answers there (any HTTP status) or, given a
// `ready_file`, once the server has written that file after it began to
// listen (for servers told not to answer). It raises std::runtime_error when
// neither happens within `ready_within` or the server ends first.
class StandinServer {
 public:
  StandinServer(const std::filesystem::path& exe, const ai_runtime::Environment& env,
                std::optional<std::filesystem::path> ready_file = std::nullopt,
                std::chrono::milliseconds ready_within = std::chrono::seconds(30));
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  ai_runtime::ChildProcess& process() { return *process_; }
  void stop();

 private:
  std::optional<ai_runtime::ChildProcess> process_;
};

// Whether a process of this id still runs; a zombie that nobody reaps counts
// as ended.
bool process_alive(long pid);

// The JSON lines of a record file, in order; none when it does not exist.
std::vector<nlohmann::json> read_standin_records(const std::filesystem::path& file);

}  // namespace test_support
