// How a preparation ended. The worker reports it in its finish message, the
// window keeps it as its result, and the entry point hands it to the
// installer as the exit status: 0 ready, 1 cancelled, 2 failed.
#pragma once

namespace model_setup {

enum class Outcome { Ready = 0, Cancelled = 1, Failed = 2 };

// The exit status the installer reads for `outcome`.
constexpr int exit_status(Outcome outcome) { return static_cast<int>(outcome); }

}  // namespace model_setup
