// download_model against a raw-socket server whose replies are scripted byte
// by byte: replies cut inside their header block, odd ranges, bodies past the
// model's end, sizes too large for 64 bits. Throughout each run the partial
// file is watched: it must always hold the model's first bytes and nothing
// else, and it may only lose bytes to a complete 200 reply or a 416.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/scripted_server.h"

namespace download_tests {
namespace {

using namespace test_support::reply_script;

constexpr std::uint64_t HELD = 5 * 1048576ULL + 7;
const std::string SIZE = std::to_string(MODEL_SIZE);

std::string rest_from(std::uint64_t from) { return model_bytes().substr(static_cast<std::size_t>(from)); }
// The start of a body that the client refuses before reading it: small enough
// to fit the socket's buffers, since Wine's WinHTTP may keep such a
// connection open unread, and a larger send would block the server's stop.
std::string unread(const std::string& body) { return body.substr(0, 65536); }

std::string partial_head(std::uint64_t from, const std::string& range_text = "") {
  std::string range = range_text.empty()
                          ? "bytes " + std::to_string(from) + "-" + std::to_string(MODEL_SIZE - 1) + "/" + SIZE
                          : range_text;
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + range +
         "\r\nContent-Length: " + std::to_string(MODEL_SIZE - from) + "\r\nConnection: close\r\n\r\n";
}

// A well-formed 206 with the rest of the model from `from`.
ReplyScript good_206(std::uint64_t from) { return {send_bytes(partial_head(from) + rest_from(from))}; }

ReplyScript just(const std::string& bytes) { return {send_bytes(bytes), close_connection()}; }

const std::string RANGE_NOT_SATISFIABLE =
    "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + SIZE + "\r\nContent-Length: 0\r\n\r\n";

// Checks the partial file at every callback: a prefix of the model, and no
// shorter than before unless the test allows a restart.
class HostileDownloadTest : public DownloadTest {
 protected:
  void watch() {
    auto size = ai_runtime::file_size_if_regular(partial());
    if (!size) {
      // Gone by the rename is the one way a full partial file may go.
      bool renamed = ai_runtime::file_size_if_regular(destination_) == MODEL_SIZE;
      if (last_seen_ > 0 && !restart_allowed_ && !renamed) ADD_FAILURE() << "the partial file vanished";
      last_seen_ = 0;
      return;
    }
    std::string held = test_support::Sandbox::read_file(partial());
    ASSERT_LE(held.size(), model_bytes().size()) << "the partial file holds bytes past the model's end";
    ASSERT_TRUE(model_bytes().compare(0, held.size(), held) == 0) << "the partial file holds a wrong byte";
    if (held.size() < last_seen_ && !restart_allowed_) ADD_FAILURE() << "held bytes were lost";
    last_seen_ = held.size();
  }

  fs::path run_watched(ScriptedServer& server, int retries = 3) {
    point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
    last_seen_ = ai_runtime::file_size_if_regular(partial()).value_or(0);
    auto result = ai_runtime::download_model(
        destination_,
        [this](std::optional<int> percent, const std::string& text) {
          progress_.push_back({percent, text});
          watch();
        },
        [this](const std::string& line) {
          log_.push_back(line);
          watch();
        },
        {}, retries);
    return result;
  }

