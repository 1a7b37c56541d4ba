// import_model against the stand-in runtime: blob placement, the records, the
// `show` check and what each ending leaves in the store.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/sha256.h"
#include "runtime/store_layout.h"
#include "tests/support/http_test_server.h"
#include "tests/support/planted_link.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"
#include "tests/support/undeletable_file.h"

#ifdef _WIN32
#include "tests/support/file_holder.h"
#else
#include "tests/support/private_mount_namespace.h"
#endif

#ifdef _WIN32
#include <windows.h>

#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using ai_runtime::path_from_utf8;
using ai_runtime::path_to_utf8;

const std::string TEST_SHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint64_t TEST_SIZE = 64;
const std::string MOVE_LINE = "正在将翻译模型写入 Ollama 模型库...";
const std::string SUCCESS_PREFIX = "翻译模型已注册到 Ollama：";

// An identity of the file that a rename keeps: device and inode, or the
// volume serial and file index.
std::pair<std::uint64_t, std::uint64_t> file_identity(const fs::path& path) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path_to_utf8(path));
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot stat " + path_to_utf8(path));
  return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.native());
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
#endif
}

// A file of `size` bytes that occupies (almost) no disk.
void make_sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path_to_utf8(path));
  DWORD ignored = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  BOOL ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot size " + path_to_utf8(path));
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot size " + path.native());
  ::close(fd);
#endif
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(/*real_identity=*/false); }

  void configure(bool real_identity) {
    sandbox_.set_env("OLLAMA_MODELS", path_to_utf8(sandbox_.model_root()));
    int port = test_support::free_loopback_port();
    sandbox_.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(port));
    sandbox_.set_env("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));
    if (real_identity) {
      sandbox_.unset_env("PARLAVO_TEST_MODEL_SIZE");
      sandbox_.unset_env("PARLAVO_TEST_MODEL_SHA256");
    } else {
      sandbox_.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(TEST_SIZE));
      sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", TEST_SHA);
    }
    records_ = sandbox_.base() / "standin-records.jsonl";
    sandbox_.set_env("OLLAMA_STANDIN_RECORD", path_to_utf8(records_));
    exe_ = test_support::copy_standin(sandbox_.base() / "Program Files" / "Parlavo 张三");
  }

  void start_server() { server_.emplace(exe_, ai_runtime::ollama_environment()); }

  fs::path blobs() const { return ai_runtime::store_blobs_dir(sandbox_.model_root()); }
  fs::path model_blob() const { return ai_runtime::model_blob_path(); }
  fs::path source() const {
    return ai_runtime::_download_directory(sandbox_.model_root()) / ai_runtime::MODEL_FILE_NAME;
  }
  fs::path manifest(const std::string& name = ai_runtime::MODEL_NAME) const {
    return ai_runtime::model_manifest_path(name);
  }

  std::vector<nlohmann::json> show_records() const {
    std::vector<nlohmann::json> shows;
    for (auto& line : test_support::read_standin_records(records_))
      if (!line["args"].empty() && line["args"][0] == "show") shows.push_back(line);
    return shows;
  }

  void import(const std::string& name = ai_runtime::MODEL_NAME, ai_runtime::CancelledCallback cancelled = {}) {
    ai_runtime::import_model(
        exe_, source(), name, [this](const std::string& line) { log_.push_back(line); }, cancelled);
  }

  test_support::Sandbox sandbox_;
  fs::path records_, exe_;
  std::vector<std::string> log_;
  std::optional<test_support::StandinServer> server_;
};

// ---- Blob placement ----------------------------------------------------------

// The model's bytes in these cases: the identity's digest is theirs.
const std::string MODEL_BYTES(TEST_SIZE, 'M');
const std::string KEPT_OTHER_PREFIX = "所给的模型文件与模型库中已校验的模型不同，已保留该文件：";

struct PlacementCase {
  const char* label;
  std::optional<std::string> existing_blob;  // content of a blob already there
  std::string source;
  bool expect_move_line;
  bool expect_source_kept;  // else moved in or deleted
  std::string expect_blob;
};

