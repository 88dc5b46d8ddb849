#pragma once
// The signaling hub: pairs the controller's and the host's WebSocket connection of one
// session and carries signaling between them. It never touches a socket: it keeps one record
// per session id and one queue per connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "remote_control/signaling/signaling_message.hpp"
#include "support/async.hpp"

namespace velmar::rendezvous_server {

using remote_control::SignalingRole;

// PeerClosed: the peer ended the session with a CLOSE, already queued to the sender's
// connection, and has gone; what the sender sent meanwhile goes nowhere and is no fault of its
// own.
enum class SignalingHubError { BlankSessionId, RoleAlreadyConnected, SessionNotFound, PeerNotJoined, PeerClosed };
std::string_view display_message(SignalingHubError e);
std::string diagnostic_form(SignalingHubError e);

// What a connection's task receives: items queued by the hub, and the events of its own
// socket reader, in one queue so that neither source can lose an item to the other.
struct SocketText {
  std::string text;
};
struct SocketBinary {};
struct SocketPing {};
struct SocketEnded {};
// A text message of more than the hub's limit: its bytes were read and dropped.
struct SocketOversized {};
using ConnectionItem =
    std::variant<remote_control::SignalingOutbound, SocketText, SocketBinary, SocketPing, SocketEnded, SocketOversized>;

// What one connection may have queued and not yet handled. A client that stops reading its
// socket blocks its task in a write while its peer's messages keep arriving; past this the
// connection is ended instead of letting the queue grow.
inline constexpr std::size_t kConnectionQueueBytes = 4 * 1024 * 1024;

// A connection's queue, bounded by the bytes its items hold rather than by their number.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(support::Executor ex, std::size_t byte_cap = kConnectionQueueBytes);

  // False when the queue is closed, or when the item would take it past its cap: it is then
  // closed for good as overflowed, its items dropped, and its overflow hook runs once.
  bool try_send(ConnectionItem item);
  // The next item; nothing once the queue is closed and empty.
  support::Awaitable<std::optional<ConnectionItem>> receive();
  std::optional<ConnectionItem> try_receive();
  void close();
  bool overflowed() const;
  std::size_t queued_bytes() const;
  // Called from the sending thread; the connection uses it to end itself.
  void on_overflow(std::function<void()> hook);

 private:
  struct Queued {
    ConnectionItem item;
    std::size_t bytes;
  };
  std::optional<ConnectionItem> take(std::optional<Queued> queued);

  support::BoundedQueue<Queued> items_;
  const std::size_t byte_cap_;
  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;
  bool overflowed_ = false;
  std::function<void()> hook_;
};
// The bytes an item holds in a queue (its texts plus a fixed share for the record).
std::size_t queued_size(const ConnectionItem& item);

struct HubJoin {
  std::uint64_t connection_id;
  std::shared_ptr<ConnectionQueue> queue;  // the connection's own; the hub writes outbound items
};

// A shared handle: copies share one hub.
class SignalingHub {
 public:
  explicit SignalingHub(support::Executor executor);

  std::expected<HubJoin, SignalingHubError> join_session(const std::string& session_id, SignalingRole role);
  // `sender_connection` is the id of the connection the message came in on (HubJoin).
  std::expected<void, SignalingHubError> relay_to_peer(const std::string& session_id, SignalingRole sender,
                                                       std::uint64_t sender_connection,
                                                       const remote_control::SignalingMessage& message);
  void broadcast_to_session(const std::string& session_id, const remote_control::SignalingOutbound& value);
  void leave_session(const std::string& session_id, SignalingRole role, std::uint64_t connection_id);

  // Whether both roles of the session hold a connection.
  bool paired(const std::string& session_id) const;
  // Sessions with at least one connection (tests and diagnostics).
  std::size_t session_count() const;

 private:
  struct Slot {
    std::weak_ptr<ConnectionQueue> queue;  // the connection task owns its queue
    std::uint64_t connection_id = 0;
    bool held() const { return connection_id != 0; }
  };
  struct HubSession {
    Slot controller;
    Slot host;
    // The peer's connection that the role's CLOSE was queued to (0: none); cleared when the role
    // joins. A connection of the peer's that joined later never got that CLOSE.
    std::uint64_t controller_closed_to = 0;
    std::uint64_t host_closed_to = 0;
    Slot& slot(SignalingRole role) { return role == SignalingRole::Controller ? controller : host; }
    std::uint64_t& closed_to(SignalingRole role) {
      return role == SignalingRole::Controller ? controller_closed_to : host_closed_to;
    }
  };
  using Sessions = std::unordered_map<std::string, HubSession>;
  static bool enqueue(Slot& target, remote_control::SignalingOutbound value);
  // Removes the record once neither slot is held (the lock held).
  void drop_if_empty(Sessions::iterator it);

  struct State {
    explicit State(support::Executor ex) : executor(std::move(ex)) {}
    support::Executor executor;
    // Held only for a lookup and at most two non-waiting enqueues.
    mutable std::mutex mutex;
    Sessions sessions;
    std::atomic<std::uint64_t> next_connection_id{1};
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmar::rendezvous_server
