// The file-system layer: canonical forms, comparison by the platform's rules,
// and the writes that must never leave a half-written or lost file.
#include <gtest/gtest.h>

#include <utility>

#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/store_test_support.h"
#include "tests/support/sandbox.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>

#include "tests/support/file_holder.h"
#else
#include <sys/mount.h>
#include <sys/resource.h>

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tests/support/private_mount_namespace.h"
#endif

namespace {

using namespace store_tests;
using test_support::Sandbox;

// Lists the plain names in one directory, without descending. The iterator's order is unspecified,
// so the names are sorted before they are compared with a literal list. A leftover temporary shows
// up as an extra name; a missing directory throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(u8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CanonicalPath, ResolvesTheExistingPartAndAppendsTheMissingTail) {
  Sandbox sandbox;
  fs::path existing = sandbox.base() / p8("已有");
  fs::create_directories(existing);
  // The path leaves the existing directory through "..", comes back, passes a "." and then names
  // two levels that do not exist. `fs::canonical` would fail on the whole of it, so the expected
  // value applies it to the existing part and appends the rest by hand.
  fs::path canonical = ai_runtime::canonical_path(existing / ".." / p8("已有") / "." / p8("缺少") / "child");
  // Compared with `paths_equal` because spelling may differ by letter case or slashes on Windows
  // and still mean the same path.
  EXPECT_TRUE(ai_runtime::paths_equal(canonical, fs::canonical(existing) / p8("缺少") / "child")) << u8(canonical);
  EXPECT_TRUE(canonical.is_absolute());
}

TEST(CanonicalPath, MakesARelativePathAbsoluteAgainstTheCurrentDirectory) {
  Sandbox sandbox;
  // The current directory belongs to the whole process. This object is declared after the sandbox
  // and so is destroyed before it, which keeps the sandbox's removal from happening ahead of the
  // guard's own cleanup.
  ScopedCurrentDirectory cwd(sandbox.base());
  EXPECT_TRUE(ai_runtime::paths_equal(ai_runtime::canonical_path(p8("缺少/x")),
                                      fs::canonical(sandbox.base()) / p8("缺少") / "x"));
  EXPECT_TRUE(ai_runtime::paths_equal(ai_runtime::absolute_path(p8("a")), fs::current_path() / "a"));
}

#ifndef _WIN32
TEST(CanonicalPath, FollowsLinks) {
  Sandbox sandbox;
  fs::path target = sandbox.base() / p8("真实");
  fs::create_directories(target);
  fs::create_directory_symlink(target, sandbox.base() / "link");
  // The link is replaced by its target although "tail" below it does not exist, so the link part
  // is resolved even when the full path cannot be.
  EXPECT_EQ(ai_runtime::canonical_path(sandbox.base() / "link" / "tail"), fs::canonical(target) / "tail");
}
#endif

#ifdef _WIN32
// Windows gives the temporary directory in 8.3 form whenever a component is
// long or not ASCII (C:\Users\ZHANGS~1\...), while users write it in long form.
TEST(CanonicalPath, ExpandsShortNamesAndKeepsTheMissingTail) {
  Sandbox sandbox;
  fs::path long_dir = sandbox.base() / p8("很长的目录名称 with spaces");
  fs::create_directories(long_dir);
  std::wstring short_text(MAX_PATH, L'\0');
  // On success the return value is the length without the closing zero, and 0 means failure. The
  // buffer is MAX_PATH long, so it is cut to that length below; otherwise the zeros behind the
  // text would become part of the path.
  DWORD n = GetShortPathNameW(long_dir.c_str(), short_text.data(), MAX_PATH);
  ASSERT_GT(n, 0u);
  short_text.resize(n);
  // Where a volume keeps no 8.3 names, the call hands back the long form. The comparison below
  // would then hold without anything having been expanded, so the test is skipped.
  if (ai_runtime::paths_equal(fs::path(short_text), long_dir)) GTEST_SKIP() << "no short names on this volume";
  EXPECT_TRUE(ai_runtime::paths_equal(ai_runtime::canonical_path(fs::path(short_text) / p8("缺少")),
                                      ai_runtime::canonical_path(long_dir / p8("缺少"))))
      << u8(ai_runtime::canonical_path(fs::path(short_text) / p8("缺少")));
}
#endif

// Ancestry and equality are separate answers: a path is not its own ancestor, so no row has both
// set, and unrelated paths have neither.
struct AncestryCase {
  const char* ancestor;
  const char* path;
  bool is_ancestor;
  bool equal;
};

class PathRelations : public ::testing::TestWithParam<AncestryCase> {};

// Each row goes through both functions with the same two texts, so a change that makes one of them
// looser shows up even where the other still answers as before.
TEST_P(PathRelations, GoByWholeComponents) {
  const AncestryCase& c = GetParam();
  EXPECT_EQ(ai_runtime::path_is_ancestor(p8(c.ancestor), p8(c.path)), c.is_ancestor) << c.ancestor << " " << c.path;
  EXPECT_EQ(ai_runtime::paths_equal(p8(c.ancestor), p8(c.path)), c.equal) << c.ancestor << " " << c.path;
}

