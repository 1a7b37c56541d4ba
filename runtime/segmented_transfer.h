// The rest of the model over several connections at once, for a server that
// caps each connection's speed: each connection asks for one block at a time
// (BlockSchedule), and the bytes reach the partial file only as its prefix,
// in order, on the caller's thread. Bytes that arrive ahead of the prefix wait
// in memory, at most `ahead_bytes` of them: all that a kill can cost beyond
// the partial file.
//
// - It starts with the reply already under way and one more connection, and
//   doubles the connections while the total speed grows by a fifth or more,
//   up to `most_connections`; when the second brings no such growth, the one
//   stream goes on alone. Each step's speed is that of the `ramp_step` after
//   the connections it added brought their first bytes, or after half of
//   `stall` when one of them brought none.
// - A reply that contradicts the first (another status than 206, a range
//   other than the one asked, another total size, ETag or Last-Modified), and
//   a server that refuses a further connection (a failed request, a reply cut
//   before it brought half a block or DOWNLOAD_LEAST_PROGRESS_BYTES), leave
//   fewer connections; after a contradiction only one. Once one is left and nothing is held
//   ahead, it hands the rest back to the one-stream download.
// - A block at the prefix that has brought nothing for `stall` while other
//   connections run is asked again on another connection; so is one that
//   has kept another connection waiting for the prefix that long.
// - Cancellation is looked at every 100 ms: the connections end within
//   another 100 ms or so, the bytes at the prefix are written, and
//   DownloadCancelled is raised.
// - Once every connection has failed, the last failure is raised; what a
//   write raises is raised once the connections have ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"

namespace ai_runtime {

struct SegmentedLimits {
  std::uint64_t block_bytes;
  std::uint64_t ahead_bytes;
  std::size_t most_connections;
  // Connections from the start, without waiting to see the speed grow; 0 for
  // the stream and one more.
  std::size_t first_connections;
  std::chrono::milliseconds ramp_step;
  std::chrono::milliseconds stall;
  // Bytes per second of the reply under way before the others joined it.
  double speed_before;
};

// What every reply must agree with: the first reply's total size and
// identity headers.
struct SegmentedSource {
  // The request of the first reply, without its Range.
  HttpRequest request;
  std::uint64_t total;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// Appends bytes to the partial file (and may raise what a write raises).
using PrefixWriter = std::function<void(std::string& bytes)>;
// The bytes held ahead of the prefix now, and whether any arrived since the
// last call; called on the caller's thread at least every 100 ms.
using HeldAheadReport = std::function<void(std::uint64_t held_ahead, bool arrived)>;

// A second reply that contradicted the first ended the transfer: the server
// cannot be trusted with ranges over several connections, and the rest is
// fetched over one.
class RangesContradicted : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// How a segmented transfer ended: the prefix reached, the total or less when
// the rest is handed back to the one-stream download, and then why: a reply
// contradicted the first (the file on the server may have changed), or the
// server refused more connections; neither when a second connection brought
// no more speed.
struct SegmentedEnd {
  std::uint64_t prefix;
  bool refused;
  bool contradicted;
};

// Fetches from `prefix` (the bytes already written) to `source.total`,
// starting with `stream`, a reply whose body is at `prefix` and runs to
// `stream_end`.
SegmentedEnd fetch_segmented(const SegmentedSource& source, const SegmentedLimits& limits, HttpResponse stream,
                             std::uint64_t prefix, std::uint64_t stream_end, const PrefixWriter& write,
                             const HeldAheadReport& report, const CancelledCallback& cancelled);

}  // namespace ai_runtime
