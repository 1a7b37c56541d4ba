// The reading of a reply's status and size headers: every number the download
// takes from a reply passes through it, so a wrong reading here puts bytes at
// wrong places or takes another file for the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "runtime/reply_headers.h"

namespace {

using ai_runtime::ContentRange;
using ai_runtime::DecimalText;
using ai_runtime::read_decimal;
using ai_runtime::read_reply_headers;
using ai_runtime::ReplyHeaders;

// Feeds literal texts and header lists to read_decimal and read_reply_headers and compares the
// parsed results, with no network involved. Three suites are tables: a row struct holds the input
// with its expected results, a PrintTo overload shows the row when a test fails, and a
// parameterized fixture hands the rows to one test body. The plain tests cover what depends on
// several fields of one reply, such as repeated names and their order. Expected numbers are
// optionals, so an absent or unusable number stays distinct from a real zero.
constexpr std::nullopt_t none = std::nullopt;

// The two results are separate because a text can be all digits and still have no value:
// "18446744073709551616" gives digits true and no value, while "+1" gives digits false and no
// value.
struct DecimalRow {
  const char* text;
  bool digits;
  std::optional<std::uint64_t> value;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the row type's
// namespace. The quotes make the empty text and the edge spaces in " 1" and "1 " visible in a
// failure message.
void PrintTo(const DecimalRow& row, std::ostream* out) { *out << '"' << row.text << '"'; }

class ReadDecimal : public ::testing::TestWithParam<DecimalRow> {};

TEST_P(ReadDecimal, TakesOnlyWholeDigitsThatFit) {
  const DecimalText read = read_decimal(GetParam().text);
  EXPECT_EQ(read.digits, GetParam().digits);
  EXPECT_EQ(read.value, GetParam().value);
}

// The limit is on the value, not on the count of digits: 2^64 - 1 still fits with a long run of
// leading zeros, and one more does not. Signs, spaces, exponents and hex prefixes make the whole
// text no number; no leading part such as the 1 of "1e3" is taken.
INSTANTIATE_TEST_SUITE_P(Texts, ReadDecimal,
                         ::testing::Values(DecimalRow{"", false, none}, DecimalRow{"0", true, 0},
                                           DecimalRow{"007", true, 7}, DecimalRow{"+1", false, none},
                                           DecimalRow{"-1", false, none}, DecimalRow{" 1", false, none},
                                           DecimalRow{"1 ", false, none}, DecimalRow{"1e3", false, none},
                                           DecimalRow{"0x10", false, none},
                                           DecimalRow{"18446744073709551615", true, UINT64_MAX},
                                           DecimalRow{"18446744073709551616", true, none},
                                           DecimalRow{"000000000000000000000018446744073709551615", true, UINT64_MAX},
                                           DecimalRow{"99999999999999999999999999", true, none}));

struct RangeRow {
  const char* name;
  const char* field;
  // The start's own digits, kept even when they exceed 64 bits: StartTooLarge expects this text
  // while `first` is empty.
  std::optional<std::string> first_text;
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  // Tells "*" (false) from a complete length that is written in digits but too large (true);
  // `complete` is empty for both.
  bool complete_digits;
  std::optional<std::uint64_t> complete;
  bool contradicts_itself;
};

// The suite has no name generator, so its tests are numbered, and the row's name reaches the
// output only through here.
void PrintTo(const RangeRow& row, std::ostream* out) { *out << row.name; }

class ReadContentRange : public ::testing::TestWithParam<RangeRow> {};

TEST_P(ReadContentRange, TellsStartEndAndCompleteLength) {
  const RangeRow& row = GetParam();
  const ReplyHeaders reply = read_reply_headers(206, {{"Content-Range", row.field}});
  // Even a malformed field must leave one entry. The assertion ends the test before front() could
  // be called on an empty list.
  ASSERT_EQ(reply.ranges.size(), 1u);
  const ContentRange& range = reply.ranges.front();
  EXPECT_EQ(range.first_text, row.first_text);
  EXPECT_EQ(range.first, row.first);
  EXPECT_EQ(range.last.value, row.last);
  EXPECT_EQ(range.complete.digits, row.complete_digits);
  EXPECT_EQ(range.complete.value, row.complete);
  EXPECT_EQ(range.contradicts_itself, row.contradicts_itself);
}

// The range and the complete length are read independently: "items 0-9/10" gives no start or end
// but still 10. Ends are inclusive and count from zero, so "0-9" needs a complete length of at
// least 10: with 9 it contradicts itself, with 10 it does not. An end too large for 64 bits counts
// as a contradiction, but an oversized start or complete length does not.
INSTANTIATE_TEST_SUITE_P(
    Fields, ReadContentRange,
    ::testing::Values(RangeRow{"Plain", "bytes 100-199/1000", "100", 100, 199, true, 1000, false},
                      RangeRow{"AnyCaseAndSpaces", "  BYTES   0-0/1 ", "0", 0, 0, true, 1, false},
                      RangeRow{"UnknownComplete", "bytes 0-99/*", "0", 0, 99, false, none, false},
                      RangeRow{"UnsatisfiedForm", "bytes */1000", none, none, none, true, 1000, false},
                      RangeRow{"OtherUnit", "items 0-9/10", none, none, none, true, 10, false},
                      RangeRow{"NoDash", "bytes 100/1000", none, none, none, true, 1000, false},
                      RangeRow{"EndBeforeStart", "bytes 5-4/10", "5", 5, 4, true, 10, true},
                      RangeRow{"CompleteAtTheEnd", "bytes 0-9/9", "0", 0, 9, true, 9, true},
                      RangeRow{"CompleteJustPast", "bytes 0-9/10", "0", 0, 9, true, 10, false},
                      RangeRow{"EndTooLarge", "bytes 0-99999999999999999999/5", "0", 0, none, true, 5, true},
                      RangeRow{"StartTooLarge", "bytes 99999999999999999999-1/5", "99999999999999999999", none, 1, true,
                               5, false},
                      RangeRow{"CompleteTooLarge", "bytes 0-9/99999999999999999999", "0", 0, 9, true, none, false},
                      // The complete length is the text after the last slash; the range's
                      // own check reads the one after its end, here no number.
                      RangeRow{"TwoSlashes", "bytes 0-9/5/20", "0", 0, 9, true, 20, false},
                      RangeRow{"SignedStart", "bytes -5-9/20", none, none, none, true, 20, false}));

// Names match in any case, and the name alone decides: X-Other carries a well-formed range yet
// adds no entry. The later length "x" must not displace "10", nor the second ETag the first.
TEST(ReplyHeaders, KeepsEveryRangeFieldAndTheFirstOfTheOthers) {
  const ReplyHeaders reply = read_reply_headers(206, {{"content-range", "bytes 0-9/20"},
                                                      {"Content-Length", "10"},
                                                      {"CONTENT-RANGE", "bytes 10-19/20"},
                                                      {"Content-Length", "x"},
                                                      {"etag", "\"a\""},
                                                      {"ETag", "\"b\""},
                                                      {"Last-Modified", " Mon, 21 Dec 2026 10:00:00 GMT "},
                                                      {"X-Other", "bytes 5-5/20"}});
  ASSERT_EQ(reply.ranges.size(), 2u);
  // Entries keep the order of the reply, so index 1 is the range 10-19.
  EXPECT_EQ(reply.ranges[1].first, 10u);
  EXPECT_EQ(reply.length_text, "10");
  EXPECT_EQ(reply.length.value, 10u);
  EXPECT_EQ(reply.etag, "\"a\"");
  EXPECT_EQ(reply.last_modified, "Mon, 21 Dec 2026 10:00:00 GMT");
}

TEST(ReplyHeaders, AnEmptyFirstLengthStatesNoneWhateverFollows) {
  const ReplyHeaders reply = read_reply_headers(200, {{"Content-Length", "  "}, {"Content-Length", "abc"}});
  // Records that the field was present, apart from its text: the blank first field sets it while
  // length_text stays empty, and the later "abc" fills nothing in.
  EXPECT_TRUE(reply.length_field);
  EXPECT_FALSE(reply.length_text);
  // A 200 with a length field states the whole size, here none at all.
  EXPECT_TRUE(reply.states_whole_size());
  // This is a present zero; an empty optional would not compare equal to 0u.
  EXPECT_EQ(reply.whole_size(), 0u);
}

// A field is dropped when it lists nothing but identity or blanks, as " , IDENTITY" does. One that
// names another coding is kept as its full text, identity included.
TEST(ReplyHeaders, NamesOnlyCodingsOtherThanIdentity) {
  const ReplyHeaders reply = read_reply_headers(200, {{"Content-Encoding", "identity"},
                                                      {"Content-Encoding", ""},
                                                      {"Content-Encoding", " , IDENTITY"},
                                                      {"Content-Encoding", "identity, gzip"},
                                                      {"Content-Encoding", "br"}});
  ASSERT_EQ(reply.encodings.size(), 2u);
  EXPECT_EQ(reply.encodings[0], "identity, gzip");
  EXPECT_EQ(reply.encodings[1], "br");
}

struct WholeSizeRow {
  const char* name;
  int status;
  ai_runtime::HeaderFields fields;
  // Separate from `whole` because a reply can state a size that cannot be used: WholeBodyTooLarge
  // expects true here and no value there.
  bool states;
  std::optional<std::uint64_t> whole;
};

void PrintTo(const WholeSizeRow& row, std::ostream* out) { *out << row.name; }

class WholeSize : public ::testing::TestWithParam<WholeSizeRow> {};

TEST_P(WholeSize, ComesFromTheRangeElseFromTheLengthOfAWholeBody) {
  const ReplyHeaders reply = read_reply_headers(GetParam().status, GetParam().fields);
  EXPECT_EQ(reply.states_whole_size(), GetParam().states);
  EXPECT_EQ(reply.whole_size(), GetParam().whole);
}

// A complete length in the range wins whatever the status: the 200 with "0-9/12" and length 10
// gives 12. Without one, the length counts for a 200 but not for a 206.
INSTANTIATE_TEST_SUITE_P(
    Replies, WholeSize,
    ::testing::Values(
        WholeSizeRow{"RangeComplete", 206, {{"Content-Range", "bytes 5-9/10"}, {"Content-Length", "5"}}, true, 10},
        // A range's length is only the body's, never the whole file's.
        WholeSizeRow{"RangeLengthOnly", 206, {{"Content-Length", "5"}}, false, none},
        WholeSizeRow{
            "RangeUnknownComplete", 206, {{"Content-Range", "bytes 5-9/*"}, {"Content-Length", "5"}}, false, none},
        WholeSizeRow{"WholeBody", 200, {{"Content-Length", "10"}}, true, 10},
        WholeSizeRow{
            "WholeBodyWithRange", 200, {{"Content-Range", "bytes 0-9/12"}, {"Content-Length", "10"}}, true, 12},
        WholeSizeRow{"WholeBodyTooLarge", 200, {{"Content-Length", "99999999999999999999"}}, true, none},
        WholeSizeRow{"Nothing", 200, {}, false, none}));

}  // namespace