// "/a/临时" is a textual prefix of "/a/临时x" but not its ancestor, because the last component differs
// as a whole. A closing slash changes nothing: "/a/临时/" equals "/a/临时". The Windows rows ignore
// letter case and accept either slash, while the others tell "Temp" from "temp".
const AncestryCase ANCESTRY_CASES[] = {
    {"/a/临时", "/a/临时/x", true, false},     {"/a/临时", "/a/临时/x/y", true, false},
    {"/a/临时/", "/a/临时/x", true, false},    {"/a/临时", "/a/临时x", false, false},
    {"/a/临时", "/a/临时", false, true},       {"/a/临时", "/a/临时/", false, true},
    {"/a/临时/x", "/a/临时", false, false},    {"/", "/a", true, false},
#ifdef _WIN32
    {"C:\\Temp", "c:\\TEMP\\x", true, false},  {"C:\\Temp", "c:/temp", false, true},
    {"C:\\Temp", "D:\\Temp\\x", false, false},
#else
    {"/a/Temp", "/a/temp/x", false, false}, {"/a/Temp", "/a/temp", false, false},
#endif
};

INSTANTIATE_TEST_SUITE_P(Cases, PathRelations, ::testing::ValuesIn(ANCESTRY_CASES));

TEST(DirectoryHasEntry, CountsFilesDirectoriesAndHiddenNames) {
  Sandbox sandbox;
  fs::path dir = sandbox.base() / p8("目录");
  // A missing directory answers false instead of raising, just as a plain file does below, so
  // callers need no check beforehand.
  EXPECT_FALSE(ai_runtime::directory_has_entry(dir)) << "missing";
  Sandbox::write_file(sandbox.base() / "file", "x");
  EXPECT_FALSE(ai_runtime::directory_has_entry(sandbox.base() / "file")) << "a file";
  fs::create_directories(dir);
  EXPECT_FALSE(ai_runtime::directory_has_entry(dir)) << "empty";
  fs::create_directories(dir / "sub");
  EXPECT_TRUE(ai_runtime::directory_has_entry(dir)) << "empty subdirectory";
  // The subdirectory goes first, so that the hidden file is the single entry left and must be what
  // turns the answer to true.
  fs::remove(dir / "sub");
  Sandbox::write_file(dir / ".hidden", "");
  EXPECT_TRUE(ai_runtime::directory_has_entry(dir)) << "hidden file";
}

TEST(FileQueries, NeverFailAndSeeOnlyRegularFiles) {
  Sandbox sandbox;
  fs::path file = sandbox.base() / p8("文件.bin");
  Sandbox::write_file(file, "12345");
  EXPECT_TRUE(ai_runtime::is_regular_file(file));
  EXPECT_EQ(ai_runtime::file_size_if_regular(file), 5u);
  EXPECT_FALSE(ai_runtime::is_regular_file(sandbox.base()));
  EXPECT_EQ(ai_runtime::file_size_if_regular(sandbox.base()), std::nullopt);
  EXPECT_EQ(ai_runtime::file_size_if_regular(sandbox.base() / "missing"), std::nullopt);
  // Going below a regular file is a different system error from a missing name on POSIX systems,
  // and it too has to come out as nullopt and not as an exception.
  EXPECT_EQ(ai_runtime::file_size_if_regular(file / "below-a-file"), std::nullopt);
}

