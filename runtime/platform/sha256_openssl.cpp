// SHA-256 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <stdexcept>

#include "runtime/platform/sha256.h"

namespace ai_runtime {
namespace {

// High four bits come first and leading zeros stay, so byte 0x0a becomes "0a" and the text is
// exactly twice `size`.
std::string to_hex(const unsigned char* bytes, unsigned int size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0f];
  }
  return hex;
}

}  // namespace

class Sha256::Impl {
 public:
  Impl() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is released here;
      // EVP_MD_CTX_free accepts null.
      EVP_MD_CTX_free(ctx_);
      throw std::runtime_error("无法初始化 SHA256 计算。");
    }
  }
  ~Impl() { EVP_MD_CTX_free(ctx_); }
  // Impl owns the raw `ctx_`; a copy would free it twice.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void update(std::string_view bytes) {
    if (finished_) throw std::logic_error("Sha256 updated after hex_digest()");
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA256 计算失败。");
  }

  std::string hex_digest() {
    if (finished_) throw std::logic_error("Sha256 digest taken twice");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalising ends the context's use for this hash, hence the `finished_` checks here and in
    // update(). `size` receives 32 for SHA-256, giving 64 digits.
    if (EVP_DigestFinal_ex(ctx_, digest, &size) != 1) throw std::runtime_error("SHA256 计算失败。");
    finished_ = true;
    return to_hex(digest, size);
  }

 private:
  EVP_MD_CTX* ctx_;
  bool finished_ = false;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete. A moved-from object has a null `impl_`: only destroy it
// or assign to it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;
void Sha256::update(std::string_view bytes) { impl_->update(bytes); }
std::string Sha256::hex_digest() { return impl_->hex_digest(); }

}  // namespace ai_runtime
