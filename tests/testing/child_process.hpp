#pragma once
// A program of the build running beside the test, with its standard output on a pipe; ended
// (SIGKILL) and reaped when the handle goes (tests only).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmar::testing {

class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its line feed; nothing at its end or after limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Everything written after the lines read so far, up to the end of output or the limit.
  std::string read_rest(std::chrono::milliseconds limit);
  void kill_and_wait();

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_;
  int out_fd_;
  std::string pending_;
};

}  // namespace velmar::testing
