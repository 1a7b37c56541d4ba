// The owner of OS handles: each handle it takes is closed exactly once, by
// reset() or on destruction, whatever moves come between; a handle whose
// value is a common "none" elsewhere (0, as fd 0 is) is owned like any other.
#include <map>
#include <utility>

#include <gtest/gtest.h>

#include "ai_runtime/platform/unique_handle.h"
#include "runtime/platform/scoped_handle.h"

namespace {

// Handles are numbers; -1 is none, as for a file descriptor. Every close is
// counted by the handle's value.
std::map<int, int>& closes() {
  static std::map<int, int> counts;
  return counts;
}

struct CountedTraits {
  using Handle = int;
  static Handle invalid() { return -1; }
  static bool is_valid(Handle handle) { return handle >= 0; }
  static void close(Handle handle) { ++closes()[handle]; }
};
using Owner = ai_runtime::UniqueHandle<CountedTraits>;

class UniqueHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { closes().clear(); }
};

TEST_F(UniqueHandleTest, MovesHandOverAndEachHandleIsClosedOnce) {
  {
    Owner zero(0);
    Owner moved(std::move(zero));
    EXPECT_FALSE(zero.valid());
    EXPECT_EQ(moved.get(), 0);

    Owner other(7);
    other = std::move(moved);  // closes 7, now holds 0
    EXPECT_EQ(closes()[7], 1);
    EXPECT_EQ(other.get(), 0);

    Owner& same = other;
    other = std::move(same);  // a self-move keeps the handle open
    EXPECT_EQ(other.get(), 0);
    EXPECT_EQ(closes()[0], 0);
  }
  EXPECT_EQ(closes()[0], 1);
  EXPECT_EQ(closes()[7], 1);
  EXPECT_EQ(closes().count(-1), 0u) << "none was closed";
}

TEST_F(UniqueHandleTest, ResetClosesWhatIsHeldAndReleaseGivesItUpUnclosed) {
  {
    Owner owner(3);
    owner.reset(4);
    EXPECT_EQ(closes()[3], 1);
    EXPECT_EQ(owner.release(), 4);
    EXPECT_FALSE(owner.valid());
    owner.reset();
    owner.reset(5);
  }
  EXPECT_EQ(closes()[3], 1);
  EXPECT_EQ(closes()[4], 0);
  EXPECT_EQ(closes()[5], 1);
  EXPECT_EQ(closes().count(-1), 0u) << "none was closed";
}

// The platform's own owners: fd 0 is a descriptor like any other; Win32
// gives null or INVALID_HANDLE_VALUE for a file that did not open.
#ifdef _WIN32
TEST(ScopedHandle, NullAndInvalidHandleValueHoldNothing) {
  EXPECT_FALSE(ai_runtime::ScopedHandle(nullptr).valid());
  EXPECT_FALSE(ai_runtime::ScopedHandle(INVALID_HANDLE_VALUE).valid());
}
#else
TEST(ScopedFd, DescriptorZeroIsOwned) {
  ai_runtime::ScopedFd fd(0);
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(fd.release(), 0);  // given back: this process's input stays open
}
#endif

}  // namespace
