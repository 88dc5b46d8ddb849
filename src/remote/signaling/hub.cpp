/*
 * Pairs the connections of two roles under a session id and passes items through their queues
 * without waiting for a receiver. A join claims the role's slot and returns an id with a queue;
 * relay and broadcast find the slots by session id and push into those queues; leaving needs the
 * same id back and drops the record once both slots are free. One mutex covers every access to the
 * session map.
 */
#include "remote/signaling/hub.hpp"

#include <limits>

#include "support/utf8.hpp"

namespace velmar::remote::signaling {

using remote_control::SessionReadyMessage;
using remote_control::SignalingOutbound;

namespace {
// The queue of a connection is unbounded: the connection limits (rate and size) bound what
// a peer can put into it.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// False means that the connection's task has already dropped its queue, which the hub holds only
// weakly, or that the queue refused the item.
bool enqueue(const std::weak_ptr<ConnectionQueue>& target, SignalingOutbound value) {
  auto queue = target.lock();
  return queue && queue->try_send(std::move(value));
}
}  // namespace

std::string_view display_message(SignalingHubError e) {
  switch (e) {
    case SignalingHubError::BlankSessionId: return "信令会话 ID 不能为空";
    case SignalingHubError::RoleAlreadyConnected: return "当前信令会话已存在相同角色的连接";
    case SignalingHubError::SessionNotFound: return "信令会话不存在";
    case SignalingHubError::PeerNotJoined: return "对端尚未加入信令会话";
  }
  return "信令会话不存在";
}

std::string diagnostic_form(SignalingHubError e) {
  switch (e) {
    case SignalingHubError::BlankSessionId: return "BlankSessionId";
    case SignalingHubError::RoleAlreadyConnected: return "RoleAlreadyConnected";
    case SignalingHubError::SessionNotFound: return "SessionNotFound";
    case SignalingHubError::PeerNotJoined: return "PeerNotJoined";
  }
  return "SessionNotFound";
}

SignalingHub::SignalingHub(support::Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

std::expected<HubJoin, SignalingHubError> SignalingHub::join_session(const std::string& session_id, SignalingRole role) {
  if (support::trim_unicode_white_space(session_id).empty()) return std::unexpected(SignalingHubError::BlankSessionId);
  // Ids start at 1 because 0 marks a free slot. A join refused below still uses one up.
  const std::uint64_t id = state_->next_connection_id.fetch_add(1);
  auto queue = std::make_shared<ConnectionQueue>(state_->executor, kUnbounded);
  std::lock_guard lock(state_->mutex);
  // Creates the record on a first join. The refusal below cannot leave an empty record behind,
  // since a held slot means the record was there before.
  HubSession& session = state_->sessions[session_id];
  Slot& slot = session.slot(role);
  if (slot.held()) return std::unexpected(SignalingHubError::RoleAlreadyConnected);
  slot = Slot{queue, id};
  // Runs at each join that completes the pair, so a controller that stayed is told again when its
  // host leaves and rejoins. Queuing under the lock puts the ready message ahead of any relayed
  // one in the new queue.
  if (session.controller.held() && session.host.held()) {
    (void)enqueue(session.controller.queue, SessionReadyMessage{session_id, SignalingRole::Controller, SignalingRole::Host});
    (void)enqueue(session.host.queue, SessionReadyMessage{session_id, SignalingRole::Host, SignalingRole::Controller});
  }
  return HubJoin{id, std::move(queue)};
}

std::expected<void, SignalingHubError> SignalingHub::relay_to_peer(const std::string& session_id, SignalingRole sender,
                                                                   const remote_control::SignalingMessage& message) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return std::unexpected(SignalingHubError::SessionNotFound);
  Slot& target = it->second.slot(remote_control::peer_role(sender));
  // A slot stays held until leave_session runs, even if its queue is already gone; both cases
  // report the peer as not joined.
  if (!target.held() || !enqueue(target.queue, remote_control::to_server_message(message)))
    return std::unexpected(SignalingHubError::PeerNotJoined);
  return {};
}

void SignalingHub::broadcast_to_session(const std::string& session_id, const SignalingOutbound& value) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return;
  if (it->second.controller.held()) (void)enqueue(it->second.controller.queue, value);
  if (it->second.host.held()) (void)enqueue(it->second.host.queue, value);
}

void SignalingHub::leave_session(const std::string& session_id, SignalingRole role, std::uint64_t connection_id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return;
  Slot& slot = it->second.slot(role);
  // The id keeps a late leave of an earlier connection from freeing a slot taken since: with 7 in
  // the slot, a leave with 5 changes nothing.
  if (slot.held() && slot.connection_id == connection_id) slot = Slot{};
  if (!it->second.controller.held() && !it->second.host.held()) state_->sessions.erase(it);
}

std::size_t SignalingHub::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

}  // namespace velmar::remote::signaling
