/*
 * Resolves a path to its canonical form, checks that it is a folder and lists the folders and
 * regular files in it. Each step that fails returns its own error kind, so a caller can tell an
 * unreachable path from a non-folder or a failed scan.
 */
#include "platform/local_directory.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <sys/stat.h>

#include "platform/file_system.hpp"

namespace velmar::platform {

std::expected<LocalDirectoryListing, LocalDirectoryError> read_local_directory(const std::string& path) {
  using K = LocalDirectoryError::Kind;
  // realpath allocates its result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(path.empty() ? nullptr : ::realpath(path.c_str(), nullptr),
                                                   &std::free);
  if (!real) {
    // An empty path never reaches realpath, so errno would be stale; it is reported as ENOENT,
    // ending in "(os error 2)".
    const int e = path.empty() ? ENOENT : errno;
    return std::unexpected(LocalDirectoryError{
        K::Inaccessible, std::system_category().message(e) + " (os error " + std::to_string(e) + ")"});
  }
  LocalDirectoryListing out;
  out.path = real.get();
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(LocalDirectoryError{K::NotDirectory, {}});
  }
  // "/home/a" gives "/home", and "/home" has its slash at 0 and gives "/". The root itself leaves
  // parent at its default.
  if (out.path != "/") {
    const auto slash = out.path.rfind('/');
    out.parent = slash == 0 ? std::string("/") : out.path.substr(0, slash);
  }
  auto scanned = scan_folder(out.path, [](std::string_view) { return true; });
  if (!scanned) return std::unexpected(LocalDirectoryError{K::Io, {}, std::move(scanned.error().io)});
  for (auto& item : *scanned) {
    const bool folder = item.metadata.kind == PathKind::Folder;
    if (!folder && item.metadata.kind != PathKind::Regular) continue;  // links, FIFOs, sockets, devices
    out.entries.push_back(
        LocalDirectoryEntry{std::move(item.name), folder, item.metadata.length, item.metadata.modified_at_ms});
  }
  return out;
}

}  // namespace velmar::platform
