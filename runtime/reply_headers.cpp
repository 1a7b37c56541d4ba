/*
 * Turns a status and a list of header fields into one ReplyHeaders record. A single pass matches
 * names without regard to ASCII case and hands each Content-Range value to its own parser, while
 * all numbers go through one digit reader. That reader keeps "is a number" apart from "fits 64
 * bits", and the size queries at the end rely on the difference. Text that does not parse leaves
 * its members unset.
 */
#include "runtime/reply_headers.h"

#include "ai_runtime/platform/text.h"

namespace ai_runtime {
namespace {

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Whether a Content-Encoding value names a coding other than identity.
bool names_a_content_coding(const std::string& field) {
  std::size_t at = 0;
  // Goes through the comma-separated list and skips empty elements: "identity, gzip" is true,
  // "identity," is false.
  for (;;) {
    std::size_t comma = field.find(',', at);
    std::string name = ascii_lower(trim(field.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
    if (!name.empty() && name != "identity") return true;
    if (comma == std::string::npos) return false;
    at = comma + 1;
  }
}

ContentRange read_content_range(std::string_view value) {
  ContentRange range;
  range.text = trim(value);
  const std::string& text = range.text;
  auto slash = text.rfind('/');
  if (slash != std::string::npos) range.complete = read_decimal(trim(std::string_view(text).substr(slash + 1)));
  if (ascii_lower(text.substr(0, 6)) != "bytes ") return range;
  std::string positions = trim(std::string_view(text).substr(6));
  auto dash = positions.find('-');
  // The digits must touch the dash, as nothing is trimmed here. "-5/10" has an empty start and is
  // turned away too.
  if (dash == std::string::npos || !read_decimal(std::string_view(positions).substr(0, dash)).digits) return range;
  range.first_text = positions.substr(0, dash);
  range.first = read_decimal(*range.first_text).value;
  std::string rest = positions.substr(dash + 1);
  auto end_slash = rest.find('/');
  range.last = read_decimal(trim(std::string_view(rest).substr(0, end_slash)));
  if (range.first && range.last.digits) {
    // An end beyond 64 bits has digits but no value and counts as a contradiction. A start that
    // does not fit leaves the whole check out.
    if (!range.last.value || *range.last.value < *range.first) {
      range.contradicts_itself = true;
    } else if (end_slash != std::string::npos) {
      // The complete length right after the end, as the range states it.
      DecimalText complete = read_decimal(trim(std::string_view(rest).substr(end_slash + 1)));
      // Positions count from zero, so "0-99/99" contradicts itself while "0-99/100" does not.
      range.contradicts_itself = complete.value && *complete.value <= *range.last.value;
    }
  }
  return range;
}

}  // namespace

DecimalText read_decimal(std::string_view text) {
  DecimalText read;
  if (text.empty()) return read;
  std::uint64_t value = 0;
  bool fits = true;
  for (char c : text) {
    if (c < '0' || c > '9') return read;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value never wraps. The loop still goes on after an
    // overflow, because a later non-digit must make the whole text no number.
    if (value > (UINT64_MAX - digit) / 10) fits = false;
    if (fits) value = value * 10 + digit;
  }
  read.digits = true;
  if (fits) read.value = value;
  return read;
}

std::optional<std::uint64_t> ReplyHeaders::whole_size() const {
  // A complete length too large for 64 bits gives none here and does not fall back to
  // Content-Length.
  if (const ContentRange* first = range(); first && first->complete.digits) return first->complete.value;
  // A 206 reply's length covers only the part sent, so it is not used. An empty length field
  // counts as 0.
  if (status != 206 && length_field) return length_text ? length.value : 0;
  return std::nullopt;
}

bool ReplyHeaders::states_whole_size() const {
  const ContentRange* first = range();
  // Looks at digits, not at the value: it can be true while whole_size() gives none.
  return (first && first->complete.digits) || (status != 206 && length_field);
}

ReplyHeaders read_reply_headers(int status, const HeaderFields& fields) {
  ReplyHeaders reply;
  reply.status = status;
  for (const auto& [name, value] : fields) {
    if (same_name(name, "Content-Range")) {
      reply.ranges.push_back(read_content_range(value));
    } else if (same_name(name, "Content-Length")) {
      // Only the first field counts; an empty one states a length of none.
      if (reply.length_field) continue;
      reply.length_field = true;
      std::string text = trim(value);
      if (text.empty()) continue;
      reply.length = read_decimal(text);
      reply.length_text = std::move(text);
    } else if (same_name(name, "Content-Encoding")) {
      if (names_a_content_coding(value)) reply.encodings.push_back(value);
    } else if (same_name(name, "ETag")) {
      // An empty first field is stored as an empty string and still keeps later ones out.
      if (!reply.etag) reply.etag = trim(value);
    } else if (same_name(name, "Last-Modified")) {
      if (!reply.last_modified) reply.last_modified = trim(value);
    }
  }
  return reply;
}

}  // namespace ai_runtime