TEST(CreateDirectories, CreatesParentsAcceptsExistingAndRefusesAFile) {
  Sandbox sandbox;
  fs::path dir = sandbox.base() / p8("甲") / p8("乙");
  ai_runtime::create_directories(dir);
  // The second call finds the directory already there and must return quietly; an existing
  // directory is success, an existing file of that name is not.
  ai_runtime::create_directories(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  Sandbox::write_file(sandbox.base() / p8("文件"), "x");
  try {
    ai_runtime::create_directories(sandbox.base() / p8("文件"));
    // `FAIL` records the failure and returns from the test, so it does not land in the handler
    // below.
    FAIL() << "no failure";
  } catch (const ai_runtime::FileSystemError& e) {
    std::string text = e.what();
    // `rfind` with position 0 looks at the start alone, which makes this a "begins with" check.
    EXPECT_EQ(text.rfind("无法创建目录：", 0), 0u) << text;
    EXPECT_NE(text.find(u8(sandbox.base() / p8("文件"))), std::string::npos) << text;
    // The Chinese full stop takes three bytes in UTF-8, hence the last three bytes and not the
    // last one.
    EXPECT_EQ(text.substr(text.size() - 3), "。") << text;
  }
}

TEST(RemoveFile, AcceptsAMissingFile) {
  Sandbox sandbox;
  fs::path file = sandbox.base() / p8("旧.txt");
  // Nothing is there yet: the first call must pass without raising, since the wanted state already
  // holds.
  ai_runtime::remove_file_if_exists(file);
  Sandbox::write_file(file, "x");
  ai_runtime::remove_file_if_exists(file);
  EXPECT_FALSE(fs::exists(file));
  // Given a directory, the function raises; it is neither accepted as "no such file" nor silently
  // skipped.
  EXPECT_THROW(ai_runtime::remove_file_if_exists(sandbox.base()), ai_runtime::FileSystemError);
}

TEST(ReadFile, ReturnsTheBytesOrNamesThePathInItsFailure) {
  Sandbox sandbox;
  fs::path file = sandbox.base() / p8("数据.bin");
  // The length is given because the zero byte would end the literal after "a". The six bytes also
  // hold a CR LF pair and a byte that is not UTF-8, so a read in text mode or any conversion would
  // change them.
  std::string bytes("a\0b\r\n\xff", 6);
  Sandbox::write_file(file, bytes);
  EXPECT_EQ(ai_runtime::read_file(file), bytes);
  try {
    ai_runtime::read_file(sandbox.base() / p8("缺少.txt"));
    FAIL() << "no failure";
  } catch (const ai_runtime::FileSystemError& e) {
    EXPECT_NE(std::string(e.what()).find("缺少.txt"), std::string::npos) << e.what();
  }
}

TEST(SequentialFile, TruncatesAppendsAfterWhatTheFileHoldsAndReadsInPieces) {
  using Mode = ai_runtime::SequentialFile::Mode;
  Sandbox sandbox;
  fs::path file = sandbox.base() / p8("模型.part");
  Sandbox::write_file(file, "old content");
  {
    // Truncating has to drop "old content" completely: if it merely wrote over the start, the four
    // new bytes would be followed by the rest of the old ones.
    ai_runtime::SequentialFile out(file, Mode::truncate, "写入下载文件");
    out.write("ab");
    out.write(std::string("c\0", 2));
    out.close();
    // Closing twice is allowed, and the second call must not raise.
    out.close();
  }
  {
    // This block has no `close`: leaving the scope ends the writing, and the bytes must be in the
    // file when it is opened for reading below.
    ai_runtime::SequentialFile out(file, Mode::append, "写入下载文件");
    out.write("def");
  }
  ai_runtime::SequentialFile in(file, Mode::read, "写入下载文件");
  // The file now holds the seven bytes "abc", zero, "def". Pieces of four give the first four
  // bytes, then the three that remain, then an empty string. A short piece is therefore still
  // data, and the empty one marks the end.
  EXPECT_EQ(in.read(4), std::string("abc\0", 4));
  EXPECT_EQ(in.read(4), "def");
  EXPECT_EQ(in.read(4), "");
}

TEST(SequentialFile, NamesTheActionAndThePathWhenItCannotOpen) {
  using Mode = ai_runtime::SequentialFile::Mode;
  Sandbox sandbox;
  const fs::path missing = sandbox.base() / p8("缺少") / "f.bin";
  // Each row holds the mode and the action its message must name. Reading says "打开文件" whatever
  // text the caller passed, while both writing modes use the caller's text, here "写入下载文件".
  const struct {
    Mode mode;
    std::string action;
  } rows[] = {{Mode::read, "打开文件"}, {Mode::append, "写入下载文件"}, {Mode::truncate, "写入下载文件"}};
  for (const auto& row : rows) {
    try {
      ai_runtime::SequentialFile file(missing, row.mode, "写入下载文件");
      // `ADD_FAILURE` lets the loop go on to the remaining modes, where `FAIL` would leave the
      // test at the first one.
      ADD_FAILURE() << "opened " << row.action;
    } catch (const ai_runtime::FileSystemError& e) {
      const std::string text = e.what();
      // The sentence is built as "无法", the action, "：", the path and the system's reason in
      // full-width brackets. The reason's own wording differs by system, so only the text up to
      // the opening bracket and the ending are compared.
      EXPECT_EQ(text.rfind("无法" + row.action + "：" + u8(missing) + "（", 0), 0u) << text;
      // The closing bracket and the full stop take three bytes each, six in all.
      EXPECT_EQ(text.substr(text.size() - 6), "）。") << text;
    }
  }
  // Opening for writing must not create the missing parent directory as a side effect.
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// `operation` puts `from` in the place of an existing `to`; a second call,
// with `from` gone, fails and leaves `to` as it is.
void expect_replaces_the_target(void (*operation)(const fs::path& from, const fs::path& to), const fs::path& from,
                                const fs::path& to) {
  Sandbox::write_file(from, "new");
  Sandbox::write_file(to, "old content");
  operation(from, to);
  EXPECT_EQ(Sandbox::read_file(to), "new");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_THROW(operation(from, to), ai_runtime::FileSystemError);
  EXPECT_EQ(Sandbox::read_file(to), "new");
}

TEST(RenameReplace, ReplacesAnExistingTarget) {
  Sandbox sandbox;
  expect_replaces_the_target(ai_runtime::rename_replace, sandbox.base() / p8("新.part"), sandbox.base() / p8("新"));
}

TEST(MoveFile, MovesIntoAnotherDirectoryReplacingTheTarget) {
  Sandbox sandbox;
  // `move_file` can also take a progress report, while the helper wants a plain pointer to a
  // function of two paths. A lambda without captures converts to one; it could not if it captured
  // anything.
  expect_replaces_the_target([](const fs::path& from, const fs::path& to) { ai_runtime::move_file(from, to); },
                             sandbox.base() / p8("下载") / "model.gguf",
                             sandbox.base() / p8("模型库") / "blobs" / "sha256-x");
}

// A copy tells of every block and of its start; one told to stop leaves the
// target as it was, the source whole and no temporary behind.
TEST(CopyFileReplace, ReportsEachBlockAndStopsCleanlyWhenTheReportRaises) {
  Sandbox sandbox;
  // Three whole blocks of 1 MiB and five bytes more, so the last block is a short one and its
  // handling is covered too.
  const std::string content = std::string(3 * 1048576 + 5, 'c');
  fs::path from = sandbox.base() / p8("旧") / "model.part";
  fs::path dir = sandbox.base() / p8("新");
  fs::path to = dir / "model.part";
  Sandbox::write_file(from, content);
  Sandbox::write_file(to, "old content");

  std::vector<std::uint64_t> seen;
  ai_runtime::copy_file_replace(from, to, [&](std::uint64_t copied, std::uint64_t total) {
    // The total is the full size from the very first report on, before anything has been copied.
    EXPECT_EQ(total, content.size());
    seen.push_back(copied);
  });
  // One report at 0 before the first block and one after each block: 0, 1048576, 2097152, 3145728
  // and 3145733. The final value equals the total, so a caller can take it as complete.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1048576, 2 * 1048576, 3 * 1048576, content.size()}));
  EXPECT_EQ(Sandbox::read_file(to), content);

  // The copy above has replaced the target, so its old content is put back to have something the
  // stopped copies could damage.
  Sandbox::write_file(to, "old content");
  // Stopped at its start, in its middle, and at its last block with every
  // byte read.
  for (std::uint64_t stop_at : {std::uint64_t{0}, std::uint64_t{2 * 1048576}, std::uint64_t{content.size()}}) {
    SCOPED_TRACE(stop_at);
    EXPECT_THROW(ai_runtime::copy_file_replace(from, to,
                                               [&](std::uint64_t copied, std::uint64_t) {
                                                 // The exception passes through the copy unchanged:
                                                 // the caller gets the type it threw, not a
                                                 // `FileSystemError`, and can tell a stop from a
                                                 // failure.
                                                 if (copied >= stop_at) throw ai_runtime::DownloadCancelled();
                                               }),
                 ai_runtime::DownloadCancelled);
    EXPECT_EQ(Sandbox::read_file(to), "old content");
    EXPECT_EQ(Sandbox::read_file(from), content);
    // One name means that no temporary stayed beside the target.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"model.part"});
  }
}

#ifndef _WIN32
// A source that another program shortens or extends while it is copied
// yields no copy that passes for it: the copy fails, the target stays as it
// was and no temporary is left. (On Windows the copy shares its source with
// readers alone, so no one can change it meanwhile.)
TEST(CopyFileReplace, ASourceThatChangesSizeMeanwhileFailsTheCopy) {
  // The source starts at 3145733 bytes and changes once 1 MiB is reported. At 1048583 bytes just
  // seven more are left to read; at 6 MiB there is more than was announced. Both must end in an
  // error, since either copy would differ from the total reported at the start.
  for (std::uint64_t new_size : {std::uint64_t{1048576 + 7}, std::uint64_t{6 * 1048576}}) {
    SCOPED_TRACE(new_size);
    Sandbox sandbox;
    fs::path from = sandbox.base() / p8("旧") / "model.part";
    fs::path dir = sandbox.base() / p8("新");
    fs::path to = dir / "model.part";
    Sandbox::write_file(from, std::string(3 * 1048576 + 5, 'c'));
    Sandbox::write_file(to, "old content");
    // The flag lives in the lambda itself, which is why it is mutable. The report at 0 returns on
    // the first test and leaves the flag alone; the first report of at least 1 MiB finds it false,
    // sets it and resizes; later ones find it true and return.
    auto change_once = [&, changed = false](std::uint64_t copied, std::uint64_t) mutable {
      if (copied < 1048576 || std::exchange(changed, true)) return;
      fs::resize_file(from, new_size);
    };
    try {
      ai_runtime::copy_file_replace(from, to, change_once);
      ADD_FAILURE() << "a copy of a changing source passed";
    } catch (const ai_runtime::FileSystemError& e) {
      EXPECT_NE(std::string(e.what()).find("复制过程中文件大小发生了变化"), std::string::npos) << e.what();
    }
    // Compared inside `EXPECT_TRUE` so that a failure prints the size and not megabytes of
    // content.
    EXPECT_TRUE(Sandbox::read_file(to) == "old content") << ai_runtime::file_size_if_regular(to).value_or(0);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"model.part"});
  }
}
#endif

