/*
 * Converts remote input frames to and from INPUT messages in JSON and holds the rules a frame must
 * meet. On the reading side, parse_input_message checks only the shape and types of a message;
 * session, grant version, sequence and value ranges are checked separately by
 * validate_remote_input_frame. On the writing side, write_valid_input_frame applies the same rules
 * and returns the frame together with its serialized message, so the text is built once. No state
 * is kept here: the caller passes in the last accepted sequence number and has to advance it
 * itself. Both error types have a message for display and a compact form for diagnostics.
 */
#include "remote_control/control/input_channel.hpp"

#include <cmath>

#include <fmt/format.h>

#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using support::Json;
using support::JsonError;
using support::JsonObject;
using FE = RemoteInputFrameError::Kind;

// Arrays and objects nest at most 127 levels, the outer object counting as the first.
constexpr support::JsonLimits kReaderLimits{.max_depth = 127};

// T appears only in the return type, so it can't be deduced and each caller names it, as in
// fail<InputAction>(...).
template <typename T>
std::expected<T, JsonError> fail(std::string message) {
  return std::unexpected(JsonError{std::move(message)});
}

// The match is exact and case-sensitive: "Down" is refused just like an unknown word.
std::expected<InputAction, JsonError> read_action(const JsonObject& o) {
  auto s = o.string("action");
  if (!s) return std::unexpected(s.error());
  if (*s == "down") return InputAction::Down;
  if (*s == "up") return InputAction::Up;
  return fail<InputAction>("unknown variant `" + *s + "` for `action`");
}

// Compares against wire_name, so reading and writing share one spelling. A new button needs an
// entry in this list as well as in wire_name, or it could be sent but not read back.
std::expected<MouseButton, JsonError> read_button(const JsonObject& o) {
  auto s = o.string("button");
  if (!s) return std::unexpected(s.error());
  for (auto b : {MouseButton::Left, MouseButton::Middle, MouseButton::Right, MouseButton::Back, MouseButton::Forward})
    if (*s == wire_name(b)) return b;
  return fail<MouseButton>("unknown variant `" + *s + "` for `button`");
}

// Integers count as numbers too, so "x": 1 reads as 1.0. The range is left to check_event.
std::expected<double, JsonError> read_number(const JsonObject& o, std::string_view key) {
  auto m = o.member(key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_number())
    return fail<double>("invalid type: " + std::string(support::json_type_name(**m)) + ", expected a number for `" +
                        std::string(key) + "`");
  return (*m)->get<double>();
}

// A missing "modifiers" member yields a default KeyModifiers. Once the member is there, it must be
// an object, and a failed read of one of its flags fails the whole event.
std::expected<KeyModifiers, JsonError> read_modifiers(const JsonObject& event) {
  if (!event.has("modifiers")) return KeyModifiers{};
  auto m = event.object("modifiers");
  if (!m) return std::unexpected(m.error());
  KeyModifiers out;
  struct Flag {
    const char* key;
    bool KeyModifiers::*field;
  };
  // Each entry pairs a wire key with a pointer to the member it fills, so one loop body reads all
  // four flags.
  for (const Flag f : {Flag{"alt", &KeyModifiers::alt}, Flag{"ctrl", &KeyModifiers::ctrl},
                       Flag{"meta", &KeyModifiers::meta}, Flag{"shift", &KeyModifiers::shift}}) {
    auto v = m->boolean(f.key);
    if (!v) return std::unexpected(v.error());
    out.*f.field = *v;
  }
  return out;
}

