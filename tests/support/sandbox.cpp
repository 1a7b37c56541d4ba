/*
 * Creates a uniquely named directory tree, points environment variables into it and undoes both
 * when the object dies. Changes to the environment go through set_env or unset_env, which call
 * remember first, so saved_ holds the value each name had before its first change. The destructor
 * plays saved_ back and then removes outer_, the directory above base_. The path getters compose
 * their results from base_, so base_ must be set before the constructor uses them.
 */
#include "tests/support/sandbox.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

namespace test_support {

namespace fs = std::filesystem;
using ai_runtime::path_from_utf8;
using ai_runtime::path_to_utf8;

namespace {

unsigned long process_id() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

fs::path outer_parent(SandboxDisk disk) {
#ifndef _WIN32
  if (disk == SandboxDisk::memory) {
    struct statfs info {};
    // Existence is not enough: /dev/shm must really be a tmpfs and be writable by this process,
    // else the choice falls through to the ordinary temporary directory.
    if (::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0) {
      return "/dev/shm";
    }
  }
#else
  (void)disk;
#endif
  return ai_runtime::temp_directory();
}

}  // namespace

Sandbox::Sandbox(SandboxDisk disk) {
  // Tells apart several sandboxes made by one process, whose process id is the same; the random
  // part covers an id reused after a run that left its directory behind.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  std::string name = "parlavo-test-" + std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
                     std::to_string(random() % 1000000);
  // The parent is looked up before the set_env calls below, while this object has not yet changed
  // the temporary directory variables.
  outer_ = outer_parent(disk) / path_from_utf8(name);
  base_ = outer_ / path_from_utf8("用户 张三");
  for (const fs::path& dir : {home(), local_app_data(), temp(), drive()}) ai_runtime::create_directories(dir);

  set_env("HOME", path_to_utf8(home()));
#ifdef _WIN32
  set_env("USERPROFILE", path_to_utf8(home()));
  set_env("TMP", path_to_utf8(temp()));
  set_env("TEMP", path_to_utf8(temp()));
#else
  set_env("TMPDIR", path_to_utf8(temp()));
#endif
  set_env("LOCALAPPDATA", path_to_utf8(local_app_data()));
  unset_env("OLLAMA_MODELS");
  set_env("PARLAVO_TEST_FIXED_DRIVES", path_to_utf8(drive()));
}

Sandbox::~Sandbox() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ai_runtime::env_set(it->first, *it->second);
    } else {
      ai_runtime::env_unset(it->first);
    }
  }
  // With an error_code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(outer_, ec);
}

const fs::path& Sandbox::base() const { return base_; }
fs::path Sandbox::home() const { return base_ / "home" / path_from_utf8("张三"); }
fs::path Sandbox::local_app_data() const { return base_ / "localappdata"; }
fs::path Sandbox::temp() const { return base_ / "tmp"; }
fs::path Sandbox::drive() const { return base_ / "drives" / "C"; }
fs::path Sandbox::model_root() const { return base_ / "store" / "models"; }

// Keeps the first value seen for a name and ignores later calls, so setting a variable twice still
// restores the value from before the sandbox. An empty optional records that the variable was not
// set, which makes the destructor unset it.
void Sandbox::remember(const std::string& name) {
  for (const auto& entry : saved_) {
    if (entry.first == name) return;
  }
  saved_.emplace_back(name, ai_runtime::env_get(name));
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
  remember(name);
  ai_runtime::env_set(name, value);
}

void Sandbox::unset_env(const std::string& name) {
  remember(name);
  ai_runtime::env_unset(name);
}

void Sandbox::write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) ai_runtime::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path_to_utf8(path));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path_to_utf8(path));
}

std::string Sandbox::read_file(const fs::path& path) { return ai_runtime::read_file(path); }

}  // namespace test_support