class BlobPlacementTest : public RegistrationTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(BlobPlacementTest, PlacesTheBlobAndWritesTheRecords) {
  const PlacementCase& c = GetParam();
  sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(MODEL_BYTES));
  test_support::Sandbox::write_file(source(), c.source);
  if (c.existing_blob) test_support::Sandbox::write_file(model_blob(), *c.existing_blob);
  start_server();

  import();

  EXPECT_EQ(fs::exists(source()), c.expect_source_kept);
  EXPECT_EQ(test_support::Sandbox::read_file(model_blob()), c.expect_blob);
  std::vector<std::string> expected_log;
  if (c.expect_move_line) expected_log.push_back(MOVE_LINE);
  if (c.expect_source_kept) expected_log.push_back(KEPT_OTHER_PREFIX + path_to_utf8(source()));
  expected_log.push_back(SUCCESS_PREFIX + ai_runtime::MODEL_NAME);
  EXPECT_EQ(log_, expected_log);
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
  EXPECT_EQ(show_records().size(), 1u);
}

const std::string OTHER_BYTES(TEST_SIZE, 'S');

INSTANTIATE_TEST_SUITE_P(
    Cases, BlobPlacementTest,
    ::testing::Values(
        PlacementCase{"NoBlobYet", std::nullopt, MODEL_BYTES, true, false, MODEL_BYTES},
        // The store's copy is the model: the source, the same bytes, goes.
        PlacementCase{"VerifiedBlobAndTheSameSource", MODEL_BYTES, MODEL_BYTES, false, false, MODEL_BYTES},
        // A zero-filled blob has the model's size but is no model: the
        // source replaces it instead of being deleted.
        PlacementCase{"ZeroFilledBlobOfTheRightSize", std::string(TEST_SIZE, '\0'), MODEL_BYTES, true, false,
                      MODEL_BYTES},
        // Neither is the model by its digest: the caller's file is trusted.
        PlacementCase{"RightSizedBlobThatIsNoModel", std::string(TEST_SIZE, 'E'), OTHER_BYTES, true, false,
                      OTHER_BYTES},
        // The store holds the verified model: a source of other bytes
        // neither replaces it nor is deleted.
        PlacementCase{"VerifiedBlobAndAnotherSource", MODEL_BYTES, OTHER_BYTES, false, true, MODEL_BYTES},
        PlacementCase{"BlobOneByteShort", std::string(TEST_SIZE - 1, 'E'), MODEL_BYTES, true, false, MODEL_BYTES},
        PlacementCase{"BlobOneByteLong", std::string(TEST_SIZE + 1, 'E'), MODEL_BYTES, true, false, MODEL_BYTES}),
    [](const auto& info) { return std::string(info.param.label); });

// A file of another size is no model: it is refused while nothing is touched,
// neither deleted nor put in the store.
TEST_F(RegistrationTest, SourceOfAnotherSizeIsRefusedAndKept) {
  sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(MODEL_BYTES));
  test_support::Sandbox::write_file(model_blob(), MODEL_BYTES);
  test_support::Sandbox::write_file(source(), "not-gguf!");
  start_server();

  try {
    import();
    ADD_FAILURE() << "a 9-byte file was registered";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("所给的文件不是完整的翻译模型（9 字节，应为 64 字节）", 0), 0u) << e.what();
  }

  EXPECT_EQ(test_support::Sandbox::read_file(source()), "not-gguf!");
  EXPECT_EQ(test_support::Sandbox::read_file(model_blob()), MODEL_BYTES);
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_TRUE(show_records().empty());
}

