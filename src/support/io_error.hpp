#pragma once
// An operating-system I/O failure as a value: what was being done and the system's error.

#include <cerrno>
#include <string>
#include <system_error>

namespace velmar::support {

struct IoError {
  std::error_code code;
  std::string context;  // what failed, e.g. "创建目录 /x/y"; may be empty

  static IoError from_errno(std::string context, int err = errno) {
    return IoError{std::error_code(err, std::generic_category()), std::move(context)};
  }
  // The kind name of the error ("NotFound", "PermissionDenied", "AlreadyExists", ... "Other").
  std::string_view variant_name() const;
};
// The system's message with its code, e.g. "No such file or directory (os error 2)", after the
// context when there is one.
std::string display_message(const IoError& e);

}  // namespace velmar::support
