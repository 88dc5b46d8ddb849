#pragma once
// Clock seams. Wall time (Unix seconds, expiries) comes from a WallClock object; timers use
// SteadyClock, which tests can move forward in virtual time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace velmar::support {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The operating system's clock.
const WallClock& system_wall_clock();

// A wall clock that stands still until a test moves it.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : now_(start) {}
  static ManualWallClock at_unix_seconds(std::int64_t seconds) {
    return ManualWallClock(std::chrono::system_clock::time_point{std::chrono::seconds(seconds)});
  }
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

// Monotonic time for every timer of the system. In virtual mode (tests only) the time is the
// real monotonic time plus an offset that advance() raises, and timers notice a jump within
// about a millisecond.
struct SteadyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class VirtualTime {
 public:
  // Enables virtual mode for the lifetime of the object; the offset starts at zero.
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;
  void advance(std::chrono::steady_clock::duration d);
  static bool enabled() noexcept;
};

// Wait traits for asio timers on SteadyClock: in virtual mode no wait is longer than 1 ms,
// so a timer re-reads the (moved) clock promptly.
struct SteadyWaitTraits {
  static SteadyClock::duration to_wait_duration(const SteadyClock::duration& d);
  static SteadyClock::duration to_wait_duration(const SteadyClock::time_point& t);
};

}  // namespace velmar::support
