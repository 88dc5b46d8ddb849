#pragma once
// The server's shared state: which hosts hold which device codes (presence leases), which
// hosts wait in a listen request (with the hand-off for their ticket), the signaling ticket
// table and the rate limiter. Nothing is persisted.
//
// Every map sits behind its own mutex that is held only for in-memory map work, never across
// a wait, and no path holds two of them at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "remote_control/transport/signaling_role.hpp"
#include "rendezvous_server/config.hpp"
#include "rendezvous_server/rate_limiter.hpp"
#include "rendezvous_server/responses.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"

namespace velmar::rendezvous_server {

// A host's listen or heartbeat body; in the registries only after its proof passed.
struct HostListenRequestPayload {
  std::string host_device_id;
  std::string host_public_key;
  std::string host_display_name;
  std::string host_platform;
  std::uint64_t issued_at = 0;
  std::string signature;
  std::uint16_t protocol_version = 0;
  friend bool operator==(const HostListenRequestPayload&, const HostListenRequestPayload&) = default;
};

// Hand-off of one ticket from a resolve to the waiting listen request. Unlike a plain
// channel, closing the receiving side and taking a ticket that raced in are one step, so a
// ticket is either read by the host or refused to the resolve, never lost in between.
class TicketHandoff {
  struct Shared;

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();
    // False when the receiving listen request has already ended.
    bool send(RendezvousTicketPayload ticket);

   private:
    friend class TicketHandoff;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    void close();
    std::shared_ptr<Shared> shared_;
  };

  // The ticket, or nothing once the sender was dropped without one. (A plain struct: the
  // awaitable operators would flatten a variant into their own result.)
  struct Outcome {
    std::optional<RendezvousTicketPayload> ticket;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() { close(); }
    support::Awaitable<Outcome> receive();
    // Ends the hand-off: later sends fail. Gives a ticket that arrived before the close.
    std::optional<RendezvousTicketPayload> close();

   private:
    friend class TicketHandoff;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(support::Executor ex);
};

// Wakes every task waiting at the moment of the call; keeps nothing for later waiters.
class ChangeNotifier {
 public:
  class Waiter {
   public:
    // True when notified, false when the time passed first.
    support::Awaitable<bool> wait_until(support::SteadyClock::time_point deadline);

   private:
    friend class ChangeNotifier;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Waiter(support::Executor ex) : channel_(ex, 1) {}
    Channel channel_;
  };

  // Registers a waiter before the caller looks, so a change between the look and the wait
  // still wakes it.
  std::shared_ptr<Waiter> arm(support::Executor ex);
  void notify_all();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

inline constexpr std::chrono::seconds kPresenceLease{15};

class HostPresenceRegistry {
 public:
  // True when the device now holds the code (inserted or renewed); false when another device
  // (other id or other key) holds an unexpired lease on it.
  bool register_presence(const std::string& device_code, const HostListenRequestPayload& request);
  // Sweeps expired leases, then looks the code up.
  bool present(const std::string& device_code);
  std::size_t size();

 private:
  struct Entry {
    HostListenRequestPayload request;
    support::SteadyClock::time_point lease_end;
  };
  void sweep_locked();
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

struct HostListenerEntry {
  HostListenRequestPayload request;
  std::uint64_t listener_id;
  TicketHandoff::Sender ticket_sender;
};

enum class ListenerInsert { Inserted, AlreadyListening, Collision };

class HostListenerRegistry {
 public:
  ListenerInsert insert(const std::string& device_code, HostListenerEntry entry);
  std::optional<HostListenerEntry> take(const std::string& device_code);
  // Removes the code's entry only while it still belongs to this listen attempt.
  void remove_if_current(const std::string& device_code, std::uint64_t listener_id);
  bool contains(const std::string& device_code);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, HostListenerEntry> entries_;
};

// What one session's ticket admits: each role has its own bearer token, so a peer that holds
// one ticket cannot take the other's place.
struct SignalingTokens {
  std::string host;
  std::string controller;
  SignalingTokens(std::string h, std::string c) : host(std::move(h)), controller(std::move(c)) {}
  SignalingTokens(SignalingTokens&&) noexcept = default;
  SignalingTokens& operator=(SignalingTokens&&) noexcept = default;
  ~SignalingTokens();
};

// Signaling connections one role of a session may hold open at once: its own and a
// reconnection while the server has not yet seen the old one end.
inline constexpr std::size_t kSignalingConnectionsPerRole = 2;

// Session id -> the roles' bearer tokens, the expiry and the session's open connections,
// written by resolve, read by the signaling admission.
class SignalingTicketTable {
 public:
  // Also drops entries that expired before now, so the table cannot only grow.
  void insert(const std::string& session_id, SignalingTokens tokens, std::uint64_t expires_at, std::uint64_t now);
  void remove(const std::string& session_id);
  // Sweeps entries expired before now, then compares the presented token with both roles'
  // tokens in constant time: the role it belongs to, or nothing.
  std::optional<remote_control::SignalingRole> admits(std::string_view session_id, std::string_view bearer_token,
                                                      std::uint64_t now);

