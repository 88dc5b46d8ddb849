#pragma once
// Clipboard text on the "remote-clipboard" data channel: the frame and its JSON forms, the
// limits and checks every frame passes before it is sent or applied, the sequence guard both
// directions share, the clipboard task's copy of the grant, and the clipboard path's errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/access_mode.hpp"
#include "platform/system_clipboard.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "support/json.hpp"

namespace velmar::remote_control {

enum class ClipboardDirection : std::uint8_t { HostToController = 0, ControllerToHost = 1 };
// "host_to_controller" / "controller_to_host".
std::string_view wire_name(ClipboardDirection d);
// `HostToController` / `ControllerToHost`: how error texts print a direction.
std::string_view variant_name(ClipboardDirection d);
std::optional<ClipboardDirection> parse_clipboard_direction(std::string_view wire);
ClipboardDirection opposite(ClipboardDirection d);
// The capability a direction needs: clipboard_read for HostToController, clipboard_write for
// ControllerToHost.
domain::RemoteCapability clipboard_capability(ClipboardDirection d);

inline constexpr std::string_view kClipboardContentType = "text_plain_utf8";
// Twice the largest text plus 2,048 bytes: the text's worst escaping and the other members.
inline constexpr std::size_t kMaxClipboardMessageBytes = 133120;
inline constexpr std::size_t kMaxClipboardTextBytes = 65536;
inline constexpr std::size_t kMaxClipboardSessionIdBytes = 128;

struct ClipboardFrame {
  std::string session_id;
  std::uint64_t grant_version = 0;
  std::uint64_t seq = 0;
  ClipboardDirection direction = ClipboardDirection::HostToController;
  std::string text;  // the content type has one value and is not kept
  friend bool operator==(const ClipboardFrame&, const ClipboardFrame&) = default;
};

// Reads the object form (the six members, others skipped) or the array of the six values in
// order. The reader's own error text is for diagnostics only.
std::expected<ClipboardFrame, support::JsonError> parse_clipboard_frame(std::string_view json);
// Compact JSON, members in the order sessionId, grantVersion, seq, direction, contentType, text.
std::expected<std::string, support::JsonError> write_clipboard_frame(const ClipboardFrame& frame);

// ---------------------------------------------------------------- errors

enum class ClipboardFrameError : std::uint8_t {
  SessionIdEmpty,
  SessionIdTooLong,  // limit 128
  ForeignSession,
  GrantVersionMismatch,
  FrameSequenceNotIncreasing,
  TextTooLong,  // limit 65,536
  ForbiddenControlCharacter,
};
std::string display_message(ClipboardFrameError e);
std::string diagnostic_form(ClipboardFrameError e);

class ClipboardChannelError {
 public:
  enum class Kind : std::uint8_t {
    EmptyMessage,
    MessageTooLarge,
    SerializeFailed,
    InvalidFrame,
    ChannelUnavailable,
    SendFailed
  };
  ClipboardChannelError(Kind kind) : kind_(kind) {}  // NOLINT: plain variants convert
  static ClipboardChannelError message_too_large(std::size_t actual) {
    ClipboardChannelError e(Kind::MessageTooLarge);
    e.actual_ = actual;
    return e;
  }
  static ClipboardChannelError send_failed(std::string text) {
    ClipboardChannelError e(Kind::SendFailed);
    e.text_ = std::move(text);
    return e;
  }
  Kind kind() const { return kind_; }
  std::size_t actual() const { return actual_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const ClipboardChannelError&, const ClipboardChannelError&) = default;

