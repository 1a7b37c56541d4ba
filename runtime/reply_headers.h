// What a reply to a request for the model's bytes says of its body, read from
// its status and its size and identity headers alone (Content-Range,
// Content-Length, Content-Encoding, ETag, Last-Modified). Nothing here throws
// or judges: a field is described as it stands, a number is taken only from
// a field that is wholly decimal digits and fits 64 bits, and the download
// decides what each form means for the bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai_runtime {

// A reply's header fields as received, name and value, in order.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A text read as a decimal number.
struct DecimalText {
  // One or more decimal digits and nothing else.
  bool digits = false;
  // Their number, when they are digits and it fits 64 bits.
  std::optional<std::uint64_t> value;
};

// The one reading of decimal digits, for every number a reply states.
DecimalText read_decimal(std::string_view text);

// One Content-Range field, "bytes first-last/complete".
struct ContentRange {
  // The field, trimmed.
  std::string text;
  // The first position's digits, when the field begins with "bytes " (any
  // case) and digits up to a "-": the only form whose start can be told.
  std::optional<std::string> first_text;
  std::optional<std::uint64_t> first;
  // Between the "-" and the "/" (or the end); read only when first_text is.
  DecimalText last;
  // After the field's last "/": "*" or nothing are no digits.
  DecimalText complete;
  // An end before the start, or a complete length that does not lie past the
  // end: such a range may not be joined to bytes held (RFC 9110, 14.4).
  bool contradicts_itself = false;
};

struct ReplyHeaders {
  int status = 0;
  // Every Content-Range field, in order: a second one may contradict the first.
  std::vector<ContentRange> ranges;
  // Whether a Content-Length field is there, if only an empty one.
  bool length_field = false;
  // The first Content-Length field, trimmed; none when absent or empty.
  std::optional<std::string> length_text;
  DecimalText length;
  // The Content-Encoding fields that name a coding other than identity.
  std::vector<std::string> encodings;
  // The first of each, trimmed; none when absent.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;

  const ContentRange* range() const { return ranges.empty() ? nullptr : &ranges.front(); }
  // The size of the whole file as the reply states it: a range's complete
  // length, or the length of a body that is not a range. None when the reply
  // does not state it, or states it as a number beyond 64 bits.
  std::optional<std::uint64_t> whole_size() const;
  // Whether the reply states the whole size at all, as digits.
  bool states_whole_size() const;
};

ReplyHeaders read_reply_headers(int status, const HeaderFields& fields);

}  // namespace ai_runtime
