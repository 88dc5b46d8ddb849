#pragma once
// The signaling hub: pairs the controller's and the host's WebSocket connection of one
// session and carries signaling between them. It never touches a socket: it keeps one record
// per session id and one queue per connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "remote_control/signaling_message.hpp"
#include "support/async.hpp"

namespace velmar::remote::signaling {

using remote_control::SignalingRole;

enum class SignalingHubError { BlankSessionId, RoleAlreadyConnected, SessionNotFound, PeerNotJoined };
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
using ConnectionItem = std::variant<remote_control::SignalingOutbound, SocketText, SocketBinary, SocketPing, SocketEnded>;
using ConnectionQueue = support::BoundedQueue<ConnectionItem>;

struct HubJoin {
  std::uint64_t connection_id;
  std::shared_ptr<ConnectionQueue> queue;  // the connection's own; the hub writes outbound items
};

// A shared handle: copies share one hub.
class SignalingHub {
 public:
  explicit SignalingHub(support::Executor executor);

  std::expected<HubJoin, SignalingHubError> join_session(const std::string& session_id, SignalingRole role);
  std::expected<void, SignalingHubError> relay_to_peer(const std::string& session_id, SignalingRole sender,
                                                       const remote_control::SignalingMessage& message);
  void broadcast_to_session(const std::string& session_id, const remote_control::SignalingOutbound& value);
  void leave_session(const std::string& session_id, SignalingRole role, std::uint64_t connection_id);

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
    Slot& slot(SignalingRole role) { return role == SignalingRole::Controller ? controller : host; }
  };
  struct State {
    explicit State(support::Executor ex) : executor(std::move(ex)) {}
    support::Executor executor;
    // Held only for a lookup and at most two non-waiting enqueues.
    mutable std::mutex mutex;
    std::unordered_map<std::string, HubSession> sessions;
    std::atomic<std::uint64_t> next_connection_id{1};
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmar::remote::signaling
