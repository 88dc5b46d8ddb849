/*
 * Moves a signaling session through offer, answer, candidates and connection, and drives a peer
 * transport to match. Events and peer messages both end in signaling_state_transition, which
 * checks closing, expiry and silence before it consults a table of permitted steps. The bridge
 * operations that negotiate run that step on a copy of the session, await the transport, and then
 * write the copy back. They return actions: messages to send and state reports. Since a copy is
 * held across awaits, operations on one bridge must not overlap, or a later write-back would
 * discard the other's step.
 */
#include "remote_control/signaling/transport_signaling.hpp"

#include <algorithm>
#include <limits>

#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using State = SignalingSessionState;
using Event = SignalingEvent;

// One table entry. A default-built cell refuses the event, and `next` counts only when the event
// is allowed and `same` is false.
struct Cell {
  bool allowed = false;
  State next = State::New;
  enum class Who { Either, ControllerOnly, HostOnly } who = Who::Either;
  bool same = false;  // accepted without a state change
};

constexpr Cell to(State s, Cell::Who who = Cell::Who::Either) { return Cell{true, s, who, false}; }
// New is just a filler here: the state write is skipped when `same` is set, so an accepted event
// does not throw the session back to New.
constexpr Cell same() { return Cell{true, State::New, Cell::Who::Either, true}; }
constexpr Cell refused() { return Cell{}; }

// Rows: states New..Connected; columns: the eight named events in order.
Cell lookup(State state, Event event) {
  using W = Cell::Who;
  // Works for the eight events from SendOffer to RelayConnected. Heartbeat, KeepAlive and Close
  // come after them in the enum and would index past the row, so signaling_state_transition
  // returns for those three before it gets here. Reordering the enum means reordering the columns.
  const int column = static_cast<int>(event);
  // A directly connected controller goes New, OfferSent, AnswerReceived, Connected; its host goes
  // New, OfferReceived, AnswerSent, Connected. RelayPending takes an offer just as New does,
  // because fall_back_to_relay puts in a fresh transport that has to be negotiated again.
  static const Cell table[7][8] = {
      /* New */ {to(State::OfferSent, W::ControllerOnly), to(State::OfferReceived, W::HostOnly), refused(), refused(),
                 refused(), refused(), refused(), refused()},
      /* OfferSent */
      {refused(), refused(), refused(), to(State::AnswerReceived, W::ControllerOnly), same(), to(State::Connected),
       to(State::RelayPending), refused()},
      /* OfferReceived */
      {refused(), refused(), to(State::AnswerSent, W::HostOnly), refused(), same(), refused(), refused(), refused()},
      /* AnswerSent */
      {refused(), refused(), refused(), refused(), same(), to(State::Connected), to(State::RelayPending), refused()},
      /* AnswerReceived */
      {refused(), refused(), refused(), refused(), same(), to(State::Connected), to(State::RelayPending), refused()},
      /* RelayPending */
      {to(State::OfferSent, W::ControllerOnly), to(State::OfferReceived, W::HostOnly), refused(), refused(), same(),
       refused(), refused(), to(State::Connected)},
      /* Connected */ {refused(), refused(), refused(), refused(), same(), same(), to(State::RelayPending), same()},
  };
  // Closed has no row; the caller returns for it earlier.
  return table[static_cast<int>(state)][column];
}

}  // namespace

