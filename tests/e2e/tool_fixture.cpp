/*
 * Prepares the environment for the tool, runs it and reads back which servers it started. The
 * fixture's constructor sets the hooks, so a test that wants another value sets it before the tool
 * starts. tool_options builds the command, run_tool blocks until it has ended, and serve_pids
 * reads the record file afresh at each call.
 */
#include "tests/e2e/tool_fixture.h"

#include <chrono>
#include <sstream>
#include <utility>

#include "ai_runtime/ai_runtime.h"
#include "runtime/platform/sha256.h"
#include "runtime/store_layout.h"

namespace e2e_tests {

ai_runtime::ProcessOptions tool_options(const fs::path& ollama, const fs::path& model_root) {
  ai_runtime::ProcessOptions options;
  options.program = test_support::tool_exe();
  options.args = {path_to_utf8(ollama), "--model-root", path_to_utf8(model_root), "--no-window"};
  return options;
}

ToolRun run_tool(ai_runtime::ProcessOptions options) {
  auto result = ai_runtime::run_process(std::move(options), std::chrono::minutes(3));
  ToolRun run{result.exit_code, {}, result.output};
  std::istringstream in(result.output);
  // A final newline adds no empty entry: "a\nb\n" gives two lines, so lines.back() is the last
  // text printed.
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

ToolFixture::ToolFixture(const std::string& model) : hub{test_support::HubContent::from_bytes(model)} {
  sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(port));
  sandbox.set_env("PARLAVO_TEST_MODEL_URL", hub.url());
  sandbox.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(model));
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(model.size()));
  sandbox.set_env("PARLAVO_TEST_SECOND_MS", "20");
  sandbox.set_env("OLLAMA_STANDIN_RECORD", path_to_utf8(record_file()));
}

fs::path ToolFixture::downloads() const { return ai_runtime::_download_directory(root()); }

fs::path ToolFixture::part_file() const {
  return ai_runtime::partial_path_of(downloads() / ai_runtime::MODEL_FILE_NAME);
}

std::vector<long> ToolFixture::serve_pids() const {
  std::vector<long> pids;
  for (const auto& record : test_support::read_standin_records(record_file()))
    if (record["args"].size() == 1 && record["args"][0] == "serve") pids.push_back(record["pid"].get<long>());
  return pids;
}

}  // namespace e2e_tests
