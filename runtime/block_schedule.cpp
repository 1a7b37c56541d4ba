#include "runtime/block_schedule.h"

#include <algorithm>

namespace ai_runtime {

BlockSchedule::BlockSchedule(std::uint64_t prefix, std::uint64_t total, std::uint64_t block_bytes,
                             std::uint64_t ahead_bytes)
    : prefix_(prefix),
      written_(prefix),
      total_(total),
      block_bytes_(std::max<std::uint64_t>(1, block_bytes)),
      ahead_bytes_(ahead_bytes) {
  if (prefix_ < total_) stretches_.push_back({{prefix_, total_}, std::nullopt, {}});
}

std::vector<BlockSchedule::Stretch>::iterator BlockSchedule::owned_by(Ticket ticket) {
  return std::find_if(stretches_.begin(), stretches_.end(), [&](const Stretch& s) { return s.owner == ticket; });
}

std::vector<BlockSchedule::Stretch>::const_iterator BlockSchedule::owned_by(Ticket ticket) const {
  return std::find_if(stretches_.begin(), stretches_.end(), [&](const Stretch& s) { return s.owner == ticket; });
}

std::pair<BlockSchedule::Ticket, ByteRange> BlockSchedule::own(std::vector<Stretch>::iterator wanted,
                                                               std::uint64_t first) {
  // A block given up part-way is owned again from where its bytes end, into
  // the room that holds them.
  if (!wanted->bytes.empty()) {
    wanted->owner = next_ticket_++;
    return {*wanted->owner, {wanted->range.first + wanted->bytes.size(), wanted->range.end}};
  }
  // Split off what lies before `first` and past the block: both stay wanted.
  if (wanted->range.first < first) {
    Stretch before{{wanted->range.first, first}, std::nullopt, {}};
    wanted->range.first = first;
    wanted = stretches_.insert(wanted, before) + 1;
  }
  const std::uint64_t end = std::min({wanted->range.end, first + block_bytes_, written_ + ahead_bytes_});
  if (end < wanted->range.end) {
    Stretch after{{end, wanted->range.end}, std::nullopt, {}};
    wanted->range.end = end;
    wanted = stretches_.insert(wanted + 1, after) - 1;
  }
  // Room reserved once, or a taken block's room used again: a block that grows
  // by doubling, or a new room for each block, leaves freed pieces behind in
  // the heap of every thread that asks.
  const auto need = static_cast<std::size_t>(wanted->range.size());
  if (wanted->bytes.capacity() < need) {
    if (!spare_.empty() && spare_.back().capacity() >= need) {
      wanted->bytes.swap(spare_.back());
      spare_.pop_back();
    } else {
      std::string room;
      room.reserve(need);
      wanted->bytes.swap(room);
    }
  }
  wanted->owner = next_ticket_++;
  return {*wanted->owner, wanted->range};
}

std::optional<std::pair<BlockSchedule::Ticket, ByteRange>> BlockSchedule::next_block() {
  for (auto it = stretches_.begin(); it != stretches_.end(); ++it) {
    if (!is_wanted(*it)) continue;
    // A block that would reach past the bound waits for the prefix; one that
    // the bound cuts short would cost a request for a sliver.
    const std::uint64_t limit = written_ + ahead_bytes_;
    const std::uint64_t wanted_end = std::min(it->range.end, it->range.first + block_bytes_);
    if (wanted_end > limit) return std::nullopt;
    return own(it, it->range.first);
  }
  return std::nullopt;
}

std::optional<std::pair<BlockSchedule::Ticket, ByteRange>> BlockSchedule::claim_at(std::uint64_t first) {
  for (auto it = stretches_.begin(); it != stretches_.end(); ++it) {
    if (first < it->range.first || first >= it->range.end) continue;
    // Only where the bytes held end, so that they go on in the same room.
    if (!is_wanted(*it) || (!it->bytes.empty() && first != it->range.first + it->bytes.size())) return std::nullopt;
    if (first >= written_ + ahead_bytes_) return std::nullopt;
    return own(it, first);
  }
  return std::nullopt;
}

bool BlockSchedule::arrived(Ticket ticket, std::string_view bytes) {
  auto it = owned_by(ticket);
  if (it == stretches_.end()) return false;
  const std::uint64_t room = it->range.size() - it->bytes.size();
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
  it->bytes.append(bytes.data(), kept);
  held_ahead_ += kept;
  // A complete block has no owner left: nothing more of it is awaited.
  if (it->bytes.size() == it->range.size()) it->owner.reset();
  return true;
}

std::uint64_t BlockSchedule::owed(Ticket ticket) const {
  auto it = owned_by(ticket);
  if (it == stretches_.end()) return 0;
  return it->range.size() - it->bytes.size();
}

void BlockSchedule::let_go(Ticket ticket) {
  auto it = owned_by(ticket);
  if (it == stretches_.end()) return;
  // The bytes brought stay, and the rest is wanted from where they end, in
  // the same room: a stretch of its own would need a second room beside it.
  it->owner.reset();
}

void BlockSchedule::shorten(Ticket ticket, std::uint64_t end) {
  auto it = owned_by(ticket);
  if (it == stretches_.end()) return;
  end = std::max(end, it->range.first + it->bytes.size());
  if (end >= it->range.end) return;
  if (end == it->range.first) {
    it->owner.reset();
    return;
  }
  Stretch rest{{end, it->range.end}, std::nullopt, {}};
  it->range.end = end;
  if (it->bytes.size() == it->range.size()) it->owner.reset();
  stretches_.insert(it + 1, rest);
}

std::optional<BlockSchedule::Ticket> BlockSchedule::front_owner() const {
  if (stretches_.empty()) return std::nullopt;
  return stretches_.front().owner;
}

void BlockSchedule::take_front(std::string& into) {
  // At most a block at a time (a stretch is never longer), so that the
  // caller's buffer stays a block's size.
  while (!stretches_.empty() && !stretches_.front().bytes.empty()) {
    Stretch& front = stretches_.front();
    const std::uint64_t size = front.bytes.size();
    if (!into.empty() && into.size() + size > block_bytes_) break;
    into += front.bytes;
    // Cleared, not moved: the room stays with the block, whose later bytes
    // fill it.
    front.bytes.clear();
    held_ahead_ -= size;
    prefix_ += size;
    front.range.first += size;
    if (front.range.first < front.range.end) break;
    recycle(front);
    stretches_.erase(stretches_.begin());
  }
}

void BlockSchedule::recycle(Stretch& stretch) {
  if (stretch.bytes.capacity() <= std::string().capacity()) return;
  std::string room;
  room.swap(stretch.bytes);
  // Kept only while all the rooms stay within the bound and a block.
  if (reserved() + room.capacity() <= ahead_bytes_ + block_bytes_) spare_.push_back(std::move(room));
}

std::uint64_t BlockSchedule::reserved() const {
  const std::size_t inline_room = std::string().capacity();
  std::uint64_t total = 0;
  for (const Stretch& s : stretches_) total += s.bytes.capacity() > inline_room ? s.bytes.capacity() : 0;
  for (const std::string& room : spare_) total += room.capacity();
  return total;
}

std::size_t BlockSchedule::owners() const {
  return static_cast<std::size_t>(
      std::count_if(stretches_.begin(), stretches_.end(), [](const Stretch& s) { return s.owner.has_value(); }));
}

bool BlockSchedule::wants_more() const {
  return std::any_of(stretches_.begin(), stretches_.end(), [](const Stretch& s) { return is_wanted(s); });
}

}  // namespace ai_runtime
