/*
 * Turns clipboard messages into frames and back, and holds the checks that decide whether a frame
 * may pass. Received bytes go through read_clipboard_message, which bounds their size and parses
 * them; the result is only well formed, and its session, grant version, sequence and text are
 * judged separately by validate_clipboard_frame. The task parts carry the grant, the local policy
 * and the sequence guard that the capability, refresh and sequence checks work on. The error texts
 * exist in two forms, one for display and one for diagnostics.
 */
#include "remote_control/clipboard/clipboard_channel.hpp"

#include <algorithm>
#include <array>

#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using GE = AuthorizationGrantError::Kind;
using support::Json;
using support::JsonError;

// Indexed by the numeric value of ClipboardDirection, wire name first and diagnostic name second.
// Reordering the rows without the enum would swap the directions in both reading and writing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kDirections{{
    {"host_to_controller", "HostToController"},
    {"controller_to_host", "ControllerToHost"},
}};

// The order is part of the format: it is the position of each value in the array form, and
// frame_from reads by the same indexes.
constexpr std::array<std::string_view, 6> kMembers{"sessionId", "grantVersion", "seq",
                                                   "direction", "contentType",  "text"};

std::expected<std::string, JsonError> string_value(const Json& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected(JsonError{"`" + std::string(what) + "` must be a string"});
  return v.get<std::string>();
}

// The six values, in member order, whichever form carried them.
std::expected<ClipboardFrame, JsonError> frame_from(const std::array<const Json*, 6>& v) {
  // Stops at the first bad value in member order, so a frame with both a wrong seq and a wrong
  // text reports the seq. Every pointer must be set; the caller makes sure of that for both forms.
  ClipboardFrame f;
  auto session = string_value(*v[0], kMembers[0]);
  if (!session) return std::unexpected(session.error());
  f.session_id = std::move(*session);
  auto version = support::json_integer<std::uint64_t>(*v[1], kMembers[1]);
  if (!version) return std::unexpected(version.error());
  f.grant_version = *version;
  auto seq = support::json_integer<std::uint64_t>(*v[2], kMembers[2]);
  if (!seq) return std::unexpected(seq.error());
  f.seq = *seq;
  auto direction = string_value(*v[3], kMembers[3]);
  if (!direction) return std::unexpected(direction.error());
  auto d = parse_clipboard_direction(*direction);
  if (!d) return std::unexpected(JsonError{"unknown direction"});
  f.direction = *d;
  auto content = string_value(*v[4], kMembers[4]);
  if (!content) return std::unexpected(content.error());
  // Only compared, not stored: one content type exists, and write_clipboard_frame puts the same
  // constant back.
  if (*content != kClipboardContentType) return std::unexpected(JsonError{"unknown contentType"});
  auto text = string_value(*v[5], kMembers[5]);
  if (!text) return std::unexpected(text.error());
  f.text = std::move(*text);
  return f;
}

}  // namespace

std::string_view wire_name(ClipboardDirection d) { return kDirections[static_cast<std::size_t>(d)].first; }
std::string_view variant_name(ClipboardDirection d) { return kDirections[static_cast<std::size_t>(d)].second; }

// Matches the wire name exactly, including case; an unknown name gives nothing, which the frame
// parser turns into an error.
std::optional<ClipboardDirection> parse_clipboard_direction(std::string_view wire) {
  for (std::size_t i = 0; i < kDirections.size(); ++i)
    if (kDirections[i].first == wire) return static_cast<ClipboardDirection>(i);
  return std::nullopt;
}

ClipboardDirection opposite(ClipboardDirection d) {
  return d == ClipboardDirection::HostToController ? ClipboardDirection::ControllerToHost
                                                   : ClipboardDirection::HostToController;
}

domain::RemoteCapability clipboard_capability(ClipboardDirection d) {
  // Relies on numeric order in both enums: direction 0 gives capability 2 and direction 1 gives
  // capability 3. Inserting or moving a capability before these two would make the checks ask for
  // the wrong permission.
  return static_cast<domain::RemoteCapability>(static_cast<std::uint8_t>(d) + 2);
}

