// The preparation sequence: the one place where failures become log lines and
// an outcome.
//
// worker() runs once, on the worker thread: the executable test, the user's
// and the root's preparation locks, the model root, the server, the cheapest
// road to a registered model, the test generation, exactly one finish on the
// session, then the stop of a server it started. The locks are released only
// after that stop.
#pragma once

#include <filesystem>
#include <optional>

#include "setup/server_control.h"
#include "setup/setup_session.h"

namespace model_setup {

// `server` starts and stops the private server and names the Ollama
// executable; `previous_root` is the earlier installation's model root.
void worker(SetupSession& session, ServerControl& server, const std::optional<std::filesystem::path>& previous_root);

}  // namespace model_setup
