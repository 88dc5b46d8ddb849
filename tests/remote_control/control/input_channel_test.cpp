/*
 * Exercises the path of a remote input frame: JSON text is parsed and read into a frame, the frame
 * is checked against a session, a grant version and the last sequence number, and a passing frame
 * is written as an INPUT message. The helper frame_with supplies values that the helper check
 * accepts, so a table row mostly changes one thing and its refusal can be traced to that. Error
 * texts are compared word for word, so a change of wording in the tested code has to be made here
 * as well.
 */
#include "remote_control/control/input_channel.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using FE = RemoteInputFrameError::Kind;

// The defaults fit check: session s-1, version 3, and seq 8, one above its last seq of 7. With
// them a refusal can come only from the event.
RemoteInputFrame frame_with(RemoteInputEvent event, std::string session = "s-1", std::uint64_t version = 3,
                            std::uint64_t seq = 8) {
  return RemoteInputFrame{std::move(session), version, seq, std::move(event)};
}

// Both forms of the check, which must agree: validate_remote_input_frame, and
// write_valid_input_frame, whose message must then be the frame's.
std::expected<void, RemoteInputFrameError> check(const RemoteInputFrame& f, std::uint64_t last_seq = 7) {
  auto validated = validate_remote_input_frame(f, "s-1", 3, last_seq);
  auto written = write_valid_input_frame(f, "s-1", 3, last_seq);
  // EXPECT is needed here: the fatal ASSERT macros return without a value, so they do not compile
  // in a function that returns one.
  EXPECT_EQ(written.has_value(), validated.has_value());
  // error() may be read only where there is no value, so the errors are compared once both sides
  // are known to have failed. A disagreement has already been reported above.
  if (!written && !validated) {
    EXPECT_EQ(written.error(), validated.error());
  }
  if (written) {
    // The right side is the whole std::expected, not its contents, so the comparison also fails if
    // the plain writer returned an error for a frame that the checked writer accepted.
    EXPECT_EQ(written->message, write_input_message(f));
  }
  return validated;
}

