/*
 * Checks how a list of arguments becomes either a set of values or a text for the user with an
 * exit status. Three parameterised suites feed parse_args: accepted lists must give the values,
 * status 0 and no text; refused ones give usage and an error on standard error with status 2; help
 * goes to standard output with status 0. A fourth suite calls normalise_path_text directly and
 * pins the path form that the accepted cases also expect. The cases share no state, so they can
 * run in any order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/platform/text.h"
#include "setup/command_line.h"

namespace {

using model_setup::normalise_path_text;
using model_setup::parse_args;

#ifdef _WIN32
// A macro, since adjacent literals join at compile time: "a" SEP "b" is one literal, which a const
// char* field can hold.
#define SEP "\\"
#else
#define SEP "/"
#endif

struct AcceptedCase {
  const char* name;
  // What follows the program's own name, so the first element is already an argument and an empty
  // list means nothing was given.
  std::vector<std::string> args;
  std::string ollama_exe, model_root;
  // nullopt means the option must be reported as absent. That differs from "--previous-root=",
  // which is present with an empty value and reads as ".".
  std::optional<std::string> previous_root;
  bool no_window;
};

class AcceptedTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTest, GivesTheThreeValues) {
  const auto& c = GetParam();
  auto result = parse_args(c.args);
  // ASSERT, because the lines below dereference command_line; a wrongly refused list stops here
  // and shows its error text.
  ASSERT_TRUE(result.command_line) << result.standard_error;
  // Paths are compared as UTF-8 text, so one expected string serves both platforms although the
  // native path encoding differs.
  EXPECT_EQ(ai_runtime::path_to_utf8(result.command_line->ollama_exe), c.ollama_exe);
  EXPECT_EQ(ai_runtime::path_to_utf8(result.command_line->model_root), c.model_root);
  // Presence must agree both ways before the value is dereferenced below; an unexpected previous
  // root fails as much as a missing one.
  ASSERT_EQ(result.command_line->previous_root.has_value(), c.previous_root.has_value());
  if (c.previous_root) {
    EXPECT_EQ(ai_runtime::path_to_utf8(*result.command_line->previous_root), *c.previous_root);
  }
  EXPECT_EQ(result.command_line->no_window, c.no_window);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.standard_output.empty());
  EXPECT_TRUE(result.standard_error.empty());
}

// A shortened option counts when a single option fits it: "--no" sets no_window and "--prev" takes
// "p". A repeated option keeps its later value, so "a" then "b" gives "b". An empty value is valid
// and becomes ".", whereas one made of blanks is refused in the next suite. The last argument
// turns the case name into the test name, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedTest,
    ::testing::Values(
        AcceptedCase{
            "SeparateValue", {"ollama.exe", "--model-root", "models"}, "ollama.exe", "models", std::nullopt, false},
        AcceptedCase{"JoinedValue", {"ollama.exe", "--model-root=models"}, "ollama.exe", "models", std::nullopt, false},
        AcceptedCase{"OptionsFirst", {"--model-root", "m", "--previous-root", "p", "o"}, "o", "m", "p", false},
        AcceptedCase{"UniquePrefixes", {"--mod=m", "--prev", "p", "--no", "o"}, "o", "m", "p", true},
        AcceptedCase{"LaterValueWins", {"o", "--model-root", "a", "--model-root=b"}, "o", "b", std::nullopt, false},
        AcceptedCase{
            "EmptyValueIsCurrentDirectory", {"o", "--model-root", "m", "--previous-root="}, "o", "m", ".", false},
        AcceptedCase{"EmptyNextArgumentValue", {"o", "--model-root", ""}, "o", ".", std::nullopt, false},
        AcceptedCase{"ChineseAndSpaces",
                     {"C:/程序 文件/ollama.exe", "--model-root", "D:/张三/模型/"},
                     "C:" SEP "程序 文件" SEP "ollama.exe",
                     "D:" SEP "张三" SEP "模型",
                     std::nullopt,
                     false},
        AcceptedCase{"DoubleDashEndsOptions", {"--model-root", "m", "--", "-odd"}, "-odd", "m", std::nullopt, false},
        AcceptedCase{"LoneDashIsPositional", {"-", "--model-root", "m"}, "-", "m", std::nullopt, false},
        // Blanks around the model root go, as they go when the library reads it,
        // so that the directory created is the one the store is put in.
        AcceptedCase{"BlanksAroundTheModelRootGo",
                     {"o", "--model-root", " \tD:/模型 \r\n"},
                     "o",
                     "D:" SEP "模型",
                     std::nullopt,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* problem;  // part of the error line
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A refusal hands back no values at all, even when some arguments before the bad one were good.
// Usage comes first and the error after it, so the reason is the last thing on the screen.
TEST_P(RefusedTest, UsageAndErrorOnStandardErrorWithStatusTwo) {
  auto result = parse_args(GetParam().args);
  EXPECT_FALSE(result.command_line);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_TRUE(result.standard_output.empty());
  EXPECT_THAT(result.standard_error, ::testing::StartsWith("用法：model_setup "));
  EXPECT_THAT(result.standard_error, ::testing::HasSubstr("错误："));
  EXPECT_THAT(result.standard_error, ::testing::HasSubstr(GetParam().problem));
  // The problem stands as a whole sentence on the last line.
  EXPECT_THAT(result.standard_error, ::testing::EndsWith("。\n"));
  // The refused argument may itself hold bytes that are not UTF-8, as "\xFFold" does; the message
  // about it must still be valid text.
  EXPECT_TRUE(ai_runtime::is_valid_utf8(result.standard_error)) << result.standard_error;
  // A shortened name that fits one option is reported as that option, not as ambiguous: "--no=1"
  // is answered with --no-window.
  EXPECT_THAT(result.standard_error, ::testing::Not(::testing::HasSubstr("有歧义")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTest,
    ::testing::Values(
        RefusedCase{"NothingGiven", {}, "ollama_exe"}, RefusedCase{"NoModelRoot", {"o"}, "--model-root"},
        RefusedCase{"NoExecutable", {"--model-root", "m"}, "ollama_exe"},
        RefusedCase{"ValueMissingAtEnd", {"o", "--model-root"}, "需要一个值"},
        RefusedCase{"ValueLooksLikeOption", {"o", "--model-root", "--previous-root", "p"}, "需要一个值"},
        RefusedCase{"UnknownLongOption", {"o", "--model-root", "m", "--colour"}, "--colour"},
        RefusedCase{"UnknownShortOption", {"o", "--model-root", "m", "-x"}, "-x"},
        RefusedCase{"SecondPositional", {"o", "extra", "--model-root", "m"}, "extra"},
        RefusedCase{"FlagWithValue", {"o", "--model-root", "m", "--no-window=yes"}, "选项 --no-window 不接受值"},
        RefusedCase{"HelpWithValue", {"o", "--model-root", "m", "--help=x"}, "选项 --help 不接受值"},
        RefusedCase{"HelpWithValueAlone", {"--help=x"}, "选项 --help 不接受值"},
        RefusedCase{"ShortenedHelpWithValue", {"--he=x"}, "选项 --help 不接受值"},
        RefusedCase{"HelpWithEmptyValue", {"--help="}, "选项 --help 不接受值"},
        RefusedCase{"FlagPrefixWithValue", {"o", "--model-root", "m", "--no=1"}, "选项 --no-window 不接受值"},
        RefusedCase{"NoOptionName", {"o", "--model-root", "m", "--=x"}, "无法识别的选项：--=x（“--”之后缺少选项名）"},
        RefusedCase{"NoOptionNameNoValue", {"o", "--model-root", "m", "--="}, "无法识别的选项：--="},
        RefusedCase{"ModelRootNotUtf8",
                    {"o", "--model-root", "/srv/\xC4\xA3\xD0\xCD"},
                    "--model-root 的路径必须是有效的 UTF-8 文本"},
        RefusedCase{
            "ModelRootNotUtf8Joined", {"o", "--model-root=a\xFF/models"}, "--model-root 的路径必须是有效的 UTF-8 文本"},
        RefusedCase{"PreviousRootNotUtf8",
                    {"o", "--model-root", "m", "--previous-root", "\xFFold"},
                    "--previous-root 的路径必须是有效的 UTF-8 文本"},
        // The model root reaches the library through OLLAMA_MODELS, which
        // is read without the blanks at its ends: a blank one would be no
        // root at all, and the preparation would use another store.
        RefusedCase{"ModelRootOnlyBlanks", {"o", "--model-root", "   "}, "--model-root 的值只有空白字符"},
        RefusedCase{"ModelRootOnlyBlanksJoined", {"o", "--model-root=\t \u3000"}, "--model-root 的值只有空白字符"},
        RefusedCase{
            "ExecutableNotUtf8", {"\xC0\xAFollama", "--model-root", "m"}, "ollama_exe 的路径必须是有效的 UTF-8 文本"}),
    [](const auto& info) { return std::string(info.param.name); });

class HelpTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// Help leaves command_line empty just as a refusal does, so the exit status and the stream used
// are what tell the two apart.
TEST_P(HelpTest, HelpOnStandardOutputWithStatusZero) {
  auto result = parse_args(GetParam());
  EXPECT_FALSE(result.command_line);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.standard_error.empty());
  EXPECT_THAT(result.standard_output, ::testing::StartsWith("用法：model_setup "));
  for (const char* listed : {"ollama_exe", "--model-root", "--previous-root", "--no-window", "-h, --help"})
    EXPECT_THAT(result.standard_output, ::testing::HasSubstr(listed));
}

// Help wins over faults on either side of it: an unknown option before it, or a flag with a value
// or a path that is not UTF-8 after it. It also needs no positional and no model root. This holds
// for a help option without "=", since "--help=x" is refused above.
INSTANTIATE_TEST_SUITE_P(Forms, HelpTest,
                         ::testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"--he"},
                                           std::vector<std::string>{"o", "--model-root", "m", "-h"},
                                           std::vector<std::string>{"--bogus", "--help"},
                                           std::vector<std::string>{"--help", "--no-window=x"},
                                           std::vector<std::string>{"--help", "--model-root", "\xFF"}));

struct NormaliseCase {
  const char* given;
  const char* expected;
};

class NormaliseTest : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseTest, PathText) { EXPECT_EQ(normalise_path_text(GetParam().given), GetParam().expected); }

// The work is on the text alone: "." parts and repeated or trailing separators go, and a path with
// nothing left becomes ".". A ".." stays, since folding "a/../b" to "b" could name another
// directory when "a" is a link. A root keeps its separator. Off Windows a backslash is an ordinary
// character of a name; on Windows "c:" gains no separator, because "c:" and "c:\" are different
// places, and a share keeps its leading pair.
INSTANTIATE_TEST_SUITE_P(Cases, NormaliseTest,
                         ::testing::Values(NormaliseCase{"", "."}, NormaliseCase{".", "."}, NormaliseCase{"./", "."},
                                           NormaliseCase{"a/./b", "a" SEP "b"},
                                           NormaliseCase{"a//b///c/", "a" SEP "b" SEP "c"},
                                           NormaliseCase{"./张三/模型", "张三" SEP "模型"},
                                           NormaliseCase{"a/../b", "a" SEP ".." SEP "b"}, NormaliseCase{"/", SEP}
#ifndef _WIN32
                                           ,
                                           NormaliseCase{"//x//", "/x"}, NormaliseCase{"a\\b", "a\\b"}
#else
                                           ,
                                           NormaliseCase{"C:\\", "C:\\"}, NormaliseCase{"C:/Users/", "C:\\Users"},
                                           NormaliseCase{"c:", "c:"},
                                           NormaliseCase{"\\\\server\\share\\", "\\\\server\\share"}
#endif
                                           ));

}  // namespace
