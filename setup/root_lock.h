// The setup tool's hold on what one preparation uses alone: the private
// server's port and the root's record, shared by every tool of this user
// whatever its model root, and the model root itself, shared with tools of
// other users.
#pragma once

#include <filesystem>

#include "ai_runtime/platform/file_lock.h"
#include "setup/setup_session.h"

namespace model_setup {

// The lock file of the user's preparations, in the runtime's state directory:
// the server port is one for the machine and the marker one for the user, so
// a tool on another root must wait too, or it would take the first tool's
// server for its own and lose it when the first one stops it.
std::filesystem::path user_preparation_lock_path();

// Takes the user's preparation lock for the rest of the run. While another
// preparation holds it, the status and one log line say so and Cancel works:
// DownloadCancelled. Creates the state directory (as the marker's write does).
ai_runtime::FileLock hold_user_preparation(SetupSession& session);

// Takes the preparation lock of `root` for the rest of the run, waiting as
// hold_user_preparation does.
ai_runtime::FileLock hold_model_root(SetupSession& session, const std::filesystem::path& root);

}  // namespace model_setup
