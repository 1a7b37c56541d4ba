// Prints the model root the library would choose (without creating it) and the
// library's metadata record, one "name=value" line each, UTF-8.
#include <cstdio>
#include <exception>
#include <string>

#ifdef _WIN32
// Before the library's header, as an application may have it: its macro of
// the same name must not spoil the library's constant.
#include <windows.h>
#endif
#include "ai_runtime/ai_runtime.h"

#ifdef _WIN32
#undef CREATE_NO_WINDOW
static_assert(ai_runtime::CREATE_NO_WINDOW == 0x08000000, "the flag for a child without a console window");
#else
static_assert(ai_runtime::CREATE_NO_WINDOW == 0, "no such flag elsewhere");
#endif

int main() {
  try {
    // std::string in C++17, std::u8string from C++20 on: UTF-8 either way.
    const auto root = ai_runtime::resolve_model_root(false).u8string();
    std::printf("model_root=%s\n", reinterpret_cast<const char*>(root.c_str()));
    std::printf("metadata=%s\n", ai_runtime::runtime_metadata().dump().c_str());
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}
