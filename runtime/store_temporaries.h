// Temporary files that our own writers leave behind when they are killed: a
// cross-volume move (move_file) or a record write (write_file_atomic) names
// its temporary "<target name>.tmp-<pid>-<counter>-<random>". A registration,
// holding the store lock so that no writer of ours is at work, removes those
// that lie in the store; a download removes those in its directory whose
// writer has ended.
#pragma once

#include <string_view>

#include "ai_runtime/ai_runtime.h"

namespace ai_runtime {

// True for a file name of our temporary pattern, and only for that.
bool _is_own_temporary_name(const fs::path& file_name);

// Removes the files of our temporary pattern directly in blobs/ (named after
// a blob of ours), anywhere in the manifests tree (when they hold
// `manifest_text` or a first part of it, as a killed manifest write leaves
// them) and in our own work directory of `model_root`. Other files stay.
// Never fails: a file that cannot be removed now is tried again by the next
// registration.
void remove_store_temporaries(const fs::path& model_root, std::string_view manifest_text);

// Removes the temporaries that a killed copy into the download directory
// left: files beside `destination` named after it or its partial file,
// followed by our temporary pattern, whose writer (the pid in the name) no
// longer runs. A copy that still runs, in this process or another, keeps its
// file. Never fails.
void remove_download_temporaries(const fs::path& destination);

}  // namespace ai_runtime
