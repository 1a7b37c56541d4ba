// Store paths, the completeness test, the download location and the
// metadata record, against a sandbox store.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/store_layout.h"
#include "tests/runtime/store_test_support.h"
#include "tests/support/sandbox.h"

namespace {

using namespace store_tests;
using test_support::Sandbox;

// The layout is spelled out in these tests, not taken from the library: files
// already stored and the Ollama runtime rely on exactly these names.
fs::path manifests(const fs::path& root) { return root / "manifests" / "registry.ollama.ai" / "library"; }

// The test passes name to model_manifest_path and expects the file tag inside the directory model,
// both under the library directory. Both fields hold the normalised text, so "  QWEN3:8B \n" is
// paired with "qwen3" and "8b".
struct ManifestCase {
  const char* name;
  const char* model;
  const char* tag;
};

class ManifestPath : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestPath, NormalisesTheNameAndDefaultsTheTag) {
  Sandbox sandbox;
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  // Paths are compared, not files: the manifest need not exist for its path to be worked out.
  EXPECT_EQ(ai_runtime::model_manifest_path(GetParam().name),
            manifests(sandbox.model_root()) / p8(GetParam().model) / p8(GetParam().tag));
}

// The name is trimmed and lowercased, then split at its first colon, so "a:b:c" gives model "a"
// and tag "b:c". A missing tag and an empty one ("qwen3:") both become "latest". Lowercasing
// covers the tag as well: "q4_K_M" ends up as "q4_k_m".
INSTANTIATE_TEST_SUITE_P(
    Names, ManifestPath,
    ::testing::Values(ManifestCase{"qwen3:8b", "qwen3", "8b"}, ManifestCase{"  QWEN3:8B \n", "qwen3", "8b"},
                      ManifestCase{"qwen3", "qwen3", "latest"}, ManifestCase{"qwen3:", "qwen3", "latest"},
                      ManifestCase{"llama3.2:3b-instruct-q4_K_M", "llama3.2", "3b-instruct-q4_k_m"},
                      ManifestCase{"a:b:c", "a", "b:c"}));

// A plain TEST may share the name ManifestPath with the parameterised suite because the
// instantiated suite is registered as Names/ManifestPath, so GoogleTest does not see two fixtures
// under one suite name.
TEST(ManifestPath, DefaultsToTheModelName) {
  Sandbox sandbox;
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  EXPECT_EQ(ai_runtime::model_manifest_path(), manifests(sandbox.model_root()) / "qwen3" / "8b");
  // MODEL_NAME passed explicitly must give the same path as its untidy spelling, which ties the
  // constant to the normalisation.
  EXPECT_EQ(ai_runtime::model_manifest_path("  QWEN3:8B "), ai_runtime::model_manifest_path(ai_runtime::MODEL_NAME));
}

class RejectedModelName : public ::testing::TestWithParam<const char*> {};

// Both entry points that take a name have to refuse it with an exception. For
// model_artifacts_valid this matters because a plain false would read as "not installed yet"
// instead of "not a usable name".
TEST_P(RejectedModelName, WouldLeaveTheManifestsTree) {
  Sandbox sandbox;
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  try {
    ai_runtime::model_manifest_path(GetParam());
    // Reached when nothing was thrown. FAIL records a fatal failure and returns from the test, so
    // the checks after the catch block are skipped in that case.
    FAIL() << "accepted " << GetParam();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start of the text, so a result of 0 means that
    // the message begins with these words. What follows them is left open, and is printed on
    // failure.
    EXPECT_EQ(std::string(e.what()).rfind("模型名称无效", 0), 0u) << e.what();
  }
  EXPECT_THROW(ai_runtime::model_artifacts_valid(GetParam()), std::runtime_error);
  // Refusal must come before any directory is made: neither call may leave a store root behind.
  EXPECT_FALSE(fs::exists(sandbox.model_root()));
}

