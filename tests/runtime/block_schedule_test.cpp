// The blocks that several connections fetch and the bytes held ahead of the
// partial file: every byte is handed over once, in order, whatever order the
// replies come in, fail or stall in; the bytes held never exceed the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/block_schedule.h"
#include "tests/runtime/download_fixture.h"

namespace download_tests {
namespace {

using ai_runtime::BlockSchedule;
using ai_runtime::ByteRange;

constexpr std::uint64_t BLOCK = 1000;
constexpr std::uint64_t AHEAD = 4000;

// Everything at the prefix, taken as the transfer takes it: until nothing
// more comes.
std::string take_all(BlockSchedule& schedule, std::uint64_t block = BLOCK) {
  std::string all;
  for (;;) {
    std::string some;
    schedule.take_front(some);
    if (some.empty()) return all;
    // At most a block at a time: the writer's buffer stays small.
    EXPECT_LE(some.size(), block);
    all += some;
  }
}

std::string bytes_of(const std::string& content, ByteRange range) {
  return content.substr(static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.size()));
}

// Replies that bring their blocks in random slices and random order, some
// failing midway, some let go as stalled and bringing bytes afterwards: the
// bytes handed over are the content, from the first held byte on, each once.
TEST(BlockScheduleTest, RepliesInAnyOrderWithFailuresHandOverTheContentOnceAndInOrder) {
  const std::string content = model_bytes().substr(0, 37123);
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 random(seed);
    const std::uint64_t start = random() % 3 == 0 ? 0 : random() % 5000;
    BlockSchedule schedule(start, content.size(), BLOCK, AHEAD);
    struct Reply {
      ByteRange range;
      std::uint64_t brought = 0;
    };
    std::map<BlockSchedule::Ticket, Reply> replies;
    // Tickets let go whose connections still deliver what they had read.
    std::map<BlockSchedule::Ticket, Reply> let_go;
    std::string handed;
    std::uint64_t unwritten = 0;
    for (int step = 0; step < 200000 && !schedule.complete(); ++step) {
      while (replies.size() < 5) {
        auto next = schedule.next_block();
        if (!next) break;
        replies[next->first] = {next->second};
      }
      if (replies.empty()) {
        schedule.written(start + handed.size());
        unwritten = 0;
        continue;
      }
      auto it = std::next(replies.begin(), static_cast<long>(random() % replies.size()));
      Reply& reply = it->second;
      const std::uint64_t first = reply.range.first + reply.brought;
      const std::uint64_t slice = std::min<std::uint64_t>(1 + random() % 700, reply.range.end - first);
      const int fate = static_cast<int>(random() % 20);
      if (fate == 0) {
        schedule.let_go(it->first);
        let_go[it->first] = reply;
        replies.erase(it);
      } else {
        ASSERT_TRUE(schedule.arrived(it->first, bytes_of(content, {first, first + slice})));
        reply.brought += slice;
        if (schedule.owed(it->first) == 0) replies.erase(it);
      }
      // A let-go connection's late bytes change nothing.
      for (auto& [ticket, late] : let_go) {
        const std::uint64_t late_first = late.range.first + late.brought;
        EXPECT_FALSE(
            schedule.arrived(ticket, bytes_of(content, {late_first, std::min(late.range.end, late_first + 9)})));
      }
      // Bytes handed over count against the bound until they are written.
      std::string taken = take_all(schedule);
      handed += taken;
      unwritten += taken.size();
      EXPECT_LE(schedule.held_ahead() + unwritten, AHEAD);
      if (random() % 3 == 0) {
        schedule.written(start + handed.size());
        unwritten = 0;
      }
    }
    ASSERT_TRUE(schedule.complete()) << "seed " << seed;
    EXPECT_EQ(schedule.held_ahead(), 0u);
    EXPECT_TRUE(handed == content.substr(static_cast<std::size_t>(start))) << "seed " << seed;
  }
}

// A long transfer reserves room for its blocks only as far as the bound
// reaches: the rooms of taken blocks serve the later ones, whatever order
// their replies come in, and a block given up part-way (a connection cut
// mid-block, a stalled block asked again elsewhere) has its rest brought
// into the room it had.
TEST(BlockScheduleTest, TheRoomForBlocksStaysWithinTheBoundOverALongTransfer) {
  for (bool give_up_some : {false, true}) {
    SCOPED_TRACE(give_up_some ? "blocks given up part-way" : "every block whole");
    const std::uint64_t total = 60 * BLOCK + 123;
    BlockSchedule schedule(0, total, BLOCK, AHEAD);
    std::mt19937_64 random(7);
    std::vector<std::pair<BlockSchedule::Ticket, ByteRange>> open;
    std::uint64_t most_reserved = 0;
    int given_up = 0;
    while (!schedule.complete()) {
      while (auto next = schedule.next_block()) open.push_back(*next);
      ASSERT_FALSE(open.empty());
      // Any open block brings its next slice.
      auto it = open.begin() + static_cast<std::ptrdiff_t>(random() % open.size());
      const std::uint64_t slice = std::min<std::uint64_t>(schedule.owed(it->first), 1 + random() % 400);
      ASSERT_TRUE(schedule.arrived(it->first, std::string(static_cast<std::size_t>(slice), 'm')));
      if (schedule.owed(it->first) == 0) {
        open.erase(it);
      } else if (give_up_some && random() % 3 == 0) {
        schedule.let_go(it->first);
        open.erase(it);
        ++given_up;
      }
      most_reserved = std::max(most_reserved, schedule.reserved());
      ASSERT_LE(schedule.reserved(), AHEAD + BLOCK);
      take_all(schedule);
      schedule.written(schedule.prefix());
    }
    EXPECT_GE(most_reserved, AHEAD / 2) << "the blocks were given room at all";
    EXPECT_EQ(given_up > 0, give_up_some);
  }
}

