// Starting, waiting for and stopping the stand-in Ollama runtime in tests.
#include "tests/support/standin_control.h"

#include <fstream>
#include <stdexcept>
#include <thread>

#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_support {

namespace fs = std::filesystem;

namespace {
fs::path read_executable_dir() {
#ifdef _WIN32
  // Windows paths can exceed MAX_PATH, so the buffer has room for the longest extended path. The
  // call returns the length without the terminator, and resize cuts the buffer to it.
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return fs::path(buffer).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}
}  // namespace

fs::path executable_dir() {
  // Read on the first call and kept, so later calls give the same answer even if the process's
  // view of the file system has changed.
  static const fs::path dir = read_executable_dir();
  return dir;
}

namespace {
// Read at start-up, before any test runs: what /proc/self/exe reads depends
// on the process's root and mounts (in a chroot, seen from another mount
// namespace, it names the tree as seen from outside).
[[maybe_unused]] const bool executable_dir_read_at_start_up = (executable_dir(), true);
}  // namespace

bool process_alive(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  // A wait of zero milliseconds only asks for the state: a process handle is signalled once the
  // process has ended, so a timeout means it still runs.
  bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one that ends it. In "7 (a b) S 1" it is at 6, and the state letter is at 8.
  std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  char state = text[paren + 2];
  // Z is a zombie and X a dead process: both may still have an entry in /proc though they no
  // longer run.
  return state != 'Z' && state != 'X';
#endif
}

namespace {
// A program built next to the tests.
fs::path sibling_program(const std::string& stem) {
#ifdef _WIN32
  return executable_dir() / (stem + ".exe");
#else
  return executable_dir() / stem;
#endif
}
}  // namespace

fs::path standin_exe() { return sibling_program("ollama_standin"); }
fs::path tool_exe() { return sibling_program("model_setup"); }
fs::path caller_exe() { return sibling_program("runtime_caller"); }

fs::path copy_standin(const fs::path& dir, const std::string& file_name) {
  fs::create_directories(dir);
  std::string name = file_name;
#ifdef _WIN32
  // A name that already has a dot is kept as it is: "ollama" becomes "ollama.exe", while
  // "ollama.exe" does not get a second ending.
  if (name.find('.') == std::string::npos) name += ".exe";
#endif
  fs::path target = dir / ai_runtime::path_from_utf8(name);
  fs::copy_file(standin_exe(), target, fs::copy_options::overwrite_existing);
  return target;
}

// Starts the process, then polls until it is ready, has ended or the time is up. The failure paths
// call stop() before throwing, because the destructor does not run for an object whose constructor
// throws.
StandinServer::StandinServer(const fs::path& exe, const ai_runtime::Environment& env,
                             std::optional<fs::path> ready_file, std::chrono::milliseconds ready_within) {
  ai_runtime::ProcessOptions options;
  options.program = exe;
  options.args = {"serve"};
  options.env = env;
  if (ready_file) {
    std::error_code ec;
    // A file left by an earlier run would make the loop below take the new server for ready before
    // it listens.
    fs::remove(*ready_file, ec);
    (*options.env)["OLLAMA_STANDIN_READY_FILE"] = ai_runtime::path_to_utf8(*ready_file);
  }
  options.die_with_parent = true;
  process_.emplace(ai_runtime::start_process(options));

  auto host = env.find("OLLAMA_HOST");
  std::string address = host == env.end() ? "127.0.0.1:11434" : host->second;
  auto deadline = std::chrono::steady_clock::now() + ready_within;
  std::string last_error = "no attempt";
  // The deadline is checked between attempts, so the last HTTP attempt may run somewhat past
  // ready_within.
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each round so that a server that dies early is reported at once instead of after
    // the full wait.
    if (!process_->running()) {
      stop();
      throw std::runtime_error("ollama_standin serve ended before it answered");
    }
    if (ready_file) {
      std::error_code ec;
      if (fs::exists(*ready_file, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // With a ready file no HTTP request is sent, since such a server may have been told not to
      // answer.
      continue;
    }
    try {
      ai_runtime::HttpRequest request;
      request.url = "http://" + address + "/api/tags";
      request.timeout_ms = 1000;
      ai_runtime::http_send(request).read_all();
      return;
    } catch (const ai_runtime::HttpStatusError&) {
      return;  // it answers, if only with an error
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  throw std::runtime_error("ollama_standin serve did not answer: " + last_error);
}

StandinServer::~StandinServer() { stop(); }

// Can be called repeatedly, and the destructor calls it again. The wait after the kill means that
// the process has ended on return. Afterwards process_ is empty, so process() must no longer be
// used.
void StandinServer::stop() {
  if (!process_) return;
  process_->kill();
  process_->wait();
  process_.reset();
}

std::vector<nlohmann::json> read_standin_records(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped; a line that is not valid JSON makes parse throw, which ends the
    // read.
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace test_support
