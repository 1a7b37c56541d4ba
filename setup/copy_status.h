// The status of a long copy of the model or of a download file (a migration
// across volumes, a carried-over partial): "正在迁移已有翻译模型... 37% ·
// 1.70/4.68 GiB".
#pragma once

#include <cstdint>
#include <string>

#include "ai_runtime/platform/platform_fs.h"
#include "setup/setup_session.h"

namespace model_setup {

// The text of a copy titled `title` that has `copied` of `total` bytes.
std::string copy_status_text(const std::string& title, std::uint64_t copied, std::uint64_t total);

// A CopyProgress for ai_runtime's copies: it puts the status with its percent
// at the copy's start, then at least every half second and at its end, and
// raises DownloadCancelled at the next block once the session is cancelled,
// so that the copy stops within a block (1 MiB) and removes its half.
ai_runtime::CopyProgress copy_status(SetupSession& session, std::string title);

}  // namespace model_setup