// The name is judged before the root is sought: a marker that would fail the
// root's choice must not hide the name's own failure.
TEST_P(RejectedModelName, IsRefusedBeforeTheRootIsSought) {
  Sandbox sandbox;
  // The literal is split in two because D is a hexadecimal digit and would otherwise be read as
  // part of the \xFE escape. The length 6 is given because the text holds NUL bytes, at which a
  // string built from the pointer alone would stop.
  Sandbox::write_file(ai_runtime::model_root_marker(), std::string("\xFF\xFE"
                                                                   "D\0:\0",
                                                                   6));
  // Proves the premise: with this marker, choosing the root does fail. Without this check the test
  // would pass even if the marker were harmless, and would say nothing about the order.
  // OLLAMA_MODELS is not set here, unlike in the test above.
  ASSERT_THROW(ai_runtime::resolve_model_root(false), std::runtime_error);
  try {
    ai_runtime::model_manifest_path(GetParam());
    FAIL() << "accepted " << GetParam();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("模型名称无效", 0), 0u) << e.what();
  }
}

// The model part may not be empty, "." or "..", nor hold either kind of slash, whatever the
// platform. The same goes for the tag, except that an empty tag is allowed and means "latest".
// Blanks alone count as empty because trimming comes first.
INSTANTIATE_TEST_SUITE_P(Names, RejectedModelName,
                         ::testing::Values("../x", "a/b", "a\\b", "..:8b", ".:8b", ":8b", "", "   ", "qwen3:..",
                                           "qwen3:.", "qwen3:a/b", "qwen3:a\\b", "qwen3:../../x"));

TEST(BlobPath, NamesTheBlobAfterTheDigestOfTheIdentity) {
  Sandbox sandbox;
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  EXPECT_EQ(ai_runtime::model_blob_path(),
            sandbox.model_root() / "blobs" / (std::string("sha256-") + ai_runtime::MODEL_SHA256));
  // Changed after the first call on purpose: the digest is looked up on each call, not kept from
  // the first. It is also lowercased for the file name, so "ABC123" gives "sha256-abc123".
  sandbox.set_env("PARLAVO_TEST_MODEL_SHA256", "ABC123");
  EXPECT_EQ(ai_runtime::model_blob_path(), sandbox.model_root() / "blobs" / "sha256-abc123");
}

TEST(StorePaths, LeaveAMissingRootMissingAndTheMarkerUntouched) {
  Sandbox sandbox;
  fs::path marker = ai_runtime::model_root_marker();
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  // The results are dropped because the side effects are what is tested: working out a path or
  // checking for a model must neither create the root nor record it in the marker.
  ai_runtime::model_blob_path();
  ai_runtime::model_manifest_path();
  EXPECT_FALSE(ai_runtime::model_artifacts_valid());
  EXPECT_FALSE(fs::exists(sandbox.model_root()));
  EXPECT_FALSE(fs::exists(marker));

  // Second half: a marker that already exists must keep its bytes, even though they differ from
  // the root now in use.
  Sandbox::write_file(marker, "old record");
  ai_runtime::model_blob_path();
  EXPECT_EQ(Sandbox::read_file(marker), "old record");
}

// The same layout at a root the caller names, such as an earlier
// installation's store: nothing is resolved, created or recorded.
TEST(StorePaths, AtAGivenRootFollowTheSameLayout) {
  Sandbox sandbox;
  // Points the configured store somewhere other than root. If one of the functions below resolved
  // the store itself, its path would begin with model_root instead of root and the comparison
  // would fail.
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  const fs::path root = sandbox.base() / p8("旧版") / "models";
  EXPECT_EQ(ai_runtime::store_blobs_dir(root), root / "blobs");
  EXPECT_EQ(ai_runtime::store_manifests_dir(root), root / "manifests");
  EXPECT_EQ(ai_runtime::store_blob_path(root, "e2d9b972"), root / "blobs" / "sha256-e2d9b972");
  EXPECT_EQ(ai_runtime::store_manifest_path(root), manifests(root) / "qwen3" / "8b");
  // Names get the same treatment as in model_manifest_path: " QWEN3 " is trimmed and lowercased,
  // and its missing tag becomes "latest".
  EXPECT_EQ(ai_runtime::store_manifest_path(root, " QWEN3 "), manifests(root) / "qwen3" / "latest");
  EXPECT_THROW(ai_runtime::store_manifest_path(root, "../x"), std::runtime_error);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(sandbox.model_root()));
  EXPECT_FALSE(fs::exists(ai_runtime::model_root_marker()));
}

