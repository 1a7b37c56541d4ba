// Choice and recording of the model root, against the sandbox: configured,
// recorded, default store, fixed drive by free space, state directory.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/model_root.h"
#include "tests/runtime/store_test_support.h"
#include "tests/support/sandbox.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace store_tests;
using test_support::Sandbox;

// Sandbox directories standing in for drives; the sandbox gives one at start.
fs::path drive(const Sandbox& sandbox, const char* letter) {
  // The letter is just a directory name below the sandbox. Creating a directory that exists
  // already is no error, so a test may call this again for the same letter, as the rows and their
  // expected values do.
  fs::path dir = sandbox.base() / "drives" / letter;
  fs::create_directories(dir);
  return dir;
}

// Joins the drives into one variable, in the given order: C with "100" and D with "" become
// "<C>=100|<D>". An empty figure leaves out the equals sign, which asks for the real free space,
// and "error" makes the drive unreadable. An empty list is written as "none", which yields no
// drives at all; the variable is not left empty or unset.
void set_drives(Sandbox& sandbox, const std::vector<std::pair<fs::path, std::string>>& drives) {
  std::string value;
  for (const auto& [root, free] : drives) {
    if (!value.empty()) value += "|";
    value += u8(root);
    if (!free.empty()) value += "=" + free;
  }
  sandbox.set_env("PARLAVO_TEST_FIXED_DRIVES", value.empty() ? "none" : value);
}

// This directory is only named here, not made, so a test can tell from its existence whether the
// library created the recorded root.
fs::path recorded_root(const Sandbox& sandbox) { return sandbox.base() / p8("记录的") / "models"; }
fs::path default_store(const Sandbox& sandbox) { return sandbox.home() / ".ollama" / "models"; }
fs::path on_drive(const fs::path& drive) { return drive / "Parlavo-AI" / "models"; }
// The state directory and its marker spelled out, not taken from the library:
// an earlier installation wrote them there, and the choice must find them.
fs::path state_models(const Sandbox& sandbox) { return sandbox.local_app_data() / "Corvanel-Runtime" / "models"; }

// The text goes in exactly as given, with no line end added, because several rows depend on the
// precise bytes around the path.
void write_marker(const Sandbox& sandbox, const std::string& text) {
  Sandbox::write_file(sandbox.local_app_data() / "Corvanel-Runtime" / "ollama-model-root.txt", text);
}

// Both members are functions because the paths are known only once a test has built its own
// sandbox. The arrange step runs after the common setup and may therefore undo parts of it, such
// as the record or the drives.
struct RootCase {
  const char* name;
  std::function<void(Sandbox&)> arrange;
  std::function<fs::path(const Sandbox&)> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures, where it would otherwise dump the bytes of the struct.
void PrintTo(const RootCase& c, std::ostream* os) { *os << c.name; }

// One table serves three tests: which root is chosen, that a call without create leaves no trace,
// and that a call with create makes and records the same root. A new row has to hold in all three.
class RootSource : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootSource, FirstAcceptedSourceWins) {
  Sandbox sandbox;
  // Unless a row says otherwise: a recorded root, no default store, two drives.
  write_marker(sandbox, u8(recorded_root(sandbox)));
  // D has more free space than C, so a row that only takes away the record must end on D. That
  // makes D the sign that the choice went past the recorded root and the default store.
  set_drives(sandbox, {{drive(sandbox, "C"), "100"}, {drive(sandbox, "D"), "200"}});
  GetParam().arrange(sandbox);
  // The comparison is made on text because path equality goes element by element and would accept
  // a doubled separator, or on Windows a slash in place of a backslash.
  EXPECT_EQ(u8(ai_runtime::resolve_model_root(false)), u8(GetParam().expected(sandbox)));
}

