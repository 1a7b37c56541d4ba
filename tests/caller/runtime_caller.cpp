// A second caller of the runtime library in a process of its own, for the
// tests of what two processes at once may do:
//
//   runtime_caller hold LOCK_FILE READY_FILE   takes the lock (waiting for it),
//                                              writes READY_FILE, then sleeps
//                                              until it is killed
//   runtime_caller download DESTINATION        download_model into DESTINATION;
//                                              its log lines on standard output;
//                                              status 0, or 2 with the failure
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/file_lock.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"

namespace {

int run(const std::vector<std::string>& args) {
  using ai_runtime::path_from_utf8;
  if (args.size() == 3 && args[0] == "hold") {
    ai_runtime::FileLock lock = ai_runtime::wait_for_file_lock(path_from_utf8(args[1]));
    ai_runtime::write_file_atomic(path_from_utf8(args[2]), "held");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (args.size() == 2 && args[0] == "download") {
    ai_runtime::download_model(path_from_utf8(args[1]), {},
                               [](const std::string& line) { std::cout << line << std::endl; });
    return 0;
  }
  std::cerr << "usage: runtime_caller hold LOCK_FILE READY_FILE | download DESTINATION\n";
  return 2;
}

int run_guarded(const std::vector<std::string>& args) {
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    return 2;
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(ai_runtime::wide_to_utf8(argv[i]));
  return run_guarded(args);
}
#else
int main(int argc, char** argv) { return run_guarded(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