// The source is deleted only once the records are written: a registration
// that fails before (a manifest directory that cannot be made) keeps it,
// although the store's blob already holds the same bytes.
TEST_F(RegistrationTest, SourceStaysWhenTheRecordsCannotBeWritten) {
  sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(MODEL_BYTES));
  test_support::Sandbox::write_file(model_blob(), MODEL_BYTES);
  test_support::Sandbox::write_file(source(), MODEL_BYTES);
  // A file where the model's directory of tags belongs.
  test_support::Sandbox::write_file(manifest().parent_path(), "in the way");
  start_server();

  EXPECT_THROW(import(), ai_runtime::FileSystemError);

  EXPECT_EQ(test_support::Sandbox::read_file(source()), MODEL_BYTES);
  EXPECT_EQ(test_support::Sandbox::read_file(model_blob()), MODEL_BYTES);
}

TEST_F(RegistrationTest, OwnBlobAsSourceIsLeftInPlaceAndRecordsAreRewritten) {
  const std::string blob_bytes(TEST_SIZE, 'B');
  test_support::Sandbox::write_file(model_blob(), blob_bytes);
  start_server();
  auto log = [this](const std::string& line) { log_.push_back(line); };

  ai_runtime::import_model(exe_, model_blob(), ai_runtime::MODEL_NAME, log);
  std::map<fs::path, std::string> records;
  for (const auto& entry : fs::directory_iterator(blobs()))
    if (entry.path() != model_blob()) records[entry.path()] = test_support::Sandbox::read_file(entry.path());
  records[manifest()] = test_support::Sandbox::read_file(manifest());
  ASSERT_EQ(records.size(), 2u);
  for (const auto& [path, bytes] : records) test_support::Sandbox::write_file(path, "stale");

  ai_runtime::import_model(exe_, model_blob(), ai_runtime::MODEL_NAME, log);

  EXPECT_EQ(test_support::Sandbox::read_file(model_blob()), blob_bytes);
  for (const auto& [path, bytes] : records) EXPECT_EQ(test_support::Sandbox::read_file(path), bytes);
  EXPECT_EQ(log_, (std::vector<std::string>{SUCCESS_PREFIX + ai_runtime::MODEL_NAME,
                                            SUCCESS_PREFIX + ai_runtime::MODEL_NAME}));
  EXPECT_EQ(show_records().size(), 2u);
}

// The store's blob under another name (a hard link here; a bind mount or a
// mapped drive alike) is the store's blob: nothing is deleted or moved.
TEST_F(RegistrationTest, SourceThatIsTheBlobUnderAnotherNameIsKept) {
  const std::string blob_bytes(TEST_SIZE, 'B');
  test_support::Sandbox::write_file(model_blob(), blob_bytes);
  fs::create_directories(source().parent_path());
  fs::create_hard_link(model_blob(), source());
  start_server();

  import();

  EXPECT_EQ(test_support::Sandbox::read_file(model_blob()), blob_bytes);
  EXPECT_TRUE(fs::exists(source()));
  EXPECT_EQ(log_, std::vector<std::string>{SUCCESS_PREFIX + ai_runtime::MODEL_NAME});
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
}

#ifndef _WIN32
// A source that is a symbolic link (a user who saved disk space that way):
// moving the link itself would leave the store's blob a link into the earlier
// installation, dangling at once when relative and lost with that
// installation when absolute. The file it names is moved in, and the link goes.
class LinkedSourceTest : public RegistrationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkedSourceTest, TheFileItNamesIsMovedIn) {
  const std::string source_bytes(TEST_SIZE, 'S');
  fs::path real = source().parent_path() / "保存" / "real.gguf";
  test_support::Sandbox::write_file(real, source_bytes);
  fs::create_directories(source().parent_path());
  fs::create_symlink(GetParam() ? fs::path("保存") / "real.gguf" : real, source());
  start_server();

  import();

  EXPECT_FALSE(fs::is_symlink(model_blob()));
  EXPECT_EQ(test_support::Sandbox::read_file(model_blob()), source_bytes);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(source(), ec))) << "the link goes with the file";
  EXPECT_FALSE(fs::exists(real));
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedSourceTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Relative" : "Absolute"); });
#endif

