/*
 * Renders an operating-system error as text in two forms: a readable sentence carrying the numeric
 * code, and a fixed kind name chosen from that code alone.
 */
#include "support/io_error.hpp"

namespace velmar::support {

std::string display_message(const IoError& e) {
  // With the context "open /x" and ENOENT the result is "open /x: No such file or directory (os
  // error 2)"; an empty context also drops the colon.
  std::string text = e.code.message() + " (os error " + std::to_string(e.code.value()) + ")";
  return e.context.empty() ? text : e.context + ": " + text;
}

std::string_view IoError::variant_name() const {
  // Only the number is compared, not the error category, so the code has to hold an errno value,
  // as from_errno stores it. A number without a case here becomes "Other".
  switch (code.value()) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINTR:
      return "Interrupted";
    case EPIPE:
      return "BrokenPipe";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ETIMEDOUT:
      return "TimedOut";
    case EINVAL:
      return "InvalidInput";
    case ENOSPC:
      return "StorageFull";
    case EAGAIN:
      return "WouldBlock";
    case ELOOP:
      return "FilesystemLoop";
    default:
      return "Other";
  }
}

}  // namespace velmar::support