  enum class Refusal { Unauthorized, TooManyConnections };
  struct Opened {
    remote_control::SignalingRole role;
    std::uint64_t expires_at;
  };
  // Admits the token (as admits) and counts one open connection of its role; a role named by
  // the request must be the token's own.
  std::expected<Opened, Refusal> open_connection(std::string_view session_id, std::string_view bearer_token,
                                                 std::optional<remote_control::SignalingRole> named_role,
                                                 std::uint64_t now);
  // The end of a connection open_connection counted (nothing once the entry is gone).
  void close_connection(const std::string& session_id, remote_control::SignalingRole role);
  std::size_t open_connections(const std::string& session_id, remote_control::SignalingRole role);
  std::size_t size();

 private:
  struct Entry {
    SignalingTokens tokens;
    std::uint64_t expires_at;
    std::size_t open[2] = {0, 0};  // by role
    Entry(SignalingTokens t, std::uint64_t e) : tokens(std::move(t)), expires_at(e) {}
  };
  void sweep_locked(std::uint64_t now);
  std::optional<remote_control::SignalingRole> match_locked(std::string_view session_id, std::string_view token,
                                                            std::uint64_t now, Entry** entry);
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::optional<std::uint64_t> swept_at_;
};

class RendezvousServerState {
 public:
  RendezvousServerState(RendezvousServerConfig config, const support::WallClock& wall, support::RandomSource& random)
      : config_(std::move(config)), wall_(wall), random_(random) {}

  const RendezvousServerConfig& config() const { return config_; }
  const support::WallClock& wall_clock() const { return wall_; }
  support::RandomSource& random() { return random_; }

  HostPresenceRegistry& presence() { return presence_; }
  HostListenerRegistry& listeners() { return listeners_; }
  ChangeNotifier& registry_changed() { return registry_changed_; }
  SignalingTicketTable& signaling_tickets() { return signaling_tickets_; }
  RequestRateLimiter& rate_limiter() { return rate_limiter_; }
  // Unique for the server's life, rising, first value 1.
  std::uint64_t next_listener_id() { return next_listener_id_.fetch_add(1); }

 private:
  RendezvousServerConfig config_;
  const support::WallClock& wall_;
  support::RandomSource& random_;
  HostPresenceRegistry presence_;
  HostListenerRegistry listeners_;
  ChangeNotifier registry_changed_;
  SignalingTicketTable signaling_tickets_;
  RequestRateLimiter rate_limiter_;
  std::atomic<std::uint64_t> next_listener_id_{1};
};

using ServerStatePtr = std::shared_ptr<RendezvousServerState>;

// Held by a waiting listen request; its end removes the request's own listener entry (and
// only that one: a newer listen of the same host has a higher id and stays).
class HostListenerGuard {
 public:
  HostListenerGuard(ServerStatePtr state, std::string device_code, std::uint64_t listener_id)
      : state_(std::move(state)), device_code_(std::move(device_code)), listener_id_(listener_id) {}
  HostListenerGuard(const HostListenerGuard&) = delete;
  HostListenerGuard& operator=(const HostListenerGuard&) = delete;
  ~HostListenerGuard() { release(); }
  void release();

 private:
  ServerStatePtr state_;
  std::string device_code_;
  std::uint64_t listener_id_;
};

// Whole Unix seconds of the wall clock; nothing before 1970.
std::optional<std::uint64_t> unix_seconds(const support::WallClock& clock);

}  // namespace velmar::rendezvous_server
