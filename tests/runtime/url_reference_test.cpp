// Reference resolution against the normal and abnormal examples of RFC 3986
// section 5.4, base "http://a/b/c/d;p?q".
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/platform/url_reference.h"

namespace {

TEST(UrlReference, ResolvesTheExamplesOfTheRfc) {
  // The last segment and the query make inheritance visible: "?y" keeps d;p but replaces q, "#s"
  // keeps both, and "g" loses both.
  const std::string base = "http://a/b/c/d;p?q";
  const std::vector<std::pair<std::string, std::string>> examples = {
      // 5.4.1 normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // 5.4.2 abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : examples) {
    // The reference is printed because a failure names the same source line for the whole table;
    // EXPECT lets the remaining pairs run.
    EXPECT_EQ(ai_runtime::resolve_reference(base, reference), expected) << "reference \"" << reference << "\"";
  }
}

TEST(UrlReference, FragmentIsDroppedBeforeSending) {
  EXPECT_EQ(ai_runtime::without_fragment("https://h/a/final.gguf#frag"), "https://h/a/final.gguf");
  // The query is part of what is sent, so a URL without "#" comes back unchanged.
  EXPECT_EQ(ai_runtime::without_fragment("https://h/a?x=1"), "https://h/a?x=1");
}

}  // namespace
