/*
 * Pairs the two connections of a signaling session and passes messages between them through
 * per-connection queues. join_session takes a role's slot and hands out its queue, relay_to_peer
 * and broadcast_to_session fill queues, and leave_session frees the slot. All handles share one
 * State, whose mutex guards the session records; each queue has its own mutex for its byte count,
 * taken inside the hub's. A connection is known by its id, so late calls from an earlier
 * connection cannot disturb its successor.
 */
#include "rendezvous_server/signaling_hub/hub.hpp"

#include <algorithm>
#include <limits>

#include "support/utf8.hpp"

namespace velmar::rendezvous_server {

using remote_control::SessionReadyMessage;
using remote_control::SignalingOutbound;

namespace {

constexpr std::size_t kItemOverhead = 128;

std::size_t text_bytes(const std::string& s) { return s.size(); }
std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

}  // namespace

// A text of 1000 bytes counts 1128, a ping 128. The fixed share bounds items without text too: at
// the default cap of 4194304 bytes, 32768 pings fit and one more overflows. For outbound messages
// the requires checks pick, at compile time, the text fields a type has; a new message type with a
// long text under another name must be added here.
std::size_t queued_size(const ConnectionItem& item) {
  if (const auto* text = std::get_if<SocketText>(&item)) return kItemOverhead + text->text.size();
  const auto* out = std::get_if<SignalingOutbound>(&item);
  if (!out) return kItemOverhead;
  return std::visit(
      [](const auto& m) {
        std::size_t n = kItemOverhead + m.session_id.size();
        if constexpr (requires { m.sdp; }) n += text_bytes(m.sdp);
        if constexpr (requires { m.candidate; }) n += text_bytes(m.candidate) + text_bytes(m.sdp_mid);
        if constexpr (requires { m.reason; }) n += text_bytes(m.reason);
        if constexpr (requires { m.message; }) n += text_bytes(m.code) + text_bytes(m.message);
        return n;
      },
      *out);
}

// The item limit is set out of reach so that byte_cap_ alone bounds the queue.
ConnectionQueue::ConnectionQueue(support::Executor ex, std::size_t byte_cap)
    : items_(std::move(ex), std::numeric_limits<std::size_t>::max()), byte_cap_(byte_cap) {}

// The hub calls this with its own mutex held, so an overflow hook runs under that mutex and must
// not call back into the hub; posting the work elsewhere avoids a deadlock.
bool ConnectionQueue::try_send(ConnectionItem item) {
  const std::size_t bytes = queued_size(item);
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (overflowed_) return false;
    if (bytes_ + bytes <= byte_cap_) {
      // Counted before the item becomes visible, so a receiver never takes off more than is on.
      bytes_ += bytes;
      if (items_.try_send(Queued{std::move(item), bytes})) return true;
      // Takes back the count of an item that was never queued. A closed queue ends here without
      // being marked overflowed.
      bytes_ -= bytes;
      return false;
    }
    overflowed_ = true;
    hook = std::move(hook_);
    // Closed before draining, so no item can slip in behind the drain.
    items_.close();
    while (items_.try_receive()) {
    }
    bytes_ = 0;
  }
  // Run after mutex_ is released, since a hook that asks this queue for overflowed() or
  // queued_bytes() would otherwise lock it twice.
  if (hook) hook();
  return false;
}

std::optional<ConnectionItem> ConnectionQueue::take(std::optional<Queued> queued) {
  if (!queued) return std::nullopt;
  std::lock_guard lock(mutex_);
  // An overflow may set bytes_ to 0 between the item's removal from items_ and this line; the min
  // keeps the unsigned count from wrapping below zero.
  bytes_ -= std::min(bytes_, queued->bytes);
  return std::move(queued->item);
}

support::Awaitable<std::optional<ConnectionItem>> ConnectionQueue::receive() {
  auto queued = co_await items_.receive();
  co_return take(std::move(queued));
}

std::optional<ConnectionItem> ConnectionQueue::try_receive() { return take(items_.try_receive()); }

void ConnectionQueue::close() { items_.close(); }

bool ConnectionQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::size_t ConnectionQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void ConnectionQueue::on_overflow(std::function<void()> hook) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (overflowed_)
      now = true;
    else
      hook_ = std::move(hook);
  }
  // The overflow can come before the hook is registered, as the hub may fill the queue from the
  // join on. The hook then runs at once; it was moved from only in the other branch.
  if (now && hook) hook();
}

std::string_view display_message(SignalingHubError e) {
  switch (e) {
    case SignalingHubError::BlankSessionId:
      return "信令会话 ID 不能为空";
    case SignalingHubError::RoleAlreadyConnected:
      return "当前信令会话已存在相同角色的连接";
    case SignalingHubError::SessionNotFound:
      return "信令会话不存在";
    case SignalingHubError::PeerNotJoined:
      return "对端尚未加入信令会话";
    case SignalingHubError::PeerClosed:
      return "对端已结束信令会话";
  }
  return "信令会话不存在";
}

std::string diagnostic_form(SignalingHubError e) {
  switch (e) {
    case SignalingHubError::BlankSessionId:
      return "BlankSessionId";
    case SignalingHubError::RoleAlreadyConnected:
      return "RoleAlreadyConnected";
    case SignalingHubError::SessionNotFound:
      return "SessionNotFound";
    case SignalingHubError::PeerNotJoined:
      return "PeerNotJoined";
    case SignalingHubError::PeerClosed:
      return "PeerClosed";
  }
  return "SessionNotFound";
}