// An earlier version's unfinished download is found by this name: ".part"
// after the whole file name, extension and all, in the same directory.
TEST(PartialPath, AppendsDotPartToTheWholeName) {
  // Replacing the extension would give "Qwen3-8B-Q4_K_M.part" and miss the earlier file. The
  // second case has neither directory nor extension, and the Chinese names check that the suffix
  // is added without harm to the encoding.
  EXPECT_EQ(ai_runtime::partial_path_of(p8("下载") / "Qwen3-8B-Q4_K_M.gguf"), p8("下载") / "Qwen3-8B-Q4_K_M.gguf.part");
  EXPECT_EQ(ai_runtime::partial_path_of(p8("模型")), p8("模型.part"));
}

// One state of the store and one question about it. manifest_of and blob_size_delta say what is
// written beforehand; asked is the name then given to model_artifacts_valid, and valid is the
// answer expected.
struct ArtifactsCase {
  const char* name;
  const char* manifest_of;    // model name whose manifest file exists, or "dir" for a directory in its place
  long long blob_size_delta;  // relative to the identity's size; "no blob" when NO_BLOB
  const char* asked;
  bool valid;
};
// A marker value far from the real deltas of -1, 0 and 1, so it cannot be mistaken for a size.
constexpr long long NO_BLOB = 1LL << 40;

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const ArtifactsCase& c, std::ostream* os) { *os << c.name; }

class ArtifactsValid : public ::testing::TestWithParam<ArtifactsCase> {};

TEST_P(ArtifactsValid, NeedManifestFileAndBlobOfExactSize) {
  const ArtifactsCase& c = GetParam();
  Sandbox sandbox;
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  // A small identity, so that blobs of the "model's" size are cheap to write.
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", "64");
  if (std::string(c.manifest_of) == "dir") {
    // Creating "inner" makes the manifest path itself a directory, so a test for mere existence
    // would wrongly be satisfied.
    fs::create_directories(ai_runtime::model_manifest_path() / "inner");
  } else if (*c.manifest_of != '\0') {
    // The content is deliberately no manifest at all. The "complete" case still expects true,
    // which fixes that the check looks for the file and does not parse it.
    Sandbox::write_file(ai_runtime::model_manifest_path(c.manifest_of), "not even json");
  }
  if (c.blob_size_delta != NO_BLOB) {
    // With the size set to 64, a delta of -1 writes 63 bytes and a delta of 1 writes 65. The file
    // has to lie at the path named after the digest, but its bytes are not hashed: a run of 'x'
    // passes.
    Sandbox::write_file(ai_runtime::model_blob_path(),
                        std::string(static_cast<std::size_t>(64 + c.blob_size_delta), 'x'));
  }
  EXPECT_EQ(ai_runtime::model_artifacts_valid(c.asked), c.valid);
}

// The blob belongs to the build's identity and not to the name asked for, so "other:tag" counts as
// complete once it has a manifest, with the same blob. The manifest does depend on the name: with
// just "qwen3:8b" registered, "other:tag" is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Stores, ArtifactsValid,
    ::testing::Values(ArtifactsCase{"complete", "qwen3:8b", 0, "qwen3:8b", true},
                      ArtifactsCase{"name in capitals", "qwen3:8b", 0, " QWEN3:8B ", true},
                      ArtifactsCase{"blob one byte short", "qwen3:8b", -1, "qwen3:8b", false},
                      ArtifactsCase{"blob one byte long", "qwen3:8b", 1, "qwen3:8b", false},
                      ArtifactsCase{"no blob", "qwen3:8b", NO_BLOB, "qwen3:8b", false},
                      ArtifactsCase{"no manifest", "", 0, "qwen3:8b", false},
                      ArtifactsCase{"manifest is a directory", "dir", 0, "qwen3:8b", false},
                      ArtifactsCase{"another model's manifest with our blob", "other:tag", 0, "other:tag", true},
                      ArtifactsCase{"another model asked, only ours registered", "qwen3:8b", 0, "other:tag", false}));

