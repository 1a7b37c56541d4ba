// Prints the model root the library would choose (without creating it) and the
// library's metadata record, one "name=value" line each, UTF-8.
#include <cstdio>
#include <exception>
#include <string>

#include "ai_runtime/ai_runtime.h"

int main() {
  try {
    std::u8string root = ai_runtime::resolve_model_root(false).u8string();
    std::printf("model_root=%s\n", reinterpret_cast<const char*>(root.c_str()));
    std::printf("metadata=%s\n", ai_runtime::runtime_metadata().dump().c_str());
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}