// False when the item could not be queued; a queue that overflowed gives its slot up at once,
// so the peer meets "peer not joined" from now on, as after a leave.
bool SignalingHub::enqueue(Slot& target, SignalingOutbound value) {
  // The slot holds its queue weakly, so the queue may be gone while the slot is still held; the
  // slot then stays taken until leave_session.
  auto queue = target.queue.lock();
  if (!queue) return false;
  if (queue->try_send(std::move(value))) return true;
  if (queue->overflowed()) target = Slot{};
  return false;
}

SignalingHub::SignalingHub(support::Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

std::expected<HubJoin, SignalingHubError> SignalingHub::join_session(const std::string& session_id,
                                                                     SignalingRole role) {
  // Only the check trims: the id is stored as given, so ids that differ in outer blanks are
  // different sessions.
  if (support::trim_unicode_white_space(session_id).empty()) return std::unexpected(SignalingHubError::BlankSessionId);
  // Ids start at 1, which leaves 0 to mean a free slot. A refused join uses one up, so ids may
  // have gaps.
  const std::uint64_t id = state_->next_connection_id.fetch_add(1);
  auto queue = std::make_shared<ConnectionQueue>(state_->executor);
  std::lock_guard lock(state_->mutex);
  // This creates a missing record. The refusal below leaves no empty one behind, because a held
  // slot means the record existed already.
  HubSession& session = state_->sessions[session_id];
  Slot& slot = session.slot(role);
  if (slot.held()) return std::unexpected(SignalingHubError::RoleAlreadyConnected);
  slot = Slot{queue, id};
  session.closed_to(role) = 0;
  // Both ready messages are queued under the lock, so no relayed message can come before them. A
  // role that rejoins completes the pair again, and the side that stayed gets another one.
  if (session.controller.held() && session.host.held()) {
    (void)enqueue(session.controller, SessionReadyMessage{session_id, SignalingRole::Controller, SignalingRole::Host});
    (void)enqueue(session.host, SessionReadyMessage{session_id, SignalingRole::Host, SignalingRole::Controller});
  }
  return HubJoin{id, std::move(queue)};
}

std::expected<void, SignalingHubError> SignalingHub::relay_to_peer(const std::string& session_id, SignalingRole sender,
                                                                   std::uint64_t sender_connection,
                                                                   const remote_control::SignalingMessage& message) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return std::unexpected(SignalingHubError::SessionNotFound);
  const SignalingRole peer = remote_control::peer_role(sender);
  Slot& target = it->second.slot(peer);
  const std::uint64_t target_connection = target.connection_id;
  // Say controller 7 sent a CLOSE to host 8 and left: closed_to(controller) is 8, so a late
  // candidate from host 8 gets PeerClosed, while a host connection 9 would get PeerNotJoined.
  if (!target.held() || !enqueue(target, remote_control::to_server_message(message))) {
    // A message that crossed the peer's CLOSE: the sender reads that CLOSE, queued to this very
    // connection before this.
    const bool closed = !target.held() && it->second.closed_to(peer) == sender_connection;
    // Comes after `closed` is worked out, since it may erase the record that `it` points to.
    drop_if_empty(it);
    return std::unexpected(closed ? SignalingHubError::PeerClosed : SignalingHubError::PeerNotJoined);
  }
  // Noted only once the CLOSE is queued; leave_session relies on this to know that the peer was
  // told.
  if (std::holds_alternative<remote_control::CloseMessage>(message)) it->second.closed_to(sender) = target_connection;
  return {};
}

// Goes to both roles, the reporting one included. An enqueue that overflows frees its slot, hence
// the check for an empty record at the end.
void SignalingHub::broadcast_to_session(const std::string& session_id, const SignalingOutbound& value) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return;
  if (it->second.controller.held()) (void)enqueue(it->second.controller, value);
  if (it->second.host.held()) (void)enqueue(it->second.host, value);
  drop_if_empty(it);
}

void SignalingHub::leave_session(const std::string& session_id, SignalingRole role, std::uint64_t connection_id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return;
  Slot& slot = it->second.slot(role);
  // The id must match: if connection 5 lost its slot to an overflow and 9 has joined since, the
  // late leave of 5 must not evict 9. A repeated leave does nothing for the same reason.
  if (slot.held() && slot.connection_id == connection_id) {
    slot = Slot{};
    // A peer gone without a CLOSE is told so at once: a host still waiting for that controller's
    // offer or channels would otherwise hold its start for the whole of its own limit.
    // A CLOSE that went to an earlier connection of the peer's told this one nothing.
    Slot& peer = it->second.slot(remote_control::peer_role(role));
    const bool told = peer.held() && it->second.closed_to(role) == peer.connection_id;
    if (!told && peer.held())
      (void)enqueue(peer, remote_control::ServerErrorMessage{session_id, std::string(remote_control::kPeerLeftCode),
                                                             std::string(remote_control::kPeerLeftMessage)});
  }
  drop_if_empty(it);
}

// Erasing invalidates `it`, so callers make this their last use of the record.
void SignalingHub::drop_if_empty(Sessions::iterator it) {
  if (!it->second.controller.held() && !it->second.host.held()) state_->sessions.erase(it);
}

bool SignalingHub::paired(const std::string& session_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  return it != state_->sessions.end() && it->second.controller.held() && it->second.host.held();
}

std::size_t SignalingHub::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

}  // namespace velmar::rendezvous_server
