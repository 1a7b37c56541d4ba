// SHA-256 through BCrypt. Opening the algorithm provider is slow, so it is
// opened once per process and shared; hash objects are cheap.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "runtime/platform/sha256.h"

namespace ai_runtime {
namespace {

constexpr ULONG DIGEST_SIZE = 32;

bool ok(NTSTATUS status) { return status >= 0; }

struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  ULONG object_size = 0;
};

// Never closed: it lives as long as the process, and a static destructor
// could run after the last hash on another thread.
const Provider& provider() {
  static const Provider shared = [] {
    Provider p;
    if (!ok(BCryptOpenAlgorithmProvider(&p.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      p.handle = nullptr;
      return p;
    }
    ULONG written = 0;
    if (!ok(BCryptGetProperty(p.handle, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&p.object_size),
                              sizeof p.object_size, &written, 0))) {
      BCryptCloseAlgorithmProvider(p.handle, 0);
      p.handle = nullptr;
    }
    return p;
  }();
  if (!shared.handle) throw std::runtime_error("无法初始化 SHA256 计算。");
  return shared;
}

std::string to_hex(const unsigned char* bytes, ULONG size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (ULONG i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0f];
  }
  return hex;
}

}  // namespace

class Sha256::Impl {
 public:
  Impl() {
    const Provider& p = provider();
    object_.resize(p.object_size);
    if (!ok(BCryptCreateHash(p.handle, &hash_, object_.data(), static_cast<ULONG>(object_.size()), nullptr, 0, 0))) {
      throw std::runtime_error("无法初始化 SHA256 计算。");
    }
  }
  ~Impl() {
    if (hash_) BCryptDestroyHash(hash_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void update(std::string_view bytes) {
    if (finished_) throw std::logic_error("Sha256 updated after hex_digest()");
    // BCryptHashData takes a ULONG length: feed large inputs in slices.
    while (!bytes.empty()) {
      ULONG size = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!ok(BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), size, 0))) {
        throw std::runtime_error("SHA256 计算失败。");
      }
      bytes.remove_prefix(size);
    }
  }

  std::string hex_digest() {
    if (finished_) throw std::logic_error("Sha256 digest taken twice");
    unsigned char digest[DIGEST_SIZE];
    if (!ok(BCryptFinishHash(hash_, digest, DIGEST_SIZE, 0))) throw std::runtime_error("SHA256 计算失败。");
    finished_ = true;
    return to_hex(digest, DIGEST_SIZE);
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  std::vector<UCHAR> object_;
  bool finished_ = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;
void Sha256::update(std::string_view bytes) { impl_->update(bytes); }
std::string Sha256::hex_digest() { return impl_->hex_digest(); }

}  // namespace ai_runtime