// The rows follow the order of precedence: configured root, record, default store, drive with the
// most free space, state directory. A row for a later source first has to put the earlier ones out
// of play, which is why many begin by emptying the marker. A rejected configured root falls
// through to the record, not to an error.
const RootCase ROOT_CASES[] = {
    {"configured root is taken as written",
     [](Sandbox& s) { s.set_env("OLLAMA_MODELS", "  " + u8(s.model_root()) + "\t"); },
     [](const Sandbox& s) { return s.model_root(); }},
    {"configured root expands variables",
     [](Sandbox& s) {
       // The configured value is written with forward slashes, so the expected path is joined as
       // text too; the path operator would insert a backslash on Windows and the text comparison
       // would fail.
       s.set_env("PARLAVO_T_BASE", u8(s.base()));
       s.set_env("OLLAMA_MODELS", "${PARLAVO_T_BASE}/store/models");
     },
     [](const Sandbox& s) { return p8(u8(s.base()) + "/store/models"); }},
    {"configured root expands a leading tilde", [](Sandbox& s) { s.set_env("OLLAMA_MODELS", "~/模型"); },
     [](const Sandbox& s) { return p8(u8(s.home()) + "/模型"); }},
    {"relative configured root stays relative", [](Sandbox& s) { s.set_env("OLLAMA_MODELS", "相对/models"); },
     [](const Sandbox&) { return p8("相对/models"); }},
    {"blank configured root counts as absent", [](Sandbox& s) { s.set_env("OLLAMA_MODELS", " \t "); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"configured temp directory itself is rejected", [](Sandbox& s) { s.set_env("OLLAMA_MODELS", u8(s.temp())); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"configured root below temp is rejected",
     [](Sandbox& s) { s.set_env("OLLAMA_MODELS", u8(s.temp() / p8("安装") / "models")); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"configured root beside temp with the same prefix is accepted",
     [](Sandbox& s) { s.set_env("OLLAMA_MODELS", u8(s.temp()) + "-store"); },
     [](const Sandbox& s) { return p8(u8(s.temp()) + "-store"); }},
    {"configured root below LOCALAPPDATA\\Temp is rejected",
     [](Sandbox& s) { s.set_env("OLLAMA_MODELS", u8(s.local_app_data() / "Temp" / "models")); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"configured root with an _MEI component is rejected",
     [](Sandbox& s) { s.set_env("OLLAMA_MODELS", u8(s.base() / "_MEI12345" / "models")); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"_MEI in lower case is rejected too",
     [](Sandbox& s) { s.set_env("OLLAMA_MODELS", u8(s.base() / "_mei9" / "models")); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"_MEI further on in a component does not count",
     [](Sandbox& s) { s.set_env("OLLAMA_MODELS", u8(s.base() / "x_MEI1" / "models")); },
     [](const Sandbox& s) { return s.base() / "x_MEI1" / "models"; }},
    {"recorded root with blanks and line ends around it",
     [](Sandbox& s) { write_marker(s, " \r\n" + u8(recorded_root(s)) + "\r\n\t"); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"recorded root after a byte-order mark",
     [](Sandbox& s) { write_marker(s, "\xEF\xBB\xBF" + u8(recorded_root(s)) + "\r\n"); },
     [](const Sandbox& s) { return recorded_root(s); }},
    {"a byte-order mark and blanks alone mean no record", [](Sandbox& s) { write_marker(s, "\xEF\xBB\xBF \r\n"); },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"temporary recorded root is passed over", [](Sandbox& s) { write_marker(s, u8(s.temp() / "models")); },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"empty marker means no record", [](Sandbox& s) { write_marker(s, ""); },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"blank marker means no record", [](Sandbox& s) { write_marker(s, " \r\n\t\u3000"); },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"empty default store is passed over",
     [](Sandbox& s) {
       // The empty marker removes the record, and the directory made next has no entries.
       // Existence alone does not make a default store count, so the choice moves on to the drives
       // and takes D, 200 against 100.
       write_marker(s, "");
       fs::create_directories(default_store(s));
     },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"default store holding only an empty directory is chosen",
     [](Sandbox& s) {
       // The blobs directory is itself an entry of the store, though it holds nothing. One entry
       // of whatever kind is enough; no model has to be present.
       write_marker(s, "");
       fs::create_directories(ai_runtime::store_blobs_dir(default_store(s)));
     },
     [](const Sandbox& s) { return default_store(s); }},
    {"default store holding a hidden file is chosen",
     [](Sandbox& s) {
       // A file of zero length whose name begins with a dot still counts as an entry, so the
       // listing must not skip hidden names.
       write_marker(s, "");
       Sandbox::write_file(default_store(s) / ".lock", "");
     },
     [](const Sandbox& s) { return default_store(s); }},
    {"a file named like the default store holds no entry",
     [](Sandbox& s) {
       // The store's path is a regular file here and cannot be listed. That has to count as having
       // no entries and must not raise an error, also in the run with create.
       write_marker(s, "");
       Sandbox::write_file(default_store(s), "x");
     },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"equal free space keeps the earlier drive",
     [](Sandbox& s) {
       // D and E tie at 300, and D comes first in the list. A later drive must have strictly more
       // space to win: a comparison with "greater or equal" would give E.
       write_marker(s, "");
       set_drives(s, {{drive(s, "C"), "100"}, {drive(s, "D"), "300"}, {drive(s, "E"), "300"}});
     },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"an unreadable drive is left out",
     [](Sandbox& s) {
       // D would have been the larger drive in the common setup. With its free space unreadable it
       // drops out without failing the call, and C wins with 100.
       write_marker(s, "");
       set_drives(s, {{drive(s, "C"), "100"}, {drive(s, "D"), "error"}});
     },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "C"); }},
    {"a drive with real free space is read",
     [](Sandbox& s) {
       // D has no injected figure, so its real free space is asked for. C is set to 0, so D wins
       // as long as the disk under the sandbox has at least one free byte.
       write_marker(s, "");
       set_drives(s, {{drive(s, "C"), "0"}, {drive(s, "D"), ""}});
     },
     [](const Sandbox& s) { return on_drive(s.base() / "drives" / "D"); }},
    {"no drive gives the state directory",
     [](Sandbox& s) {
       // With neither a record nor a default store nor a drive, the models directory beside the
       // marker is the last resort.
       write_marker(s, "");
       set_drives(s, {});
     },
     [](const Sandbox& s) { return state_models(s); }},
    {"only unreadable drives give the state directory",
     [](Sandbox& s) {
       // The drives are listed but none can be measured, which has to end like an empty list and
       // not with an arbitrary drive.
       write_marker(s, "");
       set_drives(s, {{drive(s, "C"), "error"}, {drive(s, "D"), "error"}});
     },
     [](const Sandbox& s) { return state_models(s); }},
    {"without LOCALAPPDATA the state directory is under home",
     [](Sandbox& s) {
       // Removing the variable also moves the place where the marker is looked for, so the record
       // written by the common setup is no longer found and need not be emptied. The drives must
       // still go, or D would win.
       s.unset_env("LOCALAPPDATA");
       set_drives(s, {});
     },
     [](const Sandbox& s) { return s.home() / "Corvanel-Runtime" / "models"; }},
};

// No name generator is given, so GoogleTest numbers these tests by their index in the table; the
// readable name appears through PrintTo. Inserting a row shifts the numbers of the rows after it.
INSTANTIATE_TEST_SUITE_P(Sources, RootSource, ::testing::ValuesIn(ROOT_CASES));

// The flag separates a missing marker from an empty one, since the text is an empty string in both
// cases.
struct Snapshot {
  bool marker_exists;
  std::string marker;
  std::vector<std::string> entries;
};

// The entries record paths but no contents, so the marker's text is kept beside them; a rewrite in
// place would not show in the list alone.
Snapshot snapshot(const Sandbox& sandbox) {
  Snapshot s{};
  fs::path marker = ai_runtime::model_root_marker();
  s.marker_exists = fs::exists(marker);
  if (s.marker_exists) s.marker = Sandbox::read_file(marker);
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.base())) s.entries.push_back(u8(entry.path()));
  // Directory iteration has no specified order, so two listings of the same tree are comparable
  // only after sorting.
  std::sort(s.entries.begin(), s.entries.end());
  return s;
}

TEST_P(RootSource, WithoutCreateNothingIsCreatedOrRecorded) {
  Sandbox sandbox;
  write_marker(sandbox, u8(recorded_root(sandbox)));
  set_drives(sandbox, {{drive(sandbox, "C"), "100"}, {drive(sandbox, "D"), "200"}});
  GetParam().arrange(sandbox);
  // One row configures a relative root. With the sandbox as current directory, a directory created
  // for it would land inside the tree that the snapshots cover and be noticed.
  ScopedCurrentDirectory cwd(sandbox.base());
  // The snapshot is taken after the arrange step, because that step creates directories and files
  // of its own which must not be counted as the library's.
  Snapshot before = snapshot(sandbox);
  ai_runtime::resolve_model_root(false);
  Snapshot after = snapshot(sandbox);
  EXPECT_EQ(before.marker_exists, after.marker_exists);
  EXPECT_EQ(before.marker, after.marker);
  EXPECT_EQ(before.entries, after.entries);
}

TEST_P(RootSource, WithCreateTheRootExistsAndTheMarkerHoldsExactlyItsText) {
  Sandbox sandbox;
  write_marker(sandbox, u8(recorded_root(sandbox)));
  set_drives(sandbox, {{drive(sandbox, "C"), "100"}, {drive(sandbox, "D"), "200"}});
  GetParam().arrange(sandbox);
  // A relative root is created and then looked up from the current directory, so this object has
  // to stay alive through the directory check below.
  ScopedCurrentDirectory cwd(sandbox.base());
  fs::path root = ai_runtime::resolve_model_root(true);
  EXPECT_EQ(u8(root), u8(GetParam().expected(sandbox)));
  EXPECT_TRUE(fs::is_directory(root));
  // The marker must hold the path and nothing more: no line end, no byte-order mark, and none of
  // the blanks that stood around a configured value or an earlier record.
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(root));
}

// There is no marker at first, so the first call picks D with 200 against 100 and records it.
// Afterwards C has 900 and would win a fresh comparison, but the record is consulted before the
// drives. Without that order, models already stored on D would be out of reach whenever free space
// changed.
TEST(ModelRoot, ARootChosenByFreeSpaceStaysOnceRecorded) {
  Sandbox sandbox;
  set_drives(sandbox, {{drive(sandbox, "C"), "100"}, {drive(sandbox, "D"), "200"}});
  fs::path first = ai_runtime::resolve_model_root(true);
  EXPECT_EQ(first, on_drive(sandbox.base() / "drives" / "D"));
  set_drives(sandbox, {{drive(sandbox, "C"), "900"}, {drive(sandbox, "D"), "200"}});
  EXPECT_EQ(ai_runtime::resolve_model_root(false), first);
}

// The record is replaced even though it was readable and usable; the configured root stands above
// it in the order and becomes the record for later calls.
TEST(ModelRoot, AnAcceptedConfiguredRootOverwritesTheRecord) {
  Sandbox sandbox;
  write_marker(sandbox, u8(recorded_root(sandbox)));
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  ai_runtime::resolve_model_root(true);
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(sandbox.model_root()));
}

// Marker content that names no path: a hand-written GBK file, stray bytes,
// a NUL that would cut the path short.
struct UnusableMarkerCase {
  const char* name;
  // The content is returned as a string with its own length, so that bytes after a NUL reach the
  // marker as well.
  std::function<std::string(const Sandbox&)> content;
};

void PrintTo(const UnusableMarkerCase& c, std::ostream* os) { *os << c.name; }

class UnusableMarker : public ::testing::TestWithParam<UnusableMarkerCase> {};

// With a configured root the record is not needed to decide, so its bad content must not stop the
// call. Reading the marker gives no value and does not throw; the call without create still
// succeeds, and the one with create puts the configured root in the marker.
TEST_P(UnusableMarker, CountsAsNoRecordAndIsReplacedBesideAConfiguredRoot) {
  Sandbox sandbox;
  write_marker(sandbox, GetParam().content(sandbox));
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  EXPECT_EQ(ai_runtime::_marked_model_root(), std::nullopt);
  EXPECT_EQ(ai_runtime::resolve_model_root(false), sandbox.model_root());
  EXPECT_EQ(ai_runtime::resolve_model_root(true), sandbox.model_root());
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(sandbox.model_root()));
  // Repaired: the next call without a configured root finds the record.
  sandbox.unset_env("OLLAMA_MODELS");
  EXPECT_EQ(ai_runtime::resolve_model_root(false), sandbox.model_root());
}

