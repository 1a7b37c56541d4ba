// Shared set-up of the download tests: a sandbox, a small generated model
// served by an in-process hub, the identity and limits pointed at it, and
// recorders for the callbacks and the pauses.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/test_hooks.h"
#include "runtime/platform/sha256.h"
#include "tests/support/model_hub.h"
#include "tests/support/sandbox.h"

namespace download_tests {

namespace fs = std::filesystem;

// Three 4 MiB pieces and a short fourth one, so that pieces, resumes and
// progress reports all show.
inline constexpr std::uint64_t MODEL_SIZE = 3 * 4194304ULL + 12345;

inline const std::string& model_bytes() {
  // Generated once, on the first call; later tests in the process share the same bytes through the
  // reference.
  static const std::string bytes = test_support::generate_model_bytes(MODEL_SIZE, 20260101);
  return bytes;
}

struct ProgressReport {
  std::optional<int> percent;
  std::string text;
};

// Derived fixtures that override SetUp call this one first, since sandbox_ and hub_ are null until
// it has run.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox comes before the hub's address is published, because point_at sets the variable
    // through sandbox_.
    sandbox_ = std::make_unique<test_support::Sandbox>(sandbox_disk_);
    hub_ = std::make_unique<test_support::ModelHub>(test_support::HubContent::from_bytes(model_bytes()));
    point_at(hub_->url());
    sandbox_->set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(model_bytes()));
    sandbox_->set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(MODEL_SIZE));
    sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "400");
    sandbox_->set_env("PARLAVO_TEST_SECOND_MS", "1");
    ai_runtime::set_pause_observer([this](int seconds) { pauses_.push_back(seconds); });
    // Only the path is composed here. A test that puts a lock file beside it creates the parent
    // directory first.
    destination_ = sandbox_->base() / ai_runtime::path_from_utf8("下载") / "Qwen3-8B-Q4_K_M.gguf";
  }

  void TearDown() override {
    // The observer holds this fixture's address, so it is cleared before the fixture is destroyed;
    // a later pause would otherwise write to a dead pauses_.
    ai_runtime::set_pause_observer({});
    hub_.reset();
    sandbox_.reset();
  }

  void point_at(const std::string& url) { sandbox_->set_env("PARLAVO_TEST_MODEL_URL", url); }

  // Worked out from destination_ at each call, so it follows a test that assigns another
  // destination.
  fs::path partial() const { return ai_runtime::partial_path_of(destination_); }

  // Writes a true prefix of the model: 1000 gives its first 1000 bytes. A count above MODEL_SIZE
  // gives the whole model, since substr stops at the end.
  void write_partial(std::uint64_t bytes) {
    test_support::Sandbox::write_file(partial(), model_bytes().substr(0, bytes));
  }

  // Exceptions pass through to the test. The recorders append, so a second run in one test adds to
  // the first run's entries.
  fs::path run(int retries = 3, ai_runtime::CancelledCallback cancelled = {}) {
    return ai_runtime::download_model(
        destination_,
        [this](std::optional<int> percent, const std::string& text) {
          progress_.push_back({percent, text});
        },
        [this](const std::string& line) { log_.push_back(line); }, cancelled, retries);
  }

  test_support::SandboxDisk sandbox_disk_ = test_support::SandboxDisk::temporary;  // before SetUp
  std::unique_ptr<test_support::Sandbox> sandbox_;
  std::unique_ptr<test_support::ModelHub> hub_;
  fs::path destination_;
  std::vector<int> pauses_;
  std::vector<ProgressReport> progress_;
  std::vector<std::string> log_;
};

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
inline bool ends_with(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a shorter text the unsigned subtraction wraps, and compare
  // throws std::out_of_range for a start past the end.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace download_tests
