// The process launcher on Windows: CreateProcessW with the program as
// lpApplicationName (never looked up), no console window, and an explicit list
// of the only handles the child inherits.
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "runtime/platform/process_common.h"

#include <windows.h>

#include <thread>
#include "ai_runtime/platform/text.h"
#include "runtime/platform/scoped_handle.h"

namespace ai_runtime {

class ChildProcess::Impl {
 public:
  DWORD pid = 0;
  ScopedHandle process;
  ScopedHandle job;     // kill-on-close job holding the child and its children
  ScopedHandle output;  // read end of the capture pipe, when captured
  std::optional<int> status;

  std::optional<int> poll() {
    if (status) return status;
    if (WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) code = static_cast<DWORD>(-1);
    status = static_cast<int>(code);
    return status;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// One argument by the rules of CommandLineToArgvW and the C runtime:
// backslashes are literal unless they precede a quote, where they are doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');  // the closing quote follows
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line.push_back(L'"');
    } else {
      line.append(backslashes, L'\\');
      line.push_back(arg[i]);
    }
  }
  line.push_back(L'"');
}

std::wstring environment_block(const Environment& env) {
  // Environment orders names without regard to case, as Windows wants the block.
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += utf8_to_wide(name);
    block.push_back(L'=');
    block += utf8_to_wide(value);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The program fills the system's insert: "%1 不是有效的 Win32 应用程序".
std::string last_error_text(const fs::path& program) {
  return system_error_text(static_cast<int>(GetLastError()), program);
}

}  // namespace

std::wstring build_command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring line;
  // argv[0] is read up to the closing quote without escapes; a path holds no quote.
  line.push_back(L'"');
  line += program.native();
  line.push_back(L'"');
  for (const auto& arg : args) {
    line.push_back(L' ');
    append_quoted(line, utf8_to_wide(arg));
  }
  return line;
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

long ChildProcess::pid() const { return static_cast<long>(impl_->pid); }
std::optional<int> ChildProcess::poll() { return impl_->poll(); }

void ChildProcess::terminate() {
  if (!impl_->poll()) TerminateProcess(impl_->process.get(), 1);
}

void ChildProcess::kill() {
  if (impl_->job.valid()) TerminateJobObject(impl_->job.get(), 1);
  if (!impl_->poll()) TerminateProcess(impl_->process.get(), 1);
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  DWORD ms = INFINITE;
  if (timeout) ms = static_cast<DWORD>(std::max<long long>(0, std::min<long long>(timeout->count(), INFINITE - 1)));
  WaitForSingleObject(impl_->process.get(), ms);
  return impl_->poll();
}

ChildProcess start_process(const ProcessOptions& options) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device.valid()) throw process_start_error(options.program, last_error_text(options.program));

  ScopedHandle out_read, out_write;
  if (options.capture_output) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inheritable, 1 << 16)) {
      throw process_start_error(options.program, last_error_text(options.program));
    }
    out_read.reset(r);
    out_write.reset(w);
    // Only the child's end is inherited.
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE out = options.capture_output ? out_write.get() : null_device.get();

  HANDLE inherit[2] = {null_device.get(), out};
  DWORD inherit_count = out == null_device.get() ? 1 : 2;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    throw process_start_error(options.program, last_error_text(options.program));
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { DeleteProcThreadAttributeList(list); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inherit_count * sizeof(HANDLE),
                                 nullptr, nullptr))
    throw process_start_error(options.program, last_error_text(options.program));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  startup.lpAttributeList = attrs;

  std::wstring command_line = build_command_line(options.program, options.args);
  std::wstring env_block;
  if (options.env) env_block = environment_block(*options.env);

  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  ScopedHandle job;
  if (options.die_with_parent) {
    job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) throw process_start_error(options.program, last_error_text(options.program));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      throw process_start_error(options.program, last_error_text(options.program));
    // Suspended until it is in the job, so nothing it starts escapes.
    flags |= CREATE_SUSPENDED;
  }

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(options.program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      options.env ? env_block.data() : nullptr, nullptr, &startup.StartupInfo, &info))
    throw process_start_error(options.program, last_error_text(options.program));
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);

  if (options.die_with_parent) {
    if (!AssignProcessToJobObject(job.get(), process.get())) {
      std::string reason = last_error_text(options.program);
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      throw process_start_error(options.program, reason);
    }
    ResumeThread(thread.get());
  }

  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->pid = info.dwProcessId;
  impl->process = std::move(process);
  impl->job = std::move(job);
  impl->output = std::move(out_read);
  return ChildProcess(std::move(impl));
}

namespace {

// Reads what the pipe holds without blocking; false at the end of the stream.
bool drain(HANDLE pipe, std::string& into) {
  char buffer[65536];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      // Every writer has gone (Wine says so while data is still buffered):
      // what is left can be read without blocking.
      DWORD got = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
      return false;
    }
    if (available == 0) return true;
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) return false;
    into.append(buffer, got);
  }
}

}  // namespace

ProcessResult run_process(ProcessOptions options, std::chrono::milliseconds timeout) {
  options.capture_output = true;
  auto deadline = Clock::now() + timeout;
  ChildProcess child = start_process(options);
  ChildProcess::Impl& impl = *child.impl_for_launcher();
  HANDLE pipe = impl.output.get();

  std::string bytes;
  bool open = true;
  for (;;) {
    std::size_t before = bytes.size();
    if (open) open = drain(pipe, bytes);
    // A child that has ended wrote everything it will write; a grandchild
    // that keeps the pipe open must not keep us waiting.
    if (impl.poll()) {
      if (open) drain(pipe, bytes);
      break;
    }
    bool got_data = bytes.size() != before;
    auto now = Clock::now();
    if (now >= deadline) {
      child.kill();
      child.wait();
      throw process_timeout_error(options.program, timeout);
    }
    if (got_data) continue;  // more may follow at once
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    WaitForSingleObject(impl.process.get(), static_cast<DWORD>(std::min<long long>(left, 10) + 1));
  }
  return ProcessResult{*impl.poll(), normalise_captured_output(bytes)};
}

unsigned long current_process_id() { return GetCurrentProcessId(); }

bool process_is_running(long pid) {
  if (pid <= 0) return false;
  ScopedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // No such process is the only answer that says so; a refusal means one runs.
  if (!process.valid()) return GetLastError() != ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace ai_runtime
