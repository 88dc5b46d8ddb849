#pragma once
// How a completed handshake becomes the session's rights. Host and controller run the same
// rule, so both start their channels with the same grant and agree on whether control is
// granted at once, announced later in a DECISION, or not at all.

#include <cstdint>
#include <expected>
#include <span>

#include "domain/access_mode.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/handshake/handshake_message.hpp"

namespace velmar::remote_control {

enum class ControlElevation : std::uint8_t {
  None,        // the initial grant stays: view requests, whoever approved them
  AtOnce,      // a proven password asking for control: raised before the channels start
  ByDecision,  // the person at the host approved a request for control: the host raises the
               // grant once its channels run and announces it in a DECISION, which the
               // controller adopts (it does not raise its own copy, or the announced version
               // would not be higher than its own)
};
ControlElevation control_elevation(domain::RemoteMode mode, AuthenticationMethod method);

inline constexpr std::uint64_t kHandshakeControlSeconds = 1800;

// The first grant's lifetime: until the ticket expires, at least one second.
std::uint64_t initial_grant_lifetime(std::uint64_t ticket_expires_at, std::uint64_t now);

// The first grant of a ticket (version 1, ending when the ticket does).
std::expected<AuthorizationGrant, AuthorizationGrantError> initial_session_grant(
    const CapabilityPolicy& policy, domain::RemoteMode mode, std::span<const domain::RemoteCapability> requested,
    std::uint64_t ticket_expires_at, std::uint64_t now);

// The grant raised to control: the next version (saturating), 1800 seconds, the normal
// desktop; keyboard_mouse, plus clipboard_read and clipboard_write where the ticket requested
// them and the policy allows them.
std::expected<AuthorizationGrant, AuthorizationGrantError> elevate_session_to_control(
    const CapabilityPolicy& policy, const AuthorizationGrant& current,
    std::span<const domain::RemoteCapability> requested, std::uint64_t now);

struct SessionGrant {
  AuthorizationGrant grant;  // what the channels start with
  ControlElevation elevation = ControlElevation::None;
  bool control_granted() const { return elevation == ControlElevation::AtOnce; }
};

// The grant the channels start with after a handshake of this mode and method, from the
// ticket's initial grant.
std::expected<SessionGrant, AuthorizationGrantError> grant_after_handshake(
    const CapabilityPolicy& policy, const AuthorizationGrant& initial, domain::RemoteMode mode,
    std::span<const domain::RemoteCapability> requested, AuthenticationMethod method, std::uint64_t now);

}  // namespace velmar::remote_control
