/*
 * Drives the signaling session: it creates one, applies events to it in place, and renders its
 * errors. A received message is first matched by session ID, then mapped to an event, and takes
 * the same transition function as local events. That function handles closing, expiry, silence and
 * heartbeats before it consults the state table. Callers pass the time in milliseconds, and they
 * must not apply events to one session concurrently, because nothing here locks it.
 */
#include "remote_control/transport_signaling.hpp"

#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using State = SignalingSessionState;
using Event = SignalingEvent;

// One table entry. A default Cell is a refusal, and next has no meaning when same is set.
struct Cell {
  bool allowed = false;
  State next = State::New;
  enum class Who { Either, ControllerOnly, HostOnly } who = Who::Either;
  bool same = false;  // accepted without a state change
};

constexpr Cell to(State s, Cell::Who who = Cell::Who::Either) { return Cell{true, s, who, false}; }
// New only fills the field here; the transition tests same before it would use next.
constexpr Cell same() { return Cell{true, State::New, Cell::Who::Either, true}; }
constexpr Cell refused() { return Cell{}; }

// Rows: states New..Connected; columns: the eight named events in order.
Cell lookup(State state, Event event) {
  using W = Cell::Who;
  // The enum values serve directly as indexes, so reordering either enum shifts the table
  // silently. Heartbeat, KeepAlive and Close have no column and Closed has no row; the caller must
  // deal with them before calling.
  const int column = static_cast<int>(event);
  // After DirectFailed the session waits in RelayPending, where it accepts either RelayConnected
  // or a new offer in the direction its role allows.
  static const Cell table[7][8] = {
      /* New */ {to(State::OfferSent, W::ControllerOnly), to(State::OfferReceived, W::HostOnly), refused(), refused(),
                 refused(), refused(), refused(), refused()},
      /* OfferSent */ {refused(), refused(), refused(), to(State::AnswerReceived, W::ControllerOnly), same(),
                       to(State::Connected), to(State::RelayPending), refused()},
      /* OfferReceived */ {refused(), refused(), to(State::AnswerSent, W::HostOnly), refused(), same(), refused(),
                           refused(), refused()},
      /* AnswerSent */ {refused(), refused(), refused(), refused(), same(), to(State::Connected), to(State::RelayPending),
                        refused()},
      /* AnswerReceived */ {refused(), refused(), refused(), refused(), same(), to(State::Connected),
                            to(State::RelayPending), refused()},
      /* RelayPending */ {to(State::OfferSent, W::ControllerOnly), to(State::OfferReceived, W::HostOnly), refused(),
                          refused(), same(), refused(), refused(), to(State::Connected)},
      /* Connected */ {refused(), refused(), refused(), refused(), same(), same(), to(State::RelayPending), same()},
  };
  return table[static_cast<int>(state)][column];
}

}  // namespace

std::string display_message(const SignalingSessionError& e) {
  using K = SignalingSessionError::Kind;
  switch (e.kind()) {
    case K::EmptySessionId: return "信令会话 ID 不能为空";
    case K::InvalidExpiry: return "信令会话有效期溢出";
    case K::InvalidHeartbeatTimeout: return "信令心跳超时时间必须大于零";
    case K::WrongSession: return "信令消息不属于当前会话";
    case K::Expired: return "信令会话已过期";
    case K::HeartbeatTimeout: return "信令会话心跳超时";
    case K::Closed: return "信令会话已关闭";
    case K::StaleHeartbeat: return "信令心跳序号必须递增";
    case K::InvalidTransition:
      // The one kind that reads a state and an event from the error: an answer sent in New names
      // that state and "send_answer".
      return "信令状态不允许处理事件: " + std::string(display_name(e.state())) + " -> " + std::string(e.event());
  }
  return "信令会话错误";
}