// The configured root is refused, so the marker is next in line. Its content shows that something
// was recorded but not what, and going on to another source could silently abandon an existing
// store. The call therefore fails, unlike the rows where an empty or blank marker simply means no
// record.
TEST_P(UnusableMarker, FailsWhereTheRecordWouldDecideAndCreatesNothing) {
  Sandbox sandbox;
  const std::string content = GetParam().content(sandbox);
  write_marker(sandbox, content);
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.temp() / "models"));  // temporary: rejected
  // The drive is a usable next source, so a choice that quietly skipped the marker would succeed
  // here and be caught.
  set_drives(sandbox, {{drive(sandbox, "C"), "100"}});
  for (bool create : {false, true}) {
    // The handler for FileSystemError stands before the more general one, since behind it a
    // derived type would never be reached. ADD_FAILURE does not leave the test, so both values of
    // create are tried even when the first goes amiss.
    try {
      ai_runtime::resolve_model_root(create);
      ADD_FAILURE() << "no failure with create " << create;
    } catch (const ai_runtime::FileSystemError& e) {
      ADD_FAILURE() << "must not count as a file-system failure: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("模型位置记录文件"), std::string::npos) << e.what();
    }
  }
  // Neither call may alter the marker. The two existence checks matter most for the rows whose
  // content starts with the recorded root: a path cut at the NUL would be exactly that root and
  // would be created.
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), content);
  EXPECT_FALSE(fs::exists(recorded_root(sandbox)));
  EXPECT_FALSE(fs::exists(on_drive(sandbox.base() / "drives" / "C")));
}