// InvalidTransition is the one kind that uses state() and event(); the others leave them at their
// defaults.
std::string display_message(const SignalingSessionError& e) {
  using K = SignalingSessionError::Kind;
  switch (e.kind()) {
    case K::EmptySessionId:
      return "信令会话 ID 不能为空";
    case K::InvalidExpiry:
      return "信令会话有效期溢出";
    case K::InvalidHeartbeatTimeout:
      return "信令心跳超时时间必须大于零";
    case K::WrongSession:
      return "信令消息不属于当前会话";
    case K::Expired:
      return "信令会话已过期";
    case K::HeartbeatTimeout:
      return "信令会话心跳超时";
    case K::Closed:
      return "信令会话已关闭";
    case K::StaleHeartbeat:
      return "信令心跳序号必须递增";
    case K::InvalidTransition:
      return "信令状态不允许处理事件: " + std::string(display_name(e.state())) + " -> " + std::string(e.event());
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point out a new kind.
  return "信令会话错误";
}

// Gives the bare name of the kind, except for InvalidTransition, which becomes a record with the
// state and the refused event.
std::string diagnostic_form(const SignalingSessionError& e) {
  using K = SignalingSessionError::Kind;
  switch (e.kind()) {
    case K::EmptySessionId:
      return "EmptySessionId";
    case K::InvalidExpiry:
      return "InvalidExpiry";
    case K::InvalidHeartbeatTimeout:
      return "InvalidHeartbeatTimeout";
    case K::WrongSession:
      return "WrongSession";
    case K::Expired:
      return "Expired";
    case K::HeartbeatTimeout:
      return "HeartbeatTimeout";
    case K::Closed:
      return "Closed";
    case K::StaleHeartbeat:
      return "StaleHeartbeat";
    case K::InvalidTransition:
      return support::diag_record("InvalidTransition", {{"state", std::string(display_name(e.state()))},
                                                        {"event", support::diag_text(e.event())}});
  }
  return "Closed";
}

// The views refer to string literals, which last as long as the program. SignalingSessionError
// stores such a view without owning the text, so a name built at run time would dangle there.
std::string_view event_name(SignalingEvent event) {
  switch (event) {
    case Event::SendOffer:
      return "send_offer";
    case Event::ReceiveOffer:
      return "receive_offer";
    case Event::SendAnswer:
      return "send_answer";
    case Event::ReceiveAnswer:
      return "receive_answer";
    case Event::IceCandidate:
      return "ice_candidate";
    case Event::DirectConnected:
      return "direct_connected";
    case Event::DirectFailed:
      return "direct_failed";
    case Event::RelayConnected:
      return "relay_connected";
    case Event::Heartbeat:
      return "heartbeat";
    case Event::KeepAlive:
      return "keep_alive";
    case Event::Close:
      return "close";
  }
  return "close";
}

std::expected<SignalingSession, SignalingSessionError> new_signaling_session(std::string session_id, SignalingRole role,
                                                                             std::uint64_t now_ms) {
  // An ID made up of white space is refused too, but an accepted ID is stored untrimmed, and
  // incoming messages must match it exactly.
  if (support::trim_unicode_white_space(session_id).empty())
    return std::unexpected(SignalingSessionError::Kind::EmptySessionId);
  // Tested by subtraction because the sum itself could wrap to a small number, which would make
  // the new session expired from the start.
  if (now_ms > UINT64_MAX - kSignalingSessionLifetimeMs)
    return std::unexpected(SignalingSessionError::Kind::InvalidExpiry);
  SignalingSession s;
  s.session_id = std::move(session_id);
  s.expires_at_ms = now_ms + kSignalingSessionLifetimeMs;
  s.heartbeat_timeout_ms = kSignalingHeartbeatTimeoutMs;
  // Creation counts as the first sign of life, so the silence limit of 30 seconds runs from now.
  // last_sequence stays 0, so the first heartbeat has to carry at least 1.
  s.last_heartbeat_ms = now_ms;
  s.role = role;
  return s;
}

// The checks run in a fixed order: Close, already closed, expiry, silence, then the event itself.
// A session that is both too old and too quiet is therefore reported as Expired, and a heartbeat
// or keep-alive that comes too late cannot revive it.
std::expected<TransitionOutcome, SignalingSessionError> signaling_state_transition(SignalingSession& s,
                                                                                   std::uint64_t now,
                                                                                   SignalingEvent event,
                                                                                   std::uint64_t sequence) {
  using K = SignalingSessionError::Kind;
  // Accepted in every state and at any time, so closing twice, or closing an expired session,
  // succeeds.
  if (event == Event::Close) {
    s.path.reset();
    s.state = State::Closed;
    return Transitioned{State::Closed};
  }
  if (s.state == State::Closed) return std::unexpected(K::Closed);
  // The limit itself is already too late: a session created at 1,000 expires at 301,000, and a
  // step at exactly 301,000 fails.
  if (now >= s.expires_at_ms) {
    s.path.reset();
    s.state = State::Closed;
    return std::unexpected(K::Expired);
  }
  // If the clock was set back, the unsigned subtraction would wrap to a huge silence and end the
  // session, so that case counts as 0. With the last sign of life at 1,000, a step at 30,999 has
  // 29,999 of silence and passes; at 31,000 it has 30,000 and times out.
  const std::uint64_t quiet = now > s.last_heartbeat_ms ? now - s.last_heartbeat_ms : 0;
  if (quiet >= s.heartbeat_timeout_ms) {
    s.path.reset();
    s.state = State::Closed;
    return std::unexpected(K::HeartbeatTimeout);
  }
  // Restarts the silence timer but leaves the sequence number and the expiry alone.
  if (event == Event::KeepAlive) {
    s.last_heartbeat_ms = now;
    return Unchanged{};
  }
  if (event == Event::Heartbeat) {
    // A repeated or late number is refused without restarting the timer: after 5, both 5 and 4
    // fail and 6 passes. A caller that leaves out `sequence` passes 0, which always fails here.
    if (sequence <= s.last_sequence) return std::unexpected(K::StaleHeartbeat);
    s.last_sequence = sequence;
    s.last_heartbeat_ms = now;
    // The guard skips the extension where the sum would wrap, and max keeps a clock set back from
    // shortening the session. For a session created at 0, a heartbeat at 20,000 moves the expiry
    // from 300,000 to 320,000.
    if (s.channels_handed_over && now <= UINT64_MAX - kSignalingSessionLifetimeMs)
      s.expires_at_ms = std::max(s.expires_at_ms, now + kSignalingSessionLifetimeMs);
    return HeartbeatAccepted{sequence};
  }
  const Cell cell = lookup(s.state, event);
  bool accepted = cell.allowed;
  // The role limit comes on top of the cell's permission: in New, SendOffer passes for a
  // controller and is refused for a host.
  if (cell.who == Cell::Who::ControllerOnly) accepted = accepted && s.role == SignalingRole::Controller;
  if (cell.who == Cell::Who::HostOnly) accepted = accepted && s.role == SignalingRole::Host;
  // In Connected, a report of the path already in use is accepted; one of another path is not.
  if (accepted && s.state == State::Connected && cell.same) {
    // On a direct path, RelayConnected is refused; the session has to pass through DirectFailed
    // and RelayPending before it can report a relay.
    if (event == Event::DirectConnected) accepted = s.path == TransportPath::Direct;
    if (event == Event::RelayConnected) accepted = s.path == TransportPath::Relay;
  }
  // Unlike expiry and timeout, this refusal leaves the session unchanged.
  if (!accepted) return std::unexpected(SignalingSessionError::invalid_transition(s.state, event_name(event)));
  if (event == Event::DirectConnected) s.path = TransportPath::Direct;
  if (event == Event::RelayConnected) s.path = TransportPath::Relay;
  // A RelayPending session has no path until a later connection report sets one.
  if (event == Event::DirectFailed) s.path.reset();
  if (!cell.same) s.state = cell.next;
  // Every event accepted by the table counts as a sign of life, not just heartbeats.
  s.last_heartbeat_ms = now;
  // Returned even when the state stayed the same, so an accepted candidate also leads to a state
  // report.
  return Transitioned{s.state};
}

std::expected<TransitionOutcome, SignalingSessionError> observe_signaling_message(SignalingSession& s,
                                                                                  std::uint64_t now,
                                                                                  const SignalingMessage& message) {
  const std::string& sid = std::visit([](const auto& m) -> const std::string& { return m.session_id; }, message);
  // Compared before any step, so a message for another session can neither restart this one's
  // silence timer nor close it.
  if (sid != s.session_id) return std::unexpected(SignalingSessionError::Kind::WrongSession);
  return std::visit(
      [&](const auto& m) -> std::expected<TransitionOutcome, SignalingSessionError> {
        using M = std::decay_t<decltype(m)>;
        // Any message type not named here falls to the last branch and closes the session, so a
        // type added to the variant needs its own branch. Candidates use one event for both
        // directions; take_local_candidates passes its own through here as well.
        if constexpr (std::is_same_v<M, OfferMessage>)
          return signaling_state_transition(s, now, Event::ReceiveOffer);
        else if constexpr (std::is_same_v<M, AnswerMessage>)
          return signaling_state_transition(s, now, Event::ReceiveAnswer);
        else if constexpr (std::is_same_v<M, IceCandidateMessage>)
          return signaling_state_transition(s, now, Event::IceCandidate);
        else if constexpr (std::is_same_v<M, HeartbeatMessage>)
          return signaling_state_transition(s, now, Event::Heartbeat, m.sequence);
        else
          return signaling_state_transition(s, now, Event::Close);
      },
      message);
}

// Accepted heartbeats and keep-alives change nothing worth reporting and yield an empty list.
std::vector<SignalingAction> state_change_actions(std::optional<TransportPath> path, SignalingSessionState state,
                                                  const TransitionOutcome& outcome) {
  if (!std::holds_alternative<Transitioned>(outcome)) return {};
  return {StateChangedAction{path, state}};
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Converting a negative count to unsigned would give a time in the far future, at which sessions
  // would look expired.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---------------------------------------------------------------- the WebRTC transport behind the interface

namespace {

// Owns the transport by value and forwards to it; the only state of its own is the position in the
// order of incoming channels. The pointer from webrtc_transport() is good only while this object
// lives.
class WebRtcSignalingPeer final : public SignalingPeer {
 public:
  explicit WebRtcSignalingPeer(PeerTransport transport) : t_(std::move(transport)) {}

  SignalingRole role() const override { return t_.role(); }
  bool relay_only() const override { return t_.ice_policy() == IcePolicy::Relay; }
  support::Awaitable<std::expected<void, TransportSignalingError>> create_local_offer() override {
    auto r = co_await t_.create_local_offer();
    co_return r;
  }
  support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_offer(std::string sdp) override {
    auto r = co_await t_.apply_remote_offer(std::move(sdp));
    co_return r;
  }
  support::Awaitable<std::expected<void, TransportSignalingError>> create_local_answer() override {
    auto r = co_await t_.create_local_answer();
    co_return r;
  }
  support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_answer(std::string sdp) override {
    auto r = co_await t_.apply_remote_answer(std::move(sdp));
    co_return r;
  }
  support::Awaitable<std::expected<void, TransportError>> add_remote_candidate(
      std::string candidate, std::optional<std::string> mid, std::optional<std::uint32_t> index) override {
    auto r = co_await t_.add_remote_candidate(std::move(candidate), std::move(mid), index);
    co_return r;
  }
  support::Awaitable<std::expected<void, TransportError>> wait_ice_gathering_complete() override {
    auto r = co_await t_.wait_ice_gathering_complete();
    co_return r;
  }
  support::Awaitable<std::expected<std::string, TransportError>> local_description_sdp() override {
    auto r = co_await t_.local_description_sdp();
    co_return r;
  }
  support::Awaitable<std::expected<void, TransportError>> close() override {
    auto r = co_await t_.close();
    co_return r;
  }
  std::optional<LocalCandidateItem> try_next_local_candidate() override { return t_.try_next_local_candidate(); }
  support::Awaitable<std::optional<PeerConnectionState>> next_connection_state() override {
    auto r = co_await t_.next_connection_state();
    co_return r;
  }
  // The first call waits for control, the second for clipboard, and later ones for file. The
  // counter moves on before the wait, so a call that comes back with nothing has still used up its
  // turn.
  support::Awaitable<std::optional<DataChannelPtr>> next_incoming_data_channel() override {
    // The transport hands the host each label on its own queue, in creation order.
    const int which = next_incoming_++;
    std::optional<DataChannelPtr> r;
    if (which == 0)
      r = co_await t_.next_control_channel();
    else if (which == 1)
      r = co_await t_.next_clipboard_channel();
    else
      r = co_await t_.next_file_channel();
    co_return r;
  }
  std::vector<DataChannelPtr> own_data_channels() const override { return t_.created_data_channels(); }
  support::Awaitable<std::optional<std::shared_ptr<VideoTrackBinding>>> next_remote_track() override {
    auto r = co_await t_.next_remote_track();
    co_return r;
  }
  std::optional<HostVideoTrackInfo> local_video_track() const override { return t_.local_video_track(); }
  std::shared_ptr<RtpPacketWriter> video_writer() const override { return t_.video_writer(); }
  std::shared_ptr<VideoFeedback> video_feedback() const override { return t_.video_feedback(); }
  PeerTransport* webrtc_transport() override { return &t_; }
  std::optional<std::uint64_t> inbound_packets() const override { return t_.inbound_packets(); }
  std::optional<std::string> peer_end_reason() const override { return t_.peer_end_reason(); }

 private:
  PeerTransport t_;
  int next_incoming_ = 0;
};

TransportSignalingError signaling_error(const SignalingSessionError& e) {
  return TransportSignalingError::signaling(NestedError::of(e));
}

// An index above 65,535 is dropped rather than cut down: 65,536 cast to 16 bits would become 0 and
// point at the first media section.
std::optional<std::uint16_t> narrow_mline(std::optional<std::uint32_t> index) {
  if (!index || *index > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*index);
}

}  // namespace

SignalingPeerPtr wrap_peer_transport(PeerTransport transport) {
  return std::make_shared<WebRtcSignalingPeer>(std::move(transport));
}

// Also the factory that fall_back_to_relay uses when the bridge has none.
support::Awaitable<std::expected<SignalingPeerPtr, TransportError>> create_webrtc_signaling_peer(
    WebRtcTransportConfig config, SignalingRole role) {
  auto made = co_await create_peer_connection(std::move(config), role);
  if (!made) co_return std::unexpected(made.error());
  co_return wrap_peer_transport(std::move(*made));
}

// ---------------------------------------------------------------- the bridge operations

std::expected<SignalingActions, SignalingSessionError> apply_session_event(SignalingSession& session,
                                                                           std::uint64_t now_ms, SignalingEvent event) {
  // An expired or silent session is marked Closed only in the copy, so the caller's session keeps
  // its old state and the caller has to act on the error. Heartbeat cannot go through here,
  // because no sequence number is passed on.
  SignalingSession copy = session;
  auto outcome = signaling_state_transition(copy, now_ms, event);
  if (!outcome) return std::unexpected(outcome.error());
  session = std::move(copy);
  if (event == SignalingEvent::KeepAlive) return SignalingActions{};
  return state_change_actions(session.path, session.state, *outcome);
}

// The session step comes before any transport work, so an offer that the state forbids is refused
// before the peer is touched. The bridge is held by reference and must outlive the coroutine.
support::Awaitable<BridgeResult> create_offer(TransportSignalingSession& b, std::uint64_t now_ms,
                                              std::uint64_t sent_at_ms) {
  if (b.session.role == SignalingRole::Host)
    co_return std::unexpected(TransportSignalingError::offer_requires_controller());
  SignalingSession copy = b.session;
  auto stepped = signaling_state_transition(copy, now_ms, SignalingEvent::SendOffer);
  if (!stepped) co_return std::unexpected(signaling_error(stepped.error()));
  // A shared reference of its own keeps this transport alive across the waits, even if the
  // bridge's pointer is replaced.
  auto peer = b.transport;
  auto offered = co_await peer->create_local_offer();
  if (!offered) co_return std::unexpected(offered.error());
  // The description is read after gathering so that the SDP includes the gathered candidates.
  auto gathered = co_await peer->wait_ice_gathering_complete();
  if (!gathered) co_return std::unexpected(TransportSignalingError::transport(gathered.error()));
  auto sdp = co_await peer->local_description_sdp();
  if (!sdp) co_return std::unexpected(TransportSignalingError::transport(sdp.error()));
  b.session = std::move(copy);
  // The result holds just the message; the move to OfferSent is not reported as a state change.
  SignalingActions actions;
  actions.push_back(SendAction{OfferMessage{b.session.session_id, std::move(*sdp), sent_at_ms}});
  co_return actions;
}

support::Awaitable<BridgeResult> apply_signaling_message(TransportSignalingSession& b, std::uint64_t now_ms,
                                                         SignalingMessage message) {
  const std::string& sid = std::visit([](const auto& m) -> const std::string& { return m.session_id; }, message);
  if (sid != b.session.session_id)
    co_return std::unexpected(signaling_error(SignalingSessionError::Kind::WrongSession));
  auto peer = b.transport;
  SignalingSession copy = b.session;

  // The get_if pointers point into `message`, which the coroutine owns by value, so they stay
  // valid across the awaits.
  if (auto* offer = std::get_if<OfferMessage>(&message)) {
    // Testing the role first gives a specific error; the table would refuse a controller with a
    // general InvalidTransition.
    if (copy.role == SignalingRole::Controller)
      co_return std::unexpected(TransportSignalingError::offer_requires_host());
    auto observed = observe_signaling_message(copy, now_ms, message);
    if (!observed) co_return std::unexpected(signaling_error(observed.error()));
    auto applied = co_await peer->apply_remote_offer(offer->sdp);
    if (!applied) co_return std::unexpected(applied.error());
    auto answered = co_await peer->create_local_answer();
    if (!answered) co_return std::unexpected(answered.error());
    auto gathered = co_await peer->wait_ice_gathering_complete();
    if (!gathered) co_return std::unexpected(TransportSignalingError::transport(gathered.error()));
    auto sdp = co_await peer->local_description_sdp();
    if (!sdp) co_return std::unexpected(TransportSignalingError::transport(sdp.error()));
    // Second step on the same copy, from OfferReceived to AnswerSent. It reuses the call's now_ms,
    // so the time spent gathering does not count towards expiry. If anything up to here fails, the
    // stored session is still where it was before the offer.
    auto sent = signaling_state_transition(copy, now_ms, SignalingEvent::SendAnswer);
    if (!sent) co_return std::unexpected(signaling_error(sent.error()));
    b.session = std::move(copy);
    // Only the final AnswerSent is reported, ahead of the answer; OfferReceived is not reported.
    SignalingActions actions = state_change_actions(b.session.path, b.session.state, *sent);
    // The answer is never stamped earlier than its offer: with the local clock at 1,000 and an
    // offer sent at 1,500, it carries 1,500.
    actions.push_back(
        SendAction{AnswerMessage{b.session.session_id, std::move(*sdp), std::max(now_ms, offer->sent_at_ms)}});
    co_return actions;
  }
  if (auto* answer = std::get_if<AnswerMessage>(&message)) {
    if (copy.role == SignalingRole::Host)
      co_return std::unexpected(TransportSignalingError::answer_requires_controller());
    auto observed = observe_signaling_message(copy, now_ms, message);
    if (!observed) co_return std::unexpected(signaling_error(observed.error()));
    auto applied = co_await peer->apply_remote_answer(answer->sdp);
    if (!applied) co_return std::unexpected(applied.error());
    // AnswerReceived is stored only after the transport has accepted the answer.
    b.session = std::move(copy);
    co_return state_change_actions(b.session.path, b.session.state, *observed);
  }
  if (auto* candidate = std::get_if<IceCandidateMessage>(&message)) {
    auto observed = observe_signaling_message(copy, now_ms, message);
    if (!observed) co_return std::unexpected(signaling_error(observed.error()));
    // The step has already run on the copy, so an expired session is reported ahead of a blank
    // candidate. A blank one does not restart the stored silence timer, since the copy is dropped.
    if (support::trim_unicode_white_space(candidate->candidate).empty())
      co_return std::unexpected(
          TransportSignalingError::transport(TransportError::invalid_ice_url("远端 ICE Candidate 不能为空")));
    std::optional<std::uint32_t> index;
    if (candidate->sdp_mline_index) index = *candidate->sdp_mline_index;
    auto added = co_await peer->add_remote_candidate(candidate->candidate, candidate->sdp_mid, index);
    if (!added) co_return std::unexpected(TransportSignalingError::transport(added.error()));
    b.session = std::move(copy);
    co_return state_change_actions(b.session.path, b.session.state, *observed);
  }
  // HEARTBEAT and CLOSE only step the state machine.
  auto observed = observe_signaling_message(copy, now_ms, message);
  // A close message is reported as Closed without a path; the transport itself is not closed here.
  if (!observed) co_return std::unexpected(signaling_error(observed.error()));
  b.session = std::move(copy);
  co_return state_change_actions(b.session.path, b.session.state, *observed);
}

support::Awaitable<BridgeResult> take_local_candidates(TransportSignalingSession& b, std::uint64_t now_ms) {
  auto peer = b.transport;
  // Waiting first lets the loop below drain the queue without blocking and still get the gathered
  // candidates.
  auto gathered = co_await peer->wait_ice_gathering_complete();
  if (!gathered) co_return std::unexpected(TransportSignalingError::transport(gathered.error()));
  std::vector<LocalIceCandidate> taken;
  while (auto item = peer->try_next_local_candidate()) {
    // One failed item fails the whole call, and the candidates taken before it are not returned.
    if (!*item) co_return std::unexpected(TransportSignalingError::transport(TransportError::web_rtc(item->error())));
    taken.push_back(std::move(**item));
  }
  SignalingActions actions;
  for (auto& c : taken) {
    IceCandidateMessage m{b.session.session_id, std::move(c.candidate), std::move(c.sdp_mid),
                          narrow_mline(c.sdp_mline_index)};
    // Nothing is awaited in this loop, and each pass uses the same event and time without changing
    // the state, so once the first candidate is accepted the rest are too. In New the table
    // refuses them: an offer has to be sent or received first.
    SignalingSession copy = b.session;
    SignalingMessage message = m;
    auto observed = observe_signaling_message(copy, now_ms, message);
    if (!observed) co_return std::unexpected(signaling_error(observed.error()));
    b.session = std::move(copy);
    actions.push_back(SendAction{std::move(message)});
  }
  co_return actions;
}

support::Awaitable<BridgeResult> fall_back_to_relay(TransportSignalingSession& b, std::uint64_t now_ms) {
  // Asking again while the relay is pending succeeds without replacing the transport a second
  // time.
  if (b.session.state == SignalingSessionState::RelayPending) co_return SignalingActions{};
  SignalingSession copy = b.session;
  auto failed = signaling_state_transition(copy, now_ms, SignalingEvent::DirectFailed);
  if (!failed) co_return std::unexpected(signaling_error(failed.error()));
  // Only this copy becomes relay-only; the bridge keeps its original configuration.
  WebRtcTransportConfig relay = b.config;
  relay.ice_policy = IcePolicy::Relay;
  // Calling an empty std::function would throw, so an unset factory is replaced by the WebRTC one.
  SignalingPeerFactory factory = b.factory ? b.factory : SignalingPeerFactory(&create_webrtc_signaling_peer);
  // The replacement is made before the old transport is closed, so if making it fails, the bridge
  // keeps the transport it had.
  auto made = co_await factory(std::move(relay), b.transport->role());
  if (!made) co_return std::unexpected(TransportSignalingError::transport(made.error()));
  auto old = b.transport;
  auto closed = co_await old->close();
  // The old transport could not be closed, so the bridge keeps it and the unused replacement is
  // closed instead. The result of that second close is ignored in favour of the first error.
  if (!closed) {
    (void)co_await (*made)->close();
    co_return std::unexpected(TransportSignalingError::transport(closed.error()));
  }
  // Transport and session change together, with no await between them. The session is now
  // RelayPending without a path, which lets the controller call create_offer on the new transport.
  b.transport = std::move(*made);
  b.session = std::move(copy);
  co_return state_change_actions(b.session.path, b.session.state, *failed);
}

std::expected<void, TransportSignalingError> check_data_channel_label(const DataChannel& channel,
                                                                      std::string_view expected) {
  // The match is exact, including case, and the error carries both the expected and the actual
  // label.
  const std::string& label = channel.label();
  if (label != expected)
    return std::unexpected(TransportSignalingError::invalid_data_channel_label(std::string(expected), label));
  return {};
}

}  // namespace velmar::remote_control
