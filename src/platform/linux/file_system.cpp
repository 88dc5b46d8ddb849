/*
 * Wraps the POSIX calls for metadata, listing, deletion, creation and file content, turning a
 * failed call into an IoError built from errno. Each path given as text first passes c_path, which
 * makes it fit for a C call. Work inside folders goes through open descriptors and the *at calls
 * rather than rebuilt paths, so it stays in the folder that was opened even if that one is renamed
 * meanwhile. Descriptors are held by small owners that close them on every return, and File is the
 * lasting, movable form of such an owner.
 */
#include "platform/file_system.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmar::platform {
namespace {

using support::IoError;

// A string_view need not end in a NUL, hence the copy. An embedded NUL is refused, because the
// system would stop there and act on another path: "a\0b" would mean "a".
std::expected<std::string, IoError> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(IoError::from_errno({}, EINVAL));
  return std::string(path);
}

// Call it straight after the failed call, before anything else can change errno.
IoError last_error() { return IoError::from_errno({}); }

PathMetadata from_stat(const struct stat& st) {
  PathMetadata m;
  if (S_ISREG(st.st_mode))
    m.kind = PathKind::Regular;
  else if (S_ISDIR(st.st_mode))
    m.kind = PathKind::Folder;
  else if (S_ISLNK(st.st_mode))
    m.kind = PathKind::Symlink;
  else
    m.kind = PathKind::Other;
  m.length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A time before 1970 leaves modified_at_ms at its default, since the field is unsigned.
  // Otherwise 5 s and 250,000,000 ns give 5000 + 250 = 5250.
  if (st.st_mtim.tv_sec >= 0) {
    m.modified_at_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return m;
}

// Closes the descriptor at the end of the scope; -1 means none. It must not be copied, as both
// copies would close the same number.
struct CloseFd {
  int fd = -1;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};
struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// The names in the folder open at `fd` (the descriptor stays ours).
std::expected<std::vector<std::string>, IoError> names_in(int fd) {
  // closedir also closes the descriptor that fdopendir took over, so the stream gets a duplicate.
  // The two share one read position, so a second listing of the same fd would start where this one
  // ended; callers here list a freshly opened folder once.
  const int copy = ::dup(fd);
  if (copy < 0) return std::unexpected(last_error());
  DirPtr dir(::fdopendir(copy));
  if (!dir) {
    // The error is taken before close, which may overwrite errno.
    IoError e = last_error();
    ::close(copy);
    return std::unexpected(e);
  }
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return out;
    }
    std::string_view name = d->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
}

// Deletes depth first, because a folder can be removed only once it is empty. A link is unlinked
// itself and its target left alone. The first failure stops the work, so part of the tree may
// already be gone. Each level of nesting keeps one descriptor open.
std::expected<void, IoError> remove_at(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0) return std::unexpected(last_error());
    return {};
  }
  // O_NOFOLLOW makes the open fail if the folder was swapped for a link since the fstatat above,
  // instead of emptying the link's target.
  CloseFd dir{::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(last_error());
  auto names = names_in(dir.fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& child : *names) {
    auto r = remove_at(dir.fd, child.c_str());
    // A child that somebody else removed in the meantime is already in the wanted state.
    if (!r && r.error().code.value() != ENOENT) return r;
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<PathMetadata, IoError> path_metadata(std::string_view path, bool follow_links) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  struct stat st {};
  const int rc = follow_links ? ::stat(p->c_str(), &st) : ::lstat(p->c_str(), &st);
  if (rc != 0) return std::unexpected(last_error());
  return from_stat(st);
}

// A dangling link counts as present, as the link itself is examined. Any failure, such as a parent
// that may not be searched, reads as absent.
bool path_present(std::string_view path) { return path_metadata(path, false).has_value(); }

// Lists one level only, in the order the system gives. The filter sees the bare name before any
// metadata is fetched, so unwanted entries cost no stat. The error's step tells a folder that
// could not be opened from one that failed while being read.
std::expected<std::vector<FolderEntry>, FolderScanError> scan_folder(
    std::string_view path, const std::function<bool(std::string_view name)>& wanted) {
  auto p = c_path(path);
  if (!p) return std::unexpected(FolderScanError{FolderScanError::Step::Open, p.error()});
  CloseFd dir{::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(FolderScanError{FolderScanError::Step::Open, last_error()});
  auto names = names_in(dir.fd);
  if (!names) return std::unexpected(FolderScanError{FolderScanError::Step::Read, names.error()});
  std::vector<FolderEntry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    if (!wanted(name)) continue;
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished between listing and stat, so it is left out rather than failing the
      // scan.
      if (errno == ENOENT) continue;
      return std::unexpected(FolderScanError{FolderScanError::Step::Read, last_error()});
    }
    out.push_back(FolderEntry{std::move(name), from_stat(st)});
  }
  return out;
}

