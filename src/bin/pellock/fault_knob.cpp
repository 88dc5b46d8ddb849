// The checker's fault knob. Only pellock-faults, the program of the checker's own fault tests,
// is built with PELLOCK_FAULT_KNOB; every other program ignores PELLOCK_FAULT.

#include <cstdlib>

#include "bin/pellock/checker.hpp"

namespace velmar::pellock {

std::optional<std::string> checker_fault() {
#ifdef PELLOCK_FAULT_KNOB
  const char* value = std::getenv(kFaultVariable);
  if (value != nullptr && *value != '\0') return std::string(value);
#endif
  return std::nullopt;
}

}  // namespace velmar::pellock
