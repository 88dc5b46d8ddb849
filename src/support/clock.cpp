/*
 * Supplies wall time straight from the system clock, and monotonic time as the real steady clock
 * plus a process-wide atomic offset. VirtualTime raises that offset and sets a flag; the wait
 * traits read the flag to cut waits short.
 */
#include "support/clock.hpp"

#include <algorithm>

namespace velmar::support {
namespace {

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

std::atomic<bool> g_virtual{false};
std::atomic<std::chrono::steady_clock::rep> g_offset{0};

constexpr auto kVirtualPoll = std::chrono::milliseconds(1);

}  // namespace

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

SteadyClock::time_point SteadyClock::now() noexcept {
  const auto real = std::chrono::steady_clock::now().time_since_epoch();
  return time_point(real + std::chrono::steady_clock::duration(g_offset.load(std::memory_order_acquire)));
}

VirtualTime::VirtualTime() { g_virtual.store(true); }
VirtualTime::~VirtualTime() { g_virtual.store(false); }
void VirtualTime::advance(std::chrono::steady_clock::duration d) {
  g_offset.fetch_add(d.count(), std::memory_order_acq_rel);
}
bool VirtualTime::enabled() noexcept { return g_virtual.load(std::memory_order_relaxed); }

SteadyClock::duration SteadyWaitTraits::to_wait_duration(const SteadyClock::duration& d) {
  if (VirtualTime::enabled()) return std::min<SteadyClock::duration>(d, kVirtualPoll);
  return d;
}

// Measures the time left by the shifted clock. After an advance of 10 s, a deadline that was 4 s
// ahead gives -6 s, which the cap leaves negative, so the wait is already over.
SteadyClock::duration SteadyWaitTraits::to_wait_duration(const SteadyClock::time_point& t) {
  return to_wait_duration(t - SteadyClock::now());
}

}  // namespace velmar::support
