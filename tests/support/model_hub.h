// A stand-in for the model hub that serves the model file: a generated (or
// given) file over HTTP, or HTTPS on the Linux build, with Range support
// (206 with "bytes a-b/N", or "bytes a-b/*" when asked), 416 past the end, and
// switches for the faults a real link shows. A fault applies to the first
// `fault_requests` requests only (all when negative), so that a retry can
// succeed. Every request is recorded (method, target, headers).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace test_support {

enum class HubFault {
  none,
  ignore_range,           // 200 with the whole file, whatever Range asked
  no_content_length,      // no Content-Length; the body ends when the connection closes
  bad_content_length,     // Content-Length: "12x"
  cut_short,              // announces the full length, sends `cut_bytes` of the body, then closes
  reset,                  // sends `cut_bytes` of the body, then resets the connection
  stall_headers,          // sends nothing for `stall_ms`
  stall_body,             // sends the headers and `cut_bytes`, then nothing for `stall_ms`
  error_status,           // `error_status` with a short body
  range_not_satisfiable,  // 416 whatever was asked
  redirect,               // 302 to `redirect_to`
  corrupt_byte,           // the byte at `corrupt_at` of the file is flipped
  wrong_range_start,      // 206 that starts at byte 0 whatever Range asked
  long_body,              // no Content-Length, and `cut_bytes` more than the file before the close
  empty_206_at_end,       // a Range at or past the end is answered 206 with an empty body
};

// Parses the names used on the stand-in's command line ("reset", "cut-short").
std::optional<HubFault> hub_fault_from_name(const std::string& name);

struct HubOptions {
  HubFault fault = HubFault::none;
  int fault_requests = -1;
  int error_status = 503;
  std::uint64_t cut_bytes = 0;
  int stall_ms = 0;
  std::string redirect_to;
  std::uint64_t corrupt_at = 0;
  bool unknown_total = false;          // Content-Range ends in "/*"
  std::uint64_t bytes_per_second = 0;  // 0: as fast as possible; else evenly, 20 writes a second
};

struct HubRequest {
  std::string method, target;
  HeaderList headers;
  std::optional<std::string> header(std::string_view name) const;
};

// The served file: in memory or read from disk piece by piece.
class HubContent {
 public:
  static std::shared_ptr<HubContent> from_bytes(std::string bytes);
  static std::shared_ptr<HubContent> from_file(const std::filesystem::path& path);
  // `size` bytes that look random, computed from their offset when read, so
  // that a file of the model's real size needs neither memory nor disk.
  static std::shared_ptr<HubContent> generated(std::uint64_t size, std::uint64_t seed);
  virtual ~HubContent() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::string read(std::uint64_t offset, std::size_t length) const = 0;
};

// Deterministic bytes that look random, for a file of any size.
std::string generate_model_bytes(std::uint64_t size, std::uint64_t seed);

class ModelHub {
 public:
  ModelHub(std::shared_ptr<HubContent> content, HubOptions options = {}, std::optional<TlsFiles> tls = std::nullopt,
           int port = 0);
  ~ModelHub();

  // The address of the model file on this hub.
  std::string url() const;
  int port() const;
  void set_options(const HubOptions& options);  // also restarts the fault count
  std::vector<HubRequest> requests() const;
  // Called after each request was recorded (for the stand-in's log file).
  void on_request(std::function<void(const HubRequest&)> observer);

 private:
  void handle(const TestHttpRequest& request, TestConnection& connection);

  std::shared_ptr<HubContent> content_;
  mutable std::mutex mutex_;
  HubOptions options_;
  int faults_served_ = 0;
  std::vector<HubRequest> requests_;
  std::function<void(const HubRequest&)> observer_;
  std::unique_ptr<TestHttpServer> server_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made with
// the openssl command line in `dir` (Linux build). `ca` is what a client must
// trust.
struct TestCertificates {
  std::filesystem::path ca;
  TlsFiles server;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// A server certificate that a client trusting `certs.ca` must refuse, made in
// `dir`: one that signs itself, one signed by the CA that has expired, one
// signed by the CA for another name than 127.0.0.1.
enum class CertificateFlaw { self_signed, expired, other_name };
TlsFiles make_flawed_certificate(const TestCertificates& certs, const std::filesystem::path& dir, CertificateFlaw flaw);

}  // namespace test_support
