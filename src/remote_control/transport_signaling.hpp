#pragma once
// The signaling session state machine: which negotiation step a session has reached, over
// which path it runs, and how long it may live.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_control/signaling_message.hpp"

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

}  // namespace velmar::remote_control
