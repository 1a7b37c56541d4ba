// The setup tool's hold on a model root: one preparation at a time per root,
// whether the other one is a second tool or the same tool started twice.
#pragma once

#include <filesystem>

#include "file_lock.h"
#include "model_setup_app.h"

namespace model_setup {

// Takes the preparation lock of `root` for the rest of the run. While another
// preparation holds it, the status and one log line say so and Cancel works:
// DownloadCancelled, with nothing touched.
ai_runtime::FileLock hold_model_root(SetupSession& session, const std::filesystem::path& root);

}  // namespace model_setup
