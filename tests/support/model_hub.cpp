// The stand-in model hub: serves one file with Range support and the fault
// switches of HubOptions.
#include "tests/support/model_hub.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "ai_runtime/platform/text.h"

namespace test_support {
namespace {

// Answers HTTP requests for one file and can spoil the answer on purpose. ModelHub::handle()
// records the request, then under the mutex picks the fault that applies and copies the options,
// and from these builds the status, headers and body. Body bytes come from a HubContent, which
// reads a slice at a given offset, so the same sending loop serves memory, disk and computed
// files, whole or by range. The mutex guards the options, fault count, request list and observer,
// which test code reaches through the public methods. The last two functions run openssl to make
// good and flawed certificates for HTTPS tests.
bool iequals(std::string_view a, std::string_view b) {
  return ai_runtime::ascii_lower(a) == ai_runtime::ascii_lower(b);
}

class MemoryContent : public HubContent {
 public:
  explicit MemoryContent(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::string read(std::uint64_t offset, std::size_t length) const override {
    // substr() throws when the offset lies beyond the end, so such a read is turned into an empty
    // piece here; a length reaching past the end is simply cut.
    if (offset >= bytes_.size()) return {};
    return bytes_.substr(static_cast<std::size_t>(offset), length);
  }

 private:
  std::string bytes_;
};

class FileContent : public HubContent {
 public:
  // The size is taken once, here, and file_size() throws if the file cannot be read. Later reads
  // do not update it, so the file should stay unchanged while it is served.
  explicit FileContent(const std::filesystem::path& path) : path_(path), size_(std::filesystem::file_size(path)) {}
  std::uint64_t size() const override { return size_; }
  std::string read(std::uint64_t offset, std::size_t length) const override {
    // A stream of its own for each read means that overlapping requests share no file position and
    // need no lock.
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string piece(length, '\0');
    in.read(piece.data(), static_cast<std::streamsize>(length));
    // Near the end of the file fewer bytes arrive than asked; gcount() trims the piece to what was
    // really read, down to empty.
    piece.resize(static_cast<std::size_t>(in.gcount()));
    return piece;
  }

 private:
  std::filesystem::path path_;
  std::uint64_t size_;
};

// Word i of the file is splitmix64 of the seed's i-th step, little-endian.
class GeneratedContent : public HubContent {
 public:
  GeneratedContent(std::uint64_t size, std::uint64_t seed) : size_(size), seed_(seed) {}
  std::uint64_t size() const override { return size_; }
  // Keeps no state between reads, so a byte depends only on seed and offset, and a resumed
  // download matches a full one. A read may start inside a word: offset 13, length 5 takes bytes 5
  // to 7 of word 1, then bytes 0 and 1 of word 2.
  std::string read(std::uint64_t offset, std::size_t length) const override {
    if (offset >= size_) return {};
    // Compared in 64 bits before narrowing, so a file larger than 4 GiB is cut correctly.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    std::string piece(length, '\0');
    for (std::size_t i = 0; i < length;) {
      std::uint64_t at = offset + i;
      std::uint64_t word = mix(seed_ + (at / 8 + 1) * 0x9E3779B97F4A7C15ULL);
      // Only the first word can start at k > 0; after it, offset + i is a multiple of 8. The inner
      // loop advances i, which is why the outer one has no step.
      for (unsigned k = static_cast<unsigned>(at % 8); k < 8 && i < length; ++k, ++i) {
        piece[i] = static_cast<char>((word >> (8 * k)) & 0xff);
      }
    }
    return piece;
  }