INSTANTIATE_TEST_SUITE_P(
    Contents, UnusableMarker,
    ::testing::Values(
        // "D:\模型" saved in GBK by a hand-held editor.
        UnusableMarkerCase{"GBK text", [](const Sandbox&) { return std::string("D:\\\xC4\xA3\xD0\xCD"); }},
        UnusableMarkerCase{"stray bytes after a valid path",
                           [](const Sandbox& s) { return u8(recorded_root(s)) + "\xFF\xFE"; }},
        UnusableMarkerCase{"a byte-order mark in UTF-16",
                           [](const Sandbox&) {
                             // The length is given because the text contains NULs: 2 bytes for the
                             // mark plus 4 for the rest make 6, where the plain constructor would
                             // stop after 3. The literal is split because a D directly after \xFE
                             // would be read as another digit of the hexadecimal escape.
                             return std::string(
                                 "\xFF\xFE"
                                 "D\0:\0",
                                 6);
                           }},
        UnusableMarkerCase{"a NUL inside the path",
                           [](const Sandbox& s) { return u8(recorded_root(s)) + std::string(1, '\0') + "/tail"; }},
        UnusableMarkerCase{
            "a NUL after a byte-order mark",
            [](const Sandbox& s) { return "\xEF\xBB\xBF" + u8(recorded_root(s)) + std::string(1, '\0'); }}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "GBK text" becomes
      // "GBK_text". Two rows must not differ in punctuation alone, or their names would collide.
      // The cast to unsigned char is needed because isalnum is undefined for negative values.
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(ModelRoot, OnlyTheFirstByteOrderMarkIsDropped) {
  Sandbox sandbox;
  // The second mark is valid UTF-8 and so becomes part of the path. Stripping marks in a loop
  // would give back the plain recorded root and fail here.
  write_marker(sandbox, "\xEF\xBB\xBF\xEF\xBB\xBF" + u8(recorded_root(sandbox)));
  EXPECT_EQ(ai_runtime::_marked_model_root(), p8("\xEF\xBB\xBF" + u8(recorded_root(sandbox))));
}

#ifndef _WIN32
TEST(ModelRoot, ARootWhoseTextIsNotUtf8IsNeitherCreatedNorRecorded) {
  Sandbox sandbox;
  write_marker(sandbox, u8(recorded_root(sandbox)));
  // The byte FF never occurs in UTF-8, but POSIX file names may hold it. Such a root can be used
  // as a path, yet it has no UTF-8 text to put in the marker.
  fs::path bad = sandbox.base() / "store\xFF" / "models";
  sandbox.set_env("OLLAMA_MODELS", bad.native());
  // Choosing alone succeeds, because nothing has to be written; the refusal comes only with
  // create.
  EXPECT_EQ(ai_runtime::resolve_model_root(false), bad);
  try {
    ai_runtime::resolve_model_root(true);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    // The message has to be valid UTF-8 itself, so it cannot carry the raw bytes of the path.
    EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
    EXPECT_TRUE(ai_runtime::is_valid_utf8(e.what())) << e.what();
  }
  // The directory must be absent after the failure, which means that the text is checked before
  // anything is created. The marker writer is then called directly to show that it refuses as well
  // and keeps the earlier record.
  EXPECT_FALSE(fs::exists(sandbox.base() / "store\xFF"));
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(recorded_root(sandbox)));
  EXPECT_THROW(ai_runtime::_write_model_root_marker(bad), std::runtime_error);
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(recorded_root(sandbox)));
}
#endif

