// The platform-neutral part of the file-system layer, on std::filesystem with
// error codes; the rules that differ live in platform_fs_posix/_win.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/platform_fs_native.h"
#include "runtime/platform/temporary_name.h"

#ifdef MODEL_SETUP_TEST_HOOKS
#include <chrono>
#include <thread>

#include "ai_runtime/test_hooks.h"
#endif

namespace ai_runtime {

namespace {

// Components of a path for comparison: normalised, without the empty element
// a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  normal.make_preferred();
  std::vector<fs::path> parts;
  for (const fs::path& part : normal) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Fills a fresh temporary beside `target` (or in `temp_dir`), flushes it to
// disk and renames it over `target`; the temporary is removed on every
// failure.
void write_beside_then_rename(const fs::path& target,
                              const std::function<void(const NativeFile& file, const fs::path& tmp)>& fill,
                              const fs::path& temp_dir = {}) {
  const fs::path tmp = temporary_sibling(target, temp_dir);
  NativeFile file = create_new_file(tmp);
  try {
    fill(file, tmp);
    close_flushed(file, tmp);
    rename_over_flushed(tmp, target);
  } catch (...) {
    file.reset();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
}

}  // namespace

// The directory that holds the root, taken from the text once it is
// normalised: the text's own parent of "/srv/ai/models/.." is "/srv/ai/models",
// a directory inside that store, while the store's parent is "/srv".
fs::path lexical_parent(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  // A normal form that ends in a separator ("a/b/.." gives "a/") names the
  // directory before it.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  // Nothing left to strip off the text ("." or a chain of ".."): climb one more.
  if (normal == "." || normal.filename() == "..") return (normal / "..").lexically_normal();
  return normal.parent_path();
}

void move_file(const fs::path& from, const fs::path& to, const CopyProgress& progress) {
  if (rename_on_same_volume(from, to)) return;
  // Another volume: the copy becomes the target only once complete and on
  // disk, and the source goes only after that, so no byte is ever lost.
  copy_file_replace(from, to, progress);
  remove_existing_file(from);
}

void copy_file_replace(const fs::path& from, const fs::path& to, const CopyProgress& progress) {
  const CopySource source = open_copy_source(from);
  write_beside_then_rename(to, [&](const NativeFile& out, const fs::path& tmp) {
    std::vector<char> buffer(1 << 20);
    std::uint64_t copied = 0;
    copied_block(progress, copied, source.size);
    for (;;) {
      const std::size_t n = read_some(source.file, buffer.data(), buffer.size(), from);
      if (n == 0) break;
      write_all(out, std::string_view(buffer.data(), n), tmp);
      written_back(out, copied, n);
      copied += n;
      copied_block(progress, copied, source.size);
    }
    // Another program wrote to the source meanwhile (POSIX lets it share the
    // file): what was read is no copy of any one state of it.
    if (copied != source.size) throw file_system_error("复制文件", from, "复制过程中文件大小发生了变化");
  });
}

void write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& temp_dir) {
  write_beside_then_rename(
      path, [&](const NativeFile& file, const fs::path& tmp) { write_all(file, bytes, tmp); }, temp_dir);
}

bool renames_act_across_volumes() {
#ifdef MODEL_SETUP_TEST_HOOKS
  return test_hook_value("PARLAVO_TEST_RENAME_ACROSS_VOLUMES").has_value();
#else
  return false;
#endif
}

void copied_block(const CopyProgress& progress, std::uint64_t copied, std::uint64_t total) {
#ifdef MODEL_SETUP_TEST_HOOKS
  if (copied > 0) {
    if (auto pause = test_hook_value("PARLAVO_TEST_COPY_BLOCK_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(*pause)));
    }
  }
#endif
  if (progress) progress(copied, total);
}

FileSystemError file_system_error(std::string_view action, const fs::path& path, const std::string& reason) {
  std::string text = "无法";
  text.append(action);
  text += "：";
  text += path_to_utf8(path);
  text += "（";
  text += reason;
  text += "）。";
  return FileSystemError(text);
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::absolute(path, ec);
  if (ec) throw file_system_error("确定绝对路径", path, error_code_text(ec));
  return result;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> pa = components(a);
  std::vector<fs::path> pb = components(b);
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (!path_names_equal(pa[i], pb[i])) return false;
  }
  return true;
}

bool path_is_ancestor(const fs::path& ancestor, const fs::path& path) {
  std::vector<fs::path> pa = components(ancestor);
  std::vector<fs::path> pp = components(path);
  if (pa.empty() || pa.size() >= pp.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (!path_names_equal(pa[i], pp[i])) return false;
  }
  return true;
}

bool directory_has_entry(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  return it != fs::directory_iterator();
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  bool regular = fs::is_regular_file(path, ec);
  return regular && !ec;
}

std::optional<std::uint64_t> file_size_if_regular(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

void remove_file_if_exists(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return;
  if (ec) throw file_system_error("删除文件", path, error_code_text(ec));
  if (status.type() == fs::file_type::directory) throw file_system_error("删除文件", path, "这是一个目录");
  remove_existing_file(path);
}

void create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw file_system_error("创建目录", dir, error_code_text(ec));
  // create_directories reports no error when the path exists as a file.
  if (!fs::is_directory(dir, ec)) {
    throw file_system_error("创建目录", dir, ec ? error_code_text(ec) : std::string("同名文件已存在"));
  }
}

SequentialFile::SequentialFile(const fs::path& path, Mode mode, std::string write_action)
    : path_(path), write_action_(std::move(write_action)) {
  clear_stdio_failure();
  file_ = open_stdio_file(path, mode == Mode::read ? "rb" : mode == Mode::append ? "ab" : "wb");
  if (!file_) {
    int error = errno;
    if (mode != Mode::read && is_link_itself(path)) {
      throw file_system_error(write_action_, path_, LINK_IN_PLACE_REASON);
    }
    raise(mode == Mode::read ? "打开文件" : write_action_, error);
  }
}

SequentialFile::~SequentialFile() {
  if (file_) std::fclose(file_);
}

std::string SequentialFile::read(std::size_t size) {
  std::string piece(size, '\0');
  clear_stdio_failure();
  std::size_t got = std::fread(piece.data(), 1, size, file_);
  if (got < size && std::ferror(file_)) {
    int error = errno;
    raise("读取文件", error);
  }
  piece.resize(got);
  return piece;
}

void SequentialFile::write(std::string_view piece) {
  clear_stdio_failure();
  if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
    int error = errno;
    raise(write_action_, error);
  }
}

void SequentialFile::flush() {
  clear_stdio_failure();
  if (std::fflush(file_) != 0) {
    int error = errno;
    raise(write_action_, error);
  }
}

void SequentialFile::close() {
  if (!file_) return;
  std::FILE* file = file_;
  file_ = nullptr;
  clear_stdio_failure();
  if (std::fclose(file) != 0) {
    int error = errno;
    raise(write_action_, error);
  }
}

void SequentialFile::raise(std::string_view action, int saved_errno) const {
  throw file_system_error(action, path_, stdio_failure_reason(saved_errno));
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::optional<FileIdentity> ia = file_identity(a);
  std::optional<FileIdentity> ib = file_identity(b);
  if (ia && ib) return *ia == *ib;
  try {
    return paths_equal(canonical_path(a), canonical_path(b));
  } catch (...) {
    return false;
  }
}

}  // namespace ai_runtime
