#include "setup/server_shutdown.h"

#include <exception>
#include <filesystem>
#include <string>

#include <windows.h>

namespace model_setup {

namespace {
// taskkill's /T is refused by Wine; the job object still ends the tree.
constexpr auto TASKKILL_SETTLE = std::chrono::seconds(2);
}  // namespace

std::chrono::seconds begin_server_shutdown(ai_runtime::ChildProcess& server) {
  std::wstring system_dir(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(system_dir.data(), static_cast<UINT>(system_dir.size()));
  if (length > 0 && length < system_dir.size()) {
    system_dir.resize(length);
    ai_runtime::ProcessOptions taskkill;
    // By its full path, so nothing named taskkill in the current or the
    // application's directory is run instead.
    taskkill.program = std::filesystem::path(system_dir) / L"taskkill.exe";
    taskkill.args = {"/PID", std::to_string(server.pid()), "/T", "/F"};
    try {
      // A taskkill that failed (Wine's refuses "/T") ends nothing: the
      // server is ended at once rather than after the settle time.
      if (ai_runtime::start_process(taskkill).wait() != 0) server.kill();
    } catch (const std::exception&) {
      // A missing or failing taskkill leaves the job object to end the tree.
    }
  }
  return TASKKILL_SETTLE;
}

}  // namespace model_setup
