#pragma once
// Child processes started without a shell: the running program's own path, argument vectors,
// standard streams inherited, discarded, piped to the parent or written into a file; asking
// whether a child has ended, waiting for it (with a limit), ending it by force.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/io_error.hpp"

namespace velmar::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  enum class Kind { Code, Signal };
  Kind kind = Kind::Code;
  int value = 0;

  bool success() const { return kind == Kind::Code && value == 0; }
  // "exit code: N" or "signal: N".
  std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// An open file descriptor, closed when the owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // A second descriptor of the same open file (shares its offset).
  std::expected<OwnedFd, support::IoError> duplicate() const;
  // The whole content of a readable file from its start (the offset is left alone).
  std::expected<std::string, support::IoError> read_from_start() const;

 private:
  int fd_ = -1;
};

// Replaces the file at path by a new, empty one open for reading and writing (0600). A
// writer still holding the old file keeps writing there, not into the new one; a link at
// the name is replaced, never followed.
std::expected<OwnedFd, support::IoError> create_log_file(const std::filesystem::path& path);

// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind { Inherit, Null, Pipe, File };
  Kind kind = Kind::Inherit;
  const OwnedFd* file = nullptr;  // Kind::File: borrowed until spawn returns

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::Null, nullptr}; }
  static ChildStream pipe() { return {Kind::Pipe, nullptr}; }
  static ChildStream to_file(const OwnedFd& fd) { return {Kind::File, &fd}; }
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  ChildStream stdout_stream;
  ChildStream stderr_stream;
  // "NAME=value" entries added to (or replacing in) the parent's environment.
  std::vector<std::string> extra_env;
};

// The path of the running executable.
std::expected<std::filesystem::path, support::IoError> current_executable_path();

class ChildProcess {
 public:
  static std::expected<ChildProcess, support::IoError> spawn(const SpawnOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Releasing a child that still runs leaves it running (it is not reaped here).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t id() const { return pid_; }
  bool has_stdout_pipe() const { return stdout_.valid(); }

  // Bytes up to and including the first line feed, or up to the end of the stream. TimedOut
  // when the limit passes first; InvalidInput when no pipe was asked for.
  std::expected<std::string, support::IoError> read_stdout_line(std::chrono::milliseconds limit);
  // Closes the parent's end of the standard output pipe.
  void close_stdout();

  // The status when the child has ended, nothing while it runs.
  std::expected<std::optional<ExitStatus>, support::IoError> try_wait();
  // Waits for the end.
  std::expected<ExitStatus, support::IoError> wait();
  // Waits at most limit; nothing when the child still runs then.
  std::expected<std::optional<ExitStatus>, support::IoError> wait_for(std::chrono::milliseconds limit);
  // Ends the child with SIGKILL; an error when it has already been reaped.
  std::expected<void, support::IoError> kill();

 private:
  ChildProcess(pid_t pid, OwnedFd out) : pid_(pid), stdout_(std::move(out)) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // once reaped
  OwnedFd stdout_;
  std::string pending_;  // read past the line already handed out
};

}  // namespace velmar::platform
