// The locks that keep two writers of ours (threads, or processes such as the
// setup tool and the main program) from working on the same files at once,
// and where their lock files lie. Each lock file lies beside or inside what
// it guards and stays there; the OS lock on it is dropped when its holder
// ends, also by a crash.
#pragma once

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/file_lock.h"

namespace ai_runtime {

// Our own directory inside a model root (".parlavo"): lock files and the
// manifest's temporary file, never a tag directory or the blobs.
fs::path store_work_dir(const fs::path& model_root);
// Held by import_model while it writes the store's records.
fs::path store_lock_path(const fs::path& model_root);
// Held by the setup tool for its whole preparation of the model root.
fs::path preparation_lock_path(const fs::path& model_root);
// Beside the partial file: the destination with ".lock" appended.
fs::path download_lock_path(const fs::path& destination);

// Each creates the directory its lock file lies in, then waits for the lock
// as wait_for_file_lock does, logging one line of its own when it has to wait.
FileLock lock_download_destination(const fs::path& destination, const LogCallback& log,
                                   const CancelledCallback& cancelled);
FileLock lock_model_store(const fs::path& model_root, const LogCallback& log, const CancelledCallback& cancelled);

}  // namespace ai_runtime
