#pragma once
// Display switching on the control channel: the controller's SWITCH_DISPLAY request, the
// host's DISPLAY_SWITCH_RESULT answer, their checks, the builder of refusals, and the error
// sets of the switch frames and of the switch exchange.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "remote_control/handshake/authorization_grant.hpp"
#include "support/json.hpp"
#include "support/kind_error.hpp"

namespace velmar::remote_control {

struct DisplayControlFrame {  // "SWITCH_DISPLAY"
  std::string session_id;
  std::uint64_t grant_version = 0;
  std::uint64_t seq = 0;
  std::uint32_t display_id = 0;
  friend bool operator==(const DisplayControlFrame&, const DisplayControlFrame&) = default;
};

enum class DisplaySwitchStatus : std::uint8_t { Committed, Rejected };
std::string_view wire_name(DisplaySwitchStatus status);  // "COMMITTED", "REJECTED"

struct DisplaySwitchResultFrame {  // "DISPLAY_SWITCH_RESULT"
  std::string session_id;
  std::uint64_t grant_version = 0;
  std::uint64_t seq = 0;
  std::uint32_t display_id = 0;
  DisplaySwitchStatus status = DisplaySwitchStatus::Committed;
  std::optional<std::string> message;  // only for REJECTED
  friend bool operator==(const DisplaySwitchResultFrame&, const DisplaySwitchResultFrame&) = default;
};

inline constexpr std::size_t kMaxDisplaySwitchMessageBytes = 512;
inline constexpr std::string_view kDisplaySwitchFailedText = "显示器切换失败";

class DisplayControlFrameError {
 public:
  enum class Kind : std::uint8_t {
    SessionIdEmpty,
    SessionIdTooLong,  // carries 128
    CommittedWithMessage,
    RejectedWithoutMessage,
    MessageTooLong,  // carries 512
    GrantVersionZero,
    SeqZero,
    Policy,  // carries the grant error
  };
  DisplayControlFrameError(Kind kind, std::uint64_t limit = 0) : kind_(kind), limit_(limit) {}  // NOLINT
  static DisplayControlFrameError policy(AuthorizationGrantError grant) {
    DisplayControlFrameError e(Kind::Policy);
    e.grant_ = grant;
    return e;
  }
  Kind kind() const { return kind_; }
  std::uint64_t limit() const { return limit_; }
  const std::optional<AuthorizationGrantError>& grant_error() const { return grant_; }
  friend bool operator==(const DisplayControlFrameError&, const DisplayControlFrameError&) = default;

 private:
  Kind kind_;
  std::uint64_t limit_;
  std::optional<AuthorizationGrantError> grant_;
};
std::string display_message(const DisplayControlFrameError& e);
std::string diagnostic_form(const DisplayControlFrameError& e);

enum class DisplayControlChannelErrorKind : std::uint8_t {
  Empty,
  TooLarge,  // carries the limit, then the actual length
  SerializeFailed,
  InvalidFrame,
  ResultCheck,  // carries the DisplayControlFrameError
  Rejected,     // carries the host's message
  SwitchPending,
  ChannelUnavailable,
  SendFailed,     // carries the data channel's text
  ResultTimeout,  // the host left a switch unanswered too long
};
struct DisplayControlChannelErrorPayload {
  std::optional<DisplayControlFrameError> check{};
  std::string text{};
  std::uint64_t limit = 0;
  std::uint64_t actual = 0;
  friend bool operator==(const DisplayControlChannelErrorPayload&, const DisplayControlChannelErrorPayload&) = default;
};
class DisplayControlChannelError
    : public support::KindError<DisplayControlChannelErrorKind, DisplayControlChannelErrorPayload> {
 public:
  using KindError::KindError;
  static DisplayControlChannelError too_large(std::uint64_t limit, std::uint64_t actual) {
    return {Kind::TooLarge, {.limit = limit, .actual = actual}};
  }
  static DisplayControlChannelError result_check(DisplayControlFrameError inner) {
    return {Kind::ResultCheck, {.check = inner}};
  }
  static DisplayControlChannelError rejected(std::string message) {
    return {Kind::Rejected, {.text = std::move(message)}};
  }
  static DisplayControlChannelError send_failed(std::string text) {
    return {Kind::SendFailed, {.text = std::move(text)}};
  }
  const std::optional<DisplayControlFrameError>& check() const { return payload().check; }
  const std::string& text() const { return payload().text; }
  std::uint64_t limit() const { return payload().limit; }
  std::uint64_t actual() const { return payload().actual; }
};
std::string display_message(const DisplayControlChannelError& e);
std::string diagnostic_form(const DisplayControlChannelError& e);

// The checks of a result, which the host runs before it sends one and the controller when it
// receives one; first failure wins.
std::expected<void, DisplayControlFrameError> validate_display_switch_result(const DisplaySwitchResultFrame& result);

// A REJECTED answer to a request: a blank message becomes "显示器切换失败", a longer one than
// 512 bytes is cut at a character boundary.
DisplaySwitchResultFrame rejected_display_switch_result(std::string session_id, std::uint64_t grant_version,
                                                        std::uint64_t seq, std::uint32_t display_id,
                                                        std::string message);

// Compact JSON, "type" first, fields in their order; 1 to 8192 bytes.
std::expected<std::string, DisplayControlChannelError> write_switch_display_message(const DisplayControlFrame& frame);
std::expected<std::string, DisplayControlChannelError> write_display_switch_result_message(
    const DisplaySwitchResultFrame& result);

// The readers: "type" must be the frame's tag, fields required (a result's message may be
// absent or null), other members skipped. Page and wire share the SWITCH_DISPLAY form.
std::expected<DisplayControlFrame, support::JsonError> read_display_control_frame(const support::Json& value);
std::expected<DisplayControlFrame, support::JsonError> parse_switch_display_message(std::string_view text);
std::expected<DisplaySwitchResultFrame, support::JsonError> parse_display_switch_result_message(std::string_view text);

}  // namespace velmar::remote_control