#ifndef _WIN32
// A disk that takes no more: a file-size limit fails the write as a full disk
// does (in a child process, where the limit stays). The copy fails with a
// reason in Chinese, its half removed, the target and the source kept.
TEST(CopyFileReplace, AWriteThatFailsMidwayRemovesTheHalfAndSaysWhyInChinese) {
  Sandbox sandbox;
  fs::path from = sandbox.base() / p8("旧") / "model.part";
  fs::path dir = sandbox.base() / p8("新");
  fs::path to = dir / "model.part";
  Sandbox::write_file(from, std::string(3 * 1048576, 'c'));
  Sandbox::write_file(to, "old content");
  // The limit of 2 MiB is below the 3 MiB of the source, so a write fails partway. SIGXFSZ has to
  // be ignored, because by default it kills the process before the write can return its error.
  // Exit code 0 stands for the expected reason, 1 for another message and 2 for a copy that did
  // not fail.
  EXPECT_EXIT(
      {
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 2 * 1048576;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        try {
          ai_runtime::copy_file_replace(from, to);
        } catch (const ai_runtime::FileSystemError& e) {
          std::fprintf(stderr, "%s\n", e.what());
          // `_Exit` ends the child at once, without destructors or exit handlers, so the child
          // does no cleanup of its own on files the parent still checks.
          std::_Exit(std::string(e.what()).find("（文件过大）") != std::string::npos ? 0 : 1);
        }
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(0), "");
  // Checked in the parent, where neither the limit nor the ignored signal applies.
  EXPECT_EQ(Sandbox::read_file(to), "old content");
  EXPECT_EQ(ai_runtime::file_size_if_regular(from), 3u * 1048576);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"model.part"});
}

