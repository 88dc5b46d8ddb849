#pragma once
// Input frames: one keyboard, pointer or text event of the controller, its JSON forms (the
// page's frame and the "INPUT" control message), the check both sides run on it, and the
// error set of the input channel.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace velmar::remote_control {

enum class InputAction : std::uint8_t { Down, Up };
enum class MouseButton : std::uint8_t { Left, Middle, Right, Back, Forward };
std::string_view wire_name(InputAction action);  // "down", "up"
std::string_view wire_name(MouseButton button);  // "left", "middle", "right", "back", "forward"

struct KeyModifiers {
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

namespace input_event {
struct Key {
  std::string code;  // "KeyV", "ControlLeft", "Digit1", ...
  InputAction action = InputAction::Down;
  KeyModifiers modifiers;
  friend bool operator==(const Key&, const Key&) = default;
};
struct MouseMove {
  std::uint32_t display_id = 0;
  double x = 0;  // 0.0 left .. 1.0 right of that display
  double y = 0;  // 0.0 top .. 1.0 bottom
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButtonEvent {
  MouseButton button = MouseButton::Left;
  InputAction action = InputAction::Down;
  friend bool operator==(const MouseButtonEvent&, const MouseButtonEvent&) = default;
};
struct MouseWheel {
  std::int32_t delta_x = 0;
  std::int32_t delta_y = 0;
  friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};
struct Text {
  std::string text;  // the result of an input-method composition
  friend bool operator==(const Text&, const Text&) = default;
};
}  // namespace input_event

// "key", "mouse_move", "mouse_button", "mouse_wheel", "text".
using RemoteInputEvent = std::variant<input_event::Key, input_event::MouseMove, input_event::MouseButtonEvent,
                                      input_event::MouseWheel, input_event::Text>;

struct RemoteInputFrame {
  std::string session_id;
  std::uint64_t grant_version = 0;
  std::uint64_t seq = 0;
  RemoteInputEvent event;
  friend bool operator==(const RemoteInputFrame&, const RemoteInputFrame&) = default;
};
// The same four fields as read back by the host from an "INPUT" control message.
using OwnedInputWireFrame = RemoteInputFrame;

inline constexpr std::size_t kMaxInputSessionIdBytes = 128;
inline constexpr std::size_t kMaxKeyCodeBytes = 64;
inline constexpr std::size_t kMaxInputTextBytes = 4096;
inline constexpr std::int32_t kMaxWheelDelta = 10000;
inline constexpr std::size_t kMaxControlMessageBytes = 8192;

class RemoteInputFrameError {
 public:
  enum class Kind : std::uint8_t {
    SessionIdEmpty,
    SessionIdTooLong,  // carries 128
    WrongSession,
    GrantVersionMismatch,
    SequenceNotIncreasing,
    KeyCodeEmpty,
    KeyCodeTooLong,  // carries 64
    KeyCodeInvalid,
    CoordinateNotFinite,
    CoordinateOutOfRange,
    WheelDeltaOutOfRange,
    TextTooLong,  // carries 4096
    TextControlCharacter,
    // Within 4096 bytes, but its escapes (quotes, backslashes, line breaks, tabs take two bytes
    // each) would make the INPUT message longer than 8192 bytes; carries 8192.
    TextMessageTooLong,
  };
  RemoteInputFrameError(Kind kind, std::uint64_t limit = 0) : kind_(kind), limit_(limit) {}  // NOLINT
  Kind kind() const { return kind_; }
  std::uint64_t limit() const { return limit_; }
  friend bool operator==(const RemoteInputFrameError&, const RemoteInputFrameError&) = default;

 private:
  Kind kind_;
  std::uint64_t limit_;
};
std::string display_message(const RemoteInputFrameError& e);
std::string diagnostic_form(const RemoteInputFrameError& e);

// First failing rule wins; no side effects (recording the accepted seq is the caller's). A
// frame that passes can always be written as one INPUT message.
std::expected<void, RemoteInputFrameError> validate_remote_input_frame(const RemoteInputFrame& frame,
                                                                       std::string_view expected_session_id,
                                                                       std::uint64_t expected_grant_version,
                                                                       std::uint64_t last_accepted_seq);

// Reads the page's frame (or the body of an "INPUT" message): the four members required,
// others skipped, the event tagged by its "type".
std::expected<RemoteInputFrame, support::JsonError> read_remote_input_frame(const support::Json& value);
// Reads one whole "INPUT" control message (its "type" must be "INPUT").
std::expected<OwnedInputWireFrame, support::JsonError> parse_input_message(std::string_view text);

class InputChannelError {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    TooLarge,  // carries the maximum and the actual length
    SerializeFailed,
    InvalidFrame,
    ChannelUnavailable,
    ChannelClosed,
    SendFailed,  // carries the data channel's text
  };
  InputChannelError(Kind kind) : kind_(kind) {}  // NOLINT
  static InputChannelError too_large(std::uint64_t maximum, std::uint64_t actual) {
    InputChannelError e(Kind::TooLarge);
    e.maximum_ = maximum;
    e.actual_ = actual;
    return e;
  }
  static InputChannelError send_failed(std::string text) {
    InputChannelError e(Kind::SendFailed);
    e.text_ = std::move(text);
    return e;
  }
  Kind kind() const { return kind_; }
  std::uint64_t maximum() const { return maximum_; }
  std::uint64_t actual() const { return actual_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const InputChannelError&, const InputChannelError&) = default;

 private:
  Kind kind_;
  std::uint64_t maximum_ = 0;
  std::uint64_t actual_ = 0;
  std::string text_;
};
std::string display_message(const InputChannelError& e);
std::string diagnostic_form(const InputChannelError& e);

// The "INPUT" control message: compact JSON, "type" first, then sessionId, grantVersion, seq
// and the event ("type" first, then its fields; a key event always writes all modifiers).
// 1 to 8192 bytes.
std::expected<std::string, InputChannelError> write_input_message(const RemoteInputFrame& frame);

// A frame with its INPUT message (or why it could not be written), written once: what the
// controller's control channel sends.
struct WrittenInputFrame {
  RemoteInputFrame frame;
  std::expected<std::string, InputChannelError> message;
};
// validate_remote_input_frame's rules, with the message the frame is sent as, written by them.
std::expected<WrittenInputFrame, RemoteInputFrameError> write_valid_input_frame(RemoteInputFrame frame,
                                                                                std::string_view expected_session_id,
                                                                                std::uint64_t expected_grant_version,
                                                                                std::uint64_t last_accepted_seq);

// Whether a control message of that many bytes may be sent: 1 to 8192.
std::expected<void, InputChannelError> check_input_message_size(std::size_t bytes);

}  // namespace velmar::remote_control
