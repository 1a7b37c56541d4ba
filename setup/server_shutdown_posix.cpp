/*
 * Asks the server to terminate and gives the caller five seconds to wait.
 */
#include "setup/server_shutdown.h"

namespace model_setup {

namespace {
constexpr auto STOP_GRACE = std::chrono::seconds(5);
}  // namespace

std::chrono::seconds begin_server_shutdown(ai_runtime::ChildProcess& server) {
  server.terminate();
  return STOP_GRACE;
}

}  // namespace model_setup
