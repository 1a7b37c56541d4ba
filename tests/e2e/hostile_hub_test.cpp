// The real model_setup program against a raw-socket hub whose replies are
// scripted byte by byte: replies cut inside their headers, relative
// redirects, sizes too large for 64 bits, a destination that is a directory,
// and a test generation whose reply ends early. While the tool runs, the
// partial file is polled: it must always hold the model's first bytes.
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/sha256.h"
#include "runtime/store_layout.h"
#include "tests/e2e/tool_fixture.h"
#include "tests/support/model_hub.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_server.h"
#include "tests/support/standin_control.h"

namespace {

namespace fs = std::filesystem;
using ai_runtime::path_to_utf8;
using namespace test_support::reply_script;

constexpr std::uint64_t MODEL_SIZE = 6 * 1024 * 1024 + 321;
constexpr std::uint64_t HELD = 4 * 1024 * 1024 + 5;

const std::string& model_bytes() {
  static const std::string bytes = test_support::generate_model_bytes(MODEL_SIZE, 23);
  return bytes;
}

ReplyScript just(const std::string& bytes) { return {send_bytes(bytes), close_connection()}; }

ReplyScript partial_reply(std::uint64_t from) {
  return just("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
              std::to_string(MODEL_SIZE - 1) + "/" + std::to_string(MODEL_SIZE) + "\r\nContent-Length: " +
              std::to_string(MODEL_SIZE - from) + "\r\n\r\n" + model_bytes().substr(static_cast<std::size_t>(from)));
}

ReplyScript whole_reply() {
  return just("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MODEL_SIZE) + "\r\n\r\n" + model_bytes());
}

class HostileHubTest : public ::testing::Test {
 protected:
  HostileHubTest() {
    sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(test_support::free_loopback_port()));
    sandbox.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(model_bytes()));
    sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(MODEL_SIZE));
    sandbox.set_env("PARLAVO_TEST_SECOND_MS", "20");
    sandbox.set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "3000");
  }

  fs::path root() const { return sandbox.model_root(); }
  fs::path downloads() const { return ai_runtime::_download_directory(root()); }
  fs::path part_file() const { return ai_runtime::partial_path_of(downloads() / ai_runtime::MODEL_FILE_NAME); }
  fs::path blob() const { return ai_runtime::store_blob_path(root(), ai_runtime::sha256_hex(model_bytes())); }

  void hold_partial(std::uint64_t bytes) {
    test_support::Sandbox::write_file(part_file(), model_bytes().substr(0, static_cast<std::size_t>(bytes)));
  }

  // Runs the tool headless against `server` and polls the partial file the
  // whole time; `may_restart` allows a complete 200 reply to drop it.
  std::pair<int, std::string> run(ScriptedServer& server, bool may_restart = false) {
    sandbox.set_env("PARLAVO_TEST_MODEL_URL", server.url("/x/y/" + std::string(ai_runtime::MODEL_FILE_NAME)));
    std::atomic<bool> done{false};
    std::vector<std::string> faults;
    std::thread watcher([&] {
      std::uint64_t seen = ai_runtime::file_size_if_regular(part_file()).value_or(0);
      while (!done) {
        std::string held;
        try {
          if (ai_runtime::is_regular_file(part_file())) held = test_support::Sandbox::read_file(part_file());
        } catch (const std::exception&) {
          continue;  // renamed or replaced between the test and the read
        }
        if (held.size() > MODEL_SIZE || model_bytes().compare(0, held.size(), held) != 0) {
          faults.push_back("the partial file holds bytes that are not the model's first");
        }
        // Looked for in the order the file goes (partial file, download,
        // blob): it is at its next place before it leaves the last, so a file
        // that moves on between two looks is still found. Looking for the
        // blob first missed a download renamed to the blob meanwhile.
        bool finished = ai_runtime::is_regular_file(downloads() / ai_runtime::MODEL_FILE_NAME) ||
                        ai_runtime::is_regular_file(blob());
        if (!held.empty() || !finished) {
          if (held.size() < seen && !may_restart) faults.push_back("held bytes were lost");
          seen = held.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto result = ai_runtime::run_process(e2e_tests::tool_options(ollama, root()), std::chrono::minutes(3));
    done = true;
    watcher.join();
    for (const auto& fault : faults) ADD_FAILURE() << fault;
    return {result.exit_code, result.output};
  }

  test_support::Sandbox sandbox;
  fs::path ollama = test_support::copy_standin(sandbox.base() / "程序 文件" / "Parlavo", "ollama");
};

// A reply cut inside its header block after the status line and a few
// headers, once as a 206 and once as a 200: the held bytes stay and the next
// attempt resumes from them.
TEST_F(HostileHubTest, ReplyCutInItsHeadersKeepsThePartialFile) {
  for (const std::string cut : {"HTTP/1.1 206 Partial Content\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n"}) {
    SCOPED_TRACE(cut);
    fs::remove_all(root().parent_path());
    hold_partial(HELD);
    ScriptedServer server({just(cut), partial_reply(HELD)});
    auto [status, output] = run(server);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, ::testing::HasSubstr("模型下载中断，正在断点续传（第 1 次重试）：网络连接失败："));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << output;
    for (const auto& request : requests) {
      EXPECT_EQ(test_support::request_header(request, "Range"),
                "bytes=" + std::to_string(HELD) + "-" + std::to_string(MODEL_SIZE - 1));
    }
    EXPECT_EQ(ai_runtime::sha256_hex(test_support::Sandbox::read_file(blob())), ai_runtime::sha256_hex(model_bytes()));
  }
}

// A relative Location with a query and a fragment: the next request goes to
// the resolved path, without the fragment, with the same Range.
TEST_F(HostileHubTest, RelativeRedirectIsFollowedToTheResolvedPath) {
  hold_partial(HELD);
  ScriptedServer server(
      {just("HTTP/1.1 302 Found\r\nLocation: ../z/final.gguf?sig=1#frag\r\nContent-Length: 0\r\n\r\n"),
       partial_reply(HELD)});
  auto [status, output] = run(server);
  EXPECT_EQ(status, 0) << output;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u) << output;
  EXPECT_EQ(test_support::request_target(requests[1]), "/x/z/final.gguf?sig=1");
  EXPECT_EQ(test_support::request_header(requests[1], "Range"),
            "bytes=" + std::to_string(HELD) + "-" + std::to_string(MODEL_SIZE - 1));
  EXPECT_EQ(test_support::request_header(requests[1], "User-Agent"), "Parlavo/2.0.63");
}

// A complete length too large for 64 bits: retried, then the good reply.
TEST_F(HostileHubTest, SizeTooLargeForSixtyFourBitsIsRetried) {
  hold_partial(HELD);
  ScriptedServer server({just("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(HELD) + "-" +
                              std::to_string(MODEL_SIZE - 1) +
                              "/99999999999999999999999\r\nContent-Length: " + std::to_string(MODEL_SIZE - HELD) +
                              "\r\n\r\n" + model_bytes().substr(static_cast<std::size_t>(HELD))),
                         partial_reply(HELD)});
  auto [status, output] = run(server);
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output,
              ::testing::HasSubstr(
                  "模型下载中断，正在断点续传（第 1 次重试）：服务器返回的 Content-Range 不是有效的字节范围："));
  EXPECT_EQ(server.requests().size(), 2u);
}