 private:
  Kind kind_;
  std::size_t actual_ = 0;
  std::string text_;
};
std::string display_message(const ClipboardChannelError& e);
std::string diagnostic_form(const ClipboardChannelError& e);

// The error of every clipboard operation.
class ClipboardDispatchError {
 public:
  enum class Kind : std::uint8_t { Policy, Frame, Channel, Platform, DirectionMismatch };
  static ClipboardDispatchError policy(AuthorizationGrantError e) { return ClipboardDispatchError(Payload(e)); }
  static ClipboardDispatchError frame(ClipboardFrameError e) { return ClipboardDispatchError(Payload(e)); }
  static ClipboardDispatchError channel(ClipboardChannelError e) {
    return ClipboardDispatchError(Payload(std::move(e)));
  }
  static ClipboardDispatchError platform(platform::SystemClipboardError e) {
    return ClipboardDispatchError(Payload(std::move(e)));
  }
  static ClipboardDispatchError direction_mismatch(ClipboardDirection expected, ClipboardDirection actual) {
    return ClipboardDispatchError(Payload(Mismatch{expected, actual}));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const AuthorizationGrantError* policy_error() const { return std::get_if<AuthorizationGrantError>(&payload_); }
  const ClipboardFrameError* frame_error() const { return std::get_if<ClipboardFrameError>(&payload_); }
  const ClipboardChannelError* channel_error() const { return std::get_if<ClipboardChannelError>(&payload_); }
  const platform::SystemClipboardError* platform_error() const {
    return std::get_if<platform::SystemClipboardError>(&payload_);
  }
  friend bool operator==(const ClipboardDispatchError&, const ClipboardDispatchError&) = default;
  friend std::string display_message(const ClipboardDispatchError& e);
  friend std::string diagnostic_form(const ClipboardDispatchError& e);

 private:
  struct Mismatch {
    ClipboardDirection expected;
    ClipboardDirection actual;
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
  };
  using Payload = std::variant<AuthorizationGrantError, ClipboardFrameError, ClipboardChannelError,
                               platform::SystemClipboardError, Mismatch>;
  explicit ClipboardDispatchError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// ---------------------------------------------------------------- checks

// Checks in this order, the first failure wins: session id present and at most 128 bytes, the
// expected session, the expected grant version (never 0), a sequence above `highest_seq`, the
// text's length, no control character but tab, line feed and carriage return.
std::expected<void, ClipboardFrameError> validate_clipboard_frame(const ClipboardFrame& frame,
                                                                  std::string_view expected_session_id,
                                                                  std::uint64_t expected_grant_version,
                                                                  std::uint64_t highest_seq);

// One guard per session and side: the sequence numbers of the frames it sent and of those it
// applied rise together.
struct ClipboardSequenceGuard {
  std::string session_id;
  std::uint64_t grant_version = 0;
  std::uint64_t highest_seq = 0;
};

// What the clipboard task works with, handed over by the session start.
struct ClipboardTaskParts {
  std::vector<domain::RemoteCapability> local_policy;
  std::vector<domain::RemoteCapability> grant_capabilities;
  std::uint64_t grant_version = 0;
  std::uint64_t grant_expires_at = 0;  // Unix seconds
  std::string session_id;
  ClipboardSequenceGuard guard;
  ClipboardDirection accepted_direction = ClipboardDirection::ControllerToHost;  // frames this side applies
  SessionConnectionState connection_state = SessionConnectionState::Idle;
  DataChannelPtr channel;  // "remote-clipboard"
  // This machine's clipboard (the X display the session serves).
  std::shared_ptr<platform::SystemClipboard> system_clipboard;
};

// The parts as a session start builds them; the guard starts at the grant's version and 0.
ClipboardTaskParts make_clipboard_task_parts(std::vector<domain::RemoteCapability> local_policy,
                                             const AuthorizationGrant& grant, std::string session_id,
                                             ClipboardDirection accepted_direction,
                                             SessionConnectionState initial_state, DataChannelPtr channel,
                                             std::shared_ptr<platform::SystemClipboard> system_clipboard);

// The direction's capability must be in the grant copy and the local policy, the grant copy
// unexpired at `now`, and the state 6 or 7.
std::expected<void, AuthorizationGrantError> check_clipboard_capability(const ClipboardTaskParts& parts,
                                                                        ClipboardDirection direction,
                                                                        std::uint64_t now);
// Follows the grant just read from the authorization cell: an older one is refused, the same
// one changes nothing, a newer one is adopted when it is also newer than the guard's.
std::expected<void, AuthorizationGrantError> refresh_clipboard_grant(ClipboardTaskParts& parts,
                                                                     const AuthorizationGrant& current);
// After a frame was sent or applied: records its sequence.
std::expected<void, AuthorizationGrantError> accept_clipboard_sequence(ClipboardSequenceGuard& guard,
                                                                       std::string_view session_id, std::uint64_t seq,
                                                                       std::uint64_t grant_version);

// A received message before it is applied: 1 to 133,120 bytes of a valid frame.
std::expected<ClipboardFrame, ClipboardChannelError> read_clipboard_message(std::span<const std::uint8_t> bytes);

}  // namespace velmar::remote_control
