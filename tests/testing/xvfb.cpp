/*
 * Launches an Xvfb child on a display number the server picks, learns that number through a pipe
 * and points DISPLAY at it. start() hands the child to a PrivateXvfb, whose destructor ends it and
 * restores the environment. DISPLAY belongs to the whole process, so instances that overlap must
 * go in reverse order of their start.
 */
#include "testing/xvfb.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmar::testing {

std::optional<PrivateXvfb> PrivateXvfb::start(int width, int height, std::vector<std::string> extra) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The write end stays inheritable, unlike the read end, because the server writes its number to
  // this descriptor.
  const std::string fd = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -noreset: the server would otherwise reset when its last client leaves and refuse (reset)
  // the connections that arrive meanwhile.
  std::vector<std::string> args{"Xvfb",      "-displayfd", fd,           "-screen", "0",       screen,
                                "-nolisten", "tcp",        "+extension", "RANDR",   "-noreset"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // With the parent's write end closed, a server that dies gives end of file here instead of a
  // ten-second wait. "99\n" yields "99", hence display ":99".
  while (::poll(&p, 1, 10'000) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  PrivateXvfb x;
  x.pid_ = pid;
  if (number.empty()) return std::nullopt;  // ~PrivateXvfb ends the child
  x.display_ = ":" + number;
  if (const char* old = std::getenv("DISPLAY")) x.previous_display_ = old;
  ::setenv("DISPLAY", x.display_.c_str(), 1);
  return x;
}

PrivateXvfb::PrivateXvfb(PrivateXvfb&& other) noexcept
    : pid_(other.pid_), display_(std::move(other.display_)), previous_display_(std::move(other.previous_display_)) {
  // A pid of -1 makes the moved-from destructor return at once, so the child is signalled and
  // reaped by one owner.
  other.pid_ = -1;
  other.display_.clear();
}

PrivateXvfb::~PrivateXvfb() {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Empty when start() failed before changing DISPLAY, so there is nothing to restore.
  if (!display_.empty()) {
    if (previous_display_)
      ::setenv("DISPLAY", previous_display_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
}

}  // namespace velmar::testing