// The system's reasons for the failures a user meets read in Chinese, in
// whatever locale the tool runs.
TEST(SystemErrorText, TheFailuresAUserMeetsReadInChinese) {
  EXPECT_EQ(ai_runtime::system_error_text(ENOSPC), "磁盘空间不足");
  EXPECT_EQ(ai_runtime::system_error_text(EDQUOT), "磁盘配额已用完");
  EXPECT_EQ(ai_runtime::system_error_text(EACCES), "没有访问权限");
  EXPECT_EQ(ai_runtime::system_error_text(EROFS), "文件系统为只读");
  EXPECT_EQ(ai_runtime::system_error_text(ENOENT), "文件或目录不存在");
  EXPECT_EQ(ai_runtime::system_error_text(EIO), "输入/输出错误");
}
#endif

// A move between volumes (forced here by the test seam) is a copy that
// reports; stopped, it keeps the source.
TEST(MoveFile, AcrossVolumesCopiesWithReportsAndKeepsTheSourceWhenStopped) {
  Sandbox sandbox;
  sandbox.set_env("PARLAVO_TEST_RENAME_ACROSS_VOLUMES", "1");
  fs::path from = sandbox.base() / p8("旧") / "blob";
  fs::path to = sandbox.base() / p8("新") / "blob";
  // Created up front, since `names_in` throws for a missing directory and is called on it after
  // the stopped move.
  fs::create_directories(to.parent_path());
  Sandbox::write_file(from, std::string(1048576 + 1, 'm'));
  // The report at 0 passes and the one at 1 MiB raises, with one byte still to copy. The source
  // may be deleted only once the copy is complete, so it must still be there in full.
  EXPECT_THROW(ai_runtime::move_file(from, to,
                                     [](std::uint64_t copied, std::uint64_t) {
                                       if (copied > 0) throw ai_runtime::DownloadCancelled();
                                     }),
               ai_runtime::DownloadCancelled);
  EXPECT_EQ(ai_runtime::file_size_if_regular(from), 1048576u + 1);
  EXPECT_TRUE(names_in(to.parent_path()).empty());
  int reports = 0;
  ai_runtime::move_file(from, to, [&](std::uint64_t, std::uint64_t) { ++reports; });
  // The size of 1048577 bytes gives reports at 0, at 1048576 and at 1048577: the start, the whole
  // block and the last single byte.
  EXPECT_EQ(reports, 3);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(ai_runtime::file_size_if_regular(to), 1048576u + 1);
}

TEST(WriteFileAtomic, WritesOrReplacesTheWholeFileAndLeavesNoTemporary) {
  Sandbox sandbox;
  fs::path dir = sandbox.base() / p8("状态");
  fs::create_directories(dir);
  fs::path file = dir / p8("记录.txt");
  ai_runtime::write_file_atomic(file, "first, longer content");
  // The second content is much shorter than the first, so writing over the old file in place would
  // leave the end of the first text behind it.
  ai_runtime::write_file_atomic(file, "二");
  EXPECT_EQ(Sandbox::read_file(file), "二");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"记录.txt"});
}

TEST(WriteFileAtomic, FailsCleanlyWhenTheTargetCannotBeReplaced) {
  Sandbox sandbox;
  fs::path dir = sandbox.base() / p8("状态");
  fs::create_directories(dir / p8("记录.txt") / "inner");  // a directory in the way
  EXPECT_THROW(ai_runtime::write_file_atomic(dir / p8("记录.txt"), "x"), ai_runtime::FileSystemError);
  // The directory in the way keeps its name and nothing else has appeared: a replacement that
  // fails must take its temporary with it.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"记录.txt"});
  // A missing parent directory is an error here too; the function does not create it.
  EXPECT_THROW(ai_runtime::write_file_atomic(sandbox.base() / "missing-dir" / "f", "x"), ai_runtime::FileSystemError);
}

