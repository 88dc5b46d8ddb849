#pragma once
// The program of the checker's fault tests: pellock-faults, which trees configured with
// PELLOCK_FAULT_INJECTION build beside pellock. Nothing in other trees.

#include <optional>
#include <string>

namespace velmar::pellock {

inline std::optional<std::string> fault_program() {
#ifdef PELLOCK_FAULTS_EXECUTABLE
  return std::string(PELLOCK_FAULTS_EXECUTABLE);
#else
  return std::nullopt;
#endif
}

inline constexpr const char* kNeedsFaultProgram =
    "needs pellock-faults (a tree configured with PELLOCK_FAULT_INJECTION=ON)";

}  // namespace velmar::pellock