// A link in a record's place (another account of a shared store may put
// one there) that names a file with exactly the record's bytes: the record is
// written in the link's place, and the file it named is not taken for it.
class LinkedRecordTest : public RegistrationTest, public ::testing::WithParamInterface<test_support::LinkKind> {};

TEST_P(LinkedRecordTest, RecordIsWrittenInTheLinksPlace) {
  test_support::Sandbox::write_file(model_blob(), std::string(TEST_SIZE, 'B'));
  start_server();
  ai_runtime::import_model(exe_, model_blob(), ai_runtime::MODEL_NAME);
  const std::string bytes = test_support::Sandbox::read_file(manifest());
  const fs::path other = sandbox_.base() / "别人的文件";
  test_support::Sandbox::write_file(other, bytes);
  fs::remove(manifest());
  if (!test_support::plant_link(GetParam(), other, manifest())) GTEST_SKIP() << "no such link on this system";

  ai_runtime::import_model(exe_, model_blob(), ai_runtime::MODEL_NAME);

  EXPECT_FALSE(ai_runtime::is_link_itself(manifest()));
  EXPECT_FALSE(ai_runtime::same_file(other, manifest()));
  EXPECT_EQ(test_support::Sandbox::read_file(manifest()), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedRecordTest,
                         ::testing::Values(test_support::LinkKind::symbolic, test_support::LinkKind::hard),
                         [](const auto& info) { return test_support::link_kind_name(info.param); });

// A record that already holds exactly the bytes a registration would write,
// but cannot be replaced (read-only on Windows, immutable on Linux, as a copy
// from a read-only medium leaves it): rewriting it would fail every later
// registration, although nothing in it needs to change.
class UnreplaceableRecordTest : public RegistrationTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnreplaceableRecordTest, RecordWithTheSameBytesIsLeftAsItIs) {
  test_support::Sandbox::write_file(model_blob(), std::string(TEST_SIZE, 'B'));
  start_server();
  ai_runtime::import_model(exe_, model_blob(), ai_runtime::MODEL_NAME);
  fs::path record = manifest();
  if (GetParam()) {
    for (const auto& entry : fs::directory_iterator(blobs()))
      if (entry.path() != model_blob()) record = entry.path();
  }
  const std::string bytes = test_support::Sandbox::read_file(record);
  test_support::UndeletableFile stuck(record);
  if (!stuck.applied()) GTEST_SKIP() << "cannot make a file unreplaceable here (needs root on Linux)";

  EXPECT_NO_THROW(ai_runtime::import_model(exe_, model_blob(), ai_runtime::MODEL_NAME));

  EXPECT_EQ(test_support::Sandbox::read_file(record), bytes);
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
  EXPECT_EQ(show_records().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreplaceableRecordTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "ConfigBlob" : "Manifest"); });

#ifndef _WIN32
// A move onto another volume is a copy; when that copy fails (a full disk
// here: the blobs directory on a small volume of its own), the failure
// stands at once, with no second copy of the whole model that would fail
// the same way, and the store is left without a blob or a half of one.
// Needs root for a private mount namespace (in a child process).
TEST_F(RegistrationTest, FailedCopyOntoAFullVolumeIsNotTriedTwice) {
  const std::uint64_t size = 256 * 1024;
  sandbox_.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(size));
  const std::string source_bytes(size, 'S');
  test_support::Sandbox::write_file(source(), source_bytes);
  fs::create_directories(blobs());

  auto run = test_support::in_private_mount_namespace([&] {
    ASSERT_EQ(::mount("tmpfs", blobs().c_str(), "tmpfs", 0, "size=64k"), 0);

    EXPECT_THROW(import(), ai_runtime::FileSystemError);

    EXPECT_EQ(log_, std::vector<std::string>{MOVE_LINE});
    EXPECT_TRUE(fs::is_empty(blobs()));
    EXPECT_EQ(test_support::Sandbox::read_file(source()), source_bytes);
    EXPECT_FALSE(fs::exists(manifest()));
  });
  if (run == test_support::PrivateMountsRun::no_namespace) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run, test_support::PrivateMountsRun::passed) << "see the checks above";
}
#endif

