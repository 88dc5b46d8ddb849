#pragma once
// The approval queue's rest after a refusal: once the person at the host refuses a request or
// lets it run out, further requests are refused without a card for a minute, whoever sends them
// (device ids cost nothing). Whoever knows a device code can then put at most about one card a
// minute before the person, not a card every few seconds until someone presses "接受".

#include <chrono>
#include <mutex>

#include "support/clock.hpp"

namespace velmar::services {

inline constexpr std::chrono::seconds kApprovalCooldown{60};

class ApprovalCooldown {
 public:
  bool holding() const {
    std::lock_guard lock(mutex_);
    return support::SteadyClock::now() < until_;
  }
  void start() {
    std::lock_guard lock(mutex_);
    until_ = support::SteadyClock::now() + kApprovalCooldown;
  }

 private:
  mutable std::mutex mutex_;
  support::SteadyClock::time_point until_{};
};

}  // namespace velmar::services
