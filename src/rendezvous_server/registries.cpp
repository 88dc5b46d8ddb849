/*
 * Keeps the in-memory state through which listen requests, resolves and signaling connections
 * meet. A waiting listen holds the receiving end of a hand-off while the sending end sits in its
 * listener entry, so whoever takes the entry out can deliver the ticket, and dropping the entry
 * ends the wait without one. No background task expires anything: presence leases and signaling
 * tickets are swept when their tables are used. Methods ending in _locked rely on the caller
 * holding that object's mutex.
 */
#include "rendezvous_server/registries.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/secret_buffer.hpp"

namespace velmar::rendezvous_server {

namespace asio = boost::asio;

// State common to both ends, kept alive by whichever lasts longer. The flags and the ticket are
// guarded by the mutex; wake carries no data, it only tells the receiver to look again. Its one
// buffered slot keeps a wake sent while nobody waits.
struct TicketHandoff::Shared {
  explicit Shared(support::Executor ex) : wake(ex, 1) {}
  std::mutex mutex;
  std::optional<RendezvousTicketPayload> ticket;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_closed = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

std::pair<TicketHandoff::Sender, TicketHandoff::Receiver> TicketHandoff::make(support::Executor ex) {
  auto shared = std::make_shared<Shared>(ex);
  return {Sender(shared), Receiver(shared)};
}

TicketHandoff::Sender& TicketHandoff::Sender::operator=(Sender&& other) noexcept {
  // The hand-off held so far is closed before the new one is taken over; merely dropping the
  // pointer would leave its receiver waiting with no wake.
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

TicketHandoff::Sender::~Sender() { close(); }

void TicketHandoff::Sender::close() {
  // A moved-from sender has no state left and must not report the hand-off as ended.
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
  }
  // A full channel makes this fail harmlessly, since a wake is then already pending.
  shared_->wake.try_send(boost::system::error_code{});
  shared_.reset();
}

bool TicketHandoff::Sender::send(RendezvousTicketPayload ticket) {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    // sent stays true after the ticket has been read, so a hand-off carries one ticket at most and
    // a second send is refused.
    if (shared_->receiver_closed || shared_->sent) return false;
    shared_->ticket = std::move(ticket);
    shared_->sent = true;
  }
  shared_->wake.try_send(boost::system::error_code{});
  return true;
}

support::Awaitable<TicketHandoff::Outcome> TicketHandoff::Receiver::receive() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      // The ticket is looked at before sender_gone: a sender that sends and is destroyed at once
      // sets both, and the ticket must win.
      if (shared_->ticket) {
        Outcome out{std::move(shared_->ticket)};
        // Moving out of an optional leaves it engaged, so without the reset a later look would
        // find an emptied ticket and take it for a real one.
        shared_->ticket.reset();
        co_return out;
      }
      if (shared_->sender_gone || shared_->receiver_closed) co_return Outcome{};
    }
    // A send between the check above and this wait is not missed, because its wake stays buffered.
    // A leftover wake costs just one more turn of the loop.
    auto [ec] = co_await shared_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);  // cancelled: the caller's wait ended
  }
}

std::optional<RendezvousTicketPayload> TicketHandoff::Receiver::close() {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  // Set under the same mutex as send uses, so a racing send either came first and its ticket is
  // returned here, or comes later and gets false.
  shared_->receiver_closed = true;
  std::optional<RendezvousTicketPayload> late = std::move(shared_->ticket);
  shared_->ticket.reset();
  return late;
}

