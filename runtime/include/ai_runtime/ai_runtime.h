// The Parlavo model runtime library: where the translation model lives, how it
// is fetched and how it is registered with the bundled Ollama runtime.
//
// The library serves exactly one model (qwen3:8b). It keeps no state in memory:
// the model root is chosen anew on every call from the environment, the marker
// file and the disks, and everything that persists lives in the file system.
//
// Failures are exceptions. A failure the user reads is a std::runtime_error (or
// one of the kinds below derived from it) whose text is a complete Chinese
// sentence ending in "。", sometimes followed by "：" and a detail; a server
// reply that cannot be used is UnusableReply, which no retry helps and which
// is therefore not a runtime_error. Cancellation is DownloadCancelled, which is
// not a runtime_error either and passes unchanged through every retry and
// clean-up. Text is UTF-8 throughout; paths are std::filesystem::path (UTF-16
// on Windows, never narrowed).
//
// What the library requires of the Ollama runtime (the children's environment,
// `serve`, /api/tags, /api/generate, `show`, records seen without a restart,
// OLLAMA_NOPRUNE) is written down in docs/runtime-contract.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_runtime/platform/platform_base.h"

namespace ai_runtime {

// ---- Model identity -------------------------------------------------------

inline constexpr const char* MODEL_NAME = "qwen3:8b";
inline constexpr const char* MODEL_FILE_NAME = "Qwen3-8B-Q4_K_M.gguf";
inline constexpr const char* MODEL_URL =
    "https://modelscope.cn/models/Qwen/Qwen3-8B-GGUF/resolve/master/Qwen3-8B-Q4_K_M.gguf";
inline constexpr const char* MODEL_SHA256 = "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785";
inline constexpr std::uint64_t MODEL_SIZE_BYTES = 5027783488ULL;
inline constexpr std::uint64_t GIB = 1073741824ULL;
inline constexpr std::uint64_t MIB = 1048576ULL;
inline constexpr std::uint64_t MIN_FREE_BYTES = MODEL_SIZE_BYTES + GIB;
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 4194304;
inline constexpr const char* REGISTRY_DIR = "registry.ollama.ai";
inline constexpr int OLLAMA_PORT = 11435;
#ifdef _WIN32
// <windows.h> defines CREATE_NO_WINDOW as a macro of the same value; keep it
// out of this declaration whichever header comes first.
#pragma push_macro("CREATE_NO_WINDOW")
#undef CREATE_NO_WINDOW
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
#pragma pop_macro("CREATE_NO_WINDOW")
#else
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0;
#endif

// The identity the library actually works with. A release build always gives
// the constants above. A build with MODEL_SETUP_TEST_HOOKS lets tests replace
// the address, digest, size, port and an extra trusted CA through
// PARLAVO_TEST_MODEL_URL, PARLAVO_TEST_MODEL_SHA256, PARLAVO_TEST_MODEL_SIZE,
// PARLAVO_TEST_OLLAMA_PORT and PARLAVO_TEST_CA_FILE. The model name, the file
// name and the store paths never change. Every use of these values in the
// library and the tool goes through this one function.
struct ModelIdentity {
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes;
  std::uint64_t min_free_bytes;  // size_bytes + 1 GiB
  int ollama_port;
  std::optional<fs::path> extra_ca_file;
};
ModelIdentity model_identity();

// Time limits and pauses. Release builds give the fixed values; test builds
// may scale them (PARLAVO_TEST_SECOND_MS: the length of one second of pause;
// PARLAVO_TEST_REQUEST_TIMEOUT_MS, PARLAVO_TEST_SHOW_TIMEOUT_MS,
// PARLAVO_TEST_GENERATE_TIMEOUT_MS, PARLAVO_TEST_PROBE_TIMEOUT_MS), so that
// limits of minutes are tested without waiting for them.
struct RuntimeLimits {
  int request_timeout_ms = 30000;    // each wait of a download request
  int show_timeout_ms = 60000;       // the `show` check
  int generate_timeout_ms = 180000;  // the test generation
  int probe_timeout_ms = 2000;       // one readiness probe of the server
  int api_timeout_ms = 5000;         // api_json's default
  int second_ms = 1000;              // one second of a pause
};
RuntimeLimits runtime_limits();

// Blocks for `seconds` seconds (scaled by runtime_limits().second_ms).
void pause_seconds(int seconds);

// ---- Model root and environment -------------------------------------------

fs::path runtime_state_dir();
fs::path model_root_marker();
// A marker that is not UTF-8, holds a NUL or is far longer than any path
// fails the call (runtime_error) only where the record would decide, that is
// without a usable configured root; with `create` true a root whose text is
// not UTF-8 is refused before anything is created.
// With `create` true the marker is written only when it does not hold the
// root's text already; when an existing marker cannot be replaced (held
// open by another process, even after the retries), the root is returned
// all the same and the failure goes to `log`.
fs::path resolve_model_root(bool create = true, const LogCallback& log = {});

Environment ollama_environment();

// ---- Store layout ---------------------------------------------------------

// The store's layout at a given root, so that no caller spells it by hand. A
// blob is named by its digest (lowercase hex) after BLOB_NAME_PREFIX; a model
// name that would climb out of the manifests tree raises runtime_error.
inline constexpr const char* BLOB_NAME_PREFIX = "sha256-";
fs::path store_blobs_dir(const fs::path& model_root);
fs::path store_manifests_dir(const fs::path& model_root);
fs::path store_blob_path(const fs::path& model_root, const std::string& sha256_hex);
fs::path store_manifest_path(const fs::path& model_root, const std::string& model_name = MODEL_NAME);
// The same in the store at the configured root (not created).
fs::path model_manifest_path(const std::string& model_name = MODEL_NAME);
fs::path model_blob_path();
// The file that collects a download's bytes until they are complete: the
// destination's name followed by ".part", in the same directory.
fs::path partial_path_of(const fs::path& destination);
bool model_artifacts_valid(const std::string& model_name = MODEL_NAME);
fs::path model_download_path();
nlohmann::ordered_json runtime_metadata();

// ---- Download -------------------------------------------------------------

// Fetches the model into `destination` (resuming from `destination` +
// ".part") and returns the path of a complete model file whose SHA-256 has
// been found right, to be handed to import_model:
// - `destination` itself when it already holds the model or the transfer
//   ends verified;
// - the configured store's model blob (model_blob_path) when the store
//   holds the model complete and verified, as it does when another caller
//   (the main program, the setup tool) downloaded and registered it while
//   this call waited for the destination's lock ("同一个模型文件正由另一个
//   下载写入..."): nothing is fetched again, and import_model of that blob
//   only writes the records.
// Refused with a Chinese runtime_error before anything is written: a
// destination that names no file ("", ".", a path ending in a separator),
// or one among a store's records (the configured store's blobs/, manifests/
// or work directory, or any blobs/ beside a manifests/).
// A link in the place of the partial file or of the destination is not
// ours: it is removed (and logged), and what it names is neither read as
// held bytes nor written.
// Callbacks are called on the caller's thread. A callback that throws ends
// the call with its exception as it would any other failure at that point
// (one of the std::runtime_error kinds thrown by `progress` or `log` during
// an attempt counts as that attempt's failure); whatever its kind, the
// partial file keeps every byte written before it, and the next call resumes
// from them.
//
// - Every request asks for a range of at most DOWNLOAD_RANGE_BYTES from the
//   bytes held on ("bytes=0-N" too when nothing is held), so that no reply is
//   longer than a 32-bit length can count; ranges follow each other within
//   one attempt. A 200 reply is the whole file, as for an open range.
// - `retries` counts attempts that bring no progress, in a row: an attempt
//   that fails after adding at least DOWNLOAD_LEAST_PROGRESS_BYTES beyond the
//   most bytes held after any earlier attempt of the call (or the file's last
//   bytes) starts the count anew, so a link that keeps breaking while it
//   brings data never runs out of attempts. That least progress is the
//   bound: a server that sends a few bytes per connection ends the call
//   after `retries` attempts, and no call makes more than about
//   retries x (model size / DOWNLOAD_LEAST_PROGRESS_BYTES + 1) attempts. A
//   digest mismatch deletes what it brought and is no progress.
// - The pause before retry number n of a run of attempts without progress is
//   min(2 n, 5) seconds; the log line and a waiting status say which retry
//   of the call it is.
// - While bytes are awaited the status changes at least once a second,
//   whatever the speed: the speed of the last half second, the time left
//   from the last 10 to 20 seconds, and after two silent seconds
//   DOWNLOAD_STALLED_TEXT with the seconds waited.
// - A server that answers a range with 206, stating the whole size, while
//   too much is left for one connection's speed is asked for the rest over
//   several connections at once (at most 16, more only while the total speed
//   grows), each for 1.125 MiB blocks; the bytes still reach the partial file
//   only as its prefix, and those that arrive ahead of it wait in memory, at
//   most 18 MiB with those being written, which is all that a kill can cost
//   beyond the partial file. A reply that contradicts the first (another
//   status, range, size, ETag or Last-Modified) or a server that refuses more
//   connections leaves fewer, down to the one stream; a block at the
//   prefix that stalls is asked again on another connection.
// - The digest follows the partial file as it is written, read back from the
//   file on a thread of its own (a held prefix from the attempt's start), so
//   that the model is verified as soon as its last byte is hashed, before the
//   rename. Only while the digest lags behind the last byte is it a step of
//   its own, with a percent of its own; a cancellation then keeps the whole
//   partial file, which the next call verifies without fetching it again.
fs::path download_model(const fs::path& destination, const ProgressCallback& progress = {}, const LogCallback& log = {},
                        const CancelledCallback& cancelled = {}, int retries = 3);
// The longest range that one request asks for: 1 GiB, far under 2^31 bytes.
inline constexpr std::uint64_t DOWNLOAD_RANGE_BYTES = GIB;
// The least an attempt must add to count as progress (see download_model).
inline constexpr std::uint64_t DOWNLOAD_LEAST_PROGRESS_BYTES = MIB;
void ensure_model_disk_space(const fs::path& path);
std::string sha256_file(const fs::path& path, const CancelledCallback& cancelled = {});
// Whether a status text that download_model reports says that nothing arrives
// for the moment: the link has gone silent, or a retry waits for its turn. A
// window may show such a status as paused. The download's waiting statuses
// hold DOWNLOAD_STALLED_TEXT or DOWNLOAD_RETRY_WAIT_TEXT; no other status does.
inline constexpr const char* DOWNLOAD_STALLED_TEXT = "网络无响应";
inline constexpr const char* DOWNLOAD_RETRY_WAIT_TEXT = "秒后重试";
bool download_status_is_waiting(const std::string& status);

// ---- Registration ---------------------------------------------------------

// Registers the complete model file `gguf_path` as the model blob of the
// store, writes the config blob and the manifest, and has `show` confirm
// them. A file whose size is not the model's is refused (runtime_error)
// before anything is touched. When the store already holds a blob of the
// model's size, its digest decides: a blob that is the model stays, and the
// source is deleted only when it holds the same bytes (a source of other
// bytes is left where it is, and logged); a blob that is not the model (a
// zero-filled file, say) is replaced by the source. The source is never
// deleted before both records are written. `cancelled` is asked while a
// blob or a source is hashed, and once after `show`.
// A model file that must be copied into the store (it lies on another volume
// or will not move) is copied block by block: `copy_progress` is told of
// each block, and `cancelled` is asked before each, so that a cancel stops
// the copy within a block and leaves the source where it was.
void import_model(const fs::path& ollama_exe, const fs::path& gguf_path, const std::string& model_name = MODEL_NAME,
                  const LogCallback& log = {}, const CancelledCallback& cancelled = {},
                  const CopyProgress& copy_progress = {});

}  // namespace ai_runtime