std::expected<ClipboardFrame, JsonError> parse_clipboard_frame(std::string_view json) {
  auto doc = support::parse_json_strict(json);
  if (!doc) return std::unexpected(doc.error());
  // These point into doc, so doc must stay alive and unchanged until frame_from has copied the
  // values out.
  std::array<const Json*, 6> values{};
  if (doc->is_array()) {
    // The array form has no names to tell a value by, so a missing or extra value refuses the
    // frame, whereas the object form tolerates extra members.
    if (doc->size() != kMembers.size()) return std::unexpected(JsonError{"a frame array holds six values"});
    for (std::size_t i = 0; i < kMembers.size(); ++i) values[i] = &(*doc)[i];
  } else if (doc->is_object()) {
    // Duplicates were refused by the reader; members of other names are skipped.
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto it = doc->find(kMembers[i]);
      if (it == doc->end()) return std::unexpected(JsonError{"missing field `" + std::string(kMembers[i]) + "`"});
      values[i] = &*it;
    }
  } else {
    return std::unexpected(JsonError{"a frame is an object or an array"});
  }
  return frame_from(values);
}

// Writes the object form only, though the parser takes both. It checks no limits: an overlong text
// or a zero grant version is written as it stands.
std::expected<std::string, JsonError> write_clipboard_frame(const ClipboardFrame& frame) {
  Json j = Json::object();
  j[std::string(kMembers[0])] = frame.session_id;
  j[std::string(kMembers[1])] = frame.grant_version;
  j[std::string(kMembers[2])] = frame.seq;
  j[std::string(kMembers[3])] = wire_name(frame.direction);
  j[std::string(kMembers[4])] = kClipboardContentType;
  j[std::string(kMembers[5])] = frame.text;
  return support::dump_json(j);
}

// ---------------------------------------------------------------- errors

namespace {
// The bare names for diagnostic_form, which adds the limit where one belongs. The question mark is
// reached only by a value outside the enum.
constexpr std::string_view frame_variant(ClipboardFrameError e) {
  switch (e) {
    case ClipboardFrameError::SessionIdEmpty:
      return "SessionIdEmpty";
    case ClipboardFrameError::SessionIdTooLong:
      return "SessionIdTooLong";
    case ClipboardFrameError::ForeignSession:
      return "ForeignSession";
    case ClipboardFrameError::GrantVersionMismatch:
      return "GrantVersionMismatch";
    case ClipboardFrameError::FrameSequenceNotIncreasing:
      return "FrameSequenceNotIncreasing";
    case ClipboardFrameError::TextTooLong:
      return "TextTooLong";
    case ClipboardFrameError::ForbiddenControlCharacter:
      return "ForbiddenControlCharacter";
  }
  return "?";
}
constexpr std::string_view channel_variant(ClipboardChannelError::Kind k) {
  using K = ClipboardChannelError::Kind;
  switch (k) {
    case K::EmptyMessage:
      return "EmptyMessage";
    case K::MessageTooLarge:
      return "MessageTooLarge";
    case K::SerializeFailed:
      return "SerializeFailed";
    case K::InvalidFrame:
      return "InvalidFrame";
    case K::ChannelUnavailable:
      return "ChannelUnavailable";
    case K::SendFailed:
      return "SendFailed";
  }
  return "?";
}
}  // namespace

std::string display_message(ClipboardFrameError e) {
  switch (e) {
    case ClipboardFrameError::SessionIdEmpty:
      return "会话标识不能为空";
    case ClipboardFrameError::SessionIdTooLong:
      return "会话标识超过 " + std::to_string(kMaxClipboardSessionIdBytes) + " 字节";
    case ClipboardFrameError::ForeignSession:
      return "剪贴板帧属于其他会话";
    case ClipboardFrameError::GrantVersionMismatch:
      return "剪贴板帧授权版本不匹配";
    case ClipboardFrameError::FrameSequenceNotIncreasing:
      return "剪贴板帧序号必须严格递增";
    case ClipboardFrameError::TextTooLong:
      return "剪贴板文本超过 " + std::to_string(kMaxClipboardTextBytes) + " 字节";
    case ClipboardFrameError::ForbiddenControlCharacter:
      return "剪贴板文本包含禁止的控制字符";
  }
  return {};
}