support::Awaitable<bool> ChangeNotifier::Waiter::wait_until(support::SteadyClock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  support::Timer timer(co_await asio::this_coro::executor, deadline);
  // as_tuple turns errors into ordinary results, so the branch that finishes first decides; index
  // 0 is the channel, index 1 the deadline.
  auto result = co_await (channel_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return result.index() == 0;
}

std::shared_ptr<ChangeNotifier::Waiter> ChangeNotifier::arm(support::Executor ex) {
  // The constructor is private to the notifier's friendship, which make_shared does not have.
  auto waiter = std::shared_ptr<Waiter>(new Waiter(ex));
  std::lock_guard lock(mutex_);
  // Waiters that timed out are cleared here; otherwise the list would grow for as long as no
  // notification comes.
  std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
  waiters_.push_back(waiter);
  return waiter;
}

void ChangeNotifier::notify_all() {
  std::vector<std::weak_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mutex_);
    // Swapping the list out makes each registration good for one notification, so a task that
    // wants the next one must arm again. The wakes are then sent without the lock.
    wake.swap(waiters_);
  }
  for (auto& w : wake) {
    if (auto waiter = w.lock()) waiter->channel_.try_send(boost::system::error_code{});
  }
}

void HostPresenceRegistry::sweep_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A lease ends at its exact instant: one taken at second 0 is gone at second 15.
    it = it->second.lease_end <= support::SteadyClock::now() ? entries_.erase(it) : std::next(it);
  }
}

bool HostPresenceRegistry::register_presence(const std::string& device_code, const HostListenRequestPayload& request) {
  std::lock_guard lock(mutex_);
  // Sweeping first keeps a lease that has run out from blocking another device.
  sweep_locked();
  auto it = entries_.find(device_code);
  if (it != entries_.end() && (it->second.request.host_device_id != request.host_device_id ||
                               it->second.request.host_public_key != request.host_public_key))
    return false;
  // A renewal replaces the stored request as well as restarting the lease, so a changed display
  // name takes effect.
  entries_.insert_or_assign(device_code, Entry{request, support::SteadyClock::now() + kPresenceLease});
  return true;
}

bool HostPresenceRegistry::present(const std::string& device_code) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  return entries_.contains(device_code);
}

std::size_t HostPresenceRegistry::size() {
  std::lock_guard lock(mutex_);
  // Counts without sweeping, so leases that have run out may still be included.
  return entries_.size();
}

ListenerInsert HostListenerRegistry::insert(const std::string& device_code, HostListenerEntry entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_code);
  if (it != entries_.end()) {
    const bool same = it->second.request.host_device_id == entry.request.host_device_id &&
                      it->second.request.host_public_key == entry.request.host_public_key;
    // The refused entry dies with the parameter, and its sender then ends the new hand-off; the
    // listener already stored is left untouched.
    return same ? ListenerInsert::AlreadyListening : ListenerInsert::Collision;
  }
  entries_.emplace(device_code, std::move(entry));
  return ListenerInsert::Inserted;
}