TEST(SameFile, DecidesByIdentityWhereBothExistElseByPath) {
  Sandbox sandbox;
  fs::path dir = sandbox.base() / p8("仓库");
  fs::path blob = dir / "blob";
  Sandbox::write_file(blob, "model");
  Sandbox::write_file(sandbox.base() / p8("别的"), "model");
  fs::create_hard_link(blob, sandbox.base() / p8("硬链接"));
  EXPECT_TRUE(ai_runtime::same_file(blob, dir / "." / "blob"));
  EXPECT_TRUE(ai_runtime::same_file(blob, sandbox.base() / p8("硬链接"))) << "one file under two names";
  // The two names stay different even in canonical form, so comparing paths cannot show that they
  // are one file. This is why identity is asked first.
  EXPECT_FALSE(ai_runtime::paths_equal(ai_runtime::canonical_path(blob),
                                       ai_runtime::canonical_path(sandbox.base() / p8("硬链接"))));
  EXPECT_FALSE(ai_runtime::same_file(blob, sandbox.base() / p8("别的"))) << "equal content, another file";
  EXPECT_TRUE(ai_runtime::same_file(dir, sandbox.base() / p8("仓库") / ".." / p8("仓库")));
  EXPECT_FALSE(ai_runtime::same_file(dir, sandbox.base()));
  // A path that does not exist has no identity to compare, so the answer falls back to the text of
  // the path, with "." removed. If just one of the two exists, as in the next check, they are
  // different.
  EXPECT_TRUE(ai_runtime::same_file(dir / p8("缺少"), dir / "." / p8("缺少"))) << "missing: by path";
  EXPECT_FALSE(ai_runtime::same_file(dir / p8("缺少"), blob));
#ifdef _WIN32
  // Upper case opens the same file on Windows, so the answer must hold for this spelling as well.
  EXPECT_TRUE(ai_runtime::same_file(blob, p8(ai_runtime::ascii_upper(u8(blob)))));
#endif
  auto identity = ai_runtime::file_identity(blob);
  // Needed before the comparison below: two missing identities are both nullopt and would compare
  // equal, which would prove nothing.
  ASSERT_TRUE(identity);
  EXPECT_EQ(ai_runtime::file_identity(sandbox.base() / p8("硬链接")), identity);
  EXPECT_EQ(ai_runtime::file_identity(dir / p8("缺少")), std::nullopt);
}

