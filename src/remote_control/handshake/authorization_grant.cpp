/*
 * Creates and elevates grants, then turns them into numbered, signed DECISION messages for one
 * session. Initial creation and elevation first apply their own policy checks, and both finish in
 * new_authorization_grant, which enforces what a grant must satisfy. The issuer starts from the
 * current grant's version and keeps the last sequence number and version it signed, so both only
 * rise. Failures come back as typed errors, which have a display text for people and a diagnostic
 * form for logs. Times are Unix seconds passed in by the caller; nothing here reads a clock.
 */
#include "remote_control/handshake/authorization_grant.hpp"

#include <cctype>
#include <limits>

#include "support/diagnostic.hpp"

namespace velmar::remote_control {
namespace {

using GE = AuthorizationGrantError::Kind;
using DE = AuthorizationDecisionError::Kind;
using C = domain::RemoteCapability;

// Clamps the sum at the largest value. The test subtracts instead of adding, so it cannot overflow
// itself: with a = max - 10 and b = 60, 60 > 10 gives max. A wrapped sum would put the expiry
// before `now`, and new_authorization_grant would refuse a very long lifetime as
// ExpiryNotInFuture.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// No default case, so a compiler that checks enum switches can report a kind added without a name.
// The empty string after the switch is reached only by a value outside the enum.
std::string_view grant_variant(GE k) {
  switch (k) {
    case GE::ModeNotAllowed:
      return "ModeNotAllowed";
    case GE::ViewCapabilityMissing:
      return "ViewCapabilityMissing";
    case GE::CapabilityNotAllowed:
      return "CapabilityNotAllowed";
    case GE::Expired:
      return "Expired";
    case GE::VersionMismatch:
      return "VersionMismatch";
    case GE::SequenceNotIncreasing:
      return "SequenceNotIncreasing";
    case GE::WrongSession:
      return "WrongSession";
    case GE::InputNotAllowed:
      return "InputNotAllowed";
    case GE::ClipboardNotAllowed:
      return "ClipboardNotAllowed";
    case GE::UacPromptActive:
      return "UacPromptActive";
    case GE::SecureDesktopActive:
      return "SecureDesktopActive";
    case GE::VersionNotIncreasing:
      return "VersionNotIncreasing";
    case GE::ExpiryNotInFuture:
      return "ExpiryNotInFuture";
    case GE::ZeroVersion:
      return "ZeroVersion";
  }
  return "";
}

std::string_view decision_variant(DE k) {
  switch (k) {
    case DE::InvalidSessionId:
      return "InvalidSessionId";
    case DE::InvalidInitialVersion:
      return "InvalidInitialVersion";
    case DE::SequenceExhausted:
      return "SequenceExhausted";
    case DE::GrantVersionNotIncreasing:
      return "GrantVersionNotIncreasing";
    case DE::GrantExpired:
      return "GrantExpired";
    case DE::LifetimeTooLong:
      return "LifetimeTooLong";
    case DE::ReasonCodeTooLong:
      return "ReasonCodeTooLong";
    case DE::Signature:
      return "Signature";
  }
  return "";
}

}  // namespace

// mode() means something only for ModeNotAllowed, and capability() only for the two capability
// refusals. For other kinds they hold their defaults, View and ViewScreen, so no other case may
// print them.
std::string display_message(const AuthorizationGrantError& e) {
  switch (e.kind()) {
    case GE::ModeNotAllowed:
      return "模式不允许: " + std::string(variant_name(e.mode()));
    case GE::ViewCapabilityMissing:
      return "请求缺少 view_screen 能力";
    case GE::CapabilityNotAllowed:
      return "请求能力未被本机策略允许: " + std::string(variant_name(e.capability()));
    case GE::Expired:
      return "授权已过期";
    case GE::VersionMismatch:
      return "授权版本过旧或不匹配";
    case GE::SequenceNotIncreasing:
      return "消息序号必须严格递增";
    case GE::WrongSession:
      return "消息属于其他会话";
    case GE::InputNotAllowed:
      return "当前会话不允许输入";
    case GE::ClipboardNotAllowed:
      return "当前会话不允许剪贴板能力: " + std::string(variant_name(e.capability()));
    case GE::UacPromptActive:
      return "UAC 提示期间不注入输入";
    case GE::SecureDesktopActive:
      return "安全桌面不允许远程输入";
    case GE::VersionNotIncreasing:
      return "授权版本必须大于当前版本";
    case GE::ExpiryNotInFuture:
      return "授权有效期必须晚于当前时间";
    case GE::ZeroVersion:
      return "授权版本必须大于零";
  }
  return "";
}

std::string grant_error_to_string(const AuthorizationGrantError& e) { return display_message(e); }

// Wraps the offending mode or capability in a tuple after the kind's name. Kinds without a value
// fall to the default and give the bare name, so a new kind that carries a value needs its own
// case here.
std::string diagnostic_form(const AuthorizationGrantError& e) {
  switch (e.kind()) {
    case GE::ModeNotAllowed:
      return support::diag_tuple(grant_variant(e.kind()), variant_name(e.mode()));
    case GE::CapabilityNotAllowed:
    case GE::ClipboardNotAllowed:
      return support::diag_tuple(grant_variant(e.kind()), variant_name(e.capability()));
    default:
      return std::string(grant_variant(e.kind()));
  }
}

std::string display_message(const AuthorizationDecisionError& e) {
  switch (e.kind()) {
    case DE::InvalidSessionId:
      return "授权决策会话 ID 无效";
    case DE::InvalidInitialVersion:
      return "授权决策初始版本必须大于零";
    case DE::SequenceExhausted:
      return "授权决策序号已耗尽";
    case DE::GrantVersionNotIncreasing:
      return "授权决策授权版本必须严格递增";
    case DE::GrantExpired:
      return "授权决策引用的授权已过期";
    case DE::LifetimeTooLong:
      return "授权决策有效期超过允许上限";
    case DE::ReasonCodeTooLong:
      return "授权决策原因码过长";
    case DE::Signature:
      return "授权决策签名失败: " + display_message(e.inner());
  }
  return "";
}

// Signature is the one kind with a nested error; its diagnostic form goes inside the tuple, so the
// underlying key error stays readable in the log.
std::string diagnostic_form(const AuthorizationDecisionError& e) {
  if (e.kind() == DE::Signature) return support::diag_tuple("Signature", diagnostic_form(e.inner()));
  return std::string(decision_variant(e.kind()));
}

// RequestControl begins with no more than View; keyboard and mouse come later through
// elevate_grant_to_control. Collaboration has input but neither clipboard nor display selection. A
// value outside the enum gives an empty set, which create_initial_grant refuses.
std::vector<domain::RemoteCapability> mode_capability_set(domain::RemoteMode mode) {
  switch (mode) {
    case domain::RemoteMode::View:
    case domain::RemoteMode::RequestControl:
      return {C::ViewScreen, C::DisplaySelect};
    case domain::RemoteMode::Collaboration:
      return {C::ViewScreen, C::KeyboardMouse};
    case domain::RemoteMode::FullControl:
      return {C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite, C::DisplaySelect};
  }
  return {};
}

// The last gate for new grants: viewing is mandatory, version 0 is refused, and the expiry must
// lie strictly after the issue time, so a lifetime of zero seconds fails here.
std::expected<AuthorizationGrant, AuthorizationGrantError> new_authorization_grant(
    std::vector<domain::RemoteCapability> capabilities, std::uint64_t version, std::uint64_t expires_at,
    std::uint64_t issued_at) {
  if (!domain::holds(capabilities, C::ViewScreen)) return std::unexpected(GE::ViewCapabilityMissing);
  if (version == 0) return std::unexpected(GE::ZeroVersion);
  if (expires_at <= issued_at) return std::unexpected(GE::ExpiryNotInFuture);
  return AuthorizationGrant{std::move(capabilities), version, expires_at};
}

std::expected<AuthorizationGrant, AuthorizationGrantError> create_initial_grant(
    const CapabilityPolicy& policy, domain::RemoteMode mode, std::span<const domain::RemoteCapability> requested,
    std::uint64_t now, std::uint64_t lifetime_seconds) {
  if (mode == domain::RemoteMode::FullControl && !policy.allow_full_control)
    return std::unexpected(AuthorizationGrantError::mode_not_allowed(domain::RemoteMode::FullControl));
  if (!domain::holds(requested, C::ViewScreen)) return std::unexpected(GE::ViewCapabilityMissing);
  // One capability outside the policy refuses the whole request, and the error names the first
  // such capability. The mode's limit below works differently: it drops what does not fit without
  // an error.
  for (auto c : requested) {
    if (!domain::holds(policy.allowed, c))
      return std::unexpected(AuthorizationGrantError::capability(GE::CapabilityNotAllowed, c));
  }
  const auto set = mode_capability_set(mode);
  std::vector<domain::RemoteCapability> kept;
  // Keeps the request's order. In View mode with the default policy, a request for ViewScreen and
  // KeyboardMouse passes the loop above and leaves only ViewScreen here.
  for (auto c : requested) {
    if (domain::holds(set, c) && domain::holds(policy.allowed, c)) kept.push_back(c);
  }
  // ViewScreen was requested, is allowed and belongs to every named mode, so nothing is left only
  // when the mode is outside the enum.
  if (kept.empty()) return std::unexpected(GE::ViewCapabilityMissing);
  return new_authorization_grant(std::move(kept), 1, saturating_add(now, lifetime_seconds), now);
}

std::expected<AuthorizationGrant, AuthorizationGrantError> elevate_grant_to_control(
    std::span<const domain::RemoteCapability> allowed, const AuthorizationGrant& current, std::uint64_t new_version,
    std::uint64_t now, std::uint64_t lifetime_seconds, InputDesktopState desktop,
    std::span<const domain::RemoteCapability> requested) {
  // The expiry second itself already counts as expired, as in issue_grant. An expired grant cannot
  // be revived by elevation.
  if (now >= current.expires_at) return std::unexpected(GE::Expired);
  if (current.version >= new_version) return std::unexpected(GE::VersionNotIncreasing);
  if (desktop == 1) return std::unexpected(GE::UacPromptActive);
  if (desktop != 0) return std::unexpected(GE::SecureDesktopActive);
  if (!domain::holds(allowed, C::KeyboardMouse))
    return std::unexpected(AuthorizationGrantError::capability(GE::CapabilityNotAllowed, C::KeyboardMouse));
  // Starts from what the controller already holds, so elevation adds and never removes;
  // DisplaySelect, for example, survives.
  auto caps = current.capabilities;
  for (auto c : {C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite}) {
    // Keyboard and mouse need no entry in `requested`, and a policy without them has already ended
    // the call. A clipboard capability missing from either list is left out without an error.
    const bool wanted = c == C::KeyboardMouse || (domain::holds(requested, c) && domain::holds(allowed, c));
    if (wanted && !domain::holds(caps, c)) caps.push_back(c);
  }
  // The new expiry counts from `now` and replaces the old one; remaining time is not added.
  return new_authorization_grant(std::move(caps), new_version, saturating_add(now, lifetime_seconds), now);
}

bool manual_approval_elevates(domain::RemoteMode mode) { return mode == domain::RemoteMode::RequestControl; }

std::expected<AuthorizationDecisionIssuer, AuthorizationDecisionError> AuthorizationDecisionIssuer::create(
    std::string session_id, SessionAuthorizationKey key, const AuthorizationGrant& current) {
  // The trimmed view only decides whether the ID is blank. The length limit and the stored ID use
  // the untrimmed text, so surrounding spaces are kept and count towards the 256 bytes.
  std::string_view trimmed = session_id;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.empty() || session_id.size() > 256) return std::unexpected(DE::InvalidSessionId);
  if (current.version == 0) return std::unexpected(DE::InvalidInitialVersion);
  // The current version counts as already used: after a grant of version 1, the first decision
  // needs version 2 or higher.
  return AuthorizationDecisionIssuer(std::move(session_id), std::move(key), current.version);
}

