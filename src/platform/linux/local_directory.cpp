#include "platform/local_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace velmar::platform {
namespace {

struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

std::optional<std::uint64_t> millis(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000u;
}

}  // namespace

std::expected<LocalDirectoryListing, LocalDirectoryError> read_local_directory(const std::string& path) {
  using K = LocalDirectoryError::Kind;
  std::unique_ptr<char, decltype(&std::free)> real(path.empty() ? nullptr : ::realpath(path.c_str(), nullptr),
                                                   &std::free);
  if (!real) {
    const int e = path.empty() ? ENOENT : errno;
    return std::unexpected(LocalDirectoryError{
        K::Inaccessible, std::system_category().message(e) + " (os error " + std::to_string(e) + ")"});
  }
  LocalDirectoryListing out;
  out.path = real.get();
  struct stat st{};
  if (::stat(out.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(LocalDirectoryError{K::NotDirectory, {}});
  }
  if (out.path != "/") {
    const auto slash = out.path.rfind('/');
    out.parent = slash == 0 ? std::string("/") : out.path.substr(0, slash);
  }
  const int fd = ::open(out.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LocalDirectoryError{K::Io, {}, support::IoError::from_errno(out.path)});
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(LocalDirectoryError{K::Io, {}, support::IoError::from_errno(out.path, e)});
  }
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return std::unexpected(LocalDirectoryError{K::Io, {}, support::IoError::from_errno(out.path)});
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat es{};
    if (::fstatat(::dirfd(dir.get()), d->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(LocalDirectoryError{K::Io, {}, support::IoError::from_errno(out.path + "/" + name)});
    }
    if (!S_ISDIR(es.st_mode) && !S_ISREG(es.st_mode)) continue;  // links, FIFOs, sockets, devices
    out.entries.push_back(LocalDirectoryEntry{name, S_ISDIR(es.st_mode), static_cast<std::uint64_t>(es.st_size),
                                              millis(es.st_mtim)});
  }
  return out;
}

}  // namespace velmar::platform
