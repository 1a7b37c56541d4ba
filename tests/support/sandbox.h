// A throw-away world for one test: a fresh directory whose path holds Chinese
// components, with the process environment pointed into it so that nothing a
// test does reaches the real home, state or temporary directories.
//
// While a Sandbox lives: HOME (and USERPROFILE on Windows) = base/home/张三,
// LOCALAPPDATA = base/localappdata, the system temporary directory (TMPDIR on
// Linux; TMP and TEMP on Windows) = base/tmp, OLLAMA_MODELS unset, and
// PARLAVO_TEST_FIXED_DRIVES = "<base>/drives/C" so that drive enumeration sees
// only a sandbox directory (with its real free space). These directories exist.
// Destruction restores every variable it or set_env/unset_env touched, in
// reverse order, and removes the directory. One Sandbox at a time per process.
//
// SandboxDisk::memory puts the directory on a memory file system where the
// machine has one (Linux's /dev/shm), else where the temporary one would be:
// for tests that time a step of the tool in milliseconds, whose flushes and
// removals would otherwise wait behind the writes of every other test on a
// shared disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

enum class SandboxDisk { temporary, memory };

class Sandbox {
 public:
  explicit Sandbox(SandboxDisk disk = SandboxDisk::temporary);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& base() const;
  std::filesystem::path home() const;
  std::filesystem::path local_app_data() const;
  std::filesystem::path temp() const;
  // The one sandbox drive that PARLAVO_TEST_FIXED_DRIVES names at start.
  std::filesystem::path drive() const;
  // A model root that is not temporary (base/store/models), not created.
  std::filesystem::path model_root() const;

  void set_env(const std::string& name, const std::string& value);  // restored at destruction
  void unset_env(const std::string& name);                          // restored at destruction

  static void write_file(const std::filesystem::path& path, std::string_view bytes);  // creates parents
  static std::string read_file(const std::filesystem::path& path);

 private:
  void remember(const std::string& name);

  std::filesystem::path outer_;  // removed at destruction
  std::filesystem::path base_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
