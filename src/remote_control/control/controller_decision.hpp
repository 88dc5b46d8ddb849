#pragma once
// The controller's checks of the host's DECISIONs after the handshake: a decision counts only
// when it is signed with the session authorization key, newer than every decision accepted
// before, and within the lifetime, reason and capability limits; then it replaces the
// session's grant (or withdraws control). A refused decision changes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/access_mode.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"

namespace velmar::remote_control {

class DecisionVerificationError {
 public:
  enum class Kind : std::uint8_t {
    WrongMessageType,
    ForeignSession,
    StaleSequence,
    SignatureAbsent,
    KeyUnavailable,
    BadSignature,
    StaleGrantVersion,
    ZeroLifetime,
    LifetimeOverLimit,
    NoViewCapability,
    ReasonCodeOverLimit,
    CapabilityRefused,  // carries the capability
    GrantRefused,       // carries the AuthorizationGrantError
  };
  DecisionVerificationError(Kind kind) : kind_(kind) {}  // NOLINT: plain variants convert
  static DecisionVerificationError capability_refused(domain::RemoteCapability c) {
    DecisionVerificationError e(Kind::CapabilityRefused);
    e.capability_ = c;
    return e;
  }
  static DecisionVerificationError grant_refused(AuthorizationGrantError inner) {
    DecisionVerificationError e(Kind::GrantRefused);
    e.grant_ = inner;
    return e;
  }
  Kind kind() const { return kind_; }
  domain::RemoteCapability capability() const { return capability_; }
  const std::optional<AuthorizationGrantError>& grant_error() const { return grant_; }
  friend bool operator==(const DecisionVerificationError&, const DecisionVerificationError&) = default;

 private:
  Kind kind_;
  domain::RemoteCapability capability_ = domain::RemoteCapability::ViewScreen;
  std::optional<AuthorizationGrantError> grant_;
};
std::string display_message(const DecisionVerificationError& e);

inline constexpr std::uint64_t kMaxDecisionGrantSeconds = 3600;

// What the controller loop keeps between decisions. Both numbers only rise.
struct DecisionCheckState {
  std::string session_id;
  std::optional<SessionAuthorizationKey> key;          // absent: every decision is refused at step 5
  std::vector<domain::RemoteCapability> local_policy;  // what a decision may grant
  std::uint64_t last_decision_seq = 0;
  std::uint64_t current_grant_version = 0;  // starts at the version held when the loop starts
};

struct DecisionGranted {
  std::uint64_t grant_version = 0;
  SessionConnectionState state = SessionConnectionState::ConnectedForViewing;  // 7 with keyboard_mouse, else 6
};
struct DecisionRevoked {
  std::optional<std::string> reason_code;
  std::uint64_t grant_version = 0;
};
using DecisionOutcome = std::variant<DecisionGranted, DecisionRevoked>;

// Checks one decoded message against `state` at `now` (Unix seconds) and, when it is accepted,
// writes the new grant (or the revoked state, 9, with the grant kept) into `cell`.
std::expected<DecisionOutcome, DecisionVerificationError> apply_authorization_decision(
    const SessionHandshakeMessage& message, DecisionCheckState& state, AuthorizationCell& cell, std::uint64_t now);

}  // namespace velmar::remote_control