std::expected<void, IoError> remove_file(std::string_view path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  if (::unlink(p->c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> remove_tree(std::string_view path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  // AT_FDCWD resolves a relative path against the working directory; an absolute path ignores it.
  return remove_at(AT_FDCWD, p->c_str());
}

// Makes each prefix in turn, parents first. For "a//b/" the ends are 1, 2, 4 and 5; those at 2 and
// 5 follow a '/' and are skipped, so "a" and then "a//b" are made. An empty path makes nothing and
// succeeds.
std::expected<void, IoError> create_folder_tree(std::string_view path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  std::string prefix;
  std::size_t at = 0;
  while (at <= p->size()) {
    const auto slash = p->find('/', at);
    const auto end = slash == std::string::npos ? p->size() : slash;
    prefix = p->substr(0, end);
    at = end + 1;
    if (end == 0 || (*p)[end - 1] == '/') continue;  // the root, or a repeated separator
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing folder will do, also one reached through a link; anything else in the way is
    // reported as ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(IoError::from_errno({}, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// An existing file at the target is replaced in one step. Both paths must be on the same file
// system, else rename fails with EXDEV.
std::expected<void, IoError> rename_path(std::string_view from, std::string_view to) {
  auto f = c_path(from);
  if (!f) return std::unexpected(f.error());
  auto t = c_path(to);
  if (!t) return std::unexpected(t.error());
  if (::rename(f->c_str(), t->c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<std::string, IoError> read_small_file(std::string_view path, std::size_t limit) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; the fstat below then refuses
  // anything but a regular file.
  CloseFd fd{::open(p->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno({}, EINVAL));
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return out;
    // Checked against the bytes really read, not st_size, as the file may grow meanwhile. Exactly
    // limit bytes still pass.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(IoError::from_errno({}, EFBIG));
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes a temporary file and renames it over the target, so readers see either the old content or
// the new, never a part. The temporary file sits beside the target because rename cannot cross
// file systems.
std::expected<void, IoError> replace_file(std::string_view path, std::span<const std::uint8_t> bytes, unsigned mode) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  std::string temp = *p + ".XXXXXX";
  CloseFd fd{::mkostemp(temp.data(), O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(last_error());
  // errno reaches err by value before unlink can change it.
  auto fail = [&temp](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(IoError::from_errno({}, err));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file as 0600, and fchmod sets the wanted mode regardless of the umask.
  // fsync comes before the rename so that the name does not come to point at data that is not yet
  // on disk.
  if (::fchmod(fd.fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd.fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), p->c_str()) != 0) return fail(errno);
  return {};
}

// Walks down one component at a time, holding only the current folder open. Folders that already
// exist keep their mode; new ones get 0700 less the umask.
std::expected<void, IoError> create_private_folders_below(std::string_view base,
                                                          std::span<const std::string> components) {
  auto b = c_path(base);
  if (!b) return std::unexpected(b.error());
  CloseFd current{::open(b->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (current.fd < 0) return std::unexpected(last_error());
  for (const auto& c : components) {
    // O_NOFOLLOW guards only the last part of a path, so a component with a '/' could pass through
    // a link unnoticed.
    if (c.empty() || c.find('\0') != std::string::npos || c.find('/') != std::string::npos)
      return std::unexpected(IoError::from_errno({}, EINVAL));
    // EEXIST does not say what exists; the openat below accepts only a real folder.
    if (::mkdirat(current.fd, c.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    const int next = ::openat(current.fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(last_error());
    ::close(current.fd);
    current.fd = next;
  }
  return {};
}

// Same walk as create_private_folders_below, but it creates nothing and every failure gives false.
// The last component is only examined, not opened, and a link there does not count.
bool regular_file_below(std::string_view base, std::span<const std::string> components) {
  auto b = c_path(base);
  if (!b || components.empty()) return false;
  CloseFd current{::open(b->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (current.fd < 0) return false;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& c = components[i];
    if (c.empty() || c.find('\0') != std::string::npos || c.find('/') != std::string::npos) return false;
    if (i + 1 == components.size()) {
      struct stat st {};
      return ::fstatat(current.fd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    const int next = ::openat(current.fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    ::close(current.fd);
    current.fd = next;
  }
  return false;
}

// ---------------------------------------------------------------- File

std::expected<File, IoError> File::open_for_reading(std::string_view path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  const int fd = ::open(p->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

// Existing content is kept, since the file is not truncated on opening; set_length does that.
std::expected<File, IoError> File::open_for_writing(std::string_view path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  // O_NONBLOCK: a FIFO put at the path must not hold the open until a reader comes; then only
  // a regular file is written to (ENXIO and EINVAL tell the two refusals apart for logs).
  const int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  // From here File owns the descriptor, so the error returns below close it.
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno({}, EINVAL));
  // The flag was needed only for the open; reads and writes should block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return file;
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<PathMetadata, IoError> File::metadata() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return from_stat(st);
}

std::expected<void, IoError> File::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return std::unexpected(last_error());
  return {};
}

// Moves the one position that read and write_all share and advance.
std::expected<void, IoError> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means the end of the file.
std::expected<std::size_t, IoError> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// write may take only part of the bytes, so it goes on with the rest. After a failure some bytes
// may already be in the file.
std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(IoError::from_errno({}, EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmar::platform
