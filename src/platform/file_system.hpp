#pragma once
// The file-system calls of file transfer: metadata, folder scans, removal, creation and
// renaming of paths given as text, and one owned file descriptor. Every call blocks; callers
// run them on the blocking pool. A path holding a NUL byte fails with EINVAL instead of
// naming a shorter path.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/io_error.hpp"

namespace velmar::platform {

enum class PathKind { Regular, Folder, Symlink, Other };  // Other: FIFOs, sockets, devices

struct PathMetadata {
  PathKind kind = PathKind::Other;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> modified_at_ms;  // Unix milliseconds; nothing before 1970
};

// stat (links followed) or lstat (the link itself).
std::expected<PathMetadata, support::IoError> path_metadata(std::string_view path, bool follow_links);
// Whether anything, a dangling link included, is at the path; a failed look counts as nothing.
bool path_present(std::string_view path);

struct FolderEntry {
  std::string name;       // as the system gives it (bytes, not necessarily UTF-8)
  PathMetadata metadata;  // of the entry itself, links not followed
};
struct FolderScanError {
  enum class Step { Open, Read } step;
  support::IoError io;
};
// The entries of a folder in the order the system returns them ("." and ".." never); names
// that `wanted` refuses are left out before anything more is read of them. An entry that
// vanishes during the scan is left out.
std::expected<std::vector<FolderEntry>, FolderScanError> scan_folder(
    std::string_view path, const std::function<bool(std::string_view name)>& wanted);

// unlink: a file, read-only or not, or a link itself; a folder fails (EISDIR).
std::expected<void, support::IoError> remove_file(std::string_view path);
// Removes a folder with everything in it; links inside are removed, never followed, and a link
// at the path itself is removed as a file.
std::expected<void, support::IoError> remove_tree(std::string_view path);
// mkdir -p with the default mode (umask applies); existing folders and "" succeed.
std::expected<void, support::IoError> create_folder_tree(std::string_view path);
// rename(2): replaces a file at `to` in one step; onto a folder it fails (EISDIR).
std::expected<void, support::IoError> rename_path(std::string_view from, std::string_view to);

// The whole of a small regular file, opened without following a link at the path and without
// waiting on a FIFO; anything but a regular file fails (EINVAL, ELOOP), more than `limit` bytes
// too (EFBIG).
std::expected<std::string, support::IoError> read_small_file(std::string_view path, std::size_t limit);
// Puts `bytes` at the path in one step: written with `mode` and synced under a temporary name
// in the same folder, then renamed over whatever is there, a link included. A failure leaves
// the path as it was.
std::expected<void, support::IoError> replace_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                                   unsigned mode = 0600);

// Creates each of `components` below the folder `base` (mode 0700) and opens each without
// following links, so a link planted anywhere on the way is refused (ELOOP or ENOTDIR).
std::expected<void, support::IoError> create_private_folders_below(std::string_view base,
                                                                   std::span<const std::string> components);
// Whether base/components… is a regular file reached without following any link below base.
bool regular_file_below(std::string_view base, std::span<const std::string> components);

// One open file; closed when dropped.
class File {
 public:
  // O_RDONLY | O_NONBLOCK: opening a FIFO never waits for a writer.
  static std::expected<File, support::IoError> open_for_reading(std::string_view path);
  // O_WRONLY | O_CREAT | O_NOFOLLOW, never truncated on open: a link at the path is refused,
  // and so is anything but a regular file (a FIFO there is refused without waiting).
  static std::expected<File, support::IoError> open_for_writing(std::string_view path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::expected<PathMetadata, support::IoError> metadata() const;
  std::expected<void, support::IoError> set_length(std::uint64_t length);
  std::expected<void, support::IoError> seek(std::uint64_t offset);
  // Up to buffer.size() bytes; 0 at the end of the file.
  std::expected<std::size_t, support::IoError> read(std::span<std::uint8_t> buffer);
  // All bytes, or the failure (a write that accepts nothing fails with EIO).
  std::expected<void, support::IoError> write_all(std::span<const std::uint8_t> bytes);

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmar::platform