// "type" selects which members are read, and the first member that fails decides the error. Values
// are only typed here: a mouse_move with x = 5 is read successfully and refused later by
// check_event.
std::expected<RemoteInputEvent, JsonError> read_event(const JsonObject& e) {
  auto type = e.string("type");
  if (!type) return std::unexpected(type.error());
  if (*type == "key") {
    auto code = e.string("code");
    if (!code) return std::unexpected(code.error());
    auto action = read_action(e);
    if (!action) return std::unexpected(action.error());
    auto modifiers = read_modifiers(e);
    if (!modifiers) return std::unexpected(modifiers.error());
    return input_event::Key{std::move(*code), *action, *modifiers};
  }
  if (*type == "mouse_move") {
    auto id = e.integer<std::uint32_t>("displayId");
    if (!id) return std::unexpected(id.error());
    auto x = read_number(e, "x");
    if (!x) return std::unexpected(x.error());
    auto y = read_number(e, "y");
    if (!y) return std::unexpected(y.error());
    return input_event::MouseMove{*id, *x, *y};
  }
  if (*type == "mouse_button") {
    auto button = read_button(e);
    if (!button) return std::unexpected(button.error());
    auto action = read_action(e);
    if (!action) return std::unexpected(action.error());
    return input_event::MouseButtonEvent{*button, *action};
  }
  if (*type == "mouse_wheel") {
    // Wheel deltas must be integers, unlike the mouse coordinates; their bound is applied in
    // check_event.
    auto dx = e.integer<std::int32_t>("deltaX");
    if (!dx) return std::unexpected(dx.error());
    auto dy = e.integer<std::int32_t>("deltaY");
    if (!dy) return std::unexpected(dy.error());
    return input_event::MouseWheel{*dx, *dy};
  }
  if (*type == "text") {
    auto text = e.string("text");
    if (!text) return std::unexpected(text.error());
    return input_event::Text{std::move(*text)};
  }
  return fail<RemoteInputEvent>("unknown variant `" + *type + "` for `type`");
}

// Plain ASCII ranges keep the test independent of the locale. "KeyA" passes, "Key A" fails on the
// space, and non-ASCII text fails because its UTF-8 bytes all lie above these ranges.
bool key_code_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
}

// Tab, line feed and carriage return stay allowed because they occur in ordinary typed or pasted
// text.
bool forbidden_text_char(char32_t c) { return support::is_control_char(c) && c != 0x09 && c != 0x0A && c != 0x0D; }

// Checks the values inside an event, whatever the session. A mouse button event matches none of
// the branches and passes, since its enums leave nothing more to check. Kinds that report a limit
// are built explicitly with it; the others convert from the bare kind.
std::expected<void, RemoteInputFrameError> check_event(const RemoteInputEvent& event) {
  if (const auto* k = std::get_if<input_event::Key>(&event)) {
    if (k->code.empty()) return std::unexpected(FE::KeyCodeEmpty);
    if (k->code.size() > kMaxKeyCodeBytes)
      return std::unexpected(RemoteInputFrameError(FE::KeyCodeTooLong, kMaxKeyCodeBytes));
    for (unsigned char c : k->code)
      if (!key_code_byte(c)) return std::unexpected(FE::KeyCodeInvalid);
  } else if (const auto* m = std::get_if<input_event::MouseMove>(&event)) {
    // This has to come before the range test: every comparison with NaN is false, so NaN would
    // slip through the next line as if it were in range.
    if (!std::isfinite(m->x) || !std::isfinite(m->y)) return std::unexpected(FE::CoordinateNotFinite);
    // Coordinates are fractions with both ends included: 0.0 and 1.0 pass, 1.001 does not.
    if (m->x < 0.0 || m->x > 1.0 || m->y < 0.0 || m->y > 1.0) return std::unexpected(FE::CoordinateOutOfRange);
  } else if (const auto* w = std::get_if<input_event::MouseWheel>(&event)) {
    // Testing both bounds avoids taking the absolute value, which would overflow for the lowest
    // int32_t. A delta equal to either bound passes.
    const auto out = [](std::int32_t d) { return d < -kMaxWheelDelta || d > kMaxWheelDelta; };
    if (out(w->delta_x) || out(w->delta_y)) return std::unexpected(FE::WheelDeltaOutOfRange);
  } else if (const auto* t = std::get_if<input_event::Text>(&event)) {
    // The limit counts bytes, not characters, so a character outside ASCII uses up two to four of
    // them.
    if (t->text.size() > kMaxInputTextBytes)
      return std::unexpected(RemoteInputFrameError(FE::TextTooLong, kMaxInputTextBytes));
    // Frames read from JSON always hold valid UTF-8; one built otherwise is refused whole.
    if (!support::is_valid_utf8(t->text)) return std::unexpected(FE::TextControlCharacter);
    // next_scalar shortens rest as it decodes, which is what ends the loop. The UTF-8 check above
    // must stay first so that only well-formed text is decoded.
    std::string_view rest = t->text;
    while (!rest.empty())
      if (forbidden_text_char(support::next_scalar(rest))) return std::unexpected(FE::TextControlCharacter);
  }
  return {};
}

