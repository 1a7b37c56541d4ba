// The stand-in main program that the installer test installs as Parlavo.exe.
// Like the real main program it finds the model through the runtime library
// alone (the marker in the user's LOCALAPPDATA), and prints what it found:
//   model_root=<root>
//   model=ready|missing
#include <cstdio>
#include <exception>
#include <string>

#include "ai_runtime/ai_runtime.h"

namespace {
int run() {
  try {
    std::u8string root = ai_runtime::resolve_model_root(false).u8string();
    std::printf("model_root=%s\n", reinterpret_cast<const char*>(root.c_str()));
    std::printf("model=%s\n", ai_runtime::model_artifacts_valid() ? "ready" : "missing");
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}
}  // namespace

#ifdef _WIN32
// The Windows build links with -municode.
int wmain() { return run(); }
#else
int main() { return run(); }
#endif
