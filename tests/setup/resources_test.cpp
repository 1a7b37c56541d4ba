/*
 * Checks how the setup tool gets its product version from JSON text and where it finds its
 * resources. The table-driven cases pass text straight to the parser, while the two
 * ResourceDirTest tests go through the real directory lookup and so depend on the development tree
 * being present.
 */
#include <string>

#include <gtest/gtest.h>

#include "ai_runtime/platform/platform_fs.h"
#include "setup/resources.h"

namespace {

using model_setup::product_version_from_text;

struct VersionCase {
  // Becomes the test's suffix, as in Cases/ProductVersionTest.VersionText/Zero, so it must be
  // unique and hold only letters, digits or underscores.
  const char* name;
  std::string bytes;
  std::string expected;
};

class ProductVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ProductVersionTest, VersionText) { EXPECT_EQ(product_version_from_text(GetParam().bytes), GetParam().expected); }

const std::string DEFAULT = model_setup::DEFAULT_PRODUCT_VERSION;

// A non-empty string is taken as it is, and 3 and true become their text. Null, false, zero and
// empty values give the default, as does input that is not a JSON object. The byte order mark case
// gives the default, not "9", though valid JSON follows the mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductVersionTest,
    ::testing::Values(
        VersionCase{"String", R"({"version": "3.1 正式版"})", "3.1 正式版"},
        VersionCase{"OtherMembersIgnored", R"({"name": "x", "version": "2.1"})", "2.1"},
        VersionCase{"Number", R"({"version": 3})", "3"}, VersionCase{"True", R"({"version": true})", "true"},
        VersionCase{"Empty", "", DEFAULT}, VersionCase{"ByteOrderMark", "\xEF\xBB\xBF{\"version\": \"9\"}", DEFAULT},
        VersionCase{"InvalidUtf8", "{\"version\": \"\xFF\"}", DEFAULT}, VersionCase{"NotJson", "version = 9", DEFAULT},
        VersionCase{"ArrayAtTop", R"(["9"])", DEFAULT}, VersionCase{"Missing", R"({"name": "x"})", DEFAULT},
        VersionCase{"EmptyText", R"({"version": ""})", DEFAULT}, VersionCase{"Null", R"({"version": null})", DEFAULT},
        VersionCase{"False", R"({"version": false})", DEFAULT}, VersionCase{"Zero", R"({"version": 0})", DEFAULT},
        VersionCase{"ZeroFloat", R"({"version": 0.0})", DEFAULT},
        VersionCase{"EmptyArray", R"({"version": []})", DEFAULT},
        VersionCase{"EmptyObject", R"({"version": {}})", DEFAULT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceDirTest, AnUninstalledBuildReadsTheDevelopmentTree) {
  // The test binary's directory holds no product_config.json, so the top of
  // the development tree is the resource directory.
  auto dir = model_setup::resource_dir();
  EXPECT_TRUE(ai_runtime::is_regular_file(dir / "product_config.json")) << dir;
  // A source header next to the config tells the development tree from a directory that merely
  // holds a config.
  EXPECT_TRUE(ai_runtime::is_regular_file(dir / "setup" / "setup_view.h")) << dir;
  EXPECT_FALSE(model_setup::product_version().empty());
}

// Editing the version in product_config.json makes this fail until the constant is built again.
TEST(ResourceDirTest, TheDefaultVersionIsTheTreesProductConfig) {
  // The build takes the default from the same file the tool reads at run time.
  EXPECT_EQ(model_setup::product_version(), model_setup::DEFAULT_PRODUCT_VERSION);
}

}  // namespace