std::string diagnostic_form(const SignalingSessionError& e) {
  using K = SignalingSessionError::Kind;
  switch (e.kind()) {
    case K::EmptySessionId: return "EmptySessionId";
    case K::InvalidExpiry: return "InvalidExpiry";
    case K::InvalidHeartbeatTimeout: return "InvalidHeartbeatTimeout";
    case K::WrongSession: return "WrongSession";
    case K::Expired: return "Expired";
    case K::HeartbeatTimeout: return "HeartbeatTimeout";
    case K::Closed: return "Closed";
    case K::StaleHeartbeat: return "StaleHeartbeat";
    case K::InvalidTransition:
      return support::diag_record("InvalidTransition", {{"state", std::string(display_name(e.state()))},
                                                        {"event", support::diag_text(e.event())}});
  }
  return "Closed";
}

std::string_view event_name(SignalingEvent event) {
  switch (event) {
    case Event::SendOffer: return "send_offer";
    case Event::ReceiveOffer: return "receive_offer";
    case Event::SendAnswer: return "send_answer";
    case Event::ReceiveAnswer: return "receive_answer";
    case Event::IceCandidate: return "ice_candidate";
    case Event::DirectConnected: return "direct_connected";
    case Event::DirectFailed: return "direct_failed";
    case Event::RelayConnected: return "relay_connected";
    case Event::Heartbeat: return "heartbeat";
    case Event::KeepAlive: return "keep_alive";
    case Event::Close: return "close";
  }
  return "close";
}

std::expected<SignalingSession, SignalingSessionError> new_signaling_session(std::string session_id, SignalingRole role,
                                                                             std::uint64_t now_ms) {
  // Trimming serves the test only. The ID is stored as given, and later messages must match it
  // exactly, white space included.
  if (support::trim_unicode_white_space(session_id).empty()) return std::unexpected(SignalingSessionError::Kind::EmptySessionId);
  // Checked before the addition, which would otherwise wrap around and give an expiry time in the
  // past.
  if (now_ms > UINT64_MAX - kSignalingSessionLifetimeMs) return std::unexpected(SignalingSessionError::Kind::InvalidExpiry);
  SignalingSession s;
  s.session_id = std::move(session_id);
  s.expires_at_ms = now_ms + kSignalingSessionLifetimeMs;
  s.heartbeat_timeout_ms = kSignalingHeartbeatTimeoutMs;
  // Creation counts as the first sign of life, so the silence limit runs from here.
  s.last_heartbeat_ms = now_ms;
  s.role = role;
  return s;
}