// ---- A source that cannot be deleted or moved --------------------------------

const std::string KEPT_PREFIX = "原模型文件无法删除，已保留，可稍后手动删除：";
const std::string COPY_LINE = "模型文件无法移动，改为复制到 Ollama 模型库...";

TEST_F(RegistrationTest, UndeletableSourceIsLeftOnceTheStoreHoldsTheBlob) {
  sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(MODEL_BYTES));
  test_support::Sandbox::write_file(model_blob(), MODEL_BYTES);
  test_support::Sandbox::write_file(source(), MODEL_BYTES);
  test_support::UndeletableFile stuck(source());
  if (!stuck.applied()) GTEST_SKIP() << "cannot make a file undeletable here (needs root on Linux)";
  start_server();

  import();

  EXPECT_TRUE(fs::exists(source()));
  EXPECT_EQ(log_,
            (std::vector<std::string>{KEPT_PREFIX + path_to_utf8(source()), SUCCESS_PREFIX + ai_runtime::MODEL_NAME}));
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
}

#ifndef _WIN32
// An immutable file can be neither renamed nor deleted, only read.
TEST_F(RegistrationTest, ImmovableSourceIsCopiedAndLeft) {
  const std::string source_bytes(TEST_SIZE, 'S');
  test_support::Sandbox::write_file(source(), source_bytes);
  test_support::UndeletableFile stuck(source());
  if (!stuck.applied()) GTEST_SKIP() << "needs root for the immutable flag";
#else
// The source held open by another program that shares reading only, as an
// earlier installation's Ollama that still runs does.
TEST_F(RegistrationTest, HeldSourceIsCopiedAndLeft) {
  const std::string source_bytes(TEST_SIZE, 'S');
  test_support::Sandbox::write_file(source(), source_bytes);
  test_support::FileHolder holder(source(), test_support::FileHolder::Share::Read, std::chrono::seconds(30));
#endif
  start_server();

  import();

  EXPECT_EQ(test_support::Sandbox::read_file(model_blob()), source_bytes);
  EXPECT_EQ(test_support::Sandbox::read_file(source()), source_bytes);
  EXPECT_EQ(log_, (std::vector<std::string>{MOVE_LINE, COPY_LINE, KEPT_PREFIX + path_to_utf8(source()),
                                            SUCCESS_PREFIX + ai_runtime::MODEL_NAME}));
  EXPECT_TRUE(ai_runtime::model_artifacts_valid());
}

#ifdef _WIN32
// Held without any sharing, the source cannot even be read: the failure
// stands and the store gets neither blob nor manifest.
TEST_F(RegistrationTest, SourceThatCannotBeReadFailsAndLeavesTheStoreWithoutTheModel) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  test_support::FileHolder holder(source(), test_support::FileHolder::Share::None, std::chrono::seconds(30));
  start_server();

  EXPECT_THROW(import(), ai_runtime::FileSystemError);

  EXPECT_FALSE(fs::exists(model_blob()));
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_TRUE(show_records().empty());
}
#endif

TEST_F(RegistrationTest, TheRuntimeAcceptsTheRecordsForAGeneration) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  start_server();
  import();

  ai_runtime::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + *ai_runtime::env_get("OLLAMA_HOST") + "/api/generate";
  request.body = R"({"model":"qwen3:8b","prompt":"Reply with only OK. /no_think","stream":false})";
  auto reply = nlohmann::json::parse(ai_runtime::http_send(request).read_all());
  EXPECT_EQ(reply["done"], true);
}