TEST(ModelRoot, AMarkerThatIsADirectoryMeansNoRecord) {
  Sandbox sandbox;
  // A directory holds no text that could have named a root, so it counts as no record and the
  // choice goes on to the state directory. Contrast this with unusable text in a regular file,
  // which makes the call fail.
  fs::create_directories(ai_runtime::model_root_marker());
  set_drives(sandbox, {});
  EXPECT_EQ(ai_runtime::_marked_model_root(), std::nullopt);
  EXPECT_EQ(ai_runtime::resolve_model_root(false), state_models(sandbox));
}

// A marker far longer than any path (a log or an image saved under its name
// by mistake) names no root; its content never reaches a message.
TEST(ModelRoot, AMarkerFarLongerThanAnyPathNamesNoRoot) {
  Sandbox sandbox;
  // These 10,485,760 bytes are plain ASCII and therefore valid UTF-8, so the length is the only
  // thing that can disqualify them.
  const std::string content(10 * 1024 * 1024, 'a');
  write_marker(sandbox, content);
  EXPECT_FALSE(ai_runtime::_marked_model_root().has_value());
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.temp() / "models"));  // temporary: the record would decide
  set_drives(sandbox, {{drive(sandbox, "C"), "100"}});
  try {
    ai_runtime::resolve_model_root(false);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // The bound shows that the content is not quoted in the message, while the marker's path still
    // is. The failure output is cut to 200 bytes so that a message which did carry the content
    // would not flood the test log.
    EXPECT_LT(text.size(), 1000u);
    EXPECT_NE(text.find("模型位置记录文件"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find(u8(ai_runtime::model_root_marker())), std::string::npos) << text.substr(0, 200);
  }
  // Beside a usable configured root it is replaced.
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  EXPECT_EQ(ai_runtime::resolve_model_root(true), sandbox.model_root());
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(sandbox.model_root()));
}

#ifndef _WIN32
// A named pipe under the marker's name has no writer: opening it for reading
// would wait for ever, on every call, also beside a usable configured root.
TEST(ModelRoot, AMarkerThatIsANamedPipeNeitherBlocksNorCounts) {
  Sandbox sandbox;
  fs::path marker = ai_runtime::model_root_marker();
  fs::create_directories(marker.parent_path());
  ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  // The call runs on its own thread so that the test can give up after ten seconds. The launch
  // policy matters: a deferred call would not start until asked for its result. On a timeout the
  // reader has to be released before the future goes out of scope, because the destructor of a
  // future from std::async waits for the thread.
  auto call = std::async(std::launch::async, [] { return ai_runtime::resolve_model_root(true); });
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Give the blocked reader its end of file, so that the test ends.
    int fd = ::open(marker.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
    call.wait();
    FAIL() << "resolve_model_root waited for a writer of the named pipe";
  }
  // Besides giving the root, get rethrows an exception from the thread, so a failed call is not
  // mistaken for a finished one. The pipe must have been replaced by a regular file, not written
  // into.
  EXPECT_EQ(call.get(), sandbox.model_root());
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(Sandbox::read_file(marker), u8(sandbox.model_root()));
}
#endif

TEST(ModelRoot, ARootBlockedByAFileFailsAndLeavesTheMarker) {
  Sandbox sandbox;
  write_marker(sandbox, u8(recorded_root(sandbox)));
  // The file stands where the root directory should go, so creating the root fails. The old record
  // survives only because the root is created before the marker is written; the reverse order
  // would leave a record of a root that does not exist.
  Sandbox::write_file(sandbox.model_root(), "a file, not a directory");
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  EXPECT_THROW(ai_runtime::resolve_model_root(true), ai_runtime::FileSystemError);
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(recorded_root(sandbox)));
}

// An empty variable differs from an unset one: unset leads to the home directory, while empty is
// taken as it is and gives a path relative to the current directory. The sandbox is made current
// so that the files land inside it, and the marker then holds the relative text
// "Corvanel-Runtime/models", with the platform's separator.
TEST(ModelRoot, EmptyLocalAppDataGivesARelativeStateDirectory) {
  Sandbox sandbox;
  sandbox.set_env("LOCALAPPDATA", "");
  set_drives(sandbox, {});
  ScopedCurrentDirectory cwd(sandbox.base());
  EXPECT_EQ(ai_runtime::runtime_state_dir(), fs::path("Corvanel-Runtime"));
  EXPECT_EQ(ai_runtime::model_root_marker(), fs::path("Corvanel-Runtime") / "ollama-model-root.txt");
  fs::path root = ai_runtime::resolve_model_root(true);
  EXPECT_EQ(root, fs::path("Corvanel-Runtime") / "models");
  EXPECT_TRUE(fs::is_directory(sandbox.base() / "Corvanel-Runtime" / "models"));
  EXPECT_EQ(Sandbox::read_file(sandbox.base() / "Corvanel-Runtime" / "ollama-model-root.txt"), u8(root));
}

struct TemporaryCase {
  const char* name;
  // The sandbox is not const here, because some rows change the environment before they return the
  // path to test.
  std::function<fs::path(Sandbox&)> path;
  bool temporary;
  // Where relative paths count from during the test.
  std::function<fs::path(const Sandbox&)> current_directory = [](const Sandbox& s) { return s.base(); };
};

void PrintTo(const TemporaryCase& c, std::ostream* os) { *os << c.name; }

class TemporaryPath : public ::testing::TestWithParam<TemporaryCase> {};

