// Fuzzes the reading of a reply's status and size headers, which every number
// the download takes from a reply passes through. The first byte of the input
// picks 206 or 200, the rest are header lines ("Name: value", ending in CRLF
// or LF). Whatever they say, the reading must hold to its contract: a number
// only from a field that is wholly digits and fits 64 bits, a range's start
// only from its "bytes a-" form, a contradiction only between numbers read;
// a breach aborts and counts as a finding, as does any crash or undefined
// behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/reply_headers.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// A number read from `text` must be the one those digits spell.
void require_read_as(const ai_runtime::DecimalText& read, std::string_view text) {
  if (!read.digits) {
    require(!read.value);
    return;
  }
  require(!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos);
  if (!read.value) return;
  std::string_view significant = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
  require(std::to_string(*read.value) == significant);
}

ai_runtime::HeaderFields fields_of(std::string_view text) {
  ai_runtime::HeaderFields fields;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const int status = (data[0] & 1) != 0 ? 206 : 200;
  const ai_runtime::ReplyHeaders reply =
      ai_runtime::read_reply_headers(status, fields_of({reinterpret_cast<const char*>(data + 1), size - 1}));
  for (const ai_runtime::ContentRange& range : reply.ranges) {
    if (range.first_text) {
      require_read_as({true, range.first}, *range.first_text);
      require(range.text.find(*range.first_text) != std::string::npos);
    } else {
      require(!range.first && !range.last.digits && !range.contradicts_itself);
    }
    if (range.contradicts_itself) require(range.first && range.last.digits);
    if (range.complete.digits) require(range.text.find('/') != std::string::npos);
  }
  if (reply.length_text) require_read_as(reply.length, *reply.length_text);
  require(!reply.length_text || reply.length_field);
  if (reply.whole_size()) require(reply.states_whole_size());
  return 0;
}