#ifndef _WIN32
// A bind mount shows one directory under two paths that no canonical form
// joins. Needs root (CI runs as root) for the namespace of a child process.
TEST(SameFile, SeesThroughABindMount) {
  Sandbox sandbox;
  fs::path store = sandbox.base() / p8("仓库");
  fs::path mounted = sandbox.base() / p8("挂载");
  Sandbox::write_file(store / "blob", "model");
  fs::create_directories(mounted);
  // The checks inside run in a child process, so the mount does not reach the rest of the system.
  // Their outcome comes back solely through the result, which is why it has to be looked at below.
  auto run = test_support::in_private_mount_namespace([&] {
    // A failed `ASSERT` leaves the lambda alone, not the test around it; the checks after it
    // depend on the mount being there.
    ASSERT_EQ(::mount(store.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_FALSE(ai_runtime::paths_equal(ai_runtime::canonical_path(mounted / "blob"),
                                         ai_runtime::canonical_path(store / "blob")));
    EXPECT_TRUE(ai_runtime::same_file(mounted / "blob", store / "blob"));
    EXPECT_TRUE(ai_runtime::same_file(mounted, store));
  });
  // Not being allowed to create the namespace is a skip, kept apart from a check that failed
  // inside it.
  if (run == test_support::PrivateMountsRun::no_namespace) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run, test_support::PrivateMountsRun::passed) << "see the checks above";
}
#endif

TEST(CopyFileReplace, CopiesWholeReplacesTheTargetAndKeepsTheSource) {
  Sandbox sandbox;
  fs::path from = sandbox.base() / p8("旧") / "model.gguf";
  fs::path to = sandbox.base() / p8("模型库") / "blob";
  Sandbox::write_file(from, "model bytes");
  Sandbox::write_file(to, "short");
  ai_runtime::copy_file_replace(from, to);
  EXPECT_EQ(Sandbox::read_file(to), "model bytes");
  EXPECT_EQ(Sandbox::read_file(from), "model bytes");
  EXPECT_EQ(names_in(to.parent_path()), std::vector<std::string>{"blob"});
  // A source that cannot be opened must fail before the target is touched; the next line confirms
  // that the earlier copy is still whole.
  EXPECT_THROW(ai_runtime::copy_file_replace(sandbox.base() / p8("缺少"), to), ai_runtime::FileSystemError);
  EXPECT_EQ(Sandbox::read_file(to), "model bytes");
}

#ifdef _WIN32
// Every replace, rename and delete waits for another process that holds the
// file without delete sharing for a moment, and gives up within its bound.
struct HeldCase {
  const char* name;
  bool hold_source;  // else the target (or the file deleted)
  // A plain function pointer, so the table's lambdas must not capture anything. An operation that
  // needs one file alone ignores the other parameter.
  void (*operation)(const fs::path& from, const fs::path& to);
};

// A new file and the old one it is to replace.
class FilePair : public ::testing::Test {
 protected:
  // Runs before each test and gives it a fresh pair, which matters because most of the operations
  // move, replace or delete one of the files.
  void SetUp() override {
    from = sandbox.base() / p8("新.part");
    to = sandbox.base() / p8("记录");
    Sandbox::write_file(from, "new");
    Sandbox::write_file(to, "old");
  }
  Sandbox sandbox;
  fs::path from, to;
};

// `FilePair` already derives from `::testing::Test`, so just the parameter interface is added.
// Deriving from `TestWithParam` as well would bring in a second `Test` base.
class HeldFile : public FilePair, public ::testing::WithParamInterface<HeldCase> {
 protected:
  fs::path held() const { return GetParam().hold_source ? from : to; }
};

// Separate from the table because a copy merely reads its source: a holder that shares reading
// would not keep it out, so these tests hold the file with no sharing at all.
class HeldFileCopy : public FilePair {};

TEST_P(HeldFile, WaitsForAHolderThatLetsGo) {
  // The holder lets go after 400 ms, so the operation has to keep trying after its first refusal
  // and succeed within the bound.
  test_support::FileHolder holder(held(), test_support::FileHolder::Share::Read, std::chrono::milliseconds(400));
  EXPECT_NO_THROW(GetParam().operation(from, to));
}

TEST_P(HeldFile, GivesUpWithinItsBound) {
  // The holder has to outlast the retry bound, or the operation would succeed once the file is
  // free and nothing would be thrown.
  test_support::FileHolder holder(held(), test_support::FileHolder::Share::Read, std::chrono::seconds(20));
  // The steady clock is used because a change of the system time would distort the measured wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(GetParam().operation(from, to), ai_runtime::FileSystemError);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The lower limit shows that the operation really kept trying and did not give up at the first
  // refusal; 100 ms are allowed for imprecise timing. The upper limit leaves two seconds for a
  // slow machine.
  EXPECT_GE(elapsed.count(), ai_runtime::FILE_LOCK_RETRY_MS - 100);
  EXPECT_LT(elapsed.count(), ai_runtime::FILE_LOCK_RETRY_MS + 2000);
}

// A copy reads its source: a holder that shares nothing (a scanner at work)
// keeps it from opening it for a moment, and the copy waits for it too, within
// the same bound.
TEST_F(HeldFileCopy, WaitsForAHolderOfTheSourceThatLetsGo) {
  test_support::FileHolder holder(from, test_support::FileHolder::Share::None, std::chrono::milliseconds(400));
  EXPECT_NO_THROW(ai_runtime::copy_file_replace(from, to));
  EXPECT_EQ(Sandbox::read_file(to), "new");
}

TEST_F(HeldFileCopy, GivesUpOnAHeldSourceWithinItsBound) {
  test_support::FileHolder holder(from, test_support::FileHolder::Share::None, std::chrono::seconds(20));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ai_runtime::copy_file_replace(from, to), ai_runtime::FileSystemError);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(elapsed.count(), ai_runtime::FILE_LOCK_RETRY_MS + 2000);
  // The source was never readable, so the old target must still be in place.
  EXPECT_EQ(Sandbox::read_file(to), "old");
}

