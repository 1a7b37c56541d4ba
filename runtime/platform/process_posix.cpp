// The process launcher on POSIX: fork and exec, every descriptor close-on-exec
// so that the child inherits only its standard streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/process_common.h"
#include "runtime/platform/scoped_handle.h"

namespace ai_runtime {

class ChildProcess::Impl {
 public:
  pid_t pid = -1;
  std::optional<int> status;
  ScopedFd output;  // read end of the capture pipe, when captured

  std::optional<int> poll() {
    if (status) return status;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      if (WIFEXITED(raw))
        status = WEXITSTATUS(raw);
      else if (WIFSIGNALED(raw))
        status = 128 + WTERMSIG(raw);
      else
        status = -1;
    } else if (r < 0) {
      status = -1;  // not our child any more (reaped elsewhere): it has ended
    }
    return status;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void child_fail(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// A thread that lives as long as the process and runs the jobs given to it,
// one at a time; the caller waits for each.
pid_t run_on_forking_thread(const std::function<pid_t()>& job) {
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::packaged_task<pid_t()>> jobs;
  };
  // Never destroyed: the thread may still wait on it while the process exits.
  static Queue* queue = [] {
    auto* q = new Queue;
    std::thread([q] {
      for (;;) {
        std::packaged_task<pid_t()> task;
        {
          std::unique_lock<std::mutex> lock(q->mutex);
          q->ready.wait(lock, [q] { return !q->jobs.empty(); });
          task = std::move(q->jobs.front());
          q->jobs.pop_front();
        }
        task();
      }
    }).detach();
    return q;
  }();
  std::packaged_task<pid_t()> task(job);
  std::future<pid_t> result = task.get_future();
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->jobs.push_back(std::move(task));
  }
  queue->ready.notify_one();
  return result.get();
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

long ChildProcess::pid() const { return impl_->pid; }
std::optional<int> ChildProcess::poll() { return impl_->poll(); }

void ChildProcess::terminate() {
  if (!impl_->poll()) ::kill(impl_->pid, SIGTERM);
}

void ChildProcess::kill() {
  if (!impl_->poll()) ::kill(impl_->pid, SIGKILL);
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = timeout ? std::optional<Clock::time_point>(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (auto status = impl_->poll()) return status;
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildProcess start_process(const ProcessOptions& options) {
  const std::string program = options.program.native();

  // Everything the child needs is built before fork: only async-signal-safe
  // calls may follow it.
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  for (const auto& a : options.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [name, value] : *options.env) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  ScopedFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) throw process_start_error(options.program, system_error_text(errno));

  ScopedFd out_read, out_write;
  if (options.capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw process_start_error(options.program, system_error_text(errno));
    out_read.reset(fds[0]);
    out_write.reset(fds[1]);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw process_start_error(options.program, system_error_text(errno));
  ScopedFd report_read(report[0]), report_write(report[1]);

  const pid_t parent = ::getpid();
  const int out_fd = options.capture_output ? out_write.get() : null_fd.get();
  const bool die_with_parent = options.die_with_parent;

  // Runs in the thread that forks; the child half never returns.
  auto fork_and_exec = [&]() -> pid_t {
    pid_t forked = ::fork();
    if (forked != 0) return forked < 0 ? -errno : forked;
    int rfd = report_write.get();
    if (die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rfd, errno);
      // The parent may have died before prctl took effect.
      if (::getppid() != parent) ::_exit(127);
      // A child that lives and dies with the tool is the tool's to stop: out
      // of the terminal's process group, a Ctrl+C meant as Cancel does not
      // also end the server in the middle of the test generation.
      ::setpgid(0, 0);
    }
    if (::dup2(null_fd.get(), 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) child_fail(rfd, errno);
      // Descriptors opened elsewhere in this process without O_CLOEXEC must not
      // leak into the child either.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    // An ignored SIGPIPE (the silent mode ignores it) would survive exec.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.env)
      ::execve(argv[0], argv.data(), envp.data());
    else
      ::execv(argv[0], argv.data());
    child_fail(rfd, errno);
  };

  // Linux sends the parent-death signal when the thread that forked ends, not
  // the process; such children are forked by a thread that never ends.
  pid_t pid = die_with_parent ? run_on_forking_thread(fork_and_exec) : fork_and_exec();
  if (pid < 0) throw process_start_error(options.program, system_error_text(-pid));

  report_write.reset();
  out_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);

  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->pid = pid;
  impl->output = std::move(out_read);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    throw process_start_error(options.program, system_error_text(child_error));
  }
  return ChildProcess(std::move(impl));
}

namespace {

// Reads what is available without blocking; false at the end of the stream.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

ProcessResult run_process(ProcessOptions options, std::chrono::milliseconds timeout) {
  options.capture_output = true;
  auto deadline = Clock::now() + timeout;
  ChildProcess child = start_process(options);
  ChildProcess::Impl& impl = *child.impl_for_launcher();
  int fd = impl.output.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string bytes;
  bool open = true;
  for (;;) {
    if (open) open = drain(fd, bytes);
    // A child that has ended wrote everything it will write; a grandchild
    // that keeps the pipe open must not keep us waiting.
    if (impl.poll()) {
      if (open) drain(fd, bytes);
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      child.kill();
      child.wait();
      throw process_timeout_error(options.program, timeout);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int slice = static_cast<int>(std::min<long long>(left, 20)) + 1;
    if (open) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
  }
  return ProcessResult{*impl.poll(), normalise_captured_output(bytes)};
}

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

bool process_is_running(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A child whose parent was killed stays a zombie where nobody reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace ai_runtime
