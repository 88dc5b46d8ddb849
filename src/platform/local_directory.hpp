#pragma once
// One local folder as the file page lists it: its canonical path (links followed), its parent
// and its folders and regular files. Links, FIFOs, sockets and devices are left out.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/io_error.hpp"

namespace velmar::platform {

struct LocalDirectoryEntry {
  std::string name;  // the file system's bytes
  bool folder = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_at_ms;  // nothing before the Unix epoch
};

struct LocalDirectoryListing {
  std::string path;                          // canonical
  std::optional<std::string> parent;         // nothing for the root
  std::vector<LocalDirectoryEntry> entries;  // in the order the system enumerates them
};

struct LocalDirectoryError {
  enum class Kind { Inaccessible, NotDirectory, Io };
  Kind kind;
  std::string text;          // Inaccessible: the system's error text
  support::IoError io = {};  // Io
};

std::expected<LocalDirectoryListing, LocalDirectoryError> read_local_directory(const std::string& path);

}  // namespace velmar::platform
