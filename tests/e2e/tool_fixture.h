// The real model_setup program run without a window, as the installer runs
// it, in a sandbox: against the stand-in hub (in the test's process, serving
// the given model bytes) and a copy of the stand-in Ollama runtime.
//
// The fixture points the tool's test hooks at them: the hub's address, the
// model's digest and size, a free port for the private server, a second of
// pause shortened to 20 ms, and the file where the stand-in records every
// start. What else a test needs of the environment it sets itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "tests/support/http_test_server.h"
#include "tests/support/model_hub.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace e2e_tests {

namespace fs = std::filesystem;
using ai_runtime::path_to_utf8;

struct ToolRun {
  int status;
  std::vector<std::string> lines;  // standard output and error, one line each
  std::string output;
};

// The tool's command line for an Ollama executable and a model root, headless.
ai_runtime::ProcessOptions tool_options(const fs::path& ollama, const fs::path& model_root);

// Runs a program to its end (killed after three minutes) and keeps its output
// whole and line by line.
ToolRun run_tool(ai_runtime::ProcessOptions options);

class ToolFixture : public ::testing::Test {
 protected:
  explicit ToolFixture(const std::string& model);

  fs::path root() const { return sandbox.model_root(); }
  // The download directory beside the root, and the unfinished model file in it.
  fs::path downloads() const;
  fs::path part_file() const;
  fs::path record_file() const { return sandbox.base() / "standin-record.jsonl"; }
  fs::path cancel_file() const { return sandbox.base() / "取消"; }
  // The pids of the `serve` processes the stand-in recorded, first to last.
  std::vector<long> serve_pids() const;

  test_support::Sandbox sandbox;
  test_support::ModelHub hub;
  int port = test_support::free_loopback_port();
  fs::path ollama = test_support::copy_standin(sandbox.base() / "程序 文件" / "Parlavo", "ollama");
};

}  // namespace e2e_tests