std::string diagnostic_form(ClipboardFrameError e) {
  // The two length errors carry their limit as a value; the other kinds are a bare name.
  if (e == ClipboardFrameError::SessionIdTooLong)
    return support::diag_tuple(frame_variant(e), std::to_string(kMaxClipboardSessionIdBytes));
  if (e == ClipboardFrameError::TextTooLong)
    return support::diag_tuple(frame_variant(e), std::to_string(kMaxClipboardTextBytes));
  return std::string(frame_variant(e));
}

std::string display_message(const ClipboardChannelError& e) {
  using K = ClipboardChannelError::Kind;
  switch (e.kind()) {
    case K::EmptyMessage:
      return "剪贴板通道消息不能为空";
    case K::MessageTooLarge:
      return "剪贴板通道消息超过 " + std::to_string(kMaxClipboardMessageBytes) + " 字节: " + std::to_string(e.actual());
    case K::SerializeFailed:
      return "剪贴板帧序列化失败";
    case K::InvalidFrame:
      return "剪贴板通道消息不是有效剪贴板帧";
    case K::ChannelUnavailable:
      return "剪贴板 DataChannel 不可用";
    case K::SendFailed:
      return "剪贴板 DataChannel 发送失败: " + e.text();
  }
  return {};
}

std::string diagnostic_form(const ClipboardChannelError& e) {
  using K = ClipboardChannelError::Kind;
  // Here the limit comes from the constant and the actual size from the error itself, so both show
  // up in the record.
  if (e.kind() == K::MessageTooLarge)
    return support::diag_record(channel_variant(e.kind()), {{"limit", std::to_string(kMaxClipboardMessageBytes)},
                                                            {"actual", std::to_string(e.actual())}});
  if (e.kind() == K::SendFailed) return support::diag_tuple(channel_variant(e.kind()), support::diag_text(e.text()));
  return std::string(channel_variant(e.kind()));
}

// Prefixes the layer that failed and leaves the rest to that layer's own text. Kind and payload
// must agree, since the matching error is dereferenced without a check.
std::string display_message(const ClipboardDispatchError& e) {
  using K = ClipboardDispatchError::Kind;
  switch (e.kind()) {
    case K::Policy:
      return "剪贴板策略拒绝: " + display_message(*e.policy_error());
    case K::Frame:
      return "剪贴板帧校验失败: " + display_message(*e.frame_error());
    case K::Channel:
      return "剪贴板通道错误: " + display_message(*e.channel_error());
    case K::Platform:
      return "剪贴板平台操作失败: " + platform::display_message(*e.platform_error());
    case K::DirectionMismatch: {
      // std::get throws if the payload is of another type, so this kind must always be built with
      // a Mismatch.
      const auto& m = std::get<ClipboardDispatchError::Mismatch>(e.payload_);
      return "剪贴板帧方向错误，期望 " + std::string(variant_name(m.expected)) + "，实际 " +
             std::string(variant_name(m.actual));
    }
  }
  return {};
}

// Nests the inner diagnostic form inside the kind's name, so a policy error reads as Policy around
// its own form.
std::string diagnostic_form(const ClipboardDispatchError& e) {
  using K = ClipboardDispatchError::Kind;
  switch (e.kind()) {
    case K::Policy:
      return support::diag_tuple("Policy", diagnostic_form(*e.policy_error()));
    case K::Frame:
      return support::diag_tuple("Frame", diagnostic_form(*e.frame_error()));
    case K::Channel:
      return support::diag_tuple("Channel", diagnostic_form(*e.channel_error()));
    case K::Platform:
      return support::diag_tuple("Platform", platform::diagnostic_form(*e.platform_error()));
    case K::DirectionMismatch: {
      const auto& m = std::get<ClipboardDispatchError::Mismatch>(e.payload_);
      return support::diag_record("DirectionMismatch", {{"expected", std::string(variant_name(m.expected))},
                                                        {"actual", std::string(variant_name(m.actual))}});
    }
  }
  return {};
}