// The order shows where a frame breaks two rules: a 129-byte session is also a foreign one, yet
// gets the length error, while 128 bytes gets past the length and is refused as foreign. Limits
// are tested on the last permitted value and just past it, such as wheel deltas of -10000 and
// -10001.
TEST(InputFrameCheck, RulesInOrderWithTheirTexts) {
  const auto key = [](std::string code) { return input_event::Key{std::move(code), InputAction::Down, {}}; };
  const auto move = [](double x, double y) { return input_event::MouseMove{0, x, y}; };
  // Tab, line feed and return pass, while escape, DEL and U+0085 are refused. U+0085 is the two
  // bytes c2 85 in UTF-8, so a check for bytes below 0x20 would let it through.
  const auto text = [](std::string t) { return input_event::Text{std::move(t)}; };
  // Paired below with x 2.0, which is out of range. The expected error is the one for non-finite
  // values, so both coordinates must be tested for being finite before either is compared with the
  // range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    RemoteInputFrame frame;
    std::optional<std::string> error;  // nothing: passes
  } cases[] = {
      {"empty session", frame_with(key("KeyA"), ""), "会话标识不能为空"},
      {"128-byte session passes the length rule", frame_with(key("KeyA"), std::string(128, 's')), "输入帧属于其他会话"},
      {"129-byte session", frame_with(key("KeyA"), std::string(129, 's')), "会话标识超过 128 字节"},
      {"other session", frame_with(key("KeyA"), "s-2"), "输入帧属于其他会话"},
      {"grant version 0", frame_with(key("KeyA"), "s-1", 0), "输入帧授权版本不匹配"},
      {"other grant version", frame_with(key("KeyA"), "s-1", 2), "输入帧授权版本不匹配"},
      {"seq equal to the last", frame_with(key("KeyA"), "s-1", 3, 7), "输入帧序号必须严格递增"},
      {"seq with a gap", frame_with(key("KeyA"), "s-1", 3, 10), std::nullopt},
      {"empty key code", frame_with(key("")), "键码不能为空"},
      {"64-byte key code", frame_with(key(std::string(64, 'K'))), std::nullopt},
      {"65-byte key code", frame_with(key(std::string(65, 'K'))), "键码超过 64 字节"},
      {"key code with a space", frame_with(key("Key A")), "键码包含非法字符"},
      {"key code of every permitted kind", frame_with(key("aZ09-._")), std::nullopt},
      {"x 1 and y 0", frame_with(move(1.0, 0.0)), std::nullopt},
      {"x just above 1", frame_with(move(1.0000001, 0.5)), "鼠标坐标必须位于 0.0..=1.0"},
      {"NaN before range", frame_with(move(2.0, nan)), "鼠标坐标不是有限数值"},
      {"infinite", frame_with(move(INFINITY, 0.0)), "鼠标坐标不是有限数值"},
      {"negative", frame_with(move(0.0, -0.1)), "鼠标坐标必须位于 0.0..=1.0"},
      {"wheel -10000", frame_with(input_event::MouseWheel{0, -10000}), std::nullopt},
      {"wheel -10001", frame_with(input_event::MouseWheel{0, -10001}), "滚轮增量超过允许范围"},
      {"wheel x 10001", frame_with(input_event::MouseWheel{10001, 0}), "滚轮增量超过允许范围"},
      {"4096-byte text", frame_with(text(std::string(4096, 'a'))), std::nullopt},
      {"4097-byte text", frame_with(text(std::string(4097, 'a'))), "文本输入超过 4096 字节"},
      {"tab, line feed and return", frame_with(text("a\tb\nc\rd")), std::nullopt},
      {"escape", frame_with(text("a\x1b")), "文本输入包含禁止的控制字符"},
      {"U+0085", frame_with(text("a\xc2\x85")), "文本输入包含禁止的控制字符"},
      {"DEL", frame_with(text("\x7f")), "文本输入包含禁止的控制字符"},
      {"empty text", frame_with(text("")), std::nullopt},
      {"button", frame_with(input_event::MouseButtonEvent{MouseButton::Back, InputAction::Up}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check(c.frame);
    if (c.error) {
      // Has to be fatal, since the next line reads error(), which is undefined on a success. The
      // rows after a failing one are then not run.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(display_message(r.error()), *c.error) << c.name;
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not touched
      // while r holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << display_message(r.error());
    }
  }
}

// Quotes, backslashes and line breaks take two bytes each in the INPUT message: a text within
// its 4,096 bytes that would not fit 8,192 bytes is refused by the frame check, and every text
// the check passes is written.
TEST(InputFrameCheck, ATextThatPassesAlwaysFitsItsMessage) {
  // A limit on raw bytes is not enough: 4000 quotes become 8000 bytes and leave 192 for the rest
  // of the message, while 4096 quotes become 8192 and leave none. With 4097 quotes both limits are
  // broken and the raw one is reported, so it comes first.
  struct Case {
    std::string unit;
    // Counts repeats of the unit, not bytes: 2000 times "\r\n" is 4000 bytes before escaping.
    std::size_t count;
    std::optional<std::string> error;
  } cases[] = {
      {"\"", 4000, std::nullopt},
      {"\\", 4000, std::nullopt},
      {"\n", 4000, std::nullopt},
      {"\r\n", 2000, std::nullopt},
      {"\"", 4096, "文本输入转义后超过 8192 字节的输入消息上限"},
      {"\\", 4096, "文本输入转义后超过 8192 字节的输入消息上限"},
      {"\n", 4096, "文本输入转义后超过 8192 字节的输入消息上限"},
      {"\t", 4096, "文本输入转义后超过 8192 字节的输入消息上限"},
      {"a", 4096, std::nullopt},
      {"\"", 4097, "文本输入超过 4096 字节"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.count; ++i) text += c.unit;
    // Names the row in failures raised inside check too, which knows nothing of this table.
    SCOPED_TRACE(std::to_string(c.count) + " of " + c.unit);
    const auto f = frame_with(input_event::Text{text});
    auto r = check(f);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_message(r.error()), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << display_message(r.error());
      auto written = write_input_message(f);
      ASSERT_TRUE(written.has_value()) << display_message(written.error());
      // Comparing the whole frame after parsing shows that escaping lost nothing. value() throws
      // if the message cannot be read, which fails the test.
      EXPECT_EQ(parse_input_message(*written).value(), f);
    }
  }
}

