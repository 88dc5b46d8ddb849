#pragma once
// The signaling session state machine: which negotiation step a session has reached, over
// which path it runs, and how long it may live.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_control/signaling/signaling_message.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"

namespace velmar::remote_control {

inline constexpr std::uint64_t kSignalingSessionLifetimeMs = 300'000;
inline constexpr std::uint64_t kSignalingHeartbeatTimeoutMs = 30'000;

class SignalingSessionError {
 public:
  enum class Kind {
    EmptySessionId,
    InvalidExpiry,
    InvalidHeartbeatTimeout,
    WrongSession,
    Expired,
    HeartbeatTimeout,
    Closed,
    StaleHeartbeat,
    InvalidTransition,
  };
  SignalingSessionError(Kind kind) : kind_(kind) {}  // NOLINT: the unit variants convert
  static SignalingSessionError invalid_transition(SignalingSessionState state, std::string_view event) {
    SignalingSessionError e(Kind::InvalidTransition);
    e.state_ = state;
    e.event_ = event;
    return e;
  }
  Kind kind() const { return kind_; }
  SignalingSessionState state() const { return state_; }
  std::string_view event() const { return event_; }
  friend bool operator==(const SignalingSessionError&, const SignalingSessionError&) = default;

 private:
  Kind kind_;
  SignalingSessionState state_ = SignalingSessionState::New;
  std::string_view event_;
};
std::string display_message(const SignalingSessionError& e);
std::string diagnostic_form(const SignalingSessionError& e);

struct SignalingSession {
  std::string session_id;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t heartbeat_timeout_ms = kSignalingHeartbeatTimeoutMs;
  std::uint64_t last_heartbeat_ms = 0;
  std::uint64_t last_sequence = 0;
  SignalingRole role = SignalingRole::Controller;
  std::optional<TransportPath> path;
  SignalingSessionState state = SignalingSessionState::New;
  // Once the data channels are handed over, every accepted heartbeat moves the expiry a
  // lifetime forward: otherwise every session would end after five minutes.
  bool channels_handed_over = false;
  friend bool operator==(const SignalingSession&, const SignalingSession&) = default;
};

enum class SignalingEvent {
  SendOffer,
  ReceiveOffer,
  SendAnswer,
  ReceiveAnswer,
  IceCandidate,
  DirectConnected,
  DirectFailed,
  RelayConnected,
  Heartbeat,
  KeepAlive,
  Close,
};
// "send_offer", ... "relay_connected"; "heartbeat", "keep_alive", "close".
std::string_view event_name(SignalingEvent event);

struct Transitioned {
  SignalingSessionState state;
  friend bool operator==(const Transitioned&, const Transitioned&) = default;
};
struct HeartbeatAccepted {
  std::uint64_t sequence;
  friend bool operator==(const HeartbeatAccepted&, const HeartbeatAccepted&) = default;
};
struct Unchanged {
  friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
using TransitionOutcome = std::variant<Transitioned, HeartbeatAccepted, Unchanged>;

struct SendAction {
  SignalingMessage message;
  friend bool operator==(const SendAction&, const SendAction&) = default;
};
struct StateChangedAction {
  std::optional<TransportPath> path;
  SignalingSessionState state;
  friend bool operator==(const StateChangedAction&, const StateChangedAction&) = default;
};
using SignalingAction = std::variant<SendAction, StateChangedAction>;

std::expected<SignalingSession, SignalingSessionError> new_signaling_session(std::string session_id, SignalingRole role,
                                                                             std::uint64_t now_ms);
// One step; `sequence` is used by Heartbeat only. A failed step may leave `session` marked
// Closed: callers step a copy and keep it only on success.
std::expected<TransitionOutcome, SignalingSessionError> signaling_state_transition(SignalingSession& session,
                                                                                   std::uint64_t now_ms,
                                                                                   SignalingEvent event,
                                                                                   std::uint64_t sequence = 0);
std::expected<TransitionOutcome, SignalingSessionError> observe_signaling_message(SignalingSession& session,
                                                                                  std::uint64_t now_ms,
                                                                                  const SignalingMessage& message);
std::vector<SignalingAction> state_change_actions(std::optional<TransportPath> path, SignalingSessionState state,
                                                  const TransitionOutcome& outcome);

// Unix milliseconds of the wall clock, 0 before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------- the bridge to the peer transport

// What the signaling drives of a peer transport. The WebRTC transport is wrapped by
// wrap_peer_transport; tests of the signaling client supply their own where the machine
// cannot give them what they need (several minutes of a live session in virtual time).
class SignalingPeer {
 public:
  virtual ~SignalingPeer() = default;
  virtual SignalingRole role() const = 0;
  virtual bool relay_only() const = 0;
  virtual support::Awaitable<std::expected<void, TransportSignalingError>> create_local_offer() = 0;
  virtual support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_offer(std::string sdp) = 0;
  virtual support::Awaitable<std::expected<void, TransportSignalingError>> create_local_answer() = 0;
  virtual support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_answer(std::string sdp) = 0;
  virtual support::Awaitable<std::expected<void, TransportError>> add_remote_candidate(
      std::string candidate, std::optional<std::string> sdp_mid, std::optional<std::uint32_t> sdp_mline_index) = 0;
  virtual support::Awaitable<std::expected<void, TransportError>> wait_ice_gathering_complete() = 0;
  virtual support::Awaitable<std::expected<std::string, TransportError>> local_description_sdp() = 0;
  virtual support::Awaitable<std::expected<void, TransportError>> close() = 0;
  // A candidate gathered so far, without waiting.
  virtual std::optional<LocalCandidateItem> try_next_local_candidate() = 0;
  // Nothing once the stream has ended (the connection is gone).
  virtual support::Awaitable<std::optional<PeerConnectionState>> next_connection_state() = 0;
  // Host: the peer's channels in the order control, clipboard, file.
  virtual support::Awaitable<std::optional<DataChannelPtr>> next_incoming_data_channel() = 0;
  // Controller: the channels it created (control, clipboard and, when there is one, file).
  virtual std::vector<DataChannelPtr> own_data_channels() const = 0;
  // Controller: the host's video track.
  virtual support::Awaitable<std::optional<std::shared_ptr<VideoTrackBinding>>> next_remote_track() = 0;
  // Host: the local video track, its packet writer and its keyframe feedback.
  virtual std::optional<HostVideoTrackInfo> local_video_track() const = 0;
  virtual std::shared_ptr<RtpPacketWriter> video_writer() const = 0;
  virtual std::shared_ptr<VideoFeedback> video_feedback() const = 0;
  // The WebRTC transport itself, when this is one (the selected pair, statistics).
  virtual PeerTransport* webrtc_transport() { return nullptr; }
  // Packets received from the peer so far; nothing when the peer cannot tell.
  virtual std::optional<std::uint64_t> inbound_packets() const { return std::nullopt; }
  // Why the peer ended the connection, when its closed state came from the peer.
  virtual std::optional<std::string> peer_end_reason() const { return std::nullopt; }
};
// Shared: the signaling task's readers of the peer's queues hold it while they wait.
using SignalingPeerPtr = std::shared_ptr<SignalingPeer>;
using SignalingPeerFactory = std::function<support::Awaitable<std::expected<SignalingPeerPtr, TransportError>>(
    WebRtcTransportConfig, SignalingRole)>;

SignalingPeerPtr wrap_peer_transport(PeerTransport transport);
// create_peer_connection behind the interface.
support::Awaitable<std::expected<SignalingPeerPtr, TransportError>> create_webrtc_signaling_peer(
    WebRtcTransportConfig config, SignalingRole role);

// The bridge of one session: the state machine, the configuration the transport was made
// from (kept for a relay fall-back) and the transport. Its operations step a copy of the
// session and write it back only when everything succeeded.
struct TransportSignalingSession {
  SignalingSession session;
  WebRtcTransportConfig config;
  SignalingPeerPtr transport;
  SignalingPeerFactory factory;  // makes the relay-only transport of a fall-back
};

using SignalingActions = std::vector<SignalingAction>;
using BridgeResult = std::expected<SignalingActions, TransportSignalingError>;

// Controller: the offer, sent once ICE gathering has completed.
support::Awaitable<BridgeResult> create_offer(TransportSignalingSession& bridge, std::uint64_t now_ms,
                                              std::uint64_t sent_at_ms);
// A message relayed from the peer, or the controller's own heartbeat before it is sent.
support::Awaitable<BridgeResult> apply_signaling_message(TransportSignalingSession& bridge, std::uint64_t now_ms,
                                                         SignalingMessage message);
// The gathered local candidates as ICE_CANDIDATE messages.
support::Awaitable<BridgeResult> take_local_candidates(TransportSignalingSession& bridge, std::uint64_t now_ms);
// Replaces the transport by a relay-only one.
support::Awaitable<BridgeResult> fall_back_to_relay(TransportSignalingSession& bridge, std::uint64_t now_ms);
std::expected<void, TransportSignalingError> check_data_channel_label(const DataChannel& channel,
                                                                      std::string_view expected);
// A state-machine event applied on a copy, kept on success; the state report it causes.
std::expected<SignalingActions, SignalingSessionError> apply_session_event(SignalingSession& session,
                                                                           std::uint64_t now_ms, SignalingEvent event);

}  // namespace velmar::remote_control
