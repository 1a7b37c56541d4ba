// A throw-away world for one fuzzing process: a fresh directory with a Chinese
// component under the system's temporary directory, with HOME, LOCALAPPDATA
// and the drive list pointed into it, so that nothing a target does reaches
// the real home or state directories. Made once per process (libFuzzer runs
// all inputs in one process) and removed at exit. The temporary directory
// itself is left alone: libFuzzer's -fork mode keeps its work there.
#pragma once

#include <filesystem>

namespace fuzz_support {

// The world's base directory; the first call creates it and sets the
// environment.
const std::filesystem::path& fuzz_world();

}  // namespace fuzz_support
