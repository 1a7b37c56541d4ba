// Sizes and speeds in the user's texts keep a full stop as the decimal point
// whatever C locale the process runs in: the Linux window toolkit sets the
// locale from the environment at start, and some locales write a comma.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "ai_runtime/platform/text.h"
#include "runtime/download_parts.h"
#include "tests/runtime/download_fixture.h"

namespace download_tests {
namespace {

// Switches LC_NUMERIC to a locale with a decimal comma for one test, if this
// machine has one; restores the previous setting afterwards.
class CommaLocale {
 public:
  CommaLocale() {
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252", "German", "de-DE"}) {
      if (std::setlocale(LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
        active_ = true;
        return;
      }
    }
    std::setlocale(LC_NUMERIC, previous_.c_str());
  }
  ~CommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

struct DecimalRow {
  std::string name;
  std::function<std::string()> text;
  std::string expected;
};

void PrintTo(const DecimalRow& row, std::ostream* out) { *out << row.name; }

class DecimalPointTest : public ::testing::TestWithParam<DecimalRow> {};

TEST_P(DecimalPointTest, IsAFullStopUnderACommaLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma on this machine";
  EXPECT_EQ(GetParam().text(), GetParam().expected);
}

std::string disk_space_text() {
  test_support::Sandbox sandbox;
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", "5027783488");
  sandbox.set_env("PARLAVO_TEST_FREE_SPACE_BYTES", std::to_string(3 * ai_runtime::GIB));
  try {
    ai_runtime::ensure_model_disk_space(sandbox.base() / "Qwen3-8B-Q4_K_M.gguf");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecimalPointTest,
    ::testing::Values(DecimalRow{"format_fixed", [] { return ai_runtime::format_fixed(4.6825, 2); }, "4.68"},
                      DecimalRow{"progress_text",
                                 [] {
                                   return ai_runtime::_download_progress_text(2 * ai_runtime::GIB, 5027783488ULL,
                                                                              10.0 * ai_runtime::MIB, 274);
                                 },
                                 "正在从魔搭下载翻译模型... 42% · 2.00/4.68 GiB · 10.0 MiB/秒 · 剩余约 5 分钟"},
                      DecimalRow{"free_space_text", disk_space_text,
                                 "完成翻译模型至少还需要 5.7 GiB 可用空间，当前模型磁盘仅剩 3.0 GiB。"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace download_tests