  std::uint64_t last_seen_ = 0;
  bool restart_allowed_ = false;
};

std::string range_of(const std::string& request) { return test_support::request_header(request, "Range"); }
// The range asked from `from`: to the model's last byte, or the byte after the
// one held once the whole model is.
std::string asked_from(std::uint64_t from) {
  return "bytes=" + std::to_string(from) + "-" + std::to_string(std::max(MODEL_SIZE - 1, from));
}

// Replies cut after every byte of the header block: never a reply, so the
// held bytes stay and the next attempt resumes from them.
TEST_F(HostileDownloadTest, ReplyCutInsideItsHeaderBlockKeepsTheHeldBytes) {
  for (const std::string& head : {partial_head(HELD), std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + SIZE +
                                                          "\r\nConnection: close\r\n\r\n"}) {
    for (std::size_t cut = 1; cut + 2 < head.size(); cut += (cut < 20 ? 1 : 7)) {
      SCOPED_TRACE(head.substr(0, 12) + " cut after byte " + std::to_string(cut));
      write_partial(HELD);
      log_.clear();
      ScriptedServer server({just(head.substr(0, cut)), good_206(HELD)});
      EXPECT_EQ(run_watched(server), destination_);
      EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
      auto requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(range_of(requests[0]), asked_from(HELD));
      EXPECT_EQ(range_of(requests[1]), asked_from(HELD));
      ASSERT_FALSE(log_.empty());
      EXPECT_TRUE(starts_with(log_[0], "模型下载中断，正在断点续传（第 1 次重试）：")) << log_[0];
      fs::remove(destination_);
      if (HasFatalFailure()) return;
    }
  }
}

// A 206 without Content-Range or Content-Length whose body ends at once: the
// total equals what is held, yet the file is not the model's size.
TEST_F(HostileDownloadTest, EmptyReplyWithoutSizesIsIncompleteNotRenamed) {
  write_partial(HELD);
  ScriptedServer server({just("HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n"), good_206(HELD)});
  EXPECT_EQ(run_watched(server), destination_);
  ASSERT_GE(log_.size(), 1u);
  EXPECT_EQ(log_[0], "模型下载中断，正在断点续传（第 1 次重试）：下载不完整：" + std::to_string(HELD) + "/" + SIZE);
  EXPECT_EQ(range_of(server.requests().at(1)), asked_from(HELD));
}

struct RangeRow {
  std::string name;
  std::string content_range;
};
void PrintTo(const RangeRow& row, std::ostream* out) { *out << row.name; }

class UnreadableRangeTest : public HostileDownloadTest, public ::testing::WithParamInterface<RangeRow> {};

// The whole model sent as a 206 whose Content-Range start cannot be read:
// nothing of it may be appended.
TEST_P(UnreadableRangeTest, IsANetworkFailureAndWritesNothing) {
  write_partial(HELD);
  std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: " + GetParam().content_range +
                     "\r\nContent-Length: " + SIZE + "\r\nConnection: close\r\n\r\n";
  ScriptedServer server({just(head + unread(model_bytes())), good_206(HELD)});
  EXPECT_EQ(run_watched(server), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(range_of(server.requests()[1]), asked_from(HELD));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableRangeTest,
    ::testing::Values(RangeRow{"space_before_dash", "bytes 0 -" + std::to_string(MODEL_SIZE - 1) + "/" + SIZE},
                      RangeRow{"tab_before_dash", "bytes 0\t-" + std::to_string(MODEL_SIZE - 1) + "/" + SIZE},
                      RangeRow{"star_before_dash", "bytes *-" + std::to_string(MODEL_SIZE - 1) + "/" + SIZE},
                      RangeRow{"start_too_large", "bytes 99999999999999999999999-1/" + SIZE},
                      RangeRow{"other_unit", "items 0-" + std::to_string(MODEL_SIZE - 1) + "/" + SIZE}),
    [](const auto& info) { return info.param.name; });

struct OverrunRow {
  std::string name;
  std::optional<std::uint64_t> held;
  std::string head;
};
void PrintTo(const OverrunRow& row, std::ostream* out) { *out << row.name; }

class BodyPastTheModelTest : public HostileDownloadTest, public ::testing::WithParamInterface<OverrunRow> {};

// A body that runs past the model's end: the piece is cut at the model's size,
// the attempt fails as incomplete, and the next attempt's 416 finishes the
// file instead of deleting it.
TEST_P(BodyPastTheModelTest, IsCutAtTheModelSize) {
  const OverrunRow& row = GetParam();
  if (row.held) write_partial(*row.held);
  std::uint64_t from = row.held.value_or(0);
  ScriptedServer server({just(row.head + rest_from(from) + std::string(5000, 'x')), just(RANGE_NOT_SATISFIABLE)});
  EXPECT_EQ(run_watched(server), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_of(requests[1]), asked_from(MODEL_SIZE));
  ASSERT_GE(log_.size(), 1u);
  EXPECT_TRUE(starts_with(log_[0], "模型下载中断，正在断点续传（第 1 次重试）：下载不完整：")) << log_[0];
  for (const auto& report : progress_) EXPECT_LE(*report.percent, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BodyPastTheModelTest,
    ::testing::Values(OverrunRow{"partial_without_sizes", HELD,
                                 "HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n"},
                      OverrunRow{"partial_with_open_total", HELD,
                                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(HELD) + "-" +
                                     std::to_string(MODEL_SIZE - 1) + "/*\r\nConnection: close\r\n\r\n"},
                      OverrunRow{"whole_without_length", std::nullopt, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// A complete length too large for 64 bits is a reply we cannot use: retried
// like any network failure, and wrapped at the end.
TEST_F(HostileDownloadTest, SizeTooLargeForSixtyFourBitsIsRetried) {
  write_partial(HELD);
  std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(HELD) + "-" +
                     std::to_string(MODEL_SIZE - 1) +
                     "/99999999999999999999999\r\nContent-Length: " + std::to_string(MODEL_SIZE - HELD) +
                     "\r\nConnection: close\r\n\r\n";
  {
    ScriptedServer server({just(head + unread(rest_from(HELD))), good_206(HELD)});
    EXPECT_EQ(run_watched(server), destination_);
    EXPECT_EQ(server.requests().size(), 2u);
  }
  fs::remove(destination_);
  write_partial(HELD);
  log_.clear();
  ScriptedServer server({just(head + unread(rest_from(HELD)))});
  try {
    run_watched(server);
    ADD_FAILURE() << "download_model returned";
  } catch (const std::runtime_error& error) {
    std::string text = error.what();
    EXPECT_TRUE(starts_with(text, "魔搭模型下载失败：")) << text;
    EXPECT_TRUE(ends_with(text, "。")) << text;
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(ai_runtime::file_size_if_regular(partial()), HELD);
}

TEST_F(HostileDownloadTest, ContentLengthTooLargeForSixtyFourBitsIsRetried) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\nConnection: close\r\n\r\n";
  ScriptedServer server({just(head + unread(model_bytes())), just("HTTP/1.1 200 OK\r\nContent-Length: " + SIZE +
                                                                  "\r\nConnection: close\r\n\r\n" + model_bytes())});
  EXPECT_EQ(run_watched(server), destination_);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A destination that is a directory can never be replaced by the rename: the
// call fails before any request, naming it.
TEST_F(HostileDownloadTest, DestinationThatIsADirectoryFailsBeforeAnyRequest) {
  fs::create_directories(destination_);
  ScriptedServer server({good_206(0)});
  try {
    run_watched(server);
    ADD_FAILURE() << "download_model returned";
  } catch (const std::runtime_error& error) {
    std::string text = error.what();
    EXPECT_NE(text.find(ai_runtime::path_to_utf8(destination_)), std::string::npos) << text;
    EXPECT_FALSE(starts_with(text, "魔搭模型下载失败")) << text;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(pauses_.empty());
}

// A complete 200 to a range request is the one reply that may drop the held
// bytes, and only once its body starts.
TEST_F(HostileDownloadTest, WholeFileAnswerRestartsFromZero) {
  write_partial(HELD);
  restart_allowed_ = true;
  ScriptedServer server(
      {just("HTTP/1.1 200 OK\r\nContent-Length: " + SIZE + "\r\nConnection: close\r\n\r\n" + model_bytes())});
  EXPECT_EQ(run_watched(server), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
}

struct UnusableRow {
  std::string name;
  // What the attempt before the unusable reply adds to the held bytes.
  std::uint64_t first_brings;
  std::string status_line;
};
void PrintTo(const UnusableRow& row, std::ostream* out) { *out << row.name; }

class UnusableAfterRetryTest : public HostileDownloadTest, public ::testing::WithParamInterface<UnusableRow> {};

// A Content-Length that is not a whole number after a retried attempt: the
// call ends at once with that reply's own failure, not wrapped, and every
// byte that the earlier attempts brought stays.
TEST_P(UnusableAfterRetryTest, EndsUnwrappedAndKeepsEveryHeldByte) {
  const UnusableRow& row = GetParam();
  write_partial(HELD);
  const std::uint64_t after_first = HELD + row.first_brings;
  ScriptedServer server(
      {{send_bytes(partial_head(HELD) + rest_from(HELD).substr(0, row.first_brings)), close_connection()},
       just(row.status_line + "\r\nContent-Length: 12abc\r\nConnection: close\r\n\r\n" +
            unread(rest_from(after_first)))});
  try {
    run_watched(server);
    ADD_FAILURE() << "download_model returned";
  } catch (const ai_runtime::UnusableReply& error) {
    std::string text = error.what();
    EXPECT_TRUE(starts_with(text, "服务器返回的 Content-Length 不是有效的整数：")) << text;
    EXPECT_TRUE(ai_runtime::is_valid_utf8(text));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_of(requests[1]), asked_from(after_first));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(starts_with(log_[0], "模型下载中断，正在断点续传（第 1 次重试）：")) << log_[0];
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(ai_runtime::file_size_if_regular(partial()), after_first);
  EXPECT_FALSE(fs::exists(destination_));
}

INSTANTIATE_TEST_SUITE_P(Rows, UnusableAfterRetryTest,
                         ::testing::Values(UnusableRow{"partial_reply", 1048576, "HTTP/1.1 206 Partial Content"},
                                           UnusableRow{"whole_file_reply", 0, "HTTP/1.1 200 OK"}),
                         [](const auto& info) { return info.param.name; });

// A body that ends exactly at the model's last byte, whatever ends the
// connection then, leaves a partial file of exactly the model's size, which
// the next attempt renames once its range is past the end.
struct BoundaryRow {
  std::string name;
  ReplyScript tail;
  std::size_t extra;
};
void PrintTo(const BoundaryRow& row, std::ostream* out) { *out << row.name; }

class SizeBoundaryTest : public HostileDownloadTest, public ::testing::WithParamInterface<BoundaryRow> {};

TEST_P(SizeBoundaryTest, EndsWithTheWholeModel) {
  const BoundaryRow& row = GetParam();
  write_partial(HELD);
  ReplyScript first{send_bytes("HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n" + rest_from(HELD) +
                               std::string(row.extra, 'x'))};
  first += row.tail;
  ScriptedServer server([&](std::size_t connection, const std::string& request) -> ReplyScript {
    if (connection == 0) return first;
    std::uint64_t from = std::stoull(range_of(request).substr(6));
    return from >= MODEL_SIZE ? just(RANGE_NOT_SATISFIABLE) : good_206(from);
  });
  EXPECT_EQ(run_watched(server), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  for (const auto& request : server.requests()) {
    std::string range = range_of(request);
    if (!range.empty()) {
      EXPECT_LE(std::stoull(range.substr(6)), MODEL_SIZE) << "bytes past the end were kept";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SizeBoundaryTest,
    ::testing::Values(BoundaryRow{"exact_then_close", {close_connection()}, 0},
                      BoundaryRow{"exact_then_reset", {pause_ms(50), test_support::reset_connection()}, 0},
                      BoundaryRow{"one_byte_past_then_close", {close_connection()}, 1},
                      BoundaryRow{"one_byte_past_then_reset", {pause_ms(50), test_support::reset_connection()}, 1}),
    [](const auto& info) { return info.param.name; });

// A good server: the rest of the model from the requested offset, 416 at or
// past its end, the whole model without Range.
ReplyScript good_reply(const std::string& request) {
  std::string range = range_of(request);
  if (range.empty()) {
    return just("HTTP/1.1 200 OK\r\nContent-Length: " + SIZE + "\r\nConnection: close\r\n\r\n" + model_bytes());
  }
  std::uint64_t from = std::stoull(range.substr(6));
  if (from >= MODEL_SIZE) return just(RANGE_NOT_SATISFIABLE);
  return good_206(from);
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct AttackRow {
  std::string name;
  // The first reply, the request's target being the model's path.
  std::function<ReplyScript()> attack;
  // Replies for other targets that the attack leads to (redirects); none:
  // the good server.
  std::function<std::optional<ReplyScript>(const std::string& target)> elsewhere = {};
  bool under_wine = true;
};
void PrintTo(const AttackRow& row, std::ostream* out) { *out << row.name; }

class AttackThenGoodServerTest : public HostileDownloadTest, public ::testing::WithParamInterface<AttackRow> {};

// Whatever the first reply is, the partial file never holds a wrong byte nor
// loses one, and the next replies of a good server end the call ready.
TEST_P(AttackThenGoodServerTest, KeepsTheHeldBytesAndEndsReady) {
  const AttackRow& row = GetParam();
#ifdef _WIN32
  if (!row.under_wine) GTEST_SKIP() << "a known limit of Wine's winhttp";
#endif
  write_partial(HELD);
  const std::string model_path = "/m/Qwen3-8B-Q4_K_M.gguf";
  std::atomic<bool> attacked{false};
  ScriptedServer server([&](std::size_t, const std::string& request) -> ReplyScript {
    std::string target = test_support::request_target(request);
    if (target == model_path && !attacked.exchange(true)) {
      return row.attack();
    }
    if (target != model_path && row.elsewhere) {
      if (auto script = row.elsewhere(target)) return *script;
    }
    return good_reply(request);
  });
  EXPECT_EQ(run_watched(server), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
}

const std::string H = std::to_string(HELD);
const std::string LAST = std::to_string(MODEL_SIZE - 1);
const std::string REST_LENGTH = std::to_string(MODEL_SIZE - HELD);

ReplyScript head_then(const std::string& head_lines, const std::string& body) {
  return just("HTTP/1.1 206 Partial Content\r\n" + head_lines + "Connection: close\r\n\r\n" + body);
}
std::string good_range() { return "Content-Range: bytes " + H + "-" + LAST + "/" + SIZE + "\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Rows, AttackThenGoodServerTest,
    ::testing::Values(
        AttackRow{"range_end_past_the_model",
                  [] {
                    return head_then("Content-Range: bytes " + H + "-" + std::to_string(MODEL_SIZE + 99) + "/" +
                                         std::to_string(MODEL_SIZE + 100) + "\r\n",
                                     rest_from(HELD) + std::string(100, 'x'));
                  }},
        AttackRow{"complete_length_below_held",
                  [] {
                    return head_then("Content-Range: bytes " + H + "-" + LAST + "/" + std::to_string(HELD - 1) + "\r\n",
                                     std::string(65536, 'x'));
                  }},
        AttackRow{"range_end_before_start",
                  [] {
                    return head_then("Content-Range: bytes " + H + "-" + std::to_string(HELD - 1) + "/" + SIZE + "\r\n",
                                     std::string(65536, 'x'));
                  }},
        AttackRow{"content_range_on_a_200",
                  [] {
                    return just("HTTP/1.1 200 OK\r\n" + good_range() + "Content-Length: " + REST_LENGTH +
                                "\r\nConnection: close\r\n\r\n" + unread(rest_from(HELD)));
                  }},
        AttackRow{"two_content_lengths",
                  [] {
                    return head_then(good_range() + "Content-Length: 10\r\nContent-Length: " + REST_LENGTH + "\r\n",
                                     rest_from(HELD));
                  }},
        AttackRow{"chunked_bad_chunk_size",
                  [] {
                    return head_then(good_range() + "Transfer-Encoding: chunked\r\n",
                                     chunked(rest_from(HELD).substr(0, 5000), 1000).substr(0, 2012) + "zz\r\nxxxx");
                  }},
        AttackRow{"chunked_cut_inside_a_chunk",
                  [] {
                    return head_then(good_range() + "Transfer-Encoding: chunked\r\n",
                                     chunked(rest_from(HELD).substr(0, 5000), 1000).substr(0, 2500));
                  }},
        AttackRow{"gzip_body_of_a_206",
                  [] {
                    return head_then(good_range() + "Content-Encoding: gzip\r\n",
                                     std::string("\x1f\x8b\x08\x00", 4) + std::string(4000, 'z'));
                  }},
        AttackRow{"gzip_body_of_a_200",
                  [] {
                    return just(
                        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4004\r\n"
                        "Connection: close\r\n\r\n" +
                        std::string("\x1f\x8b\x08\x00", 4) + std::string(4000, 'z'));
                  }},
        AttackRow{"error_page_sent_as_200",
                  [] {
                    return just(
                        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 21\r\n"
                        "Connection: close\r\n\r\n<html>portal</html>\r\n");
                  }},
        AttackRow{"range_of_another_size",
                  [] {
                    return head_then(
                        "Content-Range: bytes " + H + "-" + LAST + "/" + std::to_string(MODEL_SIZE + 1) + "\r\n",
                        unread(rest_from(HELD)));
                  }},
        AttackRow{"continue_before_the_reply",
                  [] {
                    return ReplyScript{send_bytes("HTTP/1.1 100 Continue\r\n\r\n"),
                                       send_bytes(partial_head(HELD) + rest_from(HELD))};
                  }},
        AttackRow{"early_hints_before_the_reply",
                  [] {
                    return ReplyScript{send_bytes("HTTP/1.1 103 Early Hints\r\nContent-Range: bytes 0-" + LAST + "/" +
                                                  SIZE + "\r\n\r\n"),
                                       send_bytes(partial_head(HELD) + rest_from(HELD))};
                  }},
        AttackRow{"early_hints_then_cut",
                  [] {
                    return just(
                        "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n");
                  }},
        AttackRow{"folded_content_range",
                  [] {
                    return head_then("Content-Range:\r\n bytes 0-" + LAST + "/" + SIZE + "\r\n", unread(model_bytes()));
                  }},
        AttackRow{"status_like_header_line",
                  [] {
                    return head_then("Content-Range: bytes 0-" + LAST + "/" + SIZE + "\r\nHTTP/1.1-Trace: x\r\n",
                                     unread(model_bytes()));
                  }},
        AttackRow{"two_content_ranges",
                  [] {
                    return head_then(good_range() + "Content-Range: bytes 0-" + LAST + "/" + SIZE + "\r\n",
                                     unread(model_bytes()));
                  }},
        AttackRow{"folded_content_encoding",
                  [] {
                    return head_then(good_range() + "Content-Encoding:\r\n gzip\r\n",
                                     std::string("\x1f\x8b\x08\x00", 4) + std::string(4000, 'z'));
                  }},
        AttackRow{"two_content_encodings",
                  [] {
                    return head_then(good_range() + "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n",
                                     std::string("\x1f\x8b\x08\x00", 4) + std::string(4000, 'z'));
                  }},
        AttackRow{
            "header_line_of_one_megabyte",
            [] { return head_then("X-Big: " + std::string(1 << 20, 'a') + "\r\n" + good_range(), rest_from(HELD)); }},
        AttackRow{"ten_thousand_header_lines",
                  [] {
                    std::string lines;
                    for (int i = 0; i < 10000; ++i) lines += "X-L" + std::to_string(i) + ": v\r\n";
                    return head_then(lines + good_range(), rest_from(HELD));
                  }},
        AttackRow{"redirect_loop",
                  [] { return just("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"); },
                  [](const std::string& target) -> std::optional<ReplyScript> {
                    if (target == "/loop")
                      return just("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
                    return std::nullopt;
                  }},
        AttackRow{
            "relative_location_above_the_root",
            [] { return just("HTTP/1.1 302 Found\r\nLocation: ../../../../f/x.gguf\r\nContent-Length: 0\r\n\r\n"); },
            [](const std::string& target) -> std::optional<ReplyScript> {
              if (target == "/f/x.gguf") return std::nullopt;
              return just("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            }},
        AttackRow{"redirect_with_a_body",
                  [] {
                    return just("HTTP/1.1 302 Found\r\nLocation: /g.gguf\r\nContent-Length: 3000\r\n\r\n" +
                                std::string(3000, 'j'));
                  }},
        AttackRow{"no_content", [] { return just("HTTP/1.1 204 No Content\r\n\r\n"); }},
        AttackRow{"not_modified", [] { return just("HTTP/1.1 304 Not Modified\r\n\r\n"); }},
        AttackRow{"http_1_0_ended_by_close",
                  [] {
                    return just("HTTP/1.0 206 Partial Content\r\n" + good_range() + "\r\n" +
                                rest_from(HELD).substr(0, 3000));
                  }},
        AttackRow{"nul_in_a_header",
                  [] { return head_then(std::string("X-N: a\0b\r\n", 10) + good_range(), unread(rest_from(HELD))); }},
        AttackRow{"range_not_satisfiable_while_short", [] { return just(RANGE_NOT_SATISFIABLE); }},
        AttackRow{"range_not_satisfiable_other_size",
                  [] {
                    return just("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                std::to_string(HELD - 10) + "\r\nContent-Length: 0\r\n\r\n");
                  }},
        AttackRow{"reset_after_the_blank_line",
                  [] {
                    return ReplyScript{send_bytes(partial_head(HELD)), pause_ms(50), test_support::reset_connection()};
                  }},
        AttackRow{"body_trickles_under_the_limit",
                  [] {
                    ReplyScript script{send_bytes(partial_head(HELD))};
                    script += test_support::trickle(rest_from(HELD).substr(0, 6), 300);
                    script += close_connection();
                    return script;
                  }},
        // Wine's winhttp drops the bytes of a read that fails after a stall,
        // so this row runs on the Linux build only.
        AttackRow{"body_stalls_past_the_limit",
                  [] {
                    return ReplyScript{send_bytes(partial_head(HELD) + rest_from(HELD).substr(0, 3000)), pause_ms(700),
                                       send_bytes(rest_from(HELD).substr(3000, 10)), close_connection()};
                  },
                  {},
                  false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace download_tests

namespace download_tests {
namespace {

struct RangeOverrunRow {
  std::string name;
  // Whether the head's Content-Length counts the bytes past the range too.
  bool length_counts_the_overrun;
};
void PrintTo(const RangeOverrunRow& row, std::ostream* out) { *out << row.name; }

class BodyPastItsRangeTest : public HostileDownloadTest, public ::testing::WithParamInterface<RangeOverrunRow> {};

// A server that answers every range as asked and then sends other bytes on:
// what lies past the range's end is not the model's, so it never reaches the
// partial file, and each range still counts as progress.
TEST_P(BodyPastItsRangeTest, KeepsOnlyTheRange) {
  const RangeOverrunRow& row = GetParam();
  constexpr std::uint64_t RANGE = 4194304;
  sandbox_->set_env("PARLAVO_TEST_RANGE_BYTES", std::to_string(RANGE));
  const std::string junk(3000, 'x');
  ScriptedServer server([&](std::size_t, const std::string& request) {
    std::string range = range_of(request);
    std::uint64_t from = std::stoull(range.substr(6));
    if (from >= MODEL_SIZE) return just(RANGE_NOT_SATISFIABLE);
    std::uint64_t last = std::min(from + RANGE, MODEL_SIZE) - 1;
    std::string body = model_bytes().substr(static_cast<std::size_t>(from), last + 1 - from) + junk;
    std::string length = row.length_counts_the_overrun ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
    return just("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                std::to_string(last) + "/" + SIZE + "\r\n" + length + "Connection: close\r\n\r\n" + body);
  });
  EXPECT_EQ(run_watched(server), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
}

INSTANTIATE_TEST_SUITE_P(Rows, BodyPastItsRangeTest,
                         ::testing::Values(RangeOverrunRow{"until_the_connection_closes", false},
                                           RangeOverrunRow{"as_its_length_says", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace download_tests