// A body past the model's end, then a 416: the file is finished, not lost.
TEST_F(HostileHubTest, BodyPastTheModelEndIsCutAndFinishedBy416) {
  ScriptedServer server({just("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + model_bytes() + std::string(777, 'x')),
                         just("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                              std::to_string(MODEL_SIZE) + "\r\nContent-Length: 0\r\n\r\n")});
  auto [status, output] = run(server);
  EXPECT_EQ(status, 0) << output;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u) << output;
  EXPECT_EQ(test_support::request_header(requests[1], "Range"),
            "bytes=" + std::to_string(MODEL_SIZE) + "-" + std::to_string(MODEL_SIZE));
}

TEST_F(HostileHubTest, DestinationThatIsADirectoryFailsBeforeAnyRequest) {
  fs::path destination = downloads() / ai_runtime::MODEL_FILE_NAME;
  fs::create_directories(destination);
  ScriptedServer server({whole_reply()});
  auto [status, output] = run(server);
  EXPECT_EQ(status, 2) << output;
  EXPECT_THAT(output, ::testing::HasSubstr(path_to_utf8(destination)));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("魔搭模型下载失败")));
  EXPECT_TRUE(server.requests().empty());
}

// The test generation's reply ends 26 bytes before its Content-Length: no
// verdict can be drawn from it.
TEST_F(HostileHubTest, GenerateReplyShorterThanItsLengthFailsThePreparation) {
  sandbox.set_env("OLLAMA_STANDIN_GENERATE_REPLY", "short-body");
  ScriptedServer server({whole_reply()});
  auto [status, output] = run(server);
  EXPECT_EQ(status, 2) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("本地 AI 服务的回复不完整"));
}

}  // namespace
