// Reuse of model files from earlier locations, tried before a download.
//
// The roads run on the worker thread and report through the session; every
// import_model they call is given `ollama_exe`, the session's log and its
// cancellation, and whatever it raises propagates. A copy of the model or of
// a download file (from another volume) shows its percent in the status and
// stops at a cancel with DownloadCancelled, its half removed, the source kept. `previous_root` is the
// earlier installation's model root as given on the command line.
#pragma once

#include <filesystem>
#include <optional>

#include "setup/setup_session.h"

namespace model_setup {

// The current store already holds the registered model.
bool model_installed();
// True when the earlier store's complete blob is now registered in the
// current store. Without such a blob, carries the earlier download files over
// (move_previous_download) and gives false; false too without an earlier root
// or when it is the current one.
bool migrate_previous_model(SetupSession& session, const std::filesystem::path& ollama_exe,
                            const std::optional<std::filesystem::path>& previous_root);
// Carries the earlier finished and unfinished download over into the current
// download directory where it is larger than what lies there.
void move_previous_download(SetupSession& session, const std::optional<std::filesystem::path>& previous_root);
// True when the current store's complete blob has been registered again.
bool repair_current_model(SetupSession& session, const std::filesystem::path& ollama_exe);

// The rules the roads share, exposed for tests.

// A regular file of exactly the model's size; an error while looking is "no".
bool is_complete_blob(const std::filesystem::path& path);
// One directory: by file identity where both exist (a bind mount or a mapped
// drive is seen through), else both canonical forms equal by the platform's
// rules; a root whose canonical form cannot be obtained counts as a different
// location (ai_runtime::same_file).
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);
// Raises when a directory lies where the current store's model blob belongs:
// no road could place the model there, so the run ends with this before it
// gives up a migration or starts a download.
void raise_if_blob_path_blocked();
// The parent taken from the path's text: "." for a relative path of one
// component, a root directory for itself.
std::filesystem::path parent_from_text(const std::filesystem::path& path);

}  // namespace model_setup
