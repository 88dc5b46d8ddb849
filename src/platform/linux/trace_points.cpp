/*
 * Appends one line with a name, an optional detail and a monotonic nanosecond time to the file
 * named by VELMAR_TRACE_POINTS, and does nothing when that variable is unset or empty.
 */
#include "platform/trace_points.hpp"

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "support/environment.hpp"

namespace velmar::platform {
namespace {

// The static is initialised once, so later changes of the variable have no effect; a failed open
// also leaves a negative descriptor.
int trace_file() noexcept {
  static const int fd = [] {
    const auto path = support::process_environment().get("VELMAR_TRACE_POINTS");
    if (!path || path->empty()) return -1;
    return ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

void trace_point(std::string_view name, std::string_view detail) noexcept {
  const int fd = trace_file();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  name = name.substr(0, 64);
  detail = detail.substr(0, 64);
  // The longest line fits: 64 + 1 + 64 + 1 + 19 digits + newline = 150 bytes.
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%.*s%s%.*s %lld\n", static_cast<int>(name.size()), name.data(),
                              detail.empty() ? "" : ":", static_cast<int>(detail.size()), detail.data(),
                              static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  // One write per line with O_APPEND: lines of several threads never interleave.
  if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

}  // namespace velmar::platform