// The counterpart of read_event: member names and type words must match on both sides. Modifiers
// are written in full even when none is set, although the reader accepts a key event without them.
Json event_json(const RemoteInputEvent& event) {
  Json e = Json::object();
  std::visit(
      [&](const auto& v) {
        using E = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<E, input_event::Key>) {
          e["type"] = "key";
          e["code"] = v.code;
          e["action"] = wire_name(v.action);
          Json m = Json::object();
          m["alt"] = v.modifiers.alt;
          m["ctrl"] = v.modifiers.ctrl;
          m["meta"] = v.modifiers.meta;
          m["shift"] = v.modifiers.shift;
          e["modifiers"] = std::move(m);
        } else if constexpr (std::is_same_v<E, input_event::MouseMove>) {
          e["type"] = "mouse_move";
          e["displayId"] = v.display_id;
          e["x"] = v.x;
          e["y"] = v.y;
        } else if constexpr (std::is_same_v<E, input_event::MouseButtonEvent>) {
          e["type"] = "mouse_button";
          e["button"] = wire_name(v.button);
          e["action"] = wire_name(v.action);
        } else if constexpr (std::is_same_v<E, input_event::MouseWheel>) {
          e["type"] = "mouse_wheel";
          e["deltaX"] = v.delta_x;
          e["deltaY"] = v.delta_y;
        } else {
          // The last branch takes whatever the earlier ones did not, which is Text; a new event
          // type needs its own branch before it.
          e["type"] = "text";
          e["text"] = v.text;
        }
      },
      event);
  return e;
}

}  // namespace

std::string_view wire_name(InputAction action) { return action == InputAction::Down ? "down" : "up"; }

// Also used by read_button to recognise names, so changing a word here changes what is accepted as
// well as what is sent. The empty result is reached only by a value outside the listed buttons.
std::string_view wire_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Middle:
      return "middle";
    case MouseButton::Right:
      return "right";
    case MouseButton::Back:
      return "back";
    case MouseButton::Forward:
      return "forward";
  }
  return "";
}

// Only the kinds that concern a length put e.limit() in the text; the others are fixed sentences.
std::string display_message(const RemoteInputFrameError& e) {
  switch (e.kind()) {
    case FE::SessionIdEmpty:
      return "会话标识不能为空";
    case FE::SessionIdTooLong:
      return fmt::format("会话标识超过 {} 字节", e.limit());
    case FE::WrongSession:
      return "输入帧属于其他会话";
    case FE::GrantVersionMismatch:
      return "输入帧授权版本不匹配";
    case FE::SequenceNotIncreasing:
      return "输入帧序号必须严格递增";
    case FE::KeyCodeEmpty:
      return "键码不能为空";
    case FE::KeyCodeTooLong:
      return fmt::format("键码超过 {} 字节", e.limit());
    case FE::KeyCodeInvalid:
      return "键码包含非法字符";
    case FE::CoordinateNotFinite:
      return "鼠标坐标不是有限数值";
    case FE::CoordinateOutOfRange:
      return "鼠标坐标必须位于 0.0..=1.0";
    case FE::WheelDeltaOutOfRange:
      return "滚轮增量超过允许范围";
    case FE::TextTooLong:
      return fmt::format("文本输入超过 {} 字节", e.limit());
    case FE::TextControlCharacter:
      return "文本输入包含禁止的控制字符";
    case FE::TextMessageTooLong:
      return fmt::format("文本输入转义后超过 {} 字节的输入消息上限", e.limit());
  }
  return "";
}

std::string diagnostic_form(const RemoteInputFrameError& e) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the enum, and
  // a new kind needs its name at the matching position.
  static constexpr const char* kNames[] = {"SessionIdEmpty",       "SessionIdTooLong",      "WrongSession",
                                           "GrantVersionMismatch", "SequenceNotIncreasing", "KeyCodeEmpty",
                                           "KeyCodeTooLong",       "KeyCodeInvalid",        "CoordinateNotFinite",
                                           "CoordinateOutOfRange", "WheelDeltaOutOfRange",  "TextTooLong",
                                           "TextControlCharacter", "TextMessageTooLong"};
  const char* name = kNames[static_cast<std::size_t>(e.kind())];
  // These four kinds carry a limit and are written as a record with "max"; the rest are just the
  // name.
  if (e.kind() == FE::SessionIdTooLong || e.kind() == FE::KeyCodeTooLong || e.kind() == FE::TextTooLong ||
      e.kind() == FE::TextMessageTooLong)
    return support::diag_record(name, {{"max", support::diag_int(e.limit())}});
  return name;
}

