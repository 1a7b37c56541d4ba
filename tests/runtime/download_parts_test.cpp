// The pieces under download_model: the expected total, the progress text, the
// file digest and the free-space rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/download_parts.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/http_test_server.h"

namespace download_tests {
namespace {

using test_support::HeaderList;
using test_support::TestConnection;
using test_support::TestHttpRequest;
using test_support::TestHttpServer;

// ---- _expected_total ------------------------------------------------------

struct TotalRow {
  // Becomes the test name through the generator below, so it must be unique and made of letters,
  // digits and underscores.
  std::string name;
  int status;
  HeaderList headers;
  // Bytes already held when the request was made. They matter when the reply gives only the length
  // of the remainder.
  std::uint64_t downloaded;
  std::uint64_t expected;
};

void PrintTo(const TotalRow& row, std::ostream* out) { *out << row.name; }

class ExpectedTotalTest : public ::testing::TestWithParam<TotalRow> {};

// Sends the row's headers over a real loopback connection, so the total is read from a reply
// parsed by http_send and not from a hand-built object.
TEST_P(ExpectedTotalTest, ReadsTheReply) {
  const TotalRow& row = GetParam();
  TestHttpServer server([&](const TestHttpRequest&, TestConnection& c) {
    std::string head = "HTTP/1.1 " + std::to_string(row.status) + " X\r\n";
    // Names go out exactly as the row spells them, which is what makes the lower-case row a test
    // of case-insensitive lookup.
    for (const auto& [name, value] : row.headers) head += name + ": " + value + "\r\n";
    // The empty line ends the head and no body follows. Closing the connection marks the end for
    // the row that sends no length at all.
    c.write(head + "Connection: close\r\n\r\n");
    c.close();
  });
  ai_runtime::HttpRequest request;
  request.url = server.base_url() + "/f";
  // Bounds the wait, so a server that fails to answer ends the test instead of hanging it.
  request.timeout_ms = 2000;
  auto response = ai_runtime::http_send(request);
  EXPECT_EQ(ai_runtime::_expected_total(response, row.downloaded), row.expected);
}

// In the first row the total after the slash wins, although Content-Length is 0. In the asterisk
// row the result is 100 held plus a length of 0, so 100; taking it from the range's end, 199,
// would give 200 instead.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExpectedTotalTest,
    ::testing::Values(TotalRow{"complete_length_of_content_range",
                               206,
                               {{"Content-Range", "bytes 100-5027783487/5027783488"}, {"Content-Length", "0"}},
                               100,
                               5027783488ULL},
                      TotalRow{"asterisk_adds_length_to_held",
                               206,
                               {{"Content-Range", "bytes 100-199/*"}, {"Content-Length", "0"}},
                               100,
                               100},
                      TotalRow{"length_of_a_200", 200, {{"Content-Length", "0"}}, 0, 0},
                      TotalRow{"header_names_without_case",
                               206,
                               {{"content-range", "bytes 5-9/4294967296"}, {"content-length", "0"}},
                               5,
                               4294967296ULL},
                      TotalRow{"nothing_gives_zero", 200, {}, 0, 0}),
    [](const auto& info) { return info.param.name; });

// A 5 GB length does not fit 32 bits; the body itself is never read here.
TEST(ExpectedTotal, LengthAboveFourGigabytes) {
  TestHttpServer server([](const TestHttpRequest&, TestConnection& c) {
    // The total is the 7 bytes held plus 5027783481 still to come, 5027783488. Cut to 32 bits,
    // that length would shrink to 732816185.
    c.write(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 7-5027783487/*\r\nContent-Length: 5027783481\r\n\r\n");
    // Keeps the connection open after the head, so the client sees a reply still in progress while
    // the announced body is missing.
    c.wait_for(std::chrono::seconds(5));
    c.close();
  });
  ai_runtime::HttpRequest request;
  request.url = server.base_url() + "/f";
  auto response = ai_runtime::http_send(request);
  EXPECT_EQ(ai_runtime::_expected_total(response, 7), 5027783488ULL);
  // Gives up the unread body before the server is stopped; reading it to the end would fail, as it
  // is never sent.
  response.close();
  server.stop();
}

// ---- progress text --------------------------------------------------------

struct ProgressRow {
  std::uint64_t held, total;
  // In bytes per second; the text shows it in MiB.
  double speed;
  // Empty means that no estimate exists, which must read differently from 0 seconds left.
  std::optional<std::uint64_t> seconds_left;
  // Above zero, the line opens with the waiting notice instead of the usual download wording.
  std::uint64_t silent_seconds;
  int percent;
  std::string text;
};

void PrintTo(const ProgressRow& row, std::ostream* out) { *out << row.text; }

class ProgressTextTest : public ::testing::TestWithParam<ProgressRow> {};

// Checks the percentage on its own and inside the full line, so the two can't drift apart
// unnoticed.
TEST_P(ProgressTextTest, Formats) {
  const ProgressRow& row = GetParam();
  EXPECT_EQ(ai_runtime::_download_percent(row.held, row.total), row.percent);
  EXPECT_EQ(ai_runtime::_download_progress_text(row.held, row.total, row.speed, row.seconds_left, row.silent_seconds),
            row.text);
  // The waiting state is recognised from the text alone, so a change to the opening words of the
  // progress line has to be matched in download_status_is_waiting.
  EXPECT_EQ(ai_runtime::download_status_is_waiting(row.text), row.silent_seconds > 0) << row.text;
}

// Percentages are cut, not rounded: 2 GiB of 5027783488 bytes is 42.7 % and shows as 42. Minutes
// are rounded: 274 seconds is 4.6 minutes and shows as 5. The 110 of 100 row guards against a
// percentage above 100.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProgressTextTest,
    ::testing::Values(ProgressRow{2 * ai_runtime::GIB, 5027783488ULL, 10.0 * ai_runtime::MIB, 274, 0, 42,
                                  "正在从魔搭下载翻译模型... 42% · 2.00/4.68 GiB · 10.0 MiB/秒 · 剩余约 5 分钟"},
                      // Nothing arrived for a while: no speed, no estimate.
                      ProgressRow{ai_runtime::GIB, 5027783488ULL, 0, std::nullopt, 0, 21,
                                  "正在从魔搭下载翻译模型... 21% · 1.00/4.68 GiB · 0.0 MiB/秒 · 剩余时间未知"},
                      // A silent link says so, with the rest of the line.
                      ProgressRow{ai_runtime::GIB, 5027783488ULL, 0, 3000, 7, 21,
                                  "网络无响应，已等待 7 秒…… 21% · 1.00/4.68 GiB · 0.0 MiB/秒 · 剩余约 50 分钟"},
                      // More than the total: held at 100, nothing remaining.
                      ProgressRow{110, 100, 20, 0, 0, 100,
                                  "正在从魔搭下载翻译模型... 100% · 0.00/0.00 GiB · 0.0 MiB/秒 · 剩余约 0 秒"},
                      // 99.9 % is still 99.
                      ProgressRow{999, 1000, 1, 1, 0, 99,
                                  "正在从魔搭下载翻译模型... 99% · 0.00/0.00 GiB · 0.0 MiB/秒 · 剩余约 1 秒"}));

struct TimeLeftRow {
  std::optional<std::uint64_t> seconds;
  std::string text;
};

void PrintTo(const TimeLeftRow& row, std::ostream* out) { *out << row.text; }

class TimeLeftTextTest : public ::testing::TestWithParam<TimeLeftRow> {};

TEST_P(TimeLeftTextTest, ReadsAsAPersonSaysIt) {
  EXPECT_EQ(ai_runtime::_download_time_left_text(GetParam().seconds), GetParam().text);
}

// Seconds are shown up to 99, and 100 becomes 2 minutes, rounded from 1.67. The hour form begins
// at 3600 seconds, so 3599 reads as 60 minutes, not 1 hour. In the hour form the minutes are
// rounded as well: 42 minutes 31 seconds becomes 43.
INSTANTIATE_TEST_SUITE_P(Rows, TimeLeftTextTest,
                         ::testing::Values(TimeLeftRow{0, "剩余约 0 秒"}, TimeLeftRow{50, "剩余约 50 秒"},
                                           TimeLeftRow{99, "剩余约 99 秒"}, TimeLeftRow{100, "剩余约 2 分钟"},
                                           TimeLeftRow{39 * 60, "剩余约 39 分钟"},
                                           TimeLeftRow{39 * 60 + 29, "剩余约 39 分钟"},
                                           TimeLeftRow{3599, "剩余约 60 分钟"}, TimeLeftRow{3600, "剩余约 1 小时 0 分"},
                                           TimeLeftRow{10 * 3600 + 42 * 60, "剩余约 10 小时 42 分"},
                                           TimeLeftRow{10 * 3600 + 42 * 60 + 31, "剩余约 10 小时 43 分"},
                                           TimeLeftRow{std::nullopt, "剩余时间未知"}));

// ---- sha256_file ----------------------------------------------------------

struct DigestRow {
  std::string name;
  // Ignored when the content is built for the "abc" kind, but still read by the empty-digest check
  // below.
  std::size_t size;
  std::string content_kind;  // "abc", "zero" (size bytes of 0), "model"
  int probes;                // how often the probe is asked
};

void PrintTo(const DigestRow& row, std::ostream* out) { *out << row.name; }

class Sha256FileTest : public ::testing::TestWithParam<DigestRow> {};

// Hashes a file and compares the result with the digest of the same bytes in memory, while
// counting how often the cancellation probe is asked.
TEST_P(Sha256FileTest, HashesEveryPieceAndAsksOncePerPiece) {
  const DigestRow& row = GetParam();
  test_support::Sandbox sandbox;
  std::string content = row.content_kind == "abc"    ? std::string("abc")
                        : row.content_kind == "zero" ? std::string(row.size, '\0')
                                                     : model_bytes().substr(0, row.size);
  // A space and non-ASCII characters make the test cover path conversion as well as hashing.
  auto path = sandbox.base() / ai_runtime::path_from_utf8("模型 文件.bin");
  test_support::Sandbox::write_file(path, content);
  int probes = 0;
  std::string digest = ai_runtime::sha256_file(path, [&] {
    ++probes;
    // Answers false each time, so the count covers the whole file and not a cancelled part of it.
    return false;
  });
  EXPECT_EQ(digest, ai_runtime::sha256_hex(content));
  EXPECT_EQ(probes, row.probes);
  // Known vectors, so that both backends are checked against more than each other.
  if (row.content_kind == "abc") {
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  if (row.size == 0) {
    EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

// The probe count is the size divided by 4194304, rounded up: 0 bytes ask nothing, 4194304 ask
// once, and 4194305 ask twice. The last row's 4 holds only while MODEL_SIZE is above 12 MiB and at
// most 16 MiB, so resizing the test model may change it.
INSTANTIATE_TEST_SUITE_P(Rows, Sha256FileTest,
                         ::testing::Values(DigestRow{"empty_asks_nothing", 0, "zero", 0}, DigestRow{"abc", 3, "abc", 1},
                                           DigestRow{"exactly_one_piece", 4194304, "model", 1},
                                           DigestRow{"one_byte_more", 4194305, "model", 2},
                                           DigestRow{"model", MODEL_SIZE, "model", 4}),
                         [](const auto& info) { return info.param.name; });

// Four bytes fit in one piece, so a probe asked only between pieces would miss this cancellation.
TEST(Sha256File, CancelledBeforeTheFirstPiece) {
  test_support::Sandbox sandbox;
  auto path = sandbox.base() / "f.bin";
  test_support::Sandbox::write_file(path, "data");
  EXPECT_THROW(ai_runtime::sha256_file(path, [] { return true; }), ai_runtime::DownloadCancelled);
}

// A missing file must fail with its own error type; returning the digest of no bytes would look
// like a valid result.
TEST(Sha256File, MissingFileRaisesAFileSystemError) {
  test_support::Sandbox sandbox;
  EXPECT_THROW(ai_runtime::sha256_file(sandbox.base() / ai_runtime::path_from_utf8("没有.bin")),
               ai_runtime::FileSystemError);
}

// The split must not affect the digest, and an empty update between two pieces must change
// nothing.
TEST(Sha256, IncrementalEqualsWhole) {
  ai_runtime::Sha256 hash;
  hash.update("a");
  hash.update("");
  hash.update("bc");
  EXPECT_EQ(hash.hex_digest(), ai_runtime::sha256_hex("abc"));
}

// ---- ensure_model_disk_space ----------------------------------------------

struct SpaceRow {
  std::string name;
  std::uint64_t destination_size;  // 0: no destination file
  std::uint64_t partial_size;      // 0: no partial file
  // Passed through the environment, so the row decides the free space and the real disk has no
  // influence.
  std::uint64_t free;
  std::optional<std::string> error;
};

void PrintTo(const SpaceRow& row, std::ostream* out) { *out << row.name; }

class DiskSpaceTest : public ::testing::TestWithParam<SpaceRow> {};

// Places files of the row's sizes, fixes the free space, and compares the whole message, or its
// absence, with the row.
TEST_P(DiskSpaceTest, DemandsWhatIsMissing) {
  const SpaceRow& row = GetParam();
  test_support::Sandbox sandbox;
  // The rows count against a model of 5027783488 bytes, far larger than the one the download tests
  // transfer, so the size has to be set before the call.
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", "5027783488");
  sandbox.set_env("PARLAVO_TEST_FREE_SPACE_BYTES", std::to_string(row.free));
  // Neither parent directory exists yet. Rows without files therefore rely on
  // ensure_model_disk_space to create them, as the last check demands.
  auto destination = sandbox.base() / ai_runtime::path_from_utf8("新目录") / "sub" / "Qwen3-8B-Q4_K_M.gguf";
  auto partial = ai_runtime::partial_path_of(destination);
  // Sparse files: the sizes count, not the blocks.
  auto sized = [](const std::filesystem::path& p, std::uint64_t size) {
    test_support::Sandbox::write_file(p, "");
    std::filesystem::resize_file(p, size);
  };
  if (row.destination_size) sized(destination, row.destination_size);
  if (row.partial_size) sized(partial, row.partial_size);

  std::optional<std::string> error;
  try {
    ai_runtime::ensure_model_disk_space(destination);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, row.error);
  // Applies to failing rows too, so the directory is made before the space is judged insufficient.
  EXPECT_TRUE(std::filesystem::is_directory(destination.parent_path()));
}

// The need is the model minus the larger file held, plus 1 GiB. With nothing held that is
// 5027783488 + 1073741824 = 6101525312 bytes, the exact boundary of two rows. Holding 3 GiB leaves
// 2880299840, shown as 2.7 GiB. A 6 GiB partial exceeds the sum, so the unsigned subtraction must
// not wrap, and the floor of 512 MiB applies.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiskSpaceTest,
    ::testing::Values(SpaceRow{"nothing_held_3_gib_free", 0, 0, 3 * ai_runtime::GIB,
                               "完成翻译模型至少还需要 5.7 GiB 可用空间，当前模型磁盘仅剩 3.0 GiB。"},
                      SpaceRow{"nothing_held_enough", 0, 0, 6101525312ULL, std::nullopt},
                      SpaceRow{"one_byte_short", 0, 0, 6101525311ULL,
                               "完成翻译模型至少还需要 5.7 GiB 可用空间，当前模型磁盘仅剩 5.7 GiB。"},
                      SpaceRow{"complete_destination_needs_one_gib", 5027783488ULL, 0, ai_runtime::GIB / 2,
                               "完成翻译模型至少还需要 1.0 GiB 可用空间，当前模型磁盘仅剩 0.5 GiB。"},
                      SpaceRow{"larger_of_the_two_files_counts", 1000, 3 * ai_runtime::GIB, 2 * ai_runtime::GIB,
                               "完成翻译模型至少还需要 2.7 GiB 可用空间，当前模型磁盘仅剩 2.0 GiB。"},
                      SpaceRow{"floor_of_512_mib", 0, 6 * ai_runtime::GIB, 100 * ai_runtime::MIB,
                               "完成翻译模型至少还需要 0.5 GiB 可用空间，当前模型磁盘仅剩 0.1 GiB。"}),
    [](const auto& info) { return info.param.name; });

// The message has to begin with the space rule's own text, not the general download failure. No
// request and no .part file show that the check precedes both network and disk writes.
TEST_F(DownloadTest, FreeSpaceFailureComesBeforeAnyRequestAndIsNotWrapped) {
  sandbox_->set_env("PARLAVO_TEST_FREE_SPACE_BYTES", "0");
  try {
    run();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(starts_with(e.what(), "完成翻译模型至少还需要 ")) << e.what();
  }
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

}  // namespace
}  // namespace download_tests
