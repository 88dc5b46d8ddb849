#pragma once
// Whole Unix seconds from a wall clock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/clock.hpp"

namespace velmar::support {

// Seconds since 1970-01-01 00:00:00 UTC, rounded down; nothing before the epoch.
inline std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}
inline std::optional<std::uint64_t> unix_seconds(const WallClock& clock) { return unix_seconds(clock.now()); }

}  // namespace velmar::support
