/*
 * Turns the outcome of a handshake into the grant a session starts with. The mode and the
 * authentication method pick the elevation, and only an immediate one replaces the ticket's
 * initial grant before the channels start. Times are plain unsigned seconds supplied by the
 * caller, so both ends can compute from the same inputs.
 */
#include "remote_control/handshake/session_grant.hpp"

#include <limits>

namespace velmar::remote_control {

ControlElevation control_elevation(domain::RemoteMode mode, AuthenticationMethod method) {
  // Only a request for control ever leads to control; a view request approved by the person
  // at the host stays a view.
  if (!manual_approval_elevates(mode)) return ControlElevation::None;
  return method == AuthenticationMethod::ManualApproval ? ControlElevation::ByDecision : ControlElevation::AtOnce;
}

// Comparing first keeps the unsigned subtraction from wrapping: expiry 1000 at time 940 gives 60,
// at 1000 or 1010 it gives 1.
std::uint64_t initial_grant_lifetime(std::uint64_t ticket_expires_at, std::uint64_t now) {
  return ticket_expires_at > now ? ticket_expires_at - now : 1;
}

std::expected<AuthorizationGrant, AuthorizationGrantError> initial_session_grant(
    const CapabilityPolicy& policy, domain::RemoteMode mode, std::span<const domain::RemoteCapability> requested,
    std::uint64_t ticket_expires_at, std::uint64_t now) {
  return create_initial_grant(policy, mode, requested, now, initial_grant_lifetime(ticket_expires_at, now));
}

std::expected<AuthorizationGrant, AuthorizationGrantError> elevate_session_to_control(
    const CapabilityPolicy& policy, const AuthorizationGrant& current,
    std::span<const domain::RemoteCapability> requested, std::uint64_t now) {
  // At the largest version an increment would wrap to 0 and rank below the current grant.
  const std::uint64_t next =
      current.version == std::numeric_limits<std::uint64_t>::max() ? current.version : current.version + 1;
  return elevate_grant_to_control(policy.allowed, current, next, now, kHandshakeControlSeconds, 0, requested);
}

std::expected<SessionGrant, AuthorizationGrantError> grant_after_handshake(
    const CapabilityPolicy& policy, const AuthorizationGrant& initial, domain::RemoteMode mode,
    std::span<const domain::RemoteCapability> requested, AuthenticationMethod method, std::uint64_t now) {
  const auto elevation = control_elevation(mode, method);
  // ByDecision also returns the initial grant unchanged; the elevation tells the caller that a
  // raise is still to come.
  if (elevation != ControlElevation::AtOnce) return SessionGrant{initial, elevation};
  auto raised = elevate_session_to_control(policy, initial, requested, now);
  if (!raised) return std::unexpected(raised.error());
  return SessionGrant{std::move(*raised), elevation};
}

}  // namespace velmar::remote_control
