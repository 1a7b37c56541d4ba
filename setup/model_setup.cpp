// The setup tool's entry point: parse the command line, point the tool's own
// environment at the model root and the private server, create the root, run
// the window, and end with the outcome code (0 ready, 1 cancelled, 2 failed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#ifdef MODEL_SETUP_TEST_HOOKS
#include "ai_runtime/test_hooks.h"
#endif
#include "setup/command_line.h"
#include "setup/console_io.h"
#include "setup/model_setup_app.h"
#include "setup/outcome.h"
#include "setup/resources.h"
#include "setup/run_log.h"
#include "setup/server_api.h"
#include "setup/setup_view.h"

namespace {

// The worker's last act after the outcome is stopping the server it started;
// a user who closes at once still gets that stop, up to this long.
constexpr auto WORKER_STOP_LIMIT = std::chrono::seconds(10);

int run_tool(const std::vector<std::string>& args) {
  using namespace model_setup;
  ParseResult parsed = parse_args(args);
  if (!parsed.command_line) {
    prepare_console();
    write_standard_output(parsed.standard_output);
    write_standard_error(parsed.standard_error);
    return parsed.exit_status;
  }
  const CommandLine& line = *parsed.command_line;
  if (line.no_window) prepare_console();

  const std::string root_text = ai_runtime::path_to_utf8(line.model_root);
  ai_runtime::env_set("OLLAMA_MODELS", root_text);
  ai_runtime::env_set("OLLAMA_HOST", ollama_host_address());
  // The library reads OLLAMA_MODELS with variables and a leading "~"
  // expanded: the directory created here is the one the store goes into,
  // not a stray "~" folder in the caller's current directory.
  ai_runtime::create_directories(ai_runtime::path_from_utf8(ai_runtime::expand_path_text(root_text)));

  // An unattended installer asks for no window: the same preparation then
  // reports on the standard streams.
  std::unique_ptr<SetupView> view = line.no_window ? make_console_view() : make_window_view();
  // Shared with the worker's thread, which may log after this function ends.
  // A log file in the model's store would have log lines appended to the
  // download's partial file or a blob, and be lost when the download replaces
  // it: the default file is written instead.
  namespace fs = std::filesystem;
  fs::path log_path = line.log_file.value_or(default_log_file());
  std::string log_moved;
  const std::vector<fs::path> stores{ai_runtime::path_from_utf8(ai_runtime::expand_path_text(root_text)),
                                     line.previous_root.value_or(fs::path())};
  if (line.log_file && log_file_inside(log_path, stores)) {
    log_moved = ai_runtime::path_to_utf8(log_path);
    log_path = default_log_file();
    log_moved =
        "日志文件 " + log_moved + " 位于模型存放位置中，日志改写到 " + ai_runtime::path_to_utf8(log_path) + "。";
  }
  auto run_log = std::make_shared<RunLog>(log_path, line.log_file.has_value());
  if (run_log->foreign()) {
    // A named file that is not a log of this tool (a document, a setting,
    // someone's data) is left as it was: the default file is written.
    const fs::path named = log_path;
    log_path = default_log_file();
    run_log = std::make_shared<RunLog>(log_path);
    log_moved = "日志文件 " + ai_runtime::path_to_utf8(named) + " 已存在且不是本工具的日志，为免改动它，日志改写到 " +
                ai_runtime::path_to_utf8(log_path) + "。";
  }
  const auto started = std::chrono::steady_clock::now();
  run_log->line(opening_line(product_version(), ai_runtime::model_identity().url));
  ModelSetupApp app(std::move(view), line.ollama_exe, line.previous_root, {},
                    [run_log](const std::string& text) { run_log->line(text); });
  if (!log_moved.empty()) app.log(log_moved);
  if (!run_log->problem().empty()) {
    app.log("无法写入日志文件 " + ai_runtime::path_to_utf8(log_path) + "：" + run_log->problem() + "。");
  }
  if (!run_log->notice().empty()) {
    app.log("日志文件 " + ai_runtime::path_to_utf8(log_path) + " " + run_log->notice() + "。");
  }
  Outcome outcome = app.run();
  app.wait_for_worker(WORKER_STOP_LIMIT);
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
  run_log->close(closing_line(outcome, app.session().fetched_bytes(), taken.count()));
  return exit_status(outcome);
}

// Ends the process without running destructors: the detached worker may
// still hold its session, and nothing of it may be torn down under it.
[[noreturn]] void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

int guarded_main(const std::vector<std::string>& args) {
  try {
    return run_tool(args);
  } catch (const std::exception& e) {
    model_setup::prepare_console();
    model_setup::write_standard_error(std::string("模型准备工具无法启动：") +
                                      ai_runtime::utf8_replace_invalid(e.what()) + "\n");
    // The installer reads a tool that could not start as a failed preparation.
    return model_setup::exit_status(model_setup::Outcome::Failed);
  }
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

namespace {

// A Windows file name may hold an unpaired surrogate, which has no UTF-8 form;
// the plain conversion would put U+FFFD in its place and so name another
// directory. Such a code unit becomes a byte that is never UTF-8, so that
// parse_args refuses the path as it refuses an undecodable Linux one.
std::string argument_text(std::wstring_view arg) {
  std::string text;
  std::size_t run = 0;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    wchar_t unit = arg[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < arg.size() && arg[i + 1] >= 0xDC00 && arg[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      text += ai_runtime::wide_to_utf8(arg.substr(run, i - run));
      text += '\xFF';
      run = i + 1;
    }
  }
  return text + ai_runtime::wide_to_utf8(arg.substr(run));
}

// Loads the delay-loaded system DLLs from the system folder now, while a
// failure can still be told in words: at a first call deep inside a
// download, the loader's exception would end the tool without a line. Once
// loaded, those first calls find them. False, with the failure written,
// when one cannot be loaded.
bool load_system_dlls() {
  std::vector<std::wstring> names = {L"winhttp.dll", L"bcrypt.dll"};
#ifdef MODEL_SETUP_TEST_HOOKS
  // Lets a test name a DLL that the system folder lacks.
  if (auto name = ai_runtime::test_hook_value("PARLAVO_TEST_SYSTEM_DLL")) {
    names.push_back(ai_runtime::utf8_to_wide(*name));
  }
#endif
  for (const std::wstring& name : names) {
    if (LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr) continue;
    const DWORD code = GetLastError();
    model_setup::prepare_console();
    model_setup::write_standard_error("模型准备工具无法启动：无法从系统文件夹加载 " + ai_runtime::wide_to_utf8(name) +
                                      "（错误代码 " + std::to_string(code) + "）\n");
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Before anything loads a DLL (WinHTTP and BCrypt are delay-loaded): from
  // the system folder only, never from the program's own folder, where
  // anyone who can write there could put a winhttp.dll.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!load_system_dlls()) end_process(model_setup::exit_status(model_setup::Outcome::Failed));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argument_text(argv[i]));
  end_process(guarded_main(args));
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  end_process(guarded_main(args));
}
#endif
