// The download's own file failures read like every other file-system failure
// of the library: "无法<action>：<path>（<the system's reason>）。", a complete
// sentence in valid UTF-8, also inside the retry wrapper.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/download_fixture.h"

namespace download_tests {
namespace {

// Provokes two file failures, hashing a missing file and downloading onto a directory, and checks
// the text of the exception each one throws. The test body picks the failure by the row's enum
// value, keeps the message, then compares its start and end around the path. Both rows share these
// checks, so only the expected opening differs.
enum class Provoke { hash_missing_file, partial_is_a_directory };

struct FileFailureRow {
  std::string name;
  Provoke provoke;
  std::string before_path;  // the text up to the path
};

void PrintTo(const FileFailureRow& row, std::ostream* out) { *out << row.name; }

class FileFailureTextTest : public DownloadTest, public ::testing::WithParamInterface<FileFailureRow> {};

TEST_P(FileFailureTextTest, NamesActionPathAndReasonAndEndsTheSentence) {
  const FileFailureRow& row = GetParam();
  fs::path path;
  std::optional<std::string> text;
  try {
    if (row.provoke == Provoke::hash_missing_file) {
      // Set before the call that throws, because the expected opening is built from this path
      // after the catch.
      path = sandbox_->base() / ai_runtime::path_from_utf8("没有.bin");
      ai_runtime::sha256_file(path);
    } else {
      path = partial();
      fs::create_directories(path);
      run();
    }
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  ASSERT_TRUE(text.has_value()) << "no failure";
  const std::string head = row.before_path + ai_runtime::path_to_utf8(path) + "（";
  EXPECT_TRUE(starts_with(*text, head)) << *text;
  EXPECT_TRUE(ends_with(*text, "）。")) << *text;
  // Strictly greater, because a message with empty brackets has exactly the length of head plus
  // the closing "）。" and would pass both checks above.
  EXPECT_GT(text->size(), head.size() + std::string("）。").size()) << "a reason is given";
  EXPECT_TRUE(ai_runtime::is_valid_utf8(*text));
}

INSTANTIATE_TEST_SUITE_P(Rows, FileFailureTextTest,
                         ::testing::Values(FileFailureRow{"hash_missing_file", Provoke::hash_missing_file,
                                                          "无法打开文件："},
                                           FileFailureRow{"partial_is_a_directory", Provoke::partial_is_a_directory,
                                                          "魔搭模型下载失败：无法写入下载文件："}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace download_tests
