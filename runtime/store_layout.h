// The store layout's own parts (store_layout.cpp): the library's, and its
// tests'.
#pragma once

#include <filesystem>

namespace ai_runtime {

// `downloads` in the directory that holds `model_root`, from the text alone
// (nothing is created); model_download_path gives it for the resolved root.
std::filesystem::path _download_directory(const std::filesystem::path& model_root);

}  // namespace ai_runtime
