// Helpers for tests that run the worker's operations on the test's thread.
#pragma once

#include <string>
#include <vector>

#include "setup/setup_session.h"

namespace model_setup_test {

// Every message put so far, as "log:...", "progress:<percent or ->:...",
// "finish:<code>".
inline std::vector<std::string> drain(model_setup::SetupSession& session) {
  std::vector<std::string> lines;
  while (auto message = session.next_message()) {
    switch (message->kind) {
      case model_setup::SetupMessage::Kind::Log:
        lines.push_back("log:" + message->text);
        break;
      case model_setup::SetupMessage::Kind::Progress:
        lines.push_back("progress:" + (message->percent ? std::to_string(*message->percent) : std::string("-")) + ":" +
                        message->text);
        break;
      case model_setup::SetupMessage::Kind::Finish:
        lines.push_back("finish:" + std::to_string(model_setup::exit_status(message->outcome)));
        break;
    }
  }
  return lines;
}

}  // namespace model_setup_test