TEST(ArtifactsValid, ABlobThatIsADirectoryIsIncomplete) {
  Sandbox sandbox;
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  Sandbox::write_file(ai_runtime::model_manifest_path(), "{}");
  // The manifest is in order here, so the blob alone decides the answer.
  fs::create_directories(ai_runtime::model_blob_path());
  EXPECT_FALSE(ai_runtime::model_artifacts_valid());
}

// Unlike the blob and manifest paths, asking for the download path has effects: it creates the
// store root and the downloads directory and records the root in the marker. The model file itself
// is not created.
TEST(DownloadPath, LiesBesideTheStoreAndIsCreated) {
  Sandbox sandbox;
  fs::path root = sandbox.base() / "drives" / "C" / "Parlavo-AI" / "models";
  sandbox.set_env("OLLAMA_MODELS", u8(root));
  fs::path path = ai_runtime::model_download_path();
  EXPECT_EQ(path, sandbox.base() / "drives" / "C" / "Parlavo-AI" / "downloads" / "Qwen3-8B-Q4_K_M.gguf");
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(Sandbox::read_file(ai_runtime::model_root_marker()), u8(root));
}

TEST(DownloadPath, ForTheDefaultStoreLiesUnderDotOllama) {
  Sandbox sandbox;
  // The test sets no OLLAMA_MODELS; a store already present under the home directory is what makes
  // the default location the choice.
  fs::create_directories(sandbox.home() / ".ollama" / "models" / "blobs");
  EXPECT_EQ(ai_runtime::model_download_path(), sandbox.home() / ".ollama" / "downloads" / "Qwen3-8B-Q4_K_M.gguf");
}

// With neither a configured root nor a store under the home directory, the choice falls on the
// sandbox's drive.
TEST(DownloadPath, ForADriveChosenByFreeSpaceLiesUnderParlavoAI) {
  Sandbox sandbox;
  EXPECT_EQ(ai_runtime::model_download_path(), sandbox.drive() / "Parlavo-AI" / "downloads" / "Qwen3-8B-Q4_K_M.gguf");
}

TEST(DownloadPath, ARootWrittenWithATrailingSeparatorHasTheSameParent) {
  Sandbox sandbox;
  // For a path that ends in a separator, parent_path() removes just the separator: "store/models/"
  // gives "store/models". Used as it stands, that would put downloads inside the store.
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()) + "/");
  EXPECT_EQ(ai_runtime::model_download_path(), sandbox.base() / "store" / "downloads" / "Qwen3-8B-Q4_K_M.gguf");
}

// Roots whose text ends in "." or "..": the download directory goes beside
// the store they name, never into it. Relative ones count from base/a/b.
struct DottedRootCase {
  const char* name;
  // Functions rather than strings, because the sandbox's base directory is known only once the
  // test runs, while the cases are listed before that.
  std::function<std::string(const Sandbox&)> root;
  std::function<fs::path(const Sandbox&)> downloads;
};

void PrintTo(const DottedRootCase& c, std::ostream* os) { *os << c.name; }

class DottedRoot : public ::testing::TestWithParam<DottedRootCase> {};

TEST_P(DottedRoot, TheDownloadDirectoryLiesBesideTheStore) {
  Sandbox sandbox;
  // Two levels deep, so that the root ".." (base/a) still has its downloads directory,
  // base/downloads, within the sandbox.
  fs::create_directories(sandbox.base() / "a" / "b");
  // Declared after the sandbox and so destroyed before it: the old current directory is back by
  // the time the sandbox is torn down.
  ScopedCurrentDirectory cwd(sandbox.base() / "a" / "b");
  const std::string root = GetParam().root(sandbox);
  sandbox.set_env("OLLAMA_MODELS", root);
  fs::path path = ai_runtime::model_download_path();
  EXPECT_EQ(path, GetParam().downloads(sandbox) / "Qwen3-8B-Q4_K_M.gguf");
  // The comparison above is of path text; from here on the places on disk are compared.
  // fs::canonical throws for a path that does not exist, so it has to follow model_download_path,
  // which creates both directories.
  fs::path store = fs::canonical(p8(root));
  fs::path downloads = fs::canonical(path.parent_path());
  EXPECT_FALSE(ai_runtime::path_is_ancestor(store, downloads)) << u8(downloads) << " inside " << u8(store);
  // Being outside the store is not enough; both must have the same parent. For "store/models/.."
  // the store is base/store and the downloads directory is base/downloads, so both parents are
  // base.
  EXPECT_TRUE(ai_runtime::paths_equal(downloads.parent_path(), store.parent_path())) << u8(downloads);
}

