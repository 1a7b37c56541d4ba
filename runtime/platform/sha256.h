// SHA-256 (sha256_openssl.cpp with OpenSSL's EVP, sha256_bcrypt.cpp with BCrypt;
// the BCrypt provider is opened once per process).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ai_runtime {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits. The object cannot be updated afterwards.
  std::string hex_digest();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace ai_runtime