TEST(InputFrameCheck, TheControllerSendPathRefusesVersionZeroAndSeqZero) {
  // The send path passes the session's grant version and 0 as the last seq.
  const auto f = frame_with(input_event::Text{"x"}, "s-1", 0, 0);
  // Version 0 is refused even though it equals the expected version. The seq of 0 is wrong as
  // well, so this also shows that the version is tested first.
  EXPECT_EQ(write_valid_input_frame(f, "s-1", 0, 0).error(), FE::GrantVersionMismatch);
  // Version 9 matches, which leaves the sequence rule: 0 is not above a last seq of 0, so the
  // first frame sent needs a seq of at least 1.
  const auto g = frame_with(input_event::Text{"x"}, "s-1", 9, 0);
  EXPECT_EQ(write_valid_input_frame(g, "s-1", 9, 0).error(), FE::SequenceNotIncreasing);
}

// Modifiers may be left out, which reads as none held, but an object with ctrl alone is refused.
// Unknown keys are ignored, a repeated one is not. The numbers out of range are the first past the
// limit: 4294967296 is 2^32 and 2147483648 is 2^31.
TEST(InputFrameReader, ReadsThePageFormAndRefusesWhatDoesNotRead) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<RemoteInputEvent> event;  // nothing: refused
  } cases[] = {
      {"key without modifiers",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"key","code":"KeyA","action":"down"}})",
       input_event::Key{"KeyA", InputAction::Down, {}}},
      {"modifiers all given, type last, unknown keys ignored",
       R"({"type":"INPUT","sessionId":"s","grantVersion":1,"seq":1,"extra":[1],"event":{"code":"KeyC","action":"up",)"
       R"("modifiers":{"alt":false,"ctrl":true,"meta":false,"shift":true,"caps":true},"type":"key"}})",
       input_event::Key{"KeyC", InputAction::Up, {false, true, false, true}}},
      {"modifiers with only ctrl",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"key","code":"KeyA","action":"down","modifiers":{"ctrl":true}}})",
       std::nullopt},
      {"integer coordinates",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"mouse_move","displayId":1,"x":1,"y":0.25}})",
       input_event::MouseMove{1, 1.0, 0.25}},
      {"display id beyond 32 bits",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"mouse_move","displayId":4294967296,"x":0,"y":0}})",
       std::nullopt},
      {"wheel beyond signed 32 bits",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"mouse_wheel","deltaX":2147483648,"deltaY":0}})",
       std::nullopt},
      {"negative seq", R"({"sessionId":"s","grantVersion":1,"seq":-1,"event":{"type":"text","text":"x"}})",
       std::nullopt},
      {"fractional version", R"({"sessionId":"s","grantVersion":1.5,"seq":1,"event":{"type":"text","text":"x"}})",
       std::nullopt},
      {"missing event", R"({"sessionId":"s","grantVersion":1,"seq":1})", std::nullopt},
      {"repeated key",
       R"({"sessionId":"s","sessionId":"t","grantVersion":1,"seq":1,"event":{"type":"text","text":"x"}})",
       std::nullopt},
      {"unknown event type", R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"touch"}})", std::nullopt},
      {"event without type", R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"text":"x"}})", std::nullopt},
      {"button of another name",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"mouse_button","button":"Left","action":"down"}})",
       std::nullopt},
      {"action of another name",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"mouse_button","button":"forward","action":"press"}})",
       std::nullopt},
      {"forward up",
       R"({"sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"mouse_button","button":"forward","action":"up"}})",
       input_event::MouseButtonEvent{MouseButton::Forward, InputAction::Up}},
  };
  for (const auto& c : cases) {
    auto doc = support::parse_json_strict(c.json);
    // Starts as an error so that text the strict parser turns down counts as refused below. A row
    // therefore does not tell which of the two steps refused it.
    std::expected<RemoteInputFrame, support::JsonError> r = std::unexpected(support::JsonError{"not JSON"});
    if (doc) r = read_remote_input_frame(*doc);
    if (c.event) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->event, *c.event) << c.name;
    } else {
      EXPECT_FALSE(r.has_value()) << c.name;
    }
  }
}