// Dots are resolved before the parent is taken: "store/x/y/../.." names store, so downloads goes
// into base, while "store/models/./." still names models and gives store/downloads. Relative roots
// give relative results, "../downloads" for both "." and "models/..".
INSTANTIATE_TEST_SUITE_P(
    Cases, DottedRoot,
    ::testing::Values(
        DottedRootCase{"ends in dot dot", [](const Sandbox& s) { return u8(s.base() / "store" / "models") + "/.."; },
                       [](const Sandbox& s) { return s.base() / "downloads"; }},
        DottedRootCase{"ends in dot dot and a separator",
                       [](const Sandbox& s) { return u8(s.base() / "store" / "models") + "/../"; },
                       [](const Sandbox& s) { return s.base() / "downloads"; }},
        DottedRootCase{"ends in two dot dots",
                       [](const Sandbox& s) { return u8(s.base() / "store" / "x" / "y") + "/../.."; },
                       [](const Sandbox& s) { return s.base() / "downloads"; }},
        DottedRootCase{"ends in dots", [](const Sandbox& s) { return u8(s.base() / "store" / "models") + "/./."; },
                       [](const Sandbox& s) { return s.base() / "store" / "downloads"; }},
        DottedRootCase{"relative, ends in dot dot", [](const Sandbox&) { return std::string("models/.."); },
                       [](const Sandbox&) { return fs::path("..") / "downloads"; }},
        DottedRootCase{"the current directory", [](const Sandbox&) { return std::string("."); },
                       [](const Sandbox&) { return fs::path("..") / "downloads"; }},
        DottedRootCase{"the parent directory", [](const Sandbox&) { return std::string(".."); },
                       [](const Sandbox&) { return fs::path("..") / ".." / "downloads"; }}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "ends in dots"
      // becomes "ends_in_dots". The cast is needed because isalnum is undefined for negative char
      // values.
      std::string name;
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

#ifdef _WIN32
// Windows roots whose root part the standard library's mingw-w64 build does
// not know: its normal form of "\\nas\share\models" is "\nas\share\models",
// a folder on the current drive, and "\\?\C:\x" loses a separator. Also the
// system's own trimming of trailing dots and spaces from the last name, which
// makes "models\..." name "models" itself.
struct WindowsRootCase {
  const char* name;
  const wchar_t* root;
  const wchar_t* downloads;
};

void PrintTo(const WindowsRootCase& c, std::ostream* os) { *os << c.name; }

class WindowsRoot : public ::testing::TestWithParam<WindowsRootCase> {};

TEST_P(WindowsRoot, TheDownloadDirectoryLiesBesideTheStore) {
  // Calls the path computation directly, so shares and drives that do not exist can be used.
  // native() compares the exact text: path equality works by components and would not notice a
  // forward slash left in the result.
  EXPECT_EQ(ai_runtime::_download_directory(fs::path(GetParam().root)).native(), std::wstring(GetParam().downloads));
}

// A share or drive root has no parent, so downloads goes directly inside it, and ".." cannot climb
// above a share. Elsewhere the last name is replaced: "\\nas\ai\a\models\.." names "a", which
// gives "\\nas\ai\downloads".
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsRoot,
    ::testing::Values(
        WindowsRootCase{"share_subdirectory", L"\\\\nas\\ai\\models", L"\\\\nas\\ai\\downloads"},
        WindowsRootCase{"share_itself", L"\\\\nas\\ai", L"\\\\nas\\ai\\downloads"},
        WindowsRootCase{"share_with_dot_dot", L"\\\\nas\\ai\\a\\models\\..", L"\\\\nas\\ai\\downloads"},
        WindowsRootCase{"share_dot_dot_above_it", L"\\\\nas\\ai\\..\\..", L"\\\\nas\\ai\\downloads"},
        WindowsRootCase{"extended_drive", L"\\\\?\\D:\\Parlavo-AI\\models", L"\\\\?\\D:\\Parlavo-AI\\downloads"},
        WindowsRootCase{"extended_drive_root", L"\\\\?\\D:\\", L"\\\\?\\D:\\downloads"},
        WindowsRootCase{"extended_share", L"\\\\?\\UNC\\nas\\ai\\models", L"\\\\?\\UNC\\nas\\ai\\downloads"},
        WindowsRootCase{"drive", L"D:\\Parlavo-AI\\models", L"D:\\Parlavo-AI\\downloads"},
        WindowsRootCase{"drive_root", L"D:\\", L"D:\\downloads"},
        WindowsRootCase{"forward_slashes", L"D:/Parlavo-AI/models/", L"D:\\Parlavo-AI\\downloads"},
        WindowsRootCase{"three_dots_name_the_directory_before", L"D:\\AI\\models\\...", L"D:\\AI\\downloads"},
        WindowsRootCase{"trailing_dot_and_space", L"D:\\AI\\models. .", L"D:\\AI\\downloads"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadPath, AnExtendedLengthRootKeepsItsPrefix) {
  Sandbox sandbox;
  // Windows takes a path with this prefix as it is written and does not complete relative ones,
  // hence fs::absolute first.
  fs::path root = L"\\\\?\\" + fs::absolute(sandbox.model_root()).native();
  sandbox.set_env("OLLAMA_MODELS", u8(root));
  EXPECT_EQ(ai_runtime::model_download_path().native(),
            L"\\\\?\\" + fs::absolute(sandbox.base() / "store" / "downloads" / "Qwen3-8B-Q4_K_M.gguf").native());
  EXPECT_TRUE(fs::is_directory(sandbox.base() / "store" / "downloads"));
}
#endif

TEST(DownloadPath, FailsWhenTheDownloadDirectoryCannotBeCreated) {
  Sandbox sandbox;
  sandbox.set_env("OLLAMA_MODELS", u8(sandbox.model_root()));
  // A plain file occupies the name the directory needs. The error must reach the caller instead of
  // a path into which nothing could be written.
  Sandbox::write_file(sandbox.base() / "store" / "downloads", "a file in the way");
  EXPECT_THROW(ai_runtime::model_download_path(), ai_runtime::FileSystemError);
}

TEST(RuntimeMetadata, FiveMembersInOrderWithAnIntegerSize) {
  Sandbox sandbox;
  // ordered_json keeps members in the order of insertion; the ordinary json type would sort them
  // by key.
  nlohmann::ordered_json record = ai_runtime::runtime_metadata();
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "model_url", "model_file", "model_sha256", "model_size"}));
  EXPECT_EQ(record["model"], "qwen3:8b");
  EXPECT_EQ(record["model_url"], ai_runtime::MODEL_URL);
  EXPECT_EQ(record["model_file"], "Qwen3-8B-Q4_K_M.gguf");
  EXPECT_EQ(record["model_sha256"], ai_runtime::MODEL_SHA256);
  EXPECT_TRUE(record["model_size"].is_number_integer());
  // 5027783488 is larger than the 4294967295 that 32 bits can hold, so a narrower type on the way
  // would change the number.
  EXPECT_EQ(record["model_size"].get<std::uint64_t>(), 5027783488ULL);
  // The closing brace in the pattern shows that the size comes last and is written as plain
  // digits, without a fraction or an exponent.
  EXPECT_NE(record.dump().find("\"model_size\":5027783488}"), std::string::npos) << record.dump();
}

// The record must describe the identity in force, overrides included, and not the built-in
// constants.
TEST(RuntimeMetadata, FollowsTheIdentityOfTheBuild) {
  Sandbox sandbox;
  sandbox.set_env("PARLAVO_TEST_MODEL_URL", "https://127.0.0.1:1/m.gguf");
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", "12");
  nlohmann::ordered_json record = ai_runtime::runtime_metadata();
  EXPECT_EQ(record["model_url"], "https://127.0.0.1:1/m.gguf");
  EXPECT_EQ(record["model_size"], 12);
}

}  // namespace