// ---------------------------------------------------------------- checks

std::expected<void, ClipboardFrameError> validate_clipboard_frame(const ClipboardFrame& frame,
                                                                  std::string_view expected_session_id,
                                                                  std::uint64_t expected_grant_version,
                                                                  std::uint64_t highest_seq) {
  // The checks run from identity to content and the first failure is returned, so a frame of
  // another session is refused before its text is scanned. Nothing is recorded here: highest_seq
  // is only compared, and accept_clipboard_sequence is what advances a guard.
  if (frame.session_id.empty()) return std::unexpected(ClipboardFrameError::SessionIdEmpty);
  if (frame.session_id.size() > kMaxClipboardSessionIdBytes)
    return std::unexpected(ClipboardFrameError::SessionIdTooLong);
  if (frame.session_id != expected_session_id) return std::unexpected(ClipboardFrameError::ForeignSession);
  // Version 0 is refused even when 0 is expected, so an unset version on both sides does not count
  // as a match.
  if (frame.grant_version == 0 || frame.grant_version != expected_grant_version)
    return std::unexpected(ClipboardFrameError::GrantVersionMismatch);
  // Gaps are allowed, repeats are not: after 4, a frame with 4 is refused while 5 or 9 passes.
  // With nothing received yet the highest is 0, so the first usable number is 1.
  if (frame.seq <= highest_seq) return std::unexpected(ClipboardFrameError::FrameSequenceNotIncreasing);
  // Counted in UTF-8 bytes, not characters: a character of three bytes uses up three. Checking
  // this first also bounds the scan below.
  if (frame.text.size() > kMaxClipboardTextBytes) return std::unexpected(ClipboardFrameError::TextTooLong);
  // Frames hold valid UTF-8 (the JSON reader and the system clipboard both make sure of it).
  for (std::string_view rest = frame.text; !rest.empty();) {
    // Takes one scalar off the front of rest, which is what moves the loop on.
    const char32_t c = support::next_scalar(rest);
    // Tab, line feed and carriage return are ordinary parts of copied text; any other control
    // character refuses the whole frame rather than being dropped from it.
    if (support::is_control_char(c) && c != U'\t' && c != U'\n' && c != U'\r')
      return std::unexpected(ClipboardFrameError::ForbiddenControlCharacter);
  }
  return {};
}

ClipboardTaskParts make_clipboard_task_parts(std::vector<domain::RemoteCapability> local_policy,
                                             const AuthorizationGrant& grant, std::string session_id,
                                             ClipboardDirection accepted_direction,
                                             SessionConnectionState initial_state, DataChannelPtr channel,
                                             std::shared_ptr<platform::SystemClipboard> system_clipboard) {
  // Copies the grant's fields instead of keeping a reference, so a later grant takes effect only
  // through refresh_clipboard_grant.
  ClipboardTaskParts p;
  p.local_policy = std::move(local_policy);
  p.grant_capabilities = grant.capabilities;
  p.grant_version = grant.version;
  p.grant_expires_at = grant.expires_at;
  // Copies session_id, so it has to come before the move below; the other way round the guard
  // would hold a moved-from id and refuse the session's frames. The sequence starts at 0, which
  // lets 1 be the first number accepted.
  p.guard = ClipboardSequenceGuard{session_id, grant.version, 0};
  p.session_id = std::move(session_id);
  p.accepted_direction = accepted_direction;
  p.connection_state = initial_state;
  p.channel = std::move(channel);
  p.system_clipboard = std::move(system_clipboard);
  return p;
}