// The counters move only after signing succeeds, so a failed attempt uses up neither a sequence
// number nor a version and the caller can try again with the same version.
std::expected<Decision, AuthorizationDecisionError> AuthorizationDecisionIssuer::sign_and_record(Decision d) {
  auto signed_message = sign_authorization_decision(key_, SessionHandshakeMessage(std::move(d)));
  if (!signed_message) return std::unexpected(AuthorizationDecisionError::signature(signed_message.error()));
  auto out = std::get<Decision>(std::move(*signed_message));
  last_seq_ = out.seq;
  last_version_ = out.grant_version;
  return out;
}

std::expected<Decision, AuthorizationDecisionError> AuthorizationDecisionIssuer::issue_grant(
    const AuthorizationGrant& grant, std::uint64_t now) {
  if (grant.version <= last_version_) return std::unexpected(DE::GrantVersionNotIncreasing);
  if (now >= grant.expires_at) return std::unexpected(DE::GrantExpired);
  // The expiry check above must come first: these are unsigned values, and a grant already past
  // its expiry would wrap to a huge lifetime.
  if (grant.expires_at - now > kMaxDecisionLifetimeSeconds) return std::unexpected(DE::LifetimeTooLong);
  if (last_seq_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(DE::SequenceExhausted);
  // The decision carries the remaining seconds, not the absolute expiry: with expires_at 5000 and
  // now 3200 it sends 1800. The first sequence number is 1.
  return sign_and_record(Decision{
      session_id_, last_seq_ + 1, true, grant.capabilities, grant.version, grant.expires_at - now, std::nullopt, {}});
}

// Shares both counters with issue_grant, so a grant issued after a revocation needs a version
// above the revocation's. A revocation carries no capabilities and a lifetime of 0; the reason may
// be absent, and its limit counts bytes, not characters.
std::expected<Decision, AuthorizationDecisionError> AuthorizationDecisionIssuer::issue_revocation(
    std::uint64_t new_version, std::optional<std::string> reason) {
  if (new_version <= last_version_) return std::unexpected(DE::GrantVersionNotIncreasing);
  if (reason && reason->size() > kMaxDecisionReasonBytes) return std::unexpected(DE::ReasonCodeTooLong);
  if (last_seq_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(DE::SequenceExhausted);
  return sign_and_record(Decision{session_id_, last_seq_ + 1, false, {}, new_version, 0, std::move(reason), {}});
}

}  // namespace velmar::remote_control
