/*
 * Decides whether a client's request may go ahead by keeping, per request class and address, the
 * instants of its admitted requests. A decision first trims the client's own queue, then sweeps
 * the whole map if it is time or room is needed, and only then counts and records. Keys whose
 * queue runs empty are dropped, so the map holds recent clients only.
 */
#include "rendezvous_server/rate_limiter.hpp"

namespace velmar::rendezvous_server {
namespace {

// Whole seconds elapsed; a time in the future counts as zero.
bool outside_window(support::SteadyClock::time_point then, support::SteadyClock::time_point now) {
  if (now <= then) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) >= RequestRateLimiter::kWindow;
}

}  // namespace

std::string rate_limit_key(RequestClass cls, const boost::asio::ip::address& client) {
  std::string key(1, cls == RequestClass::Host ? 'h' : 'r');
  if (client.is_v4()) {
    key.push_back('4');
    const auto b = client.to_v4().to_bytes();
    key.append(b.begin(), b.end());
  } else {
    key.push_back('6');
    const auto b = client.to_v6().to_bytes();
    key.append(b.begin(), b.end());
  }
  return key;
}

void RequestRateLimiter::trim(Instants& q, support::SteadyClock::time_point now) {
  while (!q.empty() && outside_window(q.front(), now)) q.pop_front();
}

bool RequestRateLimiter::allow(RequestClass cls, const boost::asio::ip::address& client,
                               support::SteadyClock::time_point now) {
  const auto key = rate_limit_key(cls, client);
  std::lock_guard lock(mutex_);
  auto it = clients_.find(key);
  if (it != clients_.end()) {
    trim(it->second, now);
    if (it->second.empty()) {
      clients_.erase(it);
      it = clients_.end();
    }
  }
  const bool known = it != clients_.end();
  const bool interval_passed =
      now > last_sweep_ && std::chrono::duration_cast<std::chrono::seconds>(now - last_sweep_) >= kSweepInterval;
  // A new key meeting a full map forces a sweep before the interval is up, so that quiet keys make
  // room.
  if (interval_passed || (!known && clients_.size() >= kMaxTrackedKeys)) {
    for (auto c = clients_.begin(); c != clients_.end();) {
      trim(c->second, now);
      c = c->second.empty() ? clients_.erase(c) : std::next(c);
    }
    last_sweep_ = now;
    it = clients_.find(key);
  }
  if (it == clients_.end()) {
    // With 4096 keys still live a new client is refused, while known ones go on.
    if (clients_.size() >= kMaxTrackedKeys) return false;
    it = clients_.emplace(key, Instants{}).first;
  }
  // Thirty requests admitted at second 0 refuse the next at second 9; at second 10 they have been
  // trimmed and it passes.
  if (it->second.size() >= kRequestsPerWindow) return false;
  it->second.push_back(now);
  return true;
}

std::size_t RequestRateLimiter::tracked_keys() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace velmar::rendezvous_server
