// The ports given to servers that a child process is to start: another test
// process running at the same time must never be given one of them, else its
// server answers in place of the one meant (a tool then takes it for its own
// private server and finds its model missing).
#include <fstream>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"
#include "tests/support/http_test_server_platform.h"

namespace {

// The ports the system hands to sockets bound to port 0 and to outgoing
// connections.
std::pair<int, int> ephemeral_range() {
#ifdef _WIN32
  return {49152, 65535};
#else
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
#endif
}

TEST(FreeLoopbackPort, IsNoPortTheSystemHandsOut) {
  const auto [low, high] = ephemeral_range();
  for (int i = 0; i < 20; ++i) {
    int port = test_support::free_loopback_port();
    EXPECT_TRUE(port > 0 && (port < low || port > high)) << port << " in " << low << "-" << high;
  }
}

TEST(FreeLoopbackPort, StaysClaimedForOtherProcessesAndFreeForTheServer) {
  std::set<int> given;
  for (int i = 0; i < 20; ++i) {
    int port = test_support::free_loopback_port();
    EXPECT_TRUE(given.insert(port).second) << port << " given twice";
    // The claim is a socket of this process, which every other process meets.
    EXPECT_FALSE(test_support::detail::hold_udp_port(port)) << port;
  }
  int port = *given.begin();
  test_support::TestHttpServer server([](const test_support::TestHttpRequest&, test_support::TestConnection&) {},
                                      "127.0.0.1", port);
  EXPECT_EQ(server.port(), port);
}

}  // namespace