std::expected<TransitionOutcome, SignalingSessionError> signaling_state_transition(SignalingSession& s, std::uint64_t now,
                                                                                   SignalingEvent event,
                                                                                   std::uint64_t sequence) {
  using K = SignalingSessionError::Kind;
  // Comes before every other check, so closing succeeds on an expired or already closed session
  // and can be repeated.
  if (event == Event::Close) {
    s.path.reset();
    s.state = State::Closed;
    return Transitioned{State::Closed};
  }
  if (s.state == State::Closed) return std::unexpected(K::Closed);
  // The expiry instant itself is already too late. This call reports Expired and closes the
  // session, so later events other than Close get Closed. A session both expired and silent
  // reports Expired, because this test comes first.
  if (now >= s.expires_at_ms) {
    s.path.reset();
    s.state = State::Closed;
    return std::unexpected(K::Expired);
  }
  // If the clock has stepped back, now lies before the last heartbeat and the silence counts as 0;
  // a plain subtraction would wrap to a huge value and close the session.
  const std::uint64_t quiet = now > s.last_heartbeat_ms ? now - s.last_heartbeat_ms : 0;
  // Reaching the limit is enough: with a last heartbeat at 1000 and a timeout of 500, an event at
  // 1499 passes and one at 1500 closes the session.
  if (quiet >= s.heartbeat_timeout_ms) {
    s.path.reset();
    s.state = State::Closed;
    return std::unexpected(K::HeartbeatTimeout);
  }
  // Restarts the silence limit but leaves the sequence number and the expiry time alone.
  if (event == Event::KeepAlive) {
    s.last_heartbeat_ms = now;
    return Unchanged{};
  }
  if (event == Event::Heartbeat) {
    // A repeated or older number is refused before anything is updated, so it does not keep the
    // session alive.
    if (sequence <= s.last_sequence) return std::unexpected(K::StaleHeartbeat);
    s.last_sequence = sequence;
    s.last_heartbeat_ms = now;
    // Only a session whose channels were handed over gets a longer life. Taking the maximum keeps
    // a clock that stepped back from shortening it, and near the top of the range the old expiry
    // stays, because the sum would overflow.
    if (s.channels_handed_over && now <= UINT64_MAX - kSignalingSessionLifetimeMs)
      s.expires_at_ms = std::max(s.expires_at_ms, now + kSignalingSessionLifetimeMs);
    return HeartbeatAccepted{sequence};
  }
  const Cell cell = lookup(s.state, event);
  bool accepted = cell.allowed;
  // The role narrows what the table allows: SendOffer in New passes for a Controller and is
  // refused for a Host.
  if (cell.who == Cell::Who::ControllerOnly) accepted = accepted && s.role == SignalingRole::Controller;
  if (cell.who == Cell::Who::HostOnly) accepted = accepted && s.role == SignalingRole::Host;
  // In Connected, a report of the path already in use is accepted; one of another path is not.
  if (accepted && s.state == State::Connected && cell.same) {
    if (event == Event::DirectConnected) accepted = s.path == TransportPath::Direct;
    if (event == Event::RelayConnected) accepted = s.path == TransportPath::Relay;
  }
  // A refused event leaves the session as it was, including the time of its last heartbeat.
  if (!accepted) return std::unexpected(SignalingSessionError::invalid_transition(s.state, event_name(event)));
  if (event == Event::DirectConnected) s.path = TransportPath::Direct;
  if (event == Event::RelayConnected) s.path = TransportPath::Relay;
  // The old path no longer holds once it fails; a later connected event sets the new one.
  if (event == Event::DirectFailed) s.path.reset();
  // A same cell holds New as its filler, so assigning it would throw the session back to its
  // start.
  if (!cell.same) s.state = cell.next;
  s.last_heartbeat_ms = now;
  return Transitioned{s.state};
}

std::expected<TransitionOutcome, SignalingSessionError> observe_signaling_message(SignalingSession& s, std::uint64_t now,
                                                                                  const SignalingMessage& message) {
  // The explicit return type hands back a reference into the message instead of a copy, and
  // requires a session_id in every message type.
  const std::string& sid = std::visit([](const auto& m) -> const std::string& { return m.session_id; }, message);
  // Precedes the transition, so a message of another session can neither close this one nor
  // refresh its heartbeat.
  if (sid != s.session_id) return std::unexpected(SignalingSessionError::Kind::WrongSession);
  return std::visit(
      [&](const auto& m) -> std::expected<TransitionOutcome, SignalingSessionError> {
        using M = std::decay_t<decltype(m)>;
        // The final else treats any remaining message type as a close, so a new type needs its own
        // branch above it.
        if constexpr (std::is_same_v<M, OfferMessage>) return signaling_state_transition(s, now, Event::ReceiveOffer);
        else if constexpr (std::is_same_v<M, AnswerMessage>) return signaling_state_transition(s, now, Event::ReceiveAnswer);
        else if constexpr (std::is_same_v<M, IceCandidateMessage>) return signaling_state_transition(s, now, Event::IceCandidate);
        else if constexpr (std::is_same_v<M, HeartbeatMessage>) return signaling_state_transition(s, now, Event::Heartbeat, m.sequence);
        else return signaling_state_transition(s, now, Event::Close);
      },
      message);
}

std::vector<SignalingAction> state_change_actions(std::optional<TransportPath> path, SignalingSessionState state,
                                                  const TransitionOutcome& outcome) {
  // Heartbeats and keep-alives produce no action. An accepted event that kept the state still
  // does, since it too returns Transitioned.
  if (!std::holds_alternative<Transitioned>(outcome)) return {};
  return {StateChangedAction{path, state}};
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before 1970 become 0, as the cast to unsigned would turn them into huge values.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace velmar::remote_control
