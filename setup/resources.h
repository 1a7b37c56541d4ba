// Where the tool finds the product's resource files, and the version text
// shown in the window title.
//
// resource_dir(): the directory of the tool's own executable (absolute, links
// resolved) when it holds product_config.json, as in an installed product;
// otherwise the top of the development tree (one level above setup/) when that
// holds product_config.json, as in a run from a build directory; otherwise the
// executable's directory again.
//
// product_version(): the `version` member of product_config.json in
// resource_dir(), as text; DEFAULT_PRODUCT_VERSION when the file is missing or
// unreadable, not valid UTF-8, begins with a byte-order mark, is not valid
// JSON, is not an object at its top, or its version is missing or empty
// (null, false, zero, "", [], {}). Never fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "setup/product_version.h"

namespace model_setup {

std::filesystem::path resource_dir();
std::string product_version();

// The version text carried by the given bytes of a product_config.json.
std::string product_version_from_text(std::string_view bytes);
// The directory of the running executable, absolute with links resolved.
std::filesystem::path executable_dir();

}  // namespace model_setup
