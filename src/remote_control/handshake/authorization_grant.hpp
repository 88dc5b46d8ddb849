#pragma once
// What a controller may do: the versioned, expiring grant, its creation and elevation rules,
// and the host's DECISION issuer.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/access_mode.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"

namespace velmar::remote_control {

struct AuthorizationGrant {
  std::vector<domain::RemoteCapability> capabilities;
  std::uint64_t version = 0;
  std::uint64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const AuthorizationGrant&, const AuthorizationGrant&) = default;
};

class AuthorizationGrantError {
 public:
  enum class Kind : std::uint8_t {
    ModeNotAllowed,
    ViewCapabilityMissing,
    CapabilityNotAllowed,
    Expired,
    VersionMismatch,
    SequenceNotIncreasing,
    WrongSession,
    InputNotAllowed,
    ClipboardNotAllowed,
    UacPromptActive,
    SecureDesktopActive,
    VersionNotIncreasing,
    ExpiryNotInFuture,
    ZeroVersion,
  };
  AuthorizationGrantError(Kind kind) : kind_(kind) {}  // NOLINT
  static AuthorizationGrantError mode_not_allowed(domain::RemoteMode m) {
    AuthorizationGrantError e(Kind::ModeNotAllowed);
    e.mode_ = m;
    return e;
  }
  static AuthorizationGrantError capability(Kind kind, domain::RemoteCapability c) {
    AuthorizationGrantError e(kind);
    e.capability_ = c;
    return e;
  }
  Kind kind() const { return kind_; }
  domain::RemoteMode mode() const { return mode_; }
  domain::RemoteCapability capability() const { return capability_; }
  friend bool operator==(const AuthorizationGrantError&, const AuthorizationGrantError&) = default;

 private:
  Kind kind_;
  domain::RemoteMode mode_ = domain::RemoteMode::View;
  domain::RemoteCapability capability_ = domain::RemoteCapability::ViewScreen;
};
std::string display_message(const AuthorizationGrantError& e);
std::string grant_error_to_string(const AuthorizationGrantError& e);
std::string diagnostic_form(const AuthorizationGrantError& e);

class AuthorizationDecisionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSessionId,
    InvalidInitialVersion,
    SequenceExhausted,
    GrantVersionNotIncreasing,
    GrantExpired,
    LifetimeTooLong,
    ReasonCodeTooLong,
    Signature,
  };
  AuthorizationDecisionError(Kind kind) : kind_(kind) {}  // NOLINT
  static AuthorizationDecisionError signature(SessionAuthorizationKeyError inner) {
    AuthorizationDecisionError e(Kind::Signature);
    e.inner_ = inner;
    return e;
  }
  Kind kind() const { return kind_; }
  const SessionAuthorizationKeyError& inner() const { return inner_; }
  friend bool operator==(const AuthorizationDecisionError&, const AuthorizationDecisionError&) = default;

 private:
  Kind kind_;
  SessionAuthorizationKeyError inner_{SessionAuthorizationKeyError::Kind::SignatureMismatch};
};
std::string display_message(const AuthorizationDecisionError& e);
std::string diagnostic_form(const AuthorizationDecisionError& e);

inline constexpr std::uint64_t kMaxDecisionLifetimeSeconds = 3600;
inline constexpr std::size_t kMaxDecisionReasonBytes = 128;

inline constexpr std::array kDefaultAllowedCapabilities{
    domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse,
    domain::RemoteCapability::ClipboardRead, domain::RemoteCapability::ClipboardWrite,
    domain::RemoteCapability::DisplaySelect};

struct CapabilityPolicy {
  // From a named array, not a braced list: GCC 12 takes the braced list's backing array for
  // maybe-uninitialized memory wherever this constructor is inlined.
  std::vector<domain::RemoteCapability> allowed{kDefaultAllowedCapabilities.begin(), kDefaultAllowedCapabilities.end()};
  bool allow_full_control = false;
};

// 0: the normal interactive desktop; 1: a consent prompt is showing; other: a secure desktop.
using InputDesktopState = std::uint8_t;

// The most a mode can grant.
std::vector<domain::RemoteCapability> mode_capability_set(domain::RemoteMode mode);

std::expected<AuthorizationGrant, AuthorizationGrantError> new_authorization_grant(
    std::vector<domain::RemoteCapability> capabilities, std::uint64_t version, std::uint64_t expires_at,
    std::uint64_t issued_at);

std::expected<AuthorizationGrant, AuthorizationGrantError> create_initial_grant(
    const CapabilityPolicy& policy, domain::RemoteMode mode, std::span<const domain::RemoteCapability> requested,
    std::uint64_t now, std::uint64_t lifetime_seconds);

// Adds keyboard_mouse; when `requested` (the ticket's capabilities) holds clipboard_read or
// clipboard_write and the policy allows them, those come with it, because controlling a
// machine includes synchronising its clipboard text.
std::expected<AuthorizationGrant, AuthorizationGrantError> elevate_grant_to_control(
    std::span<const domain::RemoteCapability> allowed, const AuthorizationGrant& current, std::uint64_t new_version,
    std::uint64_t now, std::uint64_t lifetime_seconds, InputDesktopState desktop,
    std::span<const domain::RemoteCapability> requested);

// Whether a handshake completed by the person at the host leads to control: only a request
// for control does, never a view request.
bool manual_approval_elevates(domain::RemoteMode mode);
inline constexpr std::uint64_t kManualApprovalControlSeconds = 1800;

// Host side: numbers, signs and records the DECISIONs of one session.
class AuthorizationDecisionIssuer {
 public:
  static std::expected<AuthorizationDecisionIssuer, AuthorizationDecisionError> create(
      std::string session_id, SessionAuthorizationKey key, const AuthorizationGrant& current);

  std::expected<Decision, AuthorizationDecisionError> issue_grant(const AuthorizationGrant& grant, std::uint64_t now);
  std::expected<Decision, AuthorizationDecisionError> issue_revocation(std::uint64_t new_version,
                                                                       std::optional<std::string> reason);
  std::uint64_t last_seq() const { return last_seq_; }
  std::uint64_t last_version() const { return last_version_; }

 private:
  AuthorizationDecisionIssuer(std::string session_id, SessionAuthorizationKey key, std::uint64_t version)
      : session_id_(std::move(session_id)), key_(std::move(key)), last_version_(version) {}
  std::expected<Decision, AuthorizationDecisionError> sign_and_record(Decision d);
  std::string session_id_;
  SessionAuthorizationKey key_;
  std::uint64_t last_seq_ = 0;
  std::uint64_t last_version_ = 0;
};

}  // namespace velmar::remote_control