TEST_F(RegistrationTest, ShowGetsTheNameUnchangedAndTheOllamaEnvironment) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  start_server();
  import();

  auto shows = show_records();
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0]["args"], nlohmann::json::array({"show", ai_runtime::MODEL_NAME}));
  const auto& env = shows[0]["env"];
  EXPECT_TRUE(fs::equivalent(path_from_utf8(env["OLLAMA_MODELS"].get<std::string>()), sandbox_.model_root()));
  EXPECT_EQ(env["OLLAMA_HOST"], ai_runtime::env_snapshot()["OLLAMA_HOST"]);
  EXPECT_EQ(env["OLLAMA_NUM_PARALLEL"], "1");
  EXPECT_EQ(env["OLLAMA_MAX_LOADED_MODELS"], "1");
  EXPECT_EQ(env["NO_COLOR"], "1");
  EXPECT_EQ(env["TERM"], "dumb");
}

TEST_F(RegistrationTest, TwoRegistrationsWriteByteIdenticalRecords) {
  start_server();
  std::vector<std::map<std::string, std::string>> rounds;
  for (int round = 0; round < 2; ++round) {
    test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
    import();
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(blobs()))
      if (entry.path() != model_blob())
        files[path_to_utf8(entry.path().filename())] = test_support::Sandbox::read_file(entry.path());
    files["manifest"] = test_support::Sandbox::read_file(manifest());
    rounds.push_back(files);
  }
  EXPECT_EQ(rounds[0].size(), 2u) << "one config blob and the manifest";
  EXPECT_EQ(rounds[0], rounds[1]);
}

// ---- Model names -------------------------------------------------------------

struct NameCase {
  const char* label;
  std::string name;
  std::string manifest_dir, manifest_file;
};

class ModelNameTest : public RegistrationTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ModelNameTest, ManifestUnderTheNormalisedNameWhileShowGetsItUnchanged) {
  const NameCase& c = GetParam();
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  start_server();

  import(c.name);

  fs::path expected = ai_runtime::store_manifest_path(sandbox_.model_root(), c.manifest_dir + ":" + c.manifest_file);
  EXPECT_TRUE(fs::is_regular_file(expected)) << path_to_utf8(expected);
  auto shows = show_records();
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0]["args"][1], c.name);
  EXPECT_EQ(log_.back(), SUCCESS_PREFIX + c.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelNameTest,
                         ::testing::Values(NameCase{"Plain", "qwen3:8b", "qwen3", "8b"},
                                           NameCase{"CapitalsAndBlanks", "  QWEN3:8B \t", "qwen3", "8b"},
                                           NameCase{"NoTag", "Qwen3", "qwen3", "latest"},
                                           NameCase{"EmptyTag", "qwen3:", "qwen3", "latest"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- show fails ---------------------------------------------------------------

struct ShowFailureCase {
  const char* label;
  std::string status, output;
  std::string expected_detail;
};

class ShowFailureTest : public RegistrationTest, public ::testing::WithParamInterface<ShowFailureCase> {};

TEST_P(ShowFailureTest, ManifestIsTakenOutAndBlobsStay) {
  const ShowFailureCase& c = GetParam();
  const std::string source_bytes(TEST_SIZE, 'S');
  test_support::Sandbox::write_file(source(), source_bytes);
  // The blob is the model itself: what show rejected may be read by a later run.
  sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(source_bytes));
  sandbox_.set_env("OLLAMA_STANDIN_SHOW_STATUS", c.status);
  sandbox_.set_env("OLLAMA_STANDIN_SHOW_OUTPUT", c.output);

  try {
    import();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Ollama 无法读取本地翻译模型：" + c.expected_detail);
  }
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_TRUE(fs::is_regular_file(model_blob()));
  EXPECT_EQ(std::distance(fs::directory_iterator(blobs()), fs::directory_iterator()), 2) << "model and config blob";
  EXPECT_EQ(log_, std::vector<std::string>{MOVE_LINE});
}

INSTANTIATE_TEST_SUITE_P(Cases, ShowFailureTest,
                         ::testing::Values(ShowFailureCase{"StatusOneNoOutput", "1", "", "退出代码 1"},
                                           ShowFailureCase{"OnlyBlanks", "7", " \r\n\t \n", "退出代码 7"},
                                           ShowFailureCase{"BlanksAroundLines", "1",
                                                           "  \r\nError: 模型无效\r\n  第二行 \r\n\n",
                                                           "Error: 模型无效\n  第二行"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A blob of the model's size but not its content (a damaged earlier copy) that
// Ollama cannot read: kept, it would be registered again and rejected again on
// every later run, which never downloads. It goes, and the next run downloads.
TEST_F(RegistrationTest, RejectedBlobThatIsNotTheModelIsDeletedSoTheNextRunDownloads) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));  // digest is not TEST_SHA
  sandbox_.set_env("OLLAMA_STANDIN_SHOW_STATUS", "1");
  sandbox_.set_env("OLLAMA_STANDIN_SHOW_OUTPUT", "Error: invalid file magic");

  try {
    import();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Ollama 无法读取本地翻译模型：Error: invalid file magic");
  }
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(fs::exists(model_blob()));
  EXPECT_EQ(log_, (std::vector<std::string>{MOVE_LINE, "模型文件内容与翻译模型不符，已删除，下次准备时将重新下载。"}));
}

TEST_F(RegistrationTest, ShowWithoutAServerFailsWithItsOwnOutput) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  try {
    import();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Ollama 无法读取本地翻译模型：Error: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fs::exists(manifest()));
}

// ---- Cancellation and the time limit ---------------------------------------------

class CancellationTest : public RegistrationTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CancellationTest, SeenOnceAfterShowAndLeavesTheManifest) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  sandbox_.set_env("OLLAMA_STANDIN_SHOW_STATUS", GetParam());
  int calls = 0;
  std::size_t shows_seen = 0;
  auto cancelled = [&] {
    ++calls;
    shows_seen = show_records().size();
    return true;
  };
  EXPECT_THROW(import(ai_runtime::MODEL_NAME, cancelled), ai_runtime::DownloadCancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(shows_seen, 1u) << "asked only once show had run";
  EXPECT_TRUE(fs::is_regular_file(manifest()));
  EXPECT_EQ(log_, std::vector<std::string>{MOVE_LINE});
}

