// What both SHA-256 backends share.
#include "runtime/platform/sha256.h"

namespace ai_runtime {

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

}  // namespace ai_runtime
