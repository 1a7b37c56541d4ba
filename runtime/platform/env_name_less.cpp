// Variable names compare as the system compares them: Windows treats PATH and
// Path as one variable, other systems do not.
#include "ai_runtime/ai_runtime.h"

#ifdef _WIN32
#include <windows.h>

#include "ai_runtime/platform/text.h"
#endif

namespace ai_runtime {

bool EnvNameLess::operator()(const std::string& a, const std::string& b) const {
#ifdef _WIN32
  std::wstring wa = utf8_to_wide(a);
  std::wstring wb = utf8_to_wide(b);
  int order =
      CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE);
  return order == CSTR_LESS_THAN;
#else
  return a < b;
#endif
}

}  // namespace ai_runtime