INSTANTIATE_TEST_SUITE_P(ShowStatus, CancellationTest, ::testing::Values("0", "1"));

TEST_F(RegistrationTest, ShowPastItsLimitIsKilledAndTheManifestStays) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  sandbox_.set_env("OLLAMA_STANDIN_SHOW_HANG", "1");
  sandbox_.set_env("PARLAVO_TEST_SHOW_TIMEOUT_MS", "300");
  int calls = 0;
  try {
    import(ai_runtime::MODEL_NAME, [&] { return ++calls, true;
  });
  FAIL() << "no time-out";
}
catch (const ai_runtime::ProcessTimeout& e) {
  EXPECT_EQ(std::string(e.what()), "Ollama 命令超过 0.3 秒没有结束，已强制结束。");
}
EXPECT_EQ(calls, 0);
EXPECT_TRUE(fs::is_regular_file(manifest()));
EXPECT_TRUE(ai_runtime::model_artifacts_valid());
EXPECT_EQ(log_, std::vector<std::string>{MOVE_LINE});
}  // namespace

TEST_F(RegistrationTest, ExecutableThatCannotStartPassesTheLauncherFailure) {
  test_support::Sandbox::write_file(source(), std::string(TEST_SIZE, 'S'));
  fs::path not_a_program = sandbox_.base() / "坏的 ollama.exe";
  test_support::Sandbox::write_file(not_a_program, "not a program");
  EXPECT_THROW(ai_runtime::import_model(not_a_program, source()), ai_runtime::ProcessStartError);
  EXPECT_TRUE(fs::is_regular_file(manifest())) << "records stay written";
}

// ---- Missing inputs ------------------------------------------------------------

struct MissingCase {
  const char* label;
  bool exe_present, source_present;
  std::string message;
  std::string model_name = ai_runtime::MODEL_NAME;
};