// Blocks are asked lowest first and at most one block long; none is handed
// out past the bound until the prefix moves.
TEST(BlockScheduleTest, BlocksStopAtTheBoundAheadOfThePrefixUntilItMoves) {
  BlockSchedule schedule(500, 20000, BLOCK, AHEAD);
  std::vector<std::pair<BlockSchedule::Ticket, ByteRange>> asked;
  while (auto next = schedule.next_block()) asked.push_back(*next);
  ASSERT_EQ(asked.size(), 4u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].second.first, 500 + i * BLOCK);
    EXPECT_EQ(asked[i].second.end, 500 + (i + 1) * BLOCK);
  }
  // The last three complete: held, and still nothing new.
  for (std::size_t i = 1; i < 4; ++i) {
    schedule.arrived(asked[i].first, std::string(BLOCK, 'b'));
  }
  EXPECT_EQ(take_all(schedule), "");
  EXPECT_EQ(schedule.held_ahead(), 3 * BLOCK);
  EXPECT_FALSE(schedule.next_block());
  EXPECT_EQ(schedule.front_owner(), asked[0].first);
  // The front block's half moves the prefix, not yet enough for a block.
  schedule.arrived(asked[0].first, std::string(BLOCK / 2, 'a'));
  EXPECT_EQ(take_all(schedule), std::string(BLOCK / 2, 'a'));
  schedule.written(500 + BLOCK / 2);
  EXPECT_FALSE(schedule.next_block());
  schedule.arrived(asked[0].first, std::string(BLOCK / 2, 'a'));
  EXPECT_EQ(take_all(schedule), std::string(BLOCK / 2, 'a') + std::string(3 * BLOCK, 'b'));
  EXPECT_EQ(schedule.prefix(), 500 + 4 * BLOCK);
  EXPECT_FALSE(schedule.next_block()) << "handed over, not yet written";
  schedule.written(500 + 4 * BLOCK);
  auto next = schedule.next_block();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->second.first, 500 + 4 * BLOCK);
}

// A stalled or failed block keeps what it brought; the rest is asked again,
// by itself, before any later block.
TEST(BlockScheduleTest, ALetGoBlockKeepsItsBytesAndTheRestIsAskedFirst) {
  BlockSchedule schedule(0, 10 * BLOCK, BLOCK, AHEAD);
  auto first = schedule.next_block();
  auto second = schedule.next_block();
  ASSERT_TRUE(first && second);
  schedule.arrived(first->first, std::string(300, 'x'));
  schedule.let_go(first->first);
  EXPECT_EQ(schedule.owed(first->first), 0u);
  EXPECT_EQ(schedule.front_owner(), std::nullopt);
  auto again = schedule.next_block();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.first, 300u);
  EXPECT_EQ(again->second.end, BLOCK);
  EXPECT_EQ(schedule.owed(again->first), BLOCK - 300);
  EXPECT_EQ(take_all(schedule), std::string(300, 'x'));
  EXPECT_EQ(schedule.front_owner(), again->first);
  schedule.arrived(again->first, std::string(BLOCK - 300, 'z'));
  EXPECT_EQ(take_all(schedule), std::string(BLOCK - 300, 'z'));
  EXPECT_EQ(schedule.prefix(), BLOCK);
}

// Bytes past a block are not the block's; a complete block is owed nothing.
TEST(BlockScheduleTest, BytesPastABlockAreCutOff) {
  BlockSchedule schedule(0, 3 * BLOCK, BLOCK, AHEAD);
  auto first = schedule.next_block();
  ASSERT_TRUE(first);
  EXPECT_TRUE(schedule.arrived(first->first, std::string(BLOCK + 50, 'y')));
  EXPECT_EQ(schedule.owed(first->first), 0u);
  EXPECT_EQ(take_all(schedule), std::string(BLOCK, 'y'));
  EXPECT_EQ(schedule.prefix(), BLOCK);
}

// A stream already under way keeps its first block; the rest of its reply's
// range goes to others.
TEST(BlockScheduleTest, AStreamUnderWayIsShortenedToItsBlock) {
  BlockSchedule schedule(2000, 2000 + 10 * BLOCK, 100 * BLOCK, 100 * BLOCK);
  auto stream = schedule.claim_at(2000);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->second.end, 2000 + 10 * BLOCK);
  schedule.arrived(stream->first, std::string(1500, 's'));
  schedule.shorten(stream->first, 2000 + 2 * BLOCK);
  EXPECT_EQ(schedule.owed(stream->first), 500u);
  auto other = schedule.next_block();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->second.first, 2000 + 2 * BLOCK);
  EXPECT_FALSE(schedule.claim_at(2000 + BLOCK)) << "owned by the stream";
  // Shortened below what it brought, it keeps what it brought.
  schedule.shorten(stream->first, 2100);
  EXPECT_EQ(schedule.owed(stream->first), 0u);
  EXPECT_EQ(take_all(schedule, 100 * BLOCK), std::string(1500, 's'));
}

}  // namespace
}  // namespace download_tests
