/*
 * Decides whether one decoded message may change the session's grant. The checks run in a fixed
 * order and the first failure is returned, with neither the state nor the cell touched. Two paths
 * write: a withdrawal changes only the connection state, and a grant replaces the whole
 * authorization. Both first raise the sequence and version floors.
 */
#include "remote_control/control/controller_decision.hpp"

#include <algorithm>
#include <limits>

#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using K = DecisionVerificationError::Kind;
using C = domain::RemoteCapability;

using domain::holds;

// Stops at the largest value instead of wrapping, as a wrapped expiry would lie in the past: the
// maximum less 10, plus 3600, gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string display_message(const DecisionVerificationError& e) {
  switch (e.kind()) {
    case K::WrongMessageType:
      return "授权决策消息类型无效";
    case K::ForeignSession:
      return "授权决策不属于当前会话";
    case K::StaleSequence:
      return "授权决策序号必须严格递增";
    case K::SignatureAbsent:
      return "授权决策签名缺失";
    case K::KeyUnavailable:
      return "会话授权验证密钥不可用";
    case K::BadSignature:
      return "授权决策签名无效";
    case K::StaleGrantVersion:
      return "授权决策授权版本必须严格递增";
    case K::ZeroLifetime:
      return "授权决策有效期无效";
    case K::LifetimeOverLimit:
      return "授权决策有效期超过允许上限";
    case K::NoViewCapability:
      return "授权决策缺少 view_screen 能力";
    case K::ReasonCodeOverLimit:
      return "授权决策原因码过长";
    case K::CapabilityRefused:
      return "授权决策能力未获本机策略允许: " + std::string(variant_name(e.capability()));
    case K::GrantRefused:
      return "授权决策生成授权失败: " + (e.grant_error() ? display_message(*e.grant_error()) : std::string());
  }
  return "";
}

std::expected<DecisionOutcome, DecisionVerificationError> apply_authorization_decision(
    const SessionHandshakeMessage& message, DecisionCheckState& state, AuthorizationCell& cell, std::uint64_t now) {
  const auto* d = std::get_if<Decision>(&message);
  if (!d) return std::unexpected(K::WrongMessageType);
  if (d->session_id != state.session_id) return std::unexpected(K::ForeignSession);
  // With 4 accepted last, 4 is refused and 5 or 9 passes. The floor moves only on acceptance, so a
  // message refused further down does not use up its number.
  if (d->seq <= state.last_decision_seq) return std::unexpected(K::StaleSequence);
  if (support::trim_unicode_white_space(d->signature).empty()) return std::unexpected(K::SignatureAbsent);
  if (!state.key) return std::unexpected(K::KeyUnavailable);
  // Encoding (canonical unpadded URL-safe Base64 of 32 bytes), transcript and tag: any failure
  // is the same refusal.
  if (!verify_authorization_decision(*state.key, message)) return std::unexpected(K::BadSignature);
  // Compared only after the signature holds, so the fields from here on are known to come from a
  // holder of the key.
  if (d->grant_version <= state.current_grant_version) return std::unexpected(K::StaleGrantVersion);
  if (d->reason_code && d->reason_code->size() > kMaxDecisionReasonBytes)
    return std::unexpected(K::ReasonCodeOverLimit);

  // Not approved and without capabilities means withdrawal. It returns before the lifetime checks,
  // so an expiry of 0 is fine here.
  if (!d->approved && d->granted_capabilities.empty()) {
    state.last_decision_seq = d->seq;
    state.current_grant_version = d->grant_version;
    cell.write_state(SessionConnectionState::Closing);
    return DecisionRevoked{d->reason_code, d->grant_version};
  }

  if (d->expires_in_seconds == 0) return std::unexpected(K::ZeroLifetime);
  if (d->expires_in_seconds > kMaxDecisionGrantSeconds) return std::unexpected(K::LifetimeOverLimit);
  if (!holds(d->granted_capabilities, C::ViewScreen)) return std::unexpected(K::NoViewCapability);
  // A decision that is not approved may still grant viewing, but not input.
  if (!d->approved && holds(d->granted_capabilities, C::KeyboardMouse))
    return std::unexpected(DecisionVerificationError::capability_refused(C::KeyboardMouse));
  // One capability outside the local policy refuses the whole decision; the list is not trimmed to
  // fit.
  for (auto c : d->granted_capabilities)
    if (!holds(state.local_policy, c)) return std::unexpected(DecisionVerificationError::capability_refused(c));
  auto grant = new_authorization_grant(d->granted_capabilities, d->grant_version,
                                       saturating_add(now, d->expires_in_seconds), now);
  if (!grant) return std::unexpected(DecisionVerificationError::grant_refused(grant.error()));

  // Reached only once the grant has been built, so a failure there leaves both floors where they
  // were.
  state.last_decision_seq = d->seq;
  state.current_grant_version = d->grant_version;
  const SessionConnectionState control = state_for_grant(*grant);
  cell.write(SessionAuthorization{std::move(*grant), control});
  return DecisionGranted{d->grant_version, control};
}

}  // namespace velmar::remote_control