namespace {

// Every rule but the written message's size.
std::expected<void, RemoteInputFrameError> check_frame(const RemoteInputFrame& frame,
                                                       std::string_view expected_session_id,
                                                       std::uint64_t expected_grant_version,
                                                       std::uint64_t last_accepted_seq) {
  // Tested before the comparison, so an empty id is refused even if the expected id is empty too.
  if (frame.session_id.empty()) return std::unexpected(FE::SessionIdEmpty);
  if (frame.session_id.size() > kMaxInputSessionIdBytes)
    return std::unexpected(RemoteInputFrameError(FE::SessionIdTooLong, kMaxInputSessionIdBytes));
  if (frame.session_id != expected_session_id) return std::unexpected(FE::WrongSession);
  // Version 0 is never accepted, not even when the expected version is 0.
  if (frame.grant_version == 0 || frame.grant_version != expected_grant_version)
    return std::unexpected(FE::GrantVersionMismatch);
  // Strictly increasing, but gaps are fine: after 7, both 8 and 12 pass while 7 and 6 are refused.
  // With a last accepted value of 0, the first frame must carry at least 1.
  if (frame.seq <= last_accepted_seq) return std::unexpected(FE::SequenceNotIncreasing);
  return check_event(frame.event);
}

// The text's escapes can double it on the wire: the frame is refused with a reason of its own,
// rather than by the channel after it was accepted.
std::expected<void, RemoteInputFrameError> text_fits(const RemoteInputFrame& frame,
                                                     const std::expected<std::string, InputChannelError>& written) {
  // Only an oversized text message is turned into a frame error. Other write failures, and those
  // of other event types, count as fitting here and stay in the written result for the caller to
  // handle.
  if (std::holds_alternative<input_event::Text>(frame.event) && !written &&
      written.error().kind() == InputChannelError::Kind::TooLarge)
    return std::unexpected(RemoteInputFrameError(FE::TextMessageTooLong, kMaxControlMessageBytes));
  return {};
}

}  // namespace

// A text frame is serialized just to measure it and the result is dropped; other events skip that
// cost. Use write_valid_input_frame when the message is needed as well.
std::expected<void, RemoteInputFrameError> validate_remote_input_frame(const RemoteInputFrame& frame,
                                                                       std::string_view expected_session_id,
                                                                       std::uint64_t expected_grant_version,
                                                                       std::uint64_t last_accepted_seq) {
  if (auto ok = check_frame(frame, expected_session_id, expected_grant_version, last_accepted_seq); !ok) return ok;
  if (!std::holds_alternative<input_event::Text>(frame.event)) return {};
  return text_fits(frame, write_input_message(frame));
}

// Success means that the frame is valid, not that a message exists: the returned message may still
// hold an InputChannelError, such as SerializeFailed, and must be checked before use.
std::expected<WrittenInputFrame, RemoteInputFrameError> write_valid_input_frame(RemoteInputFrame frame,
                                                                                std::string_view expected_session_id,
                                                                                std::uint64_t expected_grant_version,
                                                                                std::uint64_t last_accepted_seq) {
  if (auto ok = check_frame(frame, expected_session_id, expected_grant_version, last_accepted_seq); !ok)
    return std::unexpected(ok.error());
  auto message = write_input_message(frame);
  if (auto fits = text_fits(frame, message); !fits) return std::unexpected(fits.error());
  // The frame is moved only now, after both the message and the size check have read it.
  return WrittenInputFrame{std::move(frame), std::move(message)};
}

