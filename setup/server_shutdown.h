// The platform's way to end a server this tool started, one implementation
// per platform (server_shutdown_win.cpp, server_shutdown_posix.cpp).
//
// begin_server_shutdown() is given a server that still runs. It asks it to
// end together with the processes it started (on Windows the runners, which
// ending the server alone leaves behind) and gives how long to wait for that
// before the server is killed. Failures of the platform's calls may propagate.
#pragma once

#include <chrono>

#include "ai_runtime/platform/process.h"

namespace model_setup {

std::chrono::seconds begin_server_shutdown(ai_runtime::ChildProcess& server);

}  // namespace model_setup
