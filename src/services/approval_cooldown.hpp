#pragma once
// The rest of one device's requests for approval: once a card of that device ends without an
// approval (refused, let run out, or taken back by its controller), its further requests are held
// back without a card for a minute and told how long to wait. A request held back starts no rest
// of its own, so the rest always ends. It is kept per device: one device's cards never hold back
// another's, so the person's partner is never kept waiting behind a stranger's card. New device
// ids cost nothing, so what a device never let in leaves unfinished counts toward the host's brake
// as well (the door's business).

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote_control/handshake/handshake_message.hpp"
#include "support/clock.hpp"

namespace velmar::services {

inline constexpr std::chrono::seconds kApprovalCooldown = remote_control::kApprovalRest;
// Rests remembered at once; past this the one that ends first is forgotten early, so that a
// stream of made-up ids cannot grow the table.
inline constexpr std::size_t kMaxApprovalRests = 256;

class ApprovalCooldown {
 public:
  using SteadyNow = std::function<support::SteadyClock::time_point()>;
  explicit ApprovalCooldown(std::chrono::seconds length = kApprovalCooldown,
                            SteadyNow steady = &support::SteadyClock::now)
      : length_(length), steady_(std::move(steady)) {}

  // What is left of the device's rest, in whole seconds rounded up; nothing once it is over.
  std::optional<std::chrono::seconds> left(std::string_view device_id) const {
    std::lock_guard lock(mutex_);
    const auto now = steady_();
    auto it = until_.find(device_id);
    if (it == until_.end() || now >= it->second) return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(it->second - now);
  }
  void start(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    const auto now = steady_();
    std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
    if (until_.size() >= kMaxApprovalRests && !until_.contains(device_id)) {
      auto first = until_.begin();
      for (auto it = until_.begin(); it != until_.end(); ++it)
        if (it->second < first->second) first = it;
      until_.erase(first);
    }
    until_[device_id] = now + length_;
  }

 private:
  std::chrono::seconds length_;
  SteadyNow steady_;
  mutable std::mutex mutex_;
  std::map<std::string, support::SteadyClock::time_point, std::less<>> until_;
};

}  // namespace velmar::services
