/*
 * Starts child processes with posix_spawn and follows them to their end. spawn turns the chosen
 * streams into file actions, builds the argument and environment arrays, and keeps the read end of
 * a stdout pipe in the returned object. Lines are then read from that pipe under a time limit,
 * while try_wait, wait and wait_for share one cached exit status, because the kernel hands out a
 * child's status only once. Descriptors are held by OwnedFd, so early returns close them.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmar::platform {

using support::IoError;

std::string ExitStatus::text() const {
  return (kind == Kind::Signal ? "signal: " : "exit code: ") + std::to_string(value);
}

// Closes the descriptor held so far before taking the other one, and leaves -1 behind so that the
// number is closed once. Without the self check, reset would close the very descriptor being
// assigned.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() { reset(); }

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<OwnedFd, IoError> OwnedFd::duplicate() const {
  // The copy shares the open file, including its offset, with the original, but has its own
  // close-on-exec flag set.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno("复制文件句柄"));
  return OwnedFd(fd);
}

// Reads by explicit offset with pread, so the file position is left alone. That matters when a
// child writes through a descriptor sharing the same open file: moving the position would shift
// where its next output lands.
std::expected<std::string, IoError> OwnedFd::read_from_start() const {
  std::string out;
  char buf[8192];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno("读取文件"));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

std::expected<OwnedFd, IoError> create_log_file(const std::filesystem::path& path) {
  // Made under a name of its own and renamed over the path, which replaces a file or link there
  // at once: two runs side by side each keep the file they made (an unlink followed by an
  // exclusive create let one run meet the other's new file and fail).
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600, read and write
  if (fd < 0) return std::unexpected(IoError::from_errno("创建文件 " + path.string()));
  OwnedFd file(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The error is taken before unlink, which may overwrite errno.
    auto error = IoError::from_errno("创建文件 " + path.string());
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  }
  return file;
}

std::expected<std::filesystem::path, IoError> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError{ec, "读取可执行文件路径"});
  return path;
}

namespace {

// Expects a status from a child that has ended, which holds because the waitpid calls here do not
// ask for stopped children. exit(3) gives Code 3, and a child ended by SIGKILL gives Signal 9.
ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::Signal, WTERMSIG(status)};
  return {ExitStatus::Kind::Code, WEXITSTATUS(status)};
}

// "PATH=/bin" gives "PATH"; an entry without '=' is its own name, as substr then takes the whole
// string.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The parent's environment with the extra entries put in place of same-named ones.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string name = env_name(entry);
    bool replaced = false;
    // With PATH=/bin and HOME=/r in the parent and PATH=/opt in extra, the result is HOME=/r,
    // PATH=/opt. Two extra entries of the same name are both kept.
    for (const auto& x : extra) replaced = replaced || env_name(x) == name;
    if (!replaced) out.push_back(std::move(entry));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Ties the init and destroy calls to a scope. Copying is off because two owners would destroy the
// same actions.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Adds the actions that point target_fd at the stream; a pipe's read end lands in pipe_read.
std::expected<void, IoError> route(FileActions& actions, const ChildStream& stream, int target_fd, OwnedFd& pipe_read,
                                   OwnedFd& pipe_write) {
  switch (stream.kind) {
    case ChildStream::Kind::Inherit:
      return {};
    case ChildStream::Kind::Null:
      if (posix_spawn_file_actions_addopen(actions.get(), target_fd, "/dev/null", O_WRONLY, 0) != 0)
        return std::unexpected(IoError::from_errno("准备子进程输出"));
      return {};
    case ChildStream::Kind::Pipe: {
      int fds[2];
      // Both ends are close-on-exec, so the child keeps only the copy that dup2 puts on target_fd.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno("创建管道"));
      pipe_read = OwnedFd(fds[0]);
      pipe_write = OwnedFd(fds[1]);
      // The action only records the descriptor number; the caller has to keep pipe_write open
      // until posix_spawn has run.
      posix_spawn_file_actions_adddup2(actions.get(), pipe_write.get(), target_fd);
      return {};
    }
    case ChildStream::Kind::File:
      if (!stream.file || !stream.file->valid())
        return std::unexpected(IoError::from_errno("子进程输出文件无效", EBADF));
      // dup2 clears close-on-exec on the target, so the child keeps only fds 0-2.
      posix_spawn_file_actions_adddup2(actions.get(), stream.file->get(), target_fd);
      return {};
  }
  return {};
}

}  // namespace

std::expected<ChildProcess, IoError> ChildProcess::spawn(const SpawnOptions& options) {
  FileActions actions;
  // The write end is closed in this process when spawn returns. If it stayed open,
  // read_stdout_line would never see the end of the stream after the child exits.
  OwnedFd out_read, out_write, err_read, err_write;
  if (auto r = route(actions, options.stdout_stream, 1, out_read, out_write); !r) return std::unexpected(r.error());
  // ChildProcess holds a single read end, the one for stdout, so nobody could drain a second pipe.
  if (options.stderr_stream.kind == ChildStream::Kind::Pipe)
    return std::unexpected(IoError::from_errno("子进程标准错误不支持管道", EINVAL));
  if (auto r = route(actions, options.stderr_stream, 2, err_read, err_write); !r) return std::unexpected(r.error());

  // argv points into the strings of argv_store, so the store must be complete before the pointers
  // are taken and must outlive the posix_spawn call. The same goes for env_store and envp below.
  std::vector<std::string> argv_store{options.program.string()};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(options.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc is passed on. The program
  // is taken as a path, with no search through PATH.
  const int rc = ::posix_spawn(&pid, options.program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(IoError::from_errno("启动子进程 " + options.program.string(), rc));
  return ChildProcess(pid, std::move(out_read));
}

// The source is left with pid -1 and no status, so waiting on it or killing through it fails
// instead of touching the child that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

// Dropping the object closes the stdout pipe but neither stops the child nor waits for it.
ChildProcess::~ChildProcess() = default;

// Returns one line with its newline. If a read brings "a\nbc", the call returns "a\n" and "bc"
// stays in pending_ for the next one. At the end of the stream the unfinished rest is returned,
// and after that an empty string, which is how a caller recognises the end. On a timeout the
// partial line is kept.
std::expected<std::string, IoError> ChildProcess::read_stdout_line(std::chrono::milliseconds limit) {
  if (!stdout_.valid()) return std::unexpected(IoError::from_errno("子进程标准输出不可用", EINVAL));
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered text is looked at before the clock, so a line already received is returned even
    // with a limit of zero.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    // The cast cuts off fractions, so less than one millisecond left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(IoError::from_errno("读取子进程标准输出", ETIMEDOUT));
    pollfd fd{stdout_.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno("读取子进程标准输出"));
    }
    if (ready == 0) continue;
    char buf[4096];
    // poll also wakes when the writer has hung up; read then returns 0 once the pipe is empty.
    const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(IoError::from_errno("读取子进程标准输出"));
    }
    if (n == 0) return std::exchange(pending_, std::string());  // end of stream
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::close_stdout() { stdout_.reset(); }

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  // A reaped child cannot be waited for again, since waitpid would fail with ECHILD, so later
  // calls answer from status_.
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(IoError::from_errno("查询子进程状态", ECHILD));
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(IoError::from_errno("查询子进程状态"));
  // An empty optional means the child is still running; it is not an error.
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode_status(status);
  return status_;
}

std::expected<ExitStatus, IoError> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(IoError::from_errno("等待子进程", ECHILD));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    // A signal handled by this process can interrupt waitpid; only other failures end the wait.
    if (r < 0 && errno != EINTR) return std::unexpected(IoError::from_errno("等待子进程"));
  }
  status_ = decode_status(status);
  return *status_;
}

// Polls try_wait every 5 ms. The status is checked before the clock, so even a zero limit asks
// once. An empty optional means the time ran out with the child still running.
std::expected<std::optional<ExitStatus>, IoError> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = try_wait();
    if (!r || *r) return r;
    if (std::chrono::steady_clock::now() >= until) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<void, IoError> ChildProcess::kill() {
  // Once the child is reaped, the system may give its pid to another process, so no signal is sent
  // after a status is known. A killed child still has to be waited for.
  if (status_ || pid_ <= 0) return std::unexpected(IoError::from_errno("结束子进程", ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::from_errno("结束子进程"));
  return {};
}

}  // namespace velmar::platform
