// The Windows builds link with -municode, whose start-up code calls wmain;
// gtest_main only offers main, so this test binary gets its entry point here.
#include <gtest/gtest.h>

int wmain(int argc, wchar_t** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