class MissingInputTest : public RegistrationTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingInputTest, RaisedBeforeAnythingIsTouched) {
  const MissingCase& c = GetParam();
  fs::path exe = c.exe_present ? exe_ : sandbox_.base() / "缺少" / "ollama.exe";
  fs::path src = source();
  if (c.source_present) test_support::Sandbox::write_file(src, std::string(TEST_SIZE, 'S'));
  try {
    ai_runtime::import_model(exe, src, c.model_name);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  EXPECT_FALSE(fs::exists(sandbox_.model_root()));
  EXPECT_EQ(fs::exists(src), c.source_present);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingInputTest,
    ::testing::Values(MissingCase{"Executable", false, true, "未找到 Ollama 运行库，无法导入翻译模型。"},
                      MissingCase{"Source", true, false, "未找到已下载的 GGUF 模型文件。"},
                      MissingCase{"Both", false, false, "未找到 Ollama 运行库，无法导入翻译模型。"},
                      // A name whose manifest would leave the manifests tree is refused
                      // before the source is moved into the store.
                      MissingCase{"NameOutsideTheManifests", true, true,
                                  "模型名称无效，无法在 Ollama 模型库中定位：../x", "../x"},
                      MissingCase{"EmptyName", true, true, "模型名称无效，无法在 Ollama 模型库中定位：  ", "  "}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The real model -------------------------------------------------------------

class RealModelTest : public RegistrationTest {
 protected:
  void SetUp() override { configure(/*real_identity=*/true); }
};

TEST_F(RealModelTest, SparseFiveGigabyteSourceIsRenamedAndRecordsHaveTheirExactBytes) {
  make_sparse_file(source(), ai_runtime::MODEL_SIZE_BYTES);
  auto identity_before = file_identity(source());
  start_server();

  import();

  EXPECT_EQ(file_identity(model_blob()), identity_before) << "moved by a rename, not copied";
  EXPECT_EQ(fs::file_size(model_blob()), ai_runtime::MODEL_SIZE_BYTES);
  // Spelled out: the name under which the Ollama runtime looks for the model.
  EXPECT_EQ(path_to_utf8(model_blob().filename()), "sha256-" + std::string(ai_runtime::MODEL_SHA256));

  const std::string config_sha256 = "e2d9b97214246d48f11da2dfbf7120c1b7579a4bd2af08af4e6ba9433f070b9f";
  std::string config =
      test_support::Sandbox::read_file(ai_runtime::store_blob_path(sandbox_.model_root(), config_sha256));
  EXPECT_EQ(config.size(), 267u);
  EXPECT_EQ(ai_runtime::sha256_hex(config), config_sha256);
  EXPECT_EQ(config,
            "{\"model_format\":\"gguf\",\"model_family\":\"qwen3\",\"model_families\":[\"qwen3\"],\"model_type\":"
            "\"8.2B\",\"file_type\":\"Q4_K_M\",\"architecture\":\"amd64\",\"os\":\"windows\",\"rootfs\":{\"type\":"
            "\"layers\",\"diff_ids\":[\"sha256:d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785\"]}}"
            "\n");

  std::string manifest_bytes = test_support::Sandbox::read_file(manifest());
  EXPECT_EQ(manifest_bytes.size(), 415u);
  EXPECT_EQ(manifest_bytes,
            "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.docker.distribution.manifest.v2+json\",\"config\":{"
            "\"mediaType\":\"application/vnd.docker.container.image.v1+json\",\"digest\":\"sha256:"
            "e2d9b97214246d48f11da2dfbf7120c1b7579a4bd2af08af4e6ba9433f070b9f\",\"size\":267},\"layers\":[{"
            "\"mediaType\":\"application/vnd.ollama.image.model\",\"digest\":\"sha256:"
            "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785\",\"size\":5027783488}]}");

  // No temporary file of the atomic writes is left beside the records.
  EXPECT_EQ(std::distance(fs::directory_iterator(blobs()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(manifest().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
