// The environment layer: values survive the round trip in UTF-8, and path
// texts expand variables and a leading tilde the way the model root needs.
#include <gtest/gtest.h>

#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/store_test_support.h"
#include "tests/support/sandbox.h"

namespace {

using namespace store_tests;
using test_support::Sandbox;

// Puts an empty value and an absent one side by side: `env_get` gives an optional that holds ""
// for the first and nullopt for the second, so code that asks must not treat the two alike.
TEST(Environment, KeepsNonAsciiAndEmptyValuesApartFromAbsentOnes) {
  Sandbox sandbox;
  sandbox.set_env("PARLAVO_T_CHINESE", "模型 目录");
  sandbox.set_env("PARLAVO_T_EMPTY", "");
  sandbox.unset_env("PARLAVO_T_ABSENT");
  EXPECT_EQ(ai_runtime::env_get("PARLAVO_T_CHINESE"), "模型 目录");
  EXPECT_EQ(ai_runtime::env_get("PARLAVO_T_EMPTY"), "");
  EXPECT_EQ(ai_runtime::env_get("PARLAVO_T_ABSENT"), std::nullopt);

  ai_runtime::Environment snapshot = ai_runtime::env_snapshot();
  EXPECT_EQ(snapshot.at("PARLAVO_T_CHINESE"), "模型 目录");
  // Looked up with `count`, since `at` would throw for the absent name and end the test before it
  // could compare.
  EXPECT_EQ(snapshot.count("PARLAVO_T_ABSENT"), 0u);
}

TEST(Environment, NamesCompareAsTheSystemDoes) {
  ai_runtime::EnvNameLess less;
  // To an ordering, two names are the same when neither comes before the other, so both directions
  // have to be asked; one call alone would also be false for "B" against "A".
  bool same = !less("Path", "PATH") && !less("PATH", "Path");
#ifdef _WIN32
  EXPECT_TRUE(same);
#else
  EXPECT_FALSE(same);
#endif
  EXPECT_TRUE(less("A", "B"));
  EXPECT_FALSE(less("B", "A"));
}

struct ExpansionCase {
  const char* text;
  const char* expected;  // "<HOME>" stands for the home directory's text
};

class PathExpansion : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(PathExpansion, ReplacesKnownReferencesOnly) {
  Sandbox sandbox;
  sandbox.set_env("PARLAVO_T_DIR", "模型库");
  sandbox.unset_env("PARLAVO_T_UNSET");
  std::string expected = GetParam().expected;
  // The home directory exists only once the sandbox does, later than the static table, so the rows
  // carry a six-character mark that is replaced here. One mark is replaced at most, and rows
  // without it are compared as written.
  if (auto at = expected.find("<HOME>"); at != std::string::npos) expected.replace(at, 6, u8(sandbox.home()));
  EXPECT_EQ(ai_runtime::expand_path_text(GetParam().text), expected);
}

// A bare name ends at the slash, so text that follows directly needs braces: "${PARLAVO_T_DIR}x"
// gives "模型库x". Unset names, "$" and "${}" stay as typed. A tilde counts at the very start, alone
// or before a separator, which leaves "~other/models" and "a/~/b" untouched.
const ExpansionCase EXPANSION_CASES[] = {
    {"$PARLAVO_T_DIR/x", "模型库/x"},
    {"${PARLAVO_T_DIR}x", "模型库x"},
    {"a/$PARLAVO_T_DIR", "a/模型库"},
    {"$PARLAVO_T_UNSET/x", "$PARLAVO_T_UNSET/x"},
    {"${PARLAVO_T_UNSET}/x", "${PARLAVO_T_UNSET}/x"},
    {"$/x", "$/x"},
    {"${}/x", "${}/x"},
    {"~", "<HOME>"},
    {"~/models", "<HOME>/models"},
    {"~other/models", "~other/models"},
    {"a/~/b", "a/~/b"},
#ifdef _WIN32
    {"%PARLAVO_T_DIR%\\x", "模型库\\x"},
    {"%parlavo_t_dir%\\x", "模型库\\x"},
    {"%PARLAVO_T_UNSET%\\x", "%PARLAVO_T_UNSET%\\x"},
    {"~\\models", "<HOME>\\models"},
    {"100%", "100%"},
#else
    {"%PARLAVO_T_DIR%/x", "%PARLAVO_T_DIR%/x"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Forms, PathExpansion, ::testing::ValuesIn(EXPANSION_CASES));

TEST(PathExpansion, TildeUsesTheHomeVariableOfTheMoment) {
  Sandbox sandbox;
  // Another directory than the sandbox's own home, and not created: the expansion has to follow
  // the variable as it is now and needs no existing directory.
  fs::path other = sandbox.base() / p8("另一个家");
  sandbox.set_env("HOME", u8(other));
#ifdef _WIN32
  sandbox.set_env("USERPROFILE", u8(other));
#endif
  EXPECT_EQ(ai_runtime::expand_path_text("~"), u8(other));
}

}  // namespace
