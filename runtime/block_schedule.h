// Which bytes of the model each of several connections fetches, and the bytes
// that arrive ahead of the partial file's end, held until the prefix reaches
// them. No clock, no thread and no I/O: the caller locks it, asks it, and
// writes what it hands over.
//
// - The bytes from `prefix` to the model's end are cut into blocks of at most
//   `block_bytes`, asked lowest first. A block is only handed out when it
//   lies wholly below the written prefix + `ahead_bytes`, so that the bytes
//   held here and those handed over but not yet written never exceed
//   `ahead_bytes` together: that is all a kill can cost beyond the partial
//   file.
// - Each request is a ticket of its own: once a ticket is let go (its reply
//   failed, stalled or was given up), whatever it brings later is ignored;
//   the bytes it had brought stay, and the rest of its block is asked again.
// - The bytes at the prefix are taken as they arrive, in order; no byte is
//   handed over twice, and none out of order.
// - A block's room is reserved once when it is handed out and used again for
//   a later block once its bytes are taken, so that nothing grows in the heap
//   of whichever thread asks: the room reserved stays within `ahead_bytes`
//   and one block, however long the transfer. A block let go part-way keeps
//   its room, and its rest, asked again, is brought into it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai_runtime {

// A range of bytes, `first` up to `end` (exclusive).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - first; }
};

class BlockSchedule {
 public:
  using Ticket = std::uint64_t;

  BlockSchedule(std::uint64_t prefix, std::uint64_t total, std::uint64_t block_bytes, std::uint64_t ahead_bytes);

  // The next block to ask for and the ticket that owns it; none when every
  // wanted byte is owned already, or the next block would lie too far ahead
  // of the prefix.
  std::optional<std::pair<Ticket, ByteRange>> next_block();
  // The range, from `first` on, that a request should ask for to carry on a
  // stream already under way: the first block, handed to it without a new
  // request. None when that byte is not wanted.
  std::optional<std::pair<Ticket, ByteRange>> claim_at(std::uint64_t first);
  // Bytes that `ticket`'s reply brought next; false when the ticket was let
  // go (the bytes are dropped). Bytes beyond the ticket's block are not the
  // block's: they are cut off, and the result says the block is complete.
  bool arrived(Ticket ticket, std::string_view bytes);
  // Bytes that `ticket` still has to bring; 0 once its block is complete or
  // the ticket was let go.
  std::uint64_t owed(Ticket ticket) const;
  // The ticket's reply ended or failed: the bytes it brought stay, the rest
  // of its block is wanted again.
  void let_go(Ticket ticket);
  // The ticket that owns the block at the prefix, if any owns it: the one
  // everything else waits for.
  std::optional<Ticket> front_owner() const;
  // Makes `ticket`'s block end at `end` (rounded to what it already brought):
  // the rest is wanted again. For a long reply of which only a block is kept.
  void shorten(Ticket ticket, std::uint64_t end);

  // Appends to `into` the bytes at the prefix that have arrived, handed over
  // once, about a block at a time (the caller takes again until nothing
  // comes); the prefix moves past them.
  void take_front(std::string& into);
  std::uint64_t prefix() const { return prefix_; }
  // The bytes handed over up to `prefix` are on disk now.
  void written(std::uint64_t prefix) { written_ = std::max(written_, std::min(prefix, prefix_)); }
  // The bytes held here, ahead of the prefix.
  std::uint64_t held_ahead() const { return held_ahead_; }
  // Whether every byte up to the total has been handed over.
  bool complete() const { return prefix_ >= total_; }
  // The tickets that own a block now.
  std::size_t owners() const;
  // The room reserved for blocks' bytes, in use and kept for later blocks.
  std::uint64_t reserved() const;
  // Whether some byte is neither held nor owned: one more request may come,
  // once the bound allows it.
  bool wants_more() const;

 private:
  // One stretch of [prefix, total): owned by a ticket (its bytes so far),
  // complete, or wanted from where its bytes end (no owner; none or some of
  // its bytes, those of a reply let go part-way).
  struct Stretch {
    ByteRange range;
    std::optional<Ticket> owner;
    std::string bytes;
  };
  static bool is_wanted(const Stretch& s) { return !s.owner && s.bytes.size() < s.range.size(); }

  std::vector<Stretch>::iterator owned_by(Ticket ticket);
  std::vector<Stretch>::const_iterator owned_by(Ticket ticket) const;
  std::pair<Ticket, ByteRange> own(std::vector<Stretch>::iterator wanted, std::uint64_t first);
  // The stretch's room kept for a later block, or freed beyond the bound.
  void recycle(Stretch& stretch);

  std::uint64_t prefix_;
  std::uint64_t written_;
  std::uint64_t total_;
  std::uint64_t block_bytes_;
  std::uint64_t ahead_bytes_;
  std::uint64_t held_ahead_ = 0;
  Ticket next_ticket_ = 1;
  // Rooms of blocks whose bytes were taken, for the next blocks.
  std::vector<std::string> spare_;
  // In order, without gaps, from the prefix to the total.
  std::vector<Stretch> stretches_;
};

}  // namespace ai_runtime
