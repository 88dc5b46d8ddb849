#pragma once
// Sliding-window limit on how often one client address may call the POST routes.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "support/clock.hpp"

namespace velmar::rendezvous_server {

enum class RequestClass { Host, Resolve };

class RequestRateLimiter {
 public:
  static constexpr std::size_t kRequestsPerWindow = 30;
  static constexpr std::size_t kMaxTrackedKeys = 4096;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::chrono::seconds kSweepInterval{10};

  explicit RequestRateLimiter(support::SteadyClock::time_point created = support::SteadyClock::now())
      : last_sweep_(created) {}

  // True when the request is allowed (and recorded); refused requests are not recorded.
  bool allow(RequestClass cls, const boost::asio::ip::address& client,
             support::SteadyClock::time_point now = support::SteadyClock::now());

  std::size_t tracked_keys() const;

 private:
  using Instants = std::deque<support::SteadyClock::time_point>;
  static void trim(Instants& q, support::SteadyClock::time_point now);

  // Decisions only touch memory, so a plain mutex held for one decision never blocks a wait.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Instants> clients_;
  support::SteadyClock::time_point last_sweep_;
};

// The limiter's key: the class and the address bytes (an IPv4 address and its IPv6-mapped
// form are different keys).
std::string rate_limit_key(RequestClass cls, const boost::asio::ip::address& client);

}  // namespace velmar::rendezvous_server