std::expected<void, AuthorizationGrantError> check_clipboard_capability(const ClipboardTaskParts& parts,
                                                                        ClipboardDirection direction,
                                                                        std::uint64_t now) {
  // The direction picks the permission, so a grant may allow copying one way and not the other.
  const domain::RemoteCapability capability = clipboard_capability(direction);
  // The expiry second itself is already too late: with an expiry of 100, 99 passes and 100 does
  // not. Being first, this reports an expired grant as such even if the capability is missing too.
  if (now >= parts.grant_expires_at) return std::unexpected(GE::Expired);
  // Only the two connected states let clipboard data through. Viewing is enough, because clipboard
  // permission does not depend on control of keyboard and mouse.
  if (parts.connection_state != SessionConnectionState::ConnectedForViewing &&
      parts.connection_state != SessionConnectionState::ConnectedWithControl)
    return std::unexpected(AuthorizationGrantError::capability(GE::ClipboardNotAllowed, capability));
  // Both sides must agree: a capability granted but absent from the local policy is refused, and
  // so is the reverse. The error names the capability but not which side lacked it.
  if (!domain::holds(parts.grant_capabilities, capability) || !domain::holds(parts.local_policy, capability))
    return std::unexpected(AuthorizationGrantError::capability(GE::ClipboardNotAllowed, capability));
  return {};
}

std::expected<void, AuthorizationGrantError> refresh_clipboard_grant(ClipboardTaskParts& parts,
                                                                     const AuthorizationGrant& current) {
  // All checks come before the first assignment, so a refused refresh leaves the parts as they
  // were.
  if (current.version < parts.grant_version) return std::unexpected(GE::VersionMismatch);
  // The same version counts as the same grant: its capabilities and expiry are not compared, so a
  // changed grant must carry a higher version to be taken over.
  if (current.version == parts.grant_version) return {};
  // The guard has a version of its own, and this keeps a refresh from moving it back or leaving it
  // in place if it is ahead of the parts.
  if (current.version <= parts.guard.grant_version) return std::unexpected(GE::VersionNotIncreasing);
  parts.grant_capabilities = current.capabilities;
  parts.grant_version = current.version;
  parts.grant_expires_at = current.expires_at;
  // Moves with the parts' version, or frames under the new grant would fail as a mismatch.
  // highest_seq is kept, so numbering goes on across grants: going from version 3 with highest 7
  // to version 4, the next frame needs version 4 and at least 8.
  parts.guard.grant_version = current.version;
  return {};
}

std::expected<void, AuthorizationGrantError> accept_clipboard_sequence(ClipboardSequenceGuard& guard,
                                                                       std::string_view session_id, std::uint64_t seq,
                                                                       std::uint64_t grant_version) {
  // Each refusal returns before the guard changes, so a frame of the wrong session or version
  // cannot use up a sequence number.
  if (session_id != guard.session_id) return std::unexpected(GE::WrongSession);
  if (grant_version != guard.grant_version) return std::unexpected(GE::VersionMismatch);
  if (seq <= guard.highest_seq) return std::unexpected(GE::SequenceNotIncreasing);
  // Accepting uses the number up, and with it all lower ones: after 9, a late 8 is refused. Call
  // this once per frame, as a second call with the same number fails.
  guard.highest_seq = seq;
  return {};
}

std::expected<ClipboardFrame, ClipboardChannelError> read_clipboard_message(std::span<const std::uint8_t> bytes) {
  using K = ClipboardChannelError::Kind;
  if (bytes.empty()) return std::unexpected(ClipboardChannelError(K::EmptyMessage));
  // Checked on the raw bytes before parsing, so the cost of the JSON reader is bounded whatever
  // the peer sends.
  if (bytes.size() > kMaxClipboardMessageBytes)
    return std::unexpected(ClipboardChannelError::message_too_large(bytes.size()));
  // The bytes have no terminator, so the view takes its length from the span. It is only read
  // during this call, and the returned frame owns its strings.
  auto frame = parse_clipboard_frame(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The parser's reason is dropped here: a syntax error, a missing member and an unknown direction
  // all come out as InvalidFrame.
  if (!frame) return std::unexpected(ClipboardChannelError(K::InvalidFrame));
  return std::move(*frame);
}

}  // namespace velmar::remote_control