TEST_P(TemporaryPath, FollowsTheCandidatesAndTheMeiRule) {
  Sandbox sandbox;
  // The current directory is set before the path is built and stays in force for the check. It is
  // declared after the sandbox and is therefore destroyed before it.
  ScopedCurrentDirectory cwd(GetParam().current_directory(sandbox));
  fs::path path = GetParam().path(sandbox);
  EXPECT_EQ(ai_runtime::_is_temporary_path(path), GetParam().temporary) << u8(path);
}

// A path is temporary when it is, or lies below, one of the temp candidates, or when a component
// begins with _MEI in whatever case. The comparison goes by whole components after resolving: temp
// with a "2" appended shares its characters but is a sibling, and "store/../tmp/x" ends below temp
// although it starts elsewhere.
const TemporaryCase TEMPORARY_CASES[] = {
    {"temp itself", [](Sandbox& s) { return s.temp(); }, true},
    {"temp with a trailing separator", [](Sandbox& s) { return p8(u8(s.temp()) + "/"); }, true},
    {"missing directory below temp", [](Sandbox& s) { return s.temp() / p8("不存在") / "models"; }, true},
    {"below temp through ..", [](Sandbox& s) { return s.base() / "store" / ".." / "tmp" / "x"; }, true},
    {"sibling with the same prefix", [](Sandbox& s) { return p8(u8(s.temp()) + "2") / "models"; }, false},
    {"parent of temp", [](Sandbox& s) { return s.base(); }, false},
    {"below LOCALAPPDATA\\Temp", [](Sandbox& s) { return s.local_app_data() / "Temp" / "x"; }, true},
    {"LOCALAPPDATA\\Temp with blanks around LOCALAPPDATA",
     [](Sandbox& s) {
       // The blanks have to be trimmed before Temp is appended. Left in place, the leading ones
       // would make the candidate a relative path and the directory returned here would not match
       // it.
       s.set_env("LOCALAPPDATA", "  " + u8(s.local_app_data()) + " ");
       return s.local_app_data() / "Temp" / "x";
     },
     true},
    {"blank LOCALAPPDATA has no Temp candidate",
     [](Sandbox& s) {
       // After trimming nothing is left, and "Temp" appended to nothing would be a relative path.
       // The current directory is the sandbox base, so such a candidate would resolve to exactly
       // the directory tested here and make it temporary.
       s.set_env("LOCALAPPDATA", "   ");
       return s.base() / "Temp" / "x";
     },
     false},
    {"empty LOCALAPPDATA has no Temp candidate",
     [](Sandbox& s) {
       // Same trap as with blanks, reached without trimming: an empty value must drop the
       // candidate, even though the state directory does accept an empty value as a relative base.
       s.set_env("LOCALAPPDATA", "");
       return s.base() / "Temp" / "x";
     },
     false},
    {"relative path resolved against a temporary current directory", [](Sandbox&) { return fs::path("models"); }, true,
     [](const Sandbox& s) { return s.temp(); }},
    {"relative path resolved against an ordinary current directory", [](Sandbox&) { return fs::path("models"); },
     false},
    {"_MEI component", [](Sandbox& s) { return s.base() / "_MEI4711" / "m"; }, true},
    {"_Mei component in mixed case", [](Sandbox& s) { return s.base() / "_Mei" / "m"; }, true},
    {"MEI without underscore", [](Sandbox& s) { return s.base() / "MEI1" / "m"; }, false},
    {"_MEI later in a name", [](Sandbox& s) { return s.base() / "ab_MEI" / "m"; }, false},
    {"ordinary store", [](Sandbox& s) { return s.model_root(); }, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryPath, ::testing::ValuesIn(TEMPORARY_CASES));

#ifndef _WIN32
TEST(TemporaryPath, ALinkIntoTempIsTemporary) {
  Sandbox sandbox;
  fs::create_directories(sandbox.temp() / "real");
  // The target exists but "models" below it does not, so the part that exists is resolved through
  // the link and the missing rest is appended.
  fs::create_directory_symlink(sandbox.temp() / "real", sandbox.base() / "link");
  EXPECT_TRUE(ai_runtime::_is_temporary_path(sandbox.base() / "link" / "models"));
}
#endif

#ifndef _WIN32
// Links whose targets do not exist yet, as an installer's own links may be:
// the test goes where they point, not where they stand.
struct DanglingLinkCase {
  const char* name;
  std::function<fs::path(const Sandbox&)> arrange;  // makes the links, gives the path to test
  bool temporary;
};

void PrintTo(const DanglingLinkCase& c, std::ostream* os) { *os << c.name; }

class DanglingLink : public ::testing::TestWithParam<DanglingLinkCase> {};

TEST_P(DanglingLink, IsFollowed) {
  Sandbox sandbox;
  // The row with a relative path needs the sandbox base as its starting point; the other rows give
  // absolute paths.
  ScopedCurrentDirectory cwd(sandbox.base());
  fs::path path = GetParam().arrange(sandbox);
  EXPECT_EQ(ai_runtime::_is_temporary_path(path), GetParam().temporary) << u8(path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DanglingLink,
    ::testing::Values(DanglingLinkCase{"into temp",
                                       [](const Sandbox& s) {
                                         // The target is never created, so a check that resolves
                                         // only what exists would stop at the link and see a path
                                         // beside temp. The link has to be read to learn that the
                                         // models would end up below temp.
                                         fs::create_directory_symlink(s.temp() / p8("未建"), s.base() / "link");
                                         return s.base() / "link" / "models";
                                       },
                                       true},
                      DanglingLinkCase{"into temp, the link itself as the path",
                                       [](const Sandbox& s) {
                                         // Here the link is the last component, with nothing
                                         // behind it; it must be followed all the same.
                                         fs::create_directory_symlink(s.temp() / "later", s.base() / "link");
                                         return s.base() / "link";
                                       },
                                       true},
                      DanglingLinkCase{"into temp with a relative target",
                                       [](const Sandbox& s) {
                                         fs::create_directories(s.base() / "a");
                                         // A relative target counts from the directory that holds
                                         // the link: a/../tmp/later is the temp directory. Counted
                                         // from the current directory, the base, it would lead out
                                         // of the sandbox and the answer would be false.
                                         fs::create_directory_symlink("../tmp/later", s.base() / "a" / "link");
                                         return s.base() / "a" / "link" / "models";
                                       },
                                       true},
                      DanglingLinkCase{"a chain of two ending in temp",
                                       [](const Sandbox& s) {
                                         // Following one link is not enough: "first" leads to
                                         // "second", still outside temp, and only the next step
                                         // arrives there.
                                         fs::create_directory_symlink(s.temp() / "later", s.base() / "second");
                                         fs::create_directory_symlink(s.base() / "second", s.base() / "first");
                                         return s.base() / "first" / "models";
                                       },
                                       true},
                      DanglingLinkCase{"a relative path through a link in the current directory",
                                       [](const Sandbox& s) {
                                         fs::create_directory_symlink(s.temp() / "later", s.base() / "link");
                                         return fs::path("link") / "models";
                                       },
                                       true},
                      DanglingLinkCase{"out of temp",
                                       [](const Sandbox& s) {
                                         // The reverse direction: the path stands below temp, but
                                         // its data would go to the store, so it is not temporary.
                                         fs::create_directory_symlink(s.base() / "store" / "later", s.temp() / "link");
                                         return s.temp() / "link" / "models";
                                       },
                                       false},
                      DanglingLinkCase{"a loop of links answers without failing",
                                       [](const Sandbox& s) {
                                         // The links point at each other, so there is no final
                                         // target. The check has to stop and judge the path where
                                         // it stands, which is below the base and not below temp.
                                         fs::create_directory_symlink(s.base() / "b", s.base() / "a");
                                         fs::create_directory_symlink(s.base() / "a", s.base() / "b");
                                         return s.base() / "a" / "models";
                                       },
                                       false}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(TemporaryPath, NeverFailsAfterTheCurrentDirectoryWasDeleted) {
  Sandbox sandbox;
  fs::path gone = sandbox.temp() / "gone";
  fs::create_directories(gone);
  ScopedCurrentDirectory cwd(gone);
  // POSIX allows the current directory to be removed while a process is in it; after that the
  // system can no longer name it. The assertion below confirms this state, since the rest of the
  // test proves nothing without it.
  fs::remove(gone);
  std::error_code ec;
  fs::path unknown = fs::current_path(ec);
  ASSERT_TRUE(ec) << "the system still knows the deleted current directory: " << unknown;
  // The deleted directory was below temp, but that can no longer be found out, so a relative path
  // counts as not temporary and nothing is thrown. The two absolute paths need no current
  // directory and get their usual answers.
  EXPECT_FALSE(ai_runtime::_is_temporary_path("models"));
  EXPECT_TRUE(ai_runtime::_is_temporary_path(sandbox.temp() / "models"));
  EXPECT_FALSE(ai_runtime::_is_temporary_path(sandbox.model_root()));
  // The choice of the root goes on with the relative configured root.
  sandbox.set_env("OLLAMA_MODELS", "models");
  EXPECT_EQ(ai_runtime::resolve_model_root(false), fs::path("models"));
}

TEST(TemporaryPath, AnUnresolvablePathFallsBackToItsAbsoluteForm) {
  Sandbox sandbox;
  // A link loop makes canonical resolution fail; the test must still answer.
  fs::create_directory_symlink("loop", sandbox.temp() / "loop");
  // Each link has its own name as its target and so points at itself. One stands in temp and one
  // outside, so the fallback must give both answers and cannot pass by returning a constant.
  fs::create_directory_symlink("loop", sandbox.base() / "loop");
  // This fixes the precondition: if resolution ever succeeded here, the two checks below would no
  // longer exercise the fallback to the absolute form.
  ASSERT_THROW(ai_runtime::canonical_path(sandbox.temp() / "loop" / "x"), ai_runtime::FileSystemError);
  EXPECT_TRUE(ai_runtime::_is_temporary_path(sandbox.temp() / "loop" / "x"));
  EXPECT_FALSE(ai_runtime::_is_temporary_path(sandbox.base() / "loop" / "x"));
}
#endif

#ifdef _WIN32
TEST(TemporaryPath, CaseDifferingTempIsTemporaryOnWindows) {
  Sandbox sandbox;
  std::wstring upper = sandbox.temp().native();
  // The whole path is raised to upper case, not just the last name, so each component has to be
  // compared without regard to case.
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  sandbox.set_env("OLLAMA_MODELS", u8(fs::path(upper) / "models"));
  write_marker(sandbox, u8(recorded_root(sandbox)));
  EXPECT_TRUE(ai_runtime::_is_temporary_path(fs::path(upper)));
  EXPECT_EQ(ai_runtime::resolve_model_root(false), recorded_root(sandbox));
}

TEST(TemporaryPath, TempGivenInShortFormCatchesTheLongForm) {
  Sandbox sandbox;
  fs::path long_temp = sandbox.base() / p8("临时文件夹 long name");
  fs::create_directories(long_temp);
  std::wstring short_text(MAX_PATH, L'\0');
  // On success the result is the length without the closing NUL, and 0 means failure. The string
  // is then cut to that length, because the remaining NULs of the buffer would otherwise become
  // part of the path.
  DWORD n = GetShortPathNameW(long_temp.c_str(), short_text.data(), MAX_PATH);
  ASSERT_GT(n, 0u);
  short_text.resize(n);
  // A volume may have short names turned off; the call then gives back the long name, and the test
  // would compare a path with itself.
  if (ai_runtime::paths_equal(fs::path(short_text), long_temp)) GTEST_SKIP() << "no short names on this volume";
  // Both variables get the short form, so the long one is no longer in either and can be matched
  // only by resolving the candidate.
  sandbox.set_env("TMP", u8(fs::path(short_text)));
  sandbox.set_env("TEMP", u8(fs::path(short_text)));
  EXPECT_TRUE(ai_runtime::_is_temporary_path(long_temp / "models"));
}

TEST(TemporaryPath, ConfiguredRootWithPercentReferenceIsExpanded) {
  Sandbox sandbox;
  sandbox.set_env("PARLAVO_T_TEMP", u8(sandbox.temp()));
  // The reference has to be expanded before the check for temporary paths. Tested unexpanded, the
  // value would look like an ordinary relative path and be accepted in place of the record.
  sandbox.set_env("OLLAMA_MODELS", "%PARLAVO_T_TEMP%\\models");
  write_marker(sandbox, u8(recorded_root(sandbox)));
  EXPECT_EQ(ai_runtime::resolve_model_root(false), recorded_root(sandbox));
}

TEST(FixedDrives, WithoutInjectionTheSystemDrivesAreUsed) {
  Sandbox sandbox;
  sandbox.unset_env("PARLAVO_TEST_FIXED_DRIVES");
  std::vector<fs::path> roots = ai_runtime::_fixed_drive_roots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots, ai_runtime::fixed_drive_roots());
  // This assumes that the machine running the test has a fixed drive C and that the system list
  // begins with it.
  EXPECT_EQ(u8(roots.front()), "C:\\");
}
#endif

TEST(FixedDrives, InjectionListsTheDrivesInOrder) {
  Sandbox sandbox;
  // The drive marked "error" is still listed: listing the roots does not look at free space, and
  // an unreadable drive is left out only when the choice is made.
  set_drives(sandbox, {{drive(sandbox, "C"), "1"}, {drive(sandbox, "D"), "error"}, {drive(sandbox, "E"), ""}});
  EXPECT_EQ(ai_runtime::_fixed_drive_roots(),
            (std::vector<fs::path>{drive(sandbox, "C"), drive(sandbox, "D"), drive(sandbox, "E")}));
  set_drives(sandbox, {});
  EXPECT_TRUE(ai_runtime::_fixed_drive_roots().empty());
}

TEST(OllamaEnvironment, GivesTheChosenRootAndTheRuntimeSettings) {
  Sandbox sandbox;
  write_marker(sandbox, u8(recorded_root(sandbox)));
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.temp() / "models"));  // temporary: rejected
  sandbox.set_env("OLLAMA_HOST", "127.0.0.1:11435");
  sandbox.set_env("OLLAMA_NUM_PARALLEL", "4");
  sandbox.set_env("TERM", "xterm-256color");
  sandbox.set_env("PARLAVO_T_PASSED", "值");

  // The settings that the runtime fixes replace inherited values, so the 4 set for
  // OLLAMA_NUM_PARALLEL becomes 1 and TERM becomes "dumb". The host and unrelated variables pass
  // through. OLLAMA_MODELS holds the root that was finally chosen, not the rejected one from the
  // environment.
  ai_runtime::Environment env = ai_runtime::ollama_environment();
  EXPECT_EQ(env.at("OLLAMA_MODELS"), u8(recorded_root(sandbox)));
  EXPECT_EQ(env.at("OLLAMA_NUM_PARALLEL"), "1");
  EXPECT_EQ(env.at("OLLAMA_MAX_LOADED_MODELS"), "1");
  EXPECT_EQ(env.at("NO_COLOR"), "1");
  EXPECT_EQ(env.at("TERM"), "dumb");
  EXPECT_EQ(env.at("OLLAMA_NOPRUNE"), "1");
  EXPECT_EQ(env.at("OLLAMA_HOST"), "127.0.0.1:11435");
  EXPECT_EQ(env.at("PARLAVO_T_PASSED"), "值");

  // The tool's own environment is unchanged; the root was created and recorded.
  EXPECT_EQ(ai_runtime::env_get("OLLAMA_MODELS"), u8(sandbox.temp() / "models"));
  EXPECT_EQ(ai_runtime::env_get("TERM"), "xterm-256color");
  EXPECT_TRUE(fs::is_directory(recorded_root(sandbox)));
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(recorded_root(sandbox)));
}

TEST(OllamaEnvironment, PassesARootFailureOn) {
  Sandbox sandbox;
  // Building the environment also creates the root, so a file in its place makes the call throw.
  // The caller gets no environment that points at an unusable root.
  Sandbox::write_file(sandbox.model_root(), "file in the way");
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  EXPECT_THROW(ai_runtime::ollama_environment(), ai_runtime::FileSystemError);
}

}  // namespace