 private:
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::uint64_t size_;
  std::uint64_t seed_;
};

// "bytes=N-" or "bytes=N-M": the first and last byte, last clipped to the file.
struct RangeAsked {
  std::uint64_t first;
  // Empty for an open-ended range such as "bytes=500-".
  std::optional<std::uint64_t> last;
};
// "bytes=500-999" gives first 500 and last 999, just as asked; handle() does the clipping, since
// the file size is not known here. A suffix range such as "bytes=-500" has its dash at 0 and
// yields nullopt, which handle() answers with the whole file and status 200.
std::optional<RangeAsked> parse_range(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string asked = value.substr(6);
  auto dash = asked.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  RangeAsked range{std::stoull(asked.substr(0, dash)), std::nullopt};
  if (dash + 1 < asked.size()) range.last = std::stoull(asked.substr(dash + 1));
  return range;
}

}  // namespace

// The match is exact and case-sensitive. A new HubFault needs an entry in this table before it can
// be chosen by name.
std::optional<HubFault> hub_fault_from_name(const std::string& name) {
  static const std::map<std::string, HubFault> names = {
      {"none", HubFault::none},
      {"ignore-range", HubFault::ignore_range},
      {"no-content-length", HubFault::no_content_length},
      {"bad-content-length", HubFault::bad_content_length},
      {"cut-short", HubFault::cut_short},
      {"reset", HubFault::reset},
      {"stall-headers", HubFault::stall_headers},
      {"stall-body", HubFault::stall_body},
      {"error-status", HubFault::error_status},
      {"range-not-satisfiable", HubFault::range_not_satisfiable},
      {"redirect", HubFault::redirect},
      {"corrupt-byte", HubFault::corrupt_byte},
      {"wrong-range-start", HubFault::wrong_range_start},
      {"long-body", HubFault::long_body},
      {"empty-206-at-end", HubFault::empty_206_at_end},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Header names compare without regard to case, as HTTP requires; if a name is repeated, the first
// one wins.
std::optional<std::string> HubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::shared_ptr<HubContent> HubContent::from_bytes(std::string bytes) {
  return std::make_shared<MemoryContent>(std::move(bytes));
}
std::shared_ptr<HubContent> HubContent::from_file(const std::filesystem::path& path) {
  return std::make_shared<FileContent>(path);
}
std::shared_ptr<HubContent> HubContent::generated(std::uint64_t size, std::uint64_t seed) {
  return std::make_shared<GeneratedContent>(size, seed);
}

// Builds the whole file in memory, and for the same seed its bytes differ from those of
// HubContent::generated(). The standard fixes the output of mt19937_64, and the shifts fix the
// byte order, so every platform gets the same file.
std::string generate_model_bytes(std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = engine();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>((word >> (8 * k)) & 0xff);
  }
  // One more word fills the tail: size 20 takes two full words for 16 bytes, then the low 4 bytes
  // of a third. When the size is a multiple of 8 this word goes unused.
  std::uint64_t word = engine();
  for (int k = 0; i < bytes.size(); ++i, ++k) bytes[i] = static_cast<char>((word >> (8 * k)) & 0xff);
  return bytes;
}

ModelHub::ModelHub(std::shared_ptr<HubContent> content, HubOptions options, std::optional<TlsFiles> tls, int port)
    : content_(std::move(content)), options_(std::move(options)) {
  // Created last, because the handler uses the content and options through `this` and a request
  // may come in as soon as the server runs.
  server_ = std::make_unique<TestHttpServer>(
      [this](const TestHttpRequest& request, TestConnection& connection) { handle(request, connection); }, "127.0.0.1",
      port, std::move(tls));
}

// The handler captures `this`, so the server is stopped while the members it uses still exist.
ModelHub::~ModelHub() { server_->stop(); }

// The path only has to look like a real one: handle() serves the same file whatever the target is.
std::string ModelHub::url() const {
  return server_->base_url() + "/models/Qwen/Qwen3-8B-GGUF/resolve/master/Qwen3-8B-Q4_K_M.gguf";
}
int ModelHub::port() const { return server_->port(); }

void ModelHub::set_options(const HubOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
  // Without this, a fault set after an earlier one had used up its requests would not fire.
  faults_served_ = 0;
}

// Returns a copy, so the caller can walk it while new requests are being recorded.
std::vector<HubRequest> ModelHub::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ModelHub::on_request(std::function<void(const HubRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void ModelHub::handle(const TestHttpRequest& request, TestConnection& connection) {
  HubOptions options;
  HubFault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    HubRequest record{request.method, request.target, request.headers};
    requests_.push_back(record);
    // Runs with the mutex held, so the observer must not call requests(), set_options() or
    // on_request() on this hub: that would deadlock.
    if (observer_) observer_(record);
    // Working from a copy lets the lock go before the slow sending starts, and a set_options() in
    // the middle of a response does not change that response.
    options = options_;
    fault = options.fault;
    if (fault != HubFault::none) {
      // With fault_requests 2, the first two requests get the fault and the third is served
      // normally; 0 means no faults and a negative value no limit. A request counts even if the
      // fault cannot show in it, such as wrong_range_start without a Range header.
      if (options.fault_requests >= 0 && faults_served_ >= options.fault_requests) {
        fault = HubFault::none;
      } else {
        ++faults_served_;
      }
    }
  }

  const std::uint64_t size = content_->size();
  // Sends `length` bytes from `offset` of the file and returns false as soon as a write or a wait
  // fails. At 1,000,000 bytes per second the slice is 50,000 bytes, one every 50 ms; below 20
  // bytes per second it is held at 1, as a slice of 0 would never finish.
  auto send_body = [&](std::uint64_t offset, std::uint64_t length) {
    // A paced body goes out in small even writes, as a slow link delivers it.
    const std::size_t slice =
        options.bytes_per_second > 0
            ? static_cast<std::size_t>(std::clamp<std::uint64_t>(options.bytes_per_second / 20, 1, 256 * 1024))
            : 256 * 1024;
    auto started = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (sent < length) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice, length - sent));
      std::string piece = content_->read(offset + sent, n);
      // Content that comes up short is padded with zeros, so the body still has the length the
      // headers announced.
      if (piece.size() < n) piece.resize(n, '\0');
      if (fault == HubFault::corrupt_byte && options.corrupt_at >= offset + sent &&
          options.corrupt_at < offset + sent + n) {
        // The position counts from the start of the file, not of the response: corrupt_at 1000 in
        // a piece that starts at 900 is index 100. XOR with a nonzero value is sure to change the
        // byte.
        piece[static_cast<std::size_t>(options.corrupt_at - offset - sent)] ^= 0x5a;
      }
      if (!connection.write(piece)) return false;
      sent += n;
      if (options.bytes_per_second > 0) {
        // Due times are measured from the start of the body, so a late write is made up for by
        // shorter waits and delays do not add up.
        auto due = started + std::chrono::milliseconds(sent * 1000 / options.bytes_per_second);
        auto wait = due - std::chrono::steady_clock::now();
        if (wait > std::chrono::steady_clock::duration::zero() &&
            !connection.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
          return false;
        }
      }
    }
    return true;
  };
  auto head = [](int status, const HeaderList& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
  };