// Checks structure and types only, and ignores a top-level "type", so it takes a bare frame as
// well as a whole INPUT message. The result still has to go through validate_remote_input_frame.
std::expected<RemoteInputFrame, JsonError> read_remote_input_frame(const Json& value) {
  auto o = JsonObject::from(value, "frame");
  if (!o) return std::unexpected(o.error());
  auto session = o->string("sessionId");
  if (!session) return std::unexpected(session.error());
  auto version = o->integer<std::uint64_t>("grantVersion");
  if (!version) return std::unexpected(version.error());
  auto seq = o->integer<std::uint64_t>("seq");
  if (!seq) return std::unexpected(seq.error());
  auto event_object = o->object("event");
  if (!event_object) return std::unexpected(event_object.error());
  auto event = read_event(*event_object);
  if (!event) return std::unexpected(event.error());
  return RemoteInputFrame{std::move(*session), *version, *seq, std::move(*event)};
}

std::expected<OwnedInputWireFrame, JsonError> parse_input_message(std::string_view text) {
  auto doc = support::parse_json_strict(text, kReaderLimits);
  if (!doc) return std::unexpected(doc.error());
  auto o = JsonObject::from(*doc, "message");
  if (!o) return std::unexpected(o.error());
  auto type = o->string("type");
  if (!type) return std::unexpected(type.error());
  if (*type != "INPUT") return fail<OwnedInputWireFrame>("unknown variant `" + *type + "` for `type`");
  // The message is flat: the frame's members sit beside "type", so the whole document is passed on
  // rather than a nested object.
  return read_remote_input_frame(*doc);
}

std::string display_message(const InputChannelError& e) {
  using K = InputChannelError::Kind;
  switch (e.kind()) {
    case K::Empty:
      return "输入通道消息不能为空";
    case K::TooLarge:
      // The limit comes first, then the actual size, both in bytes.
      return fmt::format("输入通道消息超过 {} 字节: {}", e.maximum(), e.actual());
    case K::SerializeFailed:
      return "输入帧序列化失败";
    case K::InvalidFrame:
      return "输入通道消息不是有效输入帧";
    case K::ChannelUnavailable:
      return "输入 DataChannel 不可用";
    case K::ChannelClosed:
      return "输入 DataChannel 已关闭，请重新连接";
    case K::SendFailed:
      return "输入 DataChannel 发送失败: " + e.text();
  }
  return "";
}

// Kinds without data give their bare name; TooLarge adds both sizes and SendFailed adds the text
// of the failure.
std::string diagnostic_form(const InputChannelError& e) {
  using K = InputChannelError::Kind;
  switch (e.kind()) {
    case K::Empty:
      return "Empty";
    case K::TooLarge:
      return support::diag_record("TooLarge",
                                  {{"max", support::diag_int(e.maximum())}, {"actual", support::diag_int(e.actual())}});
    case K::SerializeFailed:
      return "SerializeFailed";
    case K::InvalidFrame:
      return "InvalidFrame";
    case K::ChannelUnavailable:
      return "ChannelUnavailable";
    case K::ChannelClosed:
      return "ChannelClosed";
    case K::SendFailed:
      return support::diag_tuple("SendFailed", support::diag_text(e.text()));
  }
  return "";
}

// The limit itself is allowed: a message of exactly kMaxControlMessageBytes passes, one byte more
// is TooLarge.
std::expected<void, InputChannelError> check_input_message_size(std::size_t bytes) {
  if (bytes == 0) return std::unexpected(InputChannelError::Kind::Empty);
  if (bytes > kMaxControlMessageBytes)
    return std::unexpected(InputChannelError::too_large(kMaxControlMessageBytes, bytes));
  return {};
}

// Does not check the frame against the input rules; callers do that first or use
// write_valid_input_frame.
std::expected<std::string, InputChannelError> write_input_message(const RemoteInputFrame& frame) {
  Json m = Json::object();
  m["type"] = "INPUT";
  m["sessionId"] = frame.session_id;
  m["grantVersion"] = frame.grant_version;
  m["seq"] = frame.seq;
  m["event"] = event_json(frame.event);
  auto text = support::dump_json(m);
  if (!text) return std::unexpected(InputChannelError::Kind::SerializeFailed);
  // Measured on the finished JSON, so escapes and the surrounding members count. A line feed in
  // the text takes two bytes as \n, which is how text within kMaxInputTextBytes can still end up
  // too large.
  if (auto size = check_input_message_size(text->size()); !size) return std::unexpected(size.error());
  return std::move(*text);
}

}  // namespace velmar::remote_control
