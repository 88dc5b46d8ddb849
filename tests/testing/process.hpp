#pragma once
// Runs a program of the build and collects its exit status and output (tests only).

#include <string>
#include <vector>

namespace velmar::testing {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs program with args (no shell) and extra "NAME=value" environment entries; waits for it.
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {});

}  // namespace velmar::testing
