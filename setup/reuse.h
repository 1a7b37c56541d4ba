// Reuse of model files from earlier locations, tried before a download.
//
// model_installed(): the current store already holds the registered model.
// SetupSession::migrate_previous_model / move_previous_download /
// repair_current_model (model_setup_app.h) are implemented in reuse.cpp.
// The helpers below are the rules they share, exposed for tests.
#pragma once

#include <filesystem>

namespace model_setup {

bool model_installed();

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
