/*
 * Lets one process per user act as the primary and has later launches hand it their working
 * directory and arguments. An flock on a file in a private folder decides the role; the holder
 * listens on a Unix socket beside it. Other launches connect, send their data and wait for a
 * one-byte confirmation, retrying both lock and socket until a deadline. The primary takes such
 * launches through accept_one, whose reading order must match the sending order in acquire.
 */
#include "platform/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "platform/stream_messages.hpp"

namespace velmar::platform {
namespace {

constexpr const char* kName = "velmar";
constexpr std::uint32_t kMaxText = 1 << 20;
constexpr std::uint32_t kMaxArguments = 4096;
// Between connection attempts (the primary may sit between its flock and its listen).
constexpr auto kConnectPause = std::chrono::milliseconds(20);
constexpr int kIoTimeoutMs = 2000;

// Must be called straight after the failing call, before anything else can change errno.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void set_timeouts(int fd) {
  // 2000 ms becomes 2 s and 0 µs. The limit covers each blocking send or receive, so a silent peer
  // cannot hold either side forever.
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::expected<std::filesystem::path, std::string> single_instance_dir(const support::Environment& env) {
  // A relative value is ignored, as it would name a different folder for each working directory.
  if (auto x = env.get("XDG_RUNTIME_DIR"); x && !x->empty() && (*x)[0] == '/') return std::filesystem::path(*x);
  // Not a shared folder such as /tmp: another user could make the folder there first and so
  // switch the guard off. The user's own cache folder is nobody else's to make.
  auto cache = Folders(env).temp_dir();
  if (!cache) return std::unexpected(cache.error().message);
  // The folder sits beside the temporary one: a temp_dir of /a/tmp leads to /a/run.
  auto dir = cache->parent_path() / "run";
  if (auto made = open_private_dir(dir); !made) return std::unexpected(display_message(made.error()));
  return dir;
}

// The source's descriptors become -1, so its destructor neither drops the lock nor unlinks the
// socket now owned here.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

// The socket file goes before the lock is released. In the other order a new primary could take
// the lock and bind its socket, and this unlink would then remove that one.
SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // The lock file itself stays on disk; with it unlinked, two processes could each lock a
  // different file under the same name.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<SingleInstance, SingleInstanceError> SingleInstance::acquire(
    const std::vector<std::string>& arguments, std::optional<std::filesystem::path> dir_override,
    std::chrono::milliseconds hand_over_limit) {
  using Kind = SingleInstanceError::Kind;
  auto unavailable = [](std::string m) {
    return std::unexpected(SingleInstanceError{Kind::Unavailable, std::move(m)});
  };
  auto dir = dir_override ? std::expected<std::filesystem::path, std::string>(*dir_override)
                          : single_instance_dir(support::process_environment());
  if (!dir) return unavailable(dir.error());
  struct stat st {};
  // lstat refuses a link in place of the folder. A mode of 0750 fails because 0750 & 077 leaves
  // 050. A folder passed as dir_override is held to the same test.
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return unavailable("运行目录 " + dir->string() + " 不存在、不属于当前用户或权限不是 0700");
  }
  SingleInstance self;
  self.socket_path_ = (*dir / (std::string(kName) + ".sock")).string();
  const auto lock_path = *dir / (std::string(kName) + ".lock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null too, which the copy below includes.
  if (self.socket_path_.size() >= sizeof addr.sun_path) return unavailable("socket path too long");
  std::memcpy(addr.sun_path, self.socket_path_.c_str(), self.socket_path_.size() + 1);

  // An flock lasts while any copy of the open file does; close-on-exec keeps a started program
  // from holding the lock after this process ends.
  self.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self.lock_fd_ < 0) return unavailable(os_error("open lock"));
  const auto deadline = std::chrono::steady_clock::now() + hand_over_limit;
  std::string last = "锁已被占用，但 " + std::string(addr.sun_path) + " 上无人监听";
  for (;;) {
    // Tried again on every round: a primary that ended meanwhile leaves the lock to us.
    if (::flock(self.lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      // The kernel drops the lock with the process; a socket file here belongs to a dead primary.
      ::unlink(self.socket_path_.c_str());
      // Non-blocking, so accept_one returns at once when no launch is waiting.
      self.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (self.listen_fd_ < 0 || ::bind(self.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(self.listen_fd_, 16) != 0) {
        return unavailable(os_error("listen"));
      }
      self.role_ = Role::Primary;
      return self;
    }
    // Checked after the lock attempt, so even a zero limit tries the lock once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unavailable(os_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      set_timeouts(fd);
      char cwd[4096] = "";
      if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
      // The message is the working directory, the argument count, then each argument. The count
      // goes in native byte order, as both ends are on the same machine.
      bool sent = put_text(fd, cwd);
      const auto n = static_cast<std::uint32_t>(arguments.size());
      sent = sent && write_all(fd, &n, sizeof n);
      for (const auto& a : arguments) sent = sent && put_text(fd, a);
      // The primary answers from its event loop, which may still be starting or busy: wait
      // until the deadline, not the socket's I/O limit.
      char ack = 0;
      // -1 stands for no answer, 0 for a connection closed without one, 1 for a byte received.
      ssize_t got = -1;
      while (sent) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of at most 250 ms keeps the value within int however long the deadline
        // is; an empty slice just loops.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 250)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        got = ::recv(fd, &ack, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        break;
      }
      ::close(fd);
      // Only an explicit K ends the search. The lock was never obtained here, so closing its
      // descriptor leaves the primary's lock untouched.
      if (got == 1 && ack == 'K') {
        self.role_ = Role::Secondary;
        ::close(self.lock_fd_);
        self.lock_fd_ = -1;
        self.socket_path_.clear();
        return self;
      }
      last = got == 0 ? "正在运行的实例未确认便关闭了连接" : "正在运行的实例没有确认";
      // A closed connection: the primary may be ending; the next round sees its lock go.
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(kConnectPause);
  }
  // This kind means that another process held the lock but confirmed nothing in time, unlike
  // Unavailable, where the folder, lock or socket could not be used.
  return std::unexpected(SingleInstanceError{Kind::HandOverFailed, last});
}

std::optional<ForwardedLaunch> SingleInstance::accept_one() const {
  if (listen_fd_ < 0) return std::nullopt;
  // On Linux the accepted socket does not inherit the listener's non-blocking mode, so the reads
  // below block up to the limits from set_timeouts.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<ForwardedLaunch> out;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's user id, so a launch from another user is dropped before any of
  // its data is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
    set_timeouts(fd);
    ForwardedLaunch launch;
    std::uint32_t n = 0;
    // The count is checked before the resize, so a bogus number cannot cause a huge allocation.
    bool ok = get_text(fd, launch.working_directory, kMaxText) && read_all(fd, &n, sizeof n) && n <= kMaxArguments;
    if (ok) {
      launch.arguments.resize(n);
      for (auto& a : launch.arguments) ok = ok && get_text(fd, a, kMaxText);
    }
    // The launch is returned only if the confirmation could be written; otherwise it is dropped,
    // and the sender, having no K, goes on trying.
    if (ok && write_all(fd, "K", 1)) out = std::move(launch);
  }
  ::close(fd);
  return out;
}

}  // namespace velmar::platform
