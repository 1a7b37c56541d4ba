#include "setup/run_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"

namespace model_setup {

namespace fs = std::filesystem;

namespace {

std::string time_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // The offset from UTC follows: logs gathered from machines in other zones,
  // or across a change to summer time, are read side by side.
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  const int days = local.tm_year != utc.tm_year ? (local.tm_year > utc.tm_year ? 1 : -1) : local.tm_yday - utc.tm_yday;
  const long offset = days * 86400L + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(text) + zone;
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(path, ec) || ai_runtime::file_link_target(path).has_value();
}

// The bytes of a time stamp and the space after it.
constexpr std::size_t STAMP_BYTES = 26;

std::string mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<long long>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " 秒";
  if (whole < 3600) return std::to_string(whole / 60) + " 分 " + std::to_string(whole % 60) + " 秒";
  return std::to_string(whole / 3600) + " 小时 " + std::to_string(whole % 3600 / 60) + " 分";
}

}  // namespace

bool begins_as_run_log(const std::string& head) {
  // "2026-12-21 14:28:25 +0800 ": the shape of time_stamp() and the space.
  static constexpr char STAMP_SHAPE[] = "dddd-dd-dd dd:dd:dd +dddd ";
  if (head.size() < STAMP_BYTES) return false;
  for (std::size_t i = 0; i < STAMP_BYTES; ++i) {
    const char c = head[i];
    const char want = STAMP_SHAPE[i];
    const bool digit = c >= '0' && c <= '9';
    if (want == 'd' ? !digit : want == '+' ? (c != '+' && c != '-') : c != want) return false;
  }
  return true;
}

std::string newest_lines(const std::string& text, std::size_t keep) {
  if (text.size() <= keep) return text;
  std::size_t start = text.size() - keep;
  // The line cut in the middle goes too: only whole lines stay.
  if (text[start - 1] != '\n') {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return {};
    start = end + 1;
  }
  return text.substr(start);
}

RunLog::RunLog(const fs::path& path, bool only_our_log, std::chrono::milliseconds lock_wait) : lock_wait_(lock_wait) {
  try {
    if (path.has_parent_path()) ai_runtime::create_directories(path.parent_path());
    if (is_link(path)) {
      problem_ = "该位置是一个链接";
      return;
    }
  } catch (const std::exception& e) {
    problem_ = ai_runtime::utf8_replace_invalid(e.what());
    return;
  }
  file_ = AppendFile::open(path, problem_);
  if (!file_) return;
  // Under the lock: another tool starting at the same time trims after this
  // one, or sees the file trimmed already, and no line comes in between the
  // read and the rewrite.
  const bool locked = file_->lock(lock_wait_);
  if (!locked) {
    lock_wait_ = std::chrono::milliseconds(0);
    notice_ = "被其他程序锁定，未等待其解锁：本次不清理旧日志，日志照常追加";
  }
  const std::uint64_t size = file_->size();
  if (only_our_log && size > 0 && !begins_as_run_log(file_->read(0, STAMP_BYTES))) {
    if (locked) file_->unlock();
    file_.reset();
    foreign_ = true;
    notice_.clear();
    problem_ = "该文件不是本工具的日志";
    return;
  }
  if (locked && size > KEPT_BYTES) {
    // Half of it stays, so that the file is not rewritten on every run; one
    // byte before it tells whether the kept part begins with a whole line.
    const std::size_t keep = KEPT_BYTES / 2;
    file_->replace(newest_lines(file_->read(size - keep - 1, keep + 1), keep));
  }
  if (locked) file_->unlock();
}

void RunLog::line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_ || closed_) return;
  std::string entry = time_stamp() + " " + ai_runtime::utf8_replace_invalid(text);
  // One entry per line: a line break inside a log line would look like the
  // start of another entry.
  for (char& c : entry) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Without the lock the line is still appended whole, in one write: only a
  // trim by another tool at that moment could lose it.
  const bool locked = file_->lock(lock_wait_);
  if (!locked) lock_wait_ = std::chrono::milliseconds(0);
  std::string failure;
  if (!file_->write(entry + "\n", failure) && problem_.empty()) problem_ = failure;
  if (locked) file_->unlock();
}

std::string RunLog::problem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

void RunLog::close(const std::string& closing) {
  line(closing);
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  file_.reset();
}

fs::path default_log_file() {
  const std::string local_app_data = ai_runtime::trim(ai_runtime::env_get("LOCALAPPDATA").value_or(""));
  if (!local_app_data.empty())
    return ai_runtime::path_from_utf8(local_app_data) / "Parlavo" / "logs" / "model_setup.log";
#ifdef _WIN32
  return ai_runtime::runtime_state_dir().parent_path() / "Parlavo" / "logs" / "model_setup.log";
#else
  const std::string state_home = ai_runtime::env_get("XDG_STATE_HOME").value_or("");
  const fs::path base = !state_home.empty() && ai_runtime::path_from_utf8(state_home).is_absolute()
                            ? ai_runtime::path_from_utf8(state_home)
                            : ai_runtime::home_directory() / ".local" / "state";
  return base / "parlavo" / "model_setup.log";
#endif
}

bool log_file_inside(const fs::path& file, const std::vector<fs::path>& folders) {
  std::error_code ec;
  const fs::path place = fs::weakly_canonical(fs::absolute(file, ec), ec).lexically_normal();
  for (const fs::path& folder : folders) {
    if (folder.empty()) continue;
    const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec).lexically_normal();
    auto p = place.begin();
    auto r = root.begin();
    for (; r != root.end() && p != place.end(); ++r, ++p) {
      if (r->empty()) continue;  // the trailing separator of "dir/"
#ifdef _WIN32
      if (ai_runtime::path_to_utf8(*r) != ai_runtime::path_to_utf8(*p) && _wcsicmp(r->c_str(), p->c_str()) != 0) break;
#else
      if (*r != *p) break;
#endif
    }
    while (r != root.end() && r->empty()) ++r;
    if (r == root.end()) return true;
  }
  return false;
}

std::string opening_line(const std::string& version, const std::string& model_url) {
  return "开始模型准备：Parlavo 翻译模型准备工具 " + version + "，模型地址 " + model_url;
}

std::string closing_line(Outcome outcome, std::uint64_t bytes_fetched, double seconds) {
  const char* how = outcome == Outcome::Ready       ? "模型已准备完成"
                    : outcome == Outcome::Cancelled ? "模型准备已取消"
                                                    : "模型准备失败";
  std::string text = std::string("结束模型准备：") + how + "（退出状态 " + std::to_string(exit_status(outcome)) +
                     "），本次下载 " + mebibytes(static_cast<double>(bytes_fetched)) + "（" +
                     std::to_string(bytes_fetched) + " 字节），用时 " + duration_text(seconds);
  if (bytes_fetched > 0 && seconds > 0) {
    text += "，平均 " + mebibytes(static_cast<double>(bytes_fetched) / seconds) + "/秒";
  }
  return text + "。";
}

}  // namespace model_setup