// The flag must name the file that the operation needs: `DeleteHeldFile` deletes `to`, so it holds
// the target and not the source. The last argument turns each row's name into the test's name, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Operations, HeldFile,
    ::testing::Values(HeldCase{"WriteAtomicOverHeldTarget", false,
                               [](const fs::path&, const fs::path& to) {
                                 ai_runtime::write_file_atomic(to, "marker");
                               }},
                      HeldCase{"RenameOverHeldTarget", false,
                               [](const fs::path& from, const fs::path& to) { ai_runtime::rename_replace(from, to); }},
                      HeldCase{"RenameHeldSource", true,
                               [](const fs::path& from, const fs::path& to) { ai_runtime::rename_replace(from, to); }},
                      HeldCase{"MoveHeldSource", true,
                               [](const fs::path& from, const fs::path& to) { ai_runtime::move_file(from, to); }},
                      HeldCase{"DeleteHeldFile", false,
                               [](const fs::path&, const fs::path& to) { ai_runtime::remove_file_if_exists(to); }}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// A record whose directory is read as a set of records (a tag directory)
// gets its temporary file written elsewhere on the volume.
TEST(WriteFileAtomic, WritesItsTemporaryInTheGivenDirectory) {
  Sandbox sandbox;
  fs::path tag_dir = sandbox.base() / p8("标签");
  fs::path work_dir = sandbox.base() / p8("工作");
  fs::create_directories(tag_dir);
  fs::create_directories(work_dir);
  // The third argument says where the temporary is written before it takes the target's place. A
  // reader listing the tag directory meanwhile would otherwise take it for another tag.
  ai_runtime::write_file_atomic(tag_dir / "8b", "manifest", work_dir);
  EXPECT_EQ(Sandbox::read_file(tag_dir / "8b"), "manifest");
  EXPECT_EQ(names_in(tag_dir), std::vector<std::string>{"8b"});
  EXPECT_TRUE(names_in(work_dir).empty());

  fs::create_directories(tag_dir / "latest" / "inner");  // a directory in the way
  EXPECT_THROW(ai_runtime::write_file_atomic(tag_dir / "latest", "x", work_dir), ai_runtime::FileSystemError);
  EXPECT_TRUE(names_in(work_dir).empty()) << "the temporary is removed on failure";
  try {
    // A missing temporary directory is reported under its own name, so the message points at the
    // directory and not at the target. There is no falling back to the target's directory.
    ai_runtime::write_file_atomic(tag_dir / "8b", "x", sandbox.base() / "missing-dir");
    ADD_FAILURE() << "a missing temporary directory must fail";
  } catch (const ai_runtime::FileSystemError& e) {
    EXPECT_NE(std::string(e.what()).find("missing-dir"), std::string::npos) << e.what();
  }
  // "latest" is the directory put in the way above; no third name means that none of the failed
  // writes left anything here.
  EXPECT_EQ(names_in(tag_dir), (std::vector<std::string>{"8b", "latest"}));
}

TEST(FreeSpace, ReadsTheVolumeOrFails) {
  Sandbox sandbox;
  EXPECT_GT(ai_runtime::free_space(sandbox.base()), 0u);
  // A path that does not exist raises instead of giving 0, which would read as a full disk.
  EXPECT_THROW(ai_runtime::free_space(sandbox.base() / p8("缺少")), ai_runtime::FileSystemError);
}

TEST(FixedDriveRoots, FollowThePlatform) {
  std::vector<fs::path> roots = ai_runtime::fixed_drive_roots();
#ifdef _WIN32
  // Wine maps C: to its prefix and Z: to the Unix root, both fixed.
  std::vector<std::string> texts;
  for (const fs::path& root : roots) texts.push_back(u8(root));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "C:\\"), texts.end());
  // Under Wine, Z: is the Unix root and also fixed.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Z:\\"), texts.end());
  }
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  // A root is a letter, a colon and a backslash, three bytes; a longer text would mean that
  // something other than a bare root was listed.
  for (const std::string& text : texts) EXPECT_EQ(text.size(), 3u) << text;
#else
  EXPECT_EQ(roots, std::vector<fs::path>{"/"});
  Sandbox sandbox;
  // A relative home directory must neither add a root nor cause a failure: the answer stays "/".
  sandbox.set_env("HOME", "relative/home");
  EXPECT_EQ(ai_runtime::fixed_drive_roots(), std::vector<fs::path>{"/"});
#endif
}

#ifdef _WIN32
// The system's own texts as they end up inside our sentences: the insert of
// ERROR_BAD_EXE_FORMAT ("%1 is not a valid Win32 application.") filled with
// the path concerned, no closing full stop, and a file failure that reads
// "无法…：path（reason）。" with nothing between the reason and the bracket.
TEST(SystemErrorText, FillsTheInsertAndDropsTheFullStop) {
  const fs::path program = p8("C:\\程序 文件\\ollama.exe");
  std::string filled = ai_runtime::system_error_text(ERROR_BAD_EXE_FORMAT, program);
  EXPECT_EQ(filled.find('%'), std::string::npos) << filled;
  EXPECT_NE(filled.find(u8(program)), std::string::npos) << filled;
  // With no path to insert, the placeholder is removed; a "%1" must not reach the user.
  std::string dropped = ai_runtime::system_error_text(ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(dropped.find('%'), std::string::npos) << dropped;
  for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION, ERROR_BAD_EXE_FORMAT}) {
    std::string text = ai_runtime::system_error_text(static_cast<int>(code), program);
    // An `ASSERT`, because calling `back` on an empty string below would be undefined.
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_FALSE(text.size() >= 3 && text.substr(text.size() - 3) == "。") << text;
    // Windows ends its message texts with a line break, which would split the sentence around it;
    // a text that equals its trimmed form has none left.
    EXPECT_EQ(text, ai_runtime::trim(text)) << text;
  }
  Sandbox sandbox;
  try {
    ai_runtime::read_file(sandbox.base() / p8("缺少.txt"));
    FAIL() << "read a missing file";
  } catch (const ai_runtime::FileSystemError& e) {
    std::string text = e.what();
    // Looks for a full stop directly before the closing bracket, first the ASCII one and then the
    // Chinese one, since the system's language decides which of them its texts would bring.
    EXPECT_EQ(text.find(".）"), std::string::npos) << text;
    EXPECT_EQ(text.find("。）"), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
  }
}
#endif

}  // namespace
