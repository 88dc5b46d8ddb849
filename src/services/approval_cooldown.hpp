#pragma once
// The approval queue's rest: once a request that reached the person at the host ends without an
// approval (refused, let run out, or taken back by its controller), further requests are held
// back without a card for a minute, whoever sends them (device ids cost nothing), and are told
// how long to wait. Whoever knows a device code can then put at most about one card a minute
// before the person, not a card every few seconds until someone presses "接受". A request held
// back starts no rest of its own, so the rest always ends.

#include <chrono>
#include <mutex>
#include <optional>

#include "support/clock.hpp"

namespace velmar::services {

inline constexpr std::chrono::seconds kApprovalCooldown{60};

class ApprovalCooldown {
 public:
  explicit ApprovalCooldown(std::chrono::seconds length = kApprovalCooldown) : length_(length) {}
  // What is left of the rest, in whole seconds rounded up; nothing once it is over.
  std::optional<std::chrono::seconds> left() const {
    std::lock_guard lock(mutex_);
    const auto now = support::SteadyClock::now();
    if (now >= until_) return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(until_ - now);
  }
  void start() {
    std::lock_guard lock(mutex_);
    until_ = support::SteadyClock::now() + length_;
  }

 private:
  std::chrono::seconds length_;
  mutable std::mutex mutex_;
  support::SteadyClock::time_point until_{};
};

}  // namespace velmar::services