TEST(InputFrameWriter, WritesTheWireFormInKeyOrderAndReadsBack) {
  // The modifiers are in the order alt, ctrl, meta, shift, so the true here is ctrl. They are
  // written in full, false ones included.
  const RemoteInputFrame key{"s-1", 2, 5, input_event::Key{"KeyV", InputAction::Down, {false, true, false, false}}};
  EXPECT_EQ(
      write_input_message(key).value(),
      R"({"type":"INPUT","sessionId":"s-1","grantVersion":2,"seq":5,"event":{"type":"key","code":"KeyV","action":"down",)"
      R"("modifiers":{"alt":false,"ctrl":true,"meta":false,"shift":false}}})");
  // Equality of doubles is exact, so 0.1 and 0.9999999999 must be written with enough digits to
  // read back unchanged. The last text has characters of three and four UTF-8 bytes.
  const RemoteInputFrame events[] = {
      key,
      {"s-1", 2, 6, input_event::MouseMove{1, 0.1, 0.9999999999}},
      {"s-1", 2, 7, input_event::MouseButtonEvent{MouseButton::Middle, InputAction::Up}},
      {"s-1", 2, 8, input_event::MouseWheel{-120, 240}},
      {"s-1", 2, 9, input_event::Text{"你好 😀"}},
  };
  for (const auto& f : events) {
    auto text = write_input_message(f);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_input_message(*text).value(), f) << *text;
  }
  EXPECT_EQ(write_input_message({"s-1", 2, 9, input_event::Text{std::string(4096, 'x')}}).has_value(), true);
  // A session of 5000 bytes would fail the frame check, but this writer reports the message size:
  // the two strings alone make 9000 bytes.
  const auto big = write_input_message({std::string(5000, 's'), 2, 9, input_event::Text{std::string(4000, 'x')}});
  ASSERT_FALSE(big.has_value());
  EXPECT_GT(big.error().actual(), 8192u);
  EXPECT_EQ(display_message(big.error()), "输入通道消息超过 8192 字节: " + std::to_string(big.error().actual()));
}

// Most kinds have a fixed text, while send_failed puts the caller's detail after the colon. The
// text for an oversized message is covered in the writer test, where such an error arises from a
// real write.
TEST(InputChannelError, Texts) {
  using K = InputChannelError::Kind;
  EXPECT_EQ(display_message(InputChannelError(K::Empty)), "输入通道消息不能为空");
  EXPECT_EQ(display_message(InputChannelError(K::SerializeFailed)), "输入帧序列化失败");
  EXPECT_EQ(display_message(InputChannelError(K::InvalidFrame)), "输入通道消息不是有效输入帧");
  EXPECT_EQ(display_message(InputChannelError(K::ChannelUnavailable)), "输入 DataChannel 不可用");
  EXPECT_EQ(display_message(InputChannelError(K::ChannelClosed)), "输入 DataChannel 已关闭，请重新连接");
  EXPECT_EQ(display_message(InputChannelError::send_failed("boom")), "输入 DataChannel 发送失败: boom");
}

}  // namespace
}  // namespace velmar::remote_control
