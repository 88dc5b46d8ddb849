/*
 * Works out the per-user folders from the environment and creates or tightens private folders and
 * files. The Folders methods only compute paths, apart from download_dir, which also reads a
 * settings file; nothing exists on disk until one of the free functions is called. Those come in
 * two strengths: create_private_dirs accepts existing folders as they are, while open_private_dir
 * and make_private_file also correct the mode. system_temp_folder corrects nothing and refuses a
 * folder that does not fit.
 */
#include "platform/folders.hpp"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmar::platform {
namespace fs = std::filesystem;

std::expected<fs::path, FolderError> Folders::home() const {
  auto home = env_->get("HOME");
  if (!home || home->empty() || (*home)[0] != '/')
    return std::unexpected(FolderError{"无法确定用户主目录 (HOME 未设置或不是绝对路径)"});
  return fs::path(*home);
}

// An empty or relative value counts as unset. HOME is looked up only for the fallback, so an
// absolute variable works without it.
std::expected<fs::path, FolderError> Folders::base(const char* name, const char* fallback) const {
  // Relative values are ignored, as the XDG rules say.
  if (auto v = env_->get(name); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / fallback;
}

std::expected<fs::path, FolderError> Folders::app_data_dir() const {
  auto b = base("XDG_DATA_HOME", ".local/share");
  if (!b) return b;
  return *b / kAppIdentifier;
}

std::expected<fs::path, FolderError> Folders::log_dir() const {
  auto b = base("XDG_STATE_HOME", ".local/state");
  if (!b) return b;
  return *b / kAppIdentifier / "logs";
}

std::expected<fs::path, FolderError> Folders::key_dir() const {
  auto b = base("XDG_CONFIG_HOME", ".config");
  if (!b) return b;
  return *b / kAppIdentifier / "keys";
}

// HOME must be valid even when the settings file names an absolute folder. The first usable line
// wins; a missing file simply yields no lines.
std::expected<fs::path, FolderError> Folders::download_dir() const {
  auto h = home();
  if (!h) return h;
  auto config = base("XDG_CONFIG_HOME", ".config");
  if (config) {
    // Lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path.
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
      // The key itself ends in a quote, so the size check keeps that one quote from serving as the
      // closing one too.
      if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      // "$HOME/" is 6 characters, so "$HOME/Downloads" leaves "Downloads". The slash must go as
      // well: appending an absolute path would replace the home folder.
      if (value.starts_with("$HOME/")) return *h / value.substr(6);
      if (value == "$HOME") return *h;
      if (!value.empty() && value[0] == '/') return fs::path(value);
    }
  }
  return *h / "Downloads";
}

std::expected<fs::path, FolderError> Folders::app_cache_dir() const {
  auto b = base("XDG_CACHE_HOME", ".cache");
  if (!b) return b;
  return *b / kAppIdentifier;
}

std::expected<fs::path, FolderError> Folders::temp_dir() const {
  auto c = app_cache_dir();
  if (!c) return c;
  return *c / "tmp";
}

std::expected<fs::path, support::IoError> system_temp_folder(const Folders& folders) {
  auto dir = folders.temp_dir();
  // No system call failed here, so ENOENT is supplied by hand.
  if (!dir) return std::unexpected(support::IoError::from_errno(dir.error().message, ENOENT));
  if (auto made = create_private_dirs(*dir); !made) return std::unexpected(made.error());
  struct stat st {};
  // lstat, because create_private_dirs accepts a link to a folder and this check must see the link
  // itself.
  if (::lstat(dir->c_str(), &st) != 0)
    return std::unexpected(support::IoError::from_errno("临时目录 " + dir->string()));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return std::unexpected(support::IoError::from_errno("临时目录不是目录 " + dir->string(), ENOTDIR));
  // 077 covers all group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(support::IoError::from_errno("临时目录权限不安全 " + dir->string(), EPERM));
  return *dir;
}

// Grows the path part by part: "/a/b" gives "/", which is skipped, then "/a" and "/a/b". An empty
// part comes from a trailing slash.
std::expected<void, support::IoError> create_private_dirs(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder passes as a parent.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(support::IoError::from_errno("创建目录 " + current.string(), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

std::expected<void, support::IoError> open_private_dir(const fs::path& dir) {
  if (auto made = create_private_dirs(dir); !made) return made;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::IoError::from_errno("打开目录 " + dir.string()));
  struct stat st {};
  int err = 0;
  // Check and change use the same descriptor, so both hit the same folder. The mask 07777 includes
  // the setgid and sticky bits, so 02700 is reset too.
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) err = errno;
  ::close(fd);
  if (err != 0) return std::unexpected(support::IoError::from_errno("设置目录权限 0700 " + dir.string(), err));
  return {};
}

// The mode passed to open matters only for a new file, hence the fchmod for an existing one.
// Content is left untouched.
std::expected<void, support::IoError> make_private_file(const fs::path& file, bool create) {
  const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    // A missing parent folder gives ENOENT too, and so also counts as success here.
    if (!create && errno == ENOENT) return {};
    return std::unexpected(support::IoError::from_errno("打开文件 " + file.string()));
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    err = errno;
  ::close(fd);
  if (err != 0) return std::unexpected(support::IoError::from_errno("设置文件权限 0600 " + file.string(), err));
  return {};
}

}  // namespace velmar::platform