std::optional<HostListenerEntry> HostListenerRegistry::take(const std::string& device_code) {
  std::lock_guard lock(mutex_);
  // Finding and removing are one step under the lock, so of two concurrent takers one gets the
  // listener and the other nothing.
  auto node = entries_.extract(device_code);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void HostListenerRegistry::remove_if_current(const std::string& device_code, std::uint64_t listener_id) {
  // Declared before the lock guard, and therefore destroyed after it.
  std::optional<HostListenerEntry> dropped;  // its sender closes outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_code);
  if (it != entries_.end() && it->second.listener_id == listener_id) {
    dropped.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

bool HostListenerRegistry::contains(const std::string& device_code) {
  std::lock_guard lock(mutex_);
  return entries_.contains(device_code);
}

SignalingTokens::~SignalingTokens() {
  support::wipe_string(host);
  support::wipe_string(controller);
}

namespace {

// Slot in an entry's open array; opening, closing and counting must all go through it to agree.
std::size_t role_index(remote_control::SignalingRole role) {
  return role == remote_control::SignalingRole::Host ? 1 : 0;
}

bool same_token(const std::string& stored, std::string_view presented) {
  return support::constant_time_equal({reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
                                      {reinterpret_cast<const std::uint8_t*>(presented.data()), presented.size()});
}

}  // namespace

void SignalingTicketTable::sweep_locked(std::uint64_t now) {
  // Times are whole seconds: a second sweep within the same second finds nothing new, and a
  // sweep of the whole table on every ticket made the table quadratic under load.
  if (swept_at_ == now) return;
  swept_at_ = now;
  // The expiry second itself still counts: a ticket with expires_at 100 stays at 100 and goes at
  // 101.
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at < now; });
}

void SignalingTicketTable::insert(const std::string& session_id, SignalingTokens tokens, std::uint64_t expires_at,
                                  std::uint64_t now) {
  std::lock_guard lock(mutex_);
  sweep_locked(now);
  // An entry already stored for the session is replaced whole, so its connection counts start
  // again from zero.
  entries_.insert_or_assign(session_id, Entry(std::move(tokens), expires_at));
}

void SignalingTicketTable::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(session_id);
}

std::optional<remote_control::SignalingRole> SignalingTicketTable::match_locked(std::string_view session_id,
                                                                                std::string_view token,
                                                                                std::uint64_t now, Entry** entry) {
  sweep_locked(now);
  auto it = entries_.find(std::string(session_id));
  // Expiry is tested again because the sweep may have been skipped: an entry added in this same
  // second with a past expiry would still be in the map.
  if (it == entries_.end() || it->second.expires_at < now) return std::nullopt;
  // Both comparisons run whatever the first one found.
  const bool host = same_token(it->second.tokens.host, token);
  const bool controller = same_token(it->second.tokens.controller, token);
  // Filled in even when neither token matched, so callers must go by the returned role. The
  // pointer is good only while the mutex is held.
  if (entry != nullptr) *entry = &it->second;
  if (host) return remote_control::SignalingRole::Host;
  if (controller) return remote_control::SignalingRole::Controller;
  return std::nullopt;
}

std::optional<remote_control::SignalingRole> SignalingTicketTable::admits(std::string_view session_id,
                                                                          std::string_view bearer_token,
                                                                          std::uint64_t now) {
  std::lock_guard lock(mutex_);
  return match_locked(session_id, bearer_token, now, nullptr);
}

std::expected<SignalingTicketTable::Opened, SignalingTicketTable::Refusal> SignalingTicketTable::open_connection(
    std::string_view session_id, std::string_view bearer_token, std::optional<remote_control::SignalingRole> named_role,
    std::uint64_t now) {
  std::lock_guard lock(mutex_);
  Entry* entry = nullptr;
  const auto role = match_locked(session_id, bearer_token, now, &entry);
  // A valid token used under the other role's name gets the same refusal as an unknown one;
  // without a named role the token's own applies.
  if (!role || (named_role && *named_role != *role)) return std::unexpected(Refusal::Unauthorized);
  auto& open = entry->open[role_index(*role)];
  // With two connections open the third is refused and not counted, so it must not be closed
  // through close_connection.
  if (open >= kSignalingConnectionsPerRole) return std::unexpected(Refusal::TooManyConnections);
  ++open;
  return Opened{*role, entry->expires_at};
}

void SignalingTicketTable::close_connection(const std::string& session_id, remote_control::SignalingRole role) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return;
  auto& open = it->second.open[role_index(role)];
  // The count is unsigned, and a replaced entry restarts at zero, so a late close of an older
  // connection would otherwise wrap it round.
  if (open > 0) --open;
}

std::size_t SignalingTicketTable::open_connections(const std::string& session_id, remote_control::SignalingRole role) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(session_id);
  return it == entries_.end() ? 0 : it->second.open[role_index(role)];
}

std::size_t SignalingTicketTable::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HostListenerGuard::release() {
  if (!state_) return;
  state_->listeners().remove_if_current(device_code_, listener_id_);
  // Dropping the state marks the guard as done, so the destructor after an explicit release does
  // nothing.
  state_.reset();
}

std::optional<std::uint64_t> unix_seconds(const support::WallClock& clock) {
  const auto since = clock.now().time_since_epoch();
  // Ruled out before the cast, which would turn one second before the epoch into a huge unsigned
  // number.
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace velmar::rendezvous_server