  // These faults replace the whole answer, so they are dealt with before the Range header is
  // looked at.
  switch (fault) {
    case HubFault::stall_headers:
      connection.wait_for(std::chrono::milliseconds(options.stall_ms));
      connection.close();
      return;
    case HubFault::error_status:
      send_response(connection, options.error_status, {{"Content-Type", "text/plain"}}, "hub error\n");
      return;
    case HubFault::range_not_satisfiable:
      send_response(connection, 416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
      return;
    case HubFault::redirect:
      send_response(connection, 302, {{"Location", options.redirect_to}}, "");
      return;
    default:
      break;
  }

  std::optional<RangeAsked> range;
  if (auto value = request.header("Range")) range = parse_range(*value);
  if (fault == HubFault::ignore_range) range.reset();

  int status = 200;
  std::uint64_t first = 0;
  std::uint64_t length = size;
  HeaderList headers{{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  if (range) {
    // For an empty file every range ends here, which also keeps size - 1 below from wrapping
    // around.
    if (range->first >= size) {
      if (fault == HubFault::empty_206_at_end) {
        connection.write(head(206, {{"Content-Range", "bytes " + std::to_string(size) + "-/" + std::to_string(size)},
                                    {"Content-Length", "0"}}));
      } else {
        send_response(connection, 416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
      }
      return;
    }
    // For a file of 1000 bytes, both "bytes=900-" and "bytes=900-5000" give last 999, length 100
    // and "bytes 900-999/1000".
    std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
    status = 206;
    // With wrong_range_start the length and Content-Range follow the shifted start, so the
    // response is consistent in itself and only a client that compares it with its request can
    // notice.
    first = fault == HubFault::wrong_range_start ? 0 : range->first;
    length = last + 1 - first;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              (options.unknown_total ? std::string("*") : std::to_string(size)));
  }
  if (fault == HubFault::no_content_length || fault == HubFault::long_body) {
    headers.emplace_back("Connection", "close");
  } else if (fault == HubFault::bad_content_length) {
    headers.emplace_back("Content-Length", "12x");
    headers.emplace_back("Connection", "close");
  } else {
    headers.emplace_back("Content-Length", std::to_string(length));
  }
  if (!connection.write(head(status, headers))) return;

  switch (fault) {
    case HubFault::cut_short:
      // The headers have already promised the full length, so closing now leaves the client short.
      // A cut_bytes beyond the length sends the whole body.
      send_body(first, std::min(length, options.cut_bytes));
      connection.close();
      return;
    case HubFault::reset:
      send_body(first, std::min(length, options.cut_bytes));
      // Give the bytes a moment to leave before the reset discards the queue.
      connection.wait_for(std::chrono::milliseconds(100));
      connection.reset();
      return;
    case HubFault::stall_body:
      send_body(first, std::min(length, options.cut_bytes));
      connection.wait_for(std::chrono::milliseconds(options.stall_ms));
      connection.close();
      return;
    case HubFault::long_body:
      // Without a length the body ends only when the connection closes.
      if (send_body(first, length)) connection.write(std::string(static_cast<std::size_t>(options.cut_bytes), 'x'));
      connection.close();
      return;
    case HubFault::no_content_length:
    case HubFault::bad_content_length:
      send_body(first, length);
      connection.close();
      return;
    default:
      // Also reached by faults that have already taken effect in the range, headers or bytes. The
      // connection is not closed here, since Content-Length marks the end of the body.
      send_body(first, length);
      return;
  }
}

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  TestCertificates certs;
  certs.ca = dir / "ca.pem";
  certs.server.cert = dir / "server.pem";
  certs.server.key = dir / "server.key";
  std::filesystem::path ca_key = dir / "ca.key";
  std::filesystem::path csr = dir / "server.csr";
  std::filesystem::path ext = dir / "server.ext";
  {
    // The inner block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  }
  std::string quiet = " >/dev/null 2>&1";
  // The order matters: the CA comes first, then the server's key and signing request, then the
  // certificate that the CA signs from that request.
  std::vector<std::string> commands = {
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ParlavoTestCA -keyout " + q(ca_key) + " -out " +
          q(certs.ca) + quiet,
      "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + q(certs.server.key) + " -out " + q(csr) +
          quiet,
      "openssl x509 -req -in " + q(csr) + " -CA " + q(certs.ca) + " -CAkey " + q(ca_key) +
          " -CAcreateserial -days 2 -extfile " + q(ext) + " -out " + q(certs.server.cert) + quiet,
  };
  for (const auto& command : commands) {
    // The output of openssl is discarded, so the exception carries the command for running it by
    // hand.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
  }
  return certs;
}

// Each flaw leaves the rest in order, so a refusal can be put down to that flaw alone. Needs the
// ca.key that make_test_certificates() leaves beside the CA certificate. The "flawed" file names
// let `dir` be the same directory.
TlsFiles make_flawed_certificate(const TestCertificates& certs, const std::filesystem::path& dir,
                                 CertificateFlaw flaw) {
  std::filesystem::create_directories(dir);
  auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  TlsFiles files{dir / "flawed.pem", dir / "flawed.key"};
  std::filesystem::path csr = dir / "flawed.csr";
  std::filesystem::path ext = dir / "flawed.ext";
  {
    std::ofstream out(ext);
    out << (flaw == CertificateFlaw::other_name ? "subjectAltName=DNS:other.example\n"
                                                : "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        << "basicConstraints=CA:FALSE\n";
  }
  const std::string quiet = " >/dev/null 2>&1";
  // The subject changes along with the alternative name, so a client that falls back to the
  // subject finds no match either.
  const std::string subject = flaw == CertificateFlaw::other_name ? "/CN=other.example" : "/CN=127.0.0.1";
  std::vector<std::string> commands;
  if (flaw == CertificateFlaw::self_signed) {
    // Signed with its own key, it has no chain to certs.ca, though its address and dates are
    // right. The extension file is not used here, so the address is given on the command line.
    commands.push_back("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj " + subject +
                       " -addext subjectAltName=IP:127.0.0.1 -keyout " + q(files.key) + " -out " + q(files.cert) +
                       quiet);
  } else {
    commands.push_back("openssl req -newkey rsa:2048 -nodes -subj " + subject + " -keyout " + q(files.key) + " -out " +
                       q(csr) + quiet);
    // Valid for "-1 days": it ended a day before it began.
    commands.push_back("openssl x509 -req -in " + q(csr) + " -CA " + q(certs.ca) + " -CAkey " +
                       q(certs.ca.parent_path() / "ca.key") + " -CAcreateserial -days " +
                       (flaw == CertificateFlaw::expired ? "-1" : "2") + " -extfile " + q(ext) + " -out " +
                       q(files.cert) + quiet);
  }
  for (const auto& command : commands) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
  }
  return files;
}

}  // namespace test_support
