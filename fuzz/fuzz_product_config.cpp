// Fuzzes the reading of product_config.json: any bytes give a version text,
// never a failure, and the text is never empty and always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai_runtime/platform/text.h"
#include "setup/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string version = model_setup::product_version_from_text(bytes);
  if (version.empty() || !ai_runtime::is_valid_utf8(version)) std::abort();
  return 0;
}
