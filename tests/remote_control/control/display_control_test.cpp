/*
 * Checks the messages for display switches, their results and display information without a
 * channel: which frames validate, how they are written and read as JSON, and the exact text of
 * their errors. Frames pass through the validators and the pairs of writer and parser as plain
 * values, so the tests share no state and do not depend on each other's order. Most rules are rows
 * in a table, and rows that break several rules at once fix which check comes first.
 */
#include "remote_control/control/display_control.hpp"

#include <gtest/gtest.h>

#include "remote_control/control/display_info_channel.hpp"

namespace velmar::remote_control {
namespace {

using Status = DisplaySwitchStatus;

// The character takes three bytes in UTF-8, so 170 of them are 510 bytes, 171 are 513 and 200 are
// 600, around the limit of 512.
std::string three_byte_chars(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += "显";
  return s;
}

TEST(DisplaySwitchResult, ChecksInOrder) {
  const auto result = [](std::string session, std::uint64_t version, std::uint64_t seq, Status status,
                         std::optional<std::string> message) {
    return DisplaySwitchResultFrame{std::move(session), version, seq, 1, status, std::move(message)};
  };
  // A row without an error must validate. The row with an empty session also has version 0, seq 0
  // and a message on a success, so its text shows that the session is checked before them.
  struct Case {
    const char* name;
    DisplaySwitchResultFrame frame;
    std::optional<std::string> error;
  } cases[] = {
      {"committed", result("s", 1, 1, Status::Committed, std::nullopt), std::nullopt},
      {"committed with an empty message", result("s", 1, 1, Status::Committed, ""),
       "显示器切换成功回执不能包含错误消息"},
      {"empty session before all", result("", 0, 0, Status::Committed, ""), "显示器控制帧的会话标识不能为空"},
      {"129-byte session", result(std::string(129, 's'), 1, 1, Status::Committed, std::nullopt),
       "显示器控制帧的会话标识超过 128 字节"},
      {"version 0", result("s", 0, 0, Status::Committed, std::nullopt), "显示器切换回执的授权版本必须大于零"},
      {"seq 0", result("s", 1, 0, Status::Committed, std::nullopt), "显示器切换回执的请求序号必须大于零"},
      {"rejected without message", result("s", 1, 1, Status::Rejected, std::nullopt),
       "显示器切换拒绝回执必须包含错误消息"},
      {"rejected with three spaces", result("s", 1, 1, Status::Rejected, "   "), "显示器切换拒绝回执必须包含错误消息"},
      {"rejected with an ideographic space", result("s", 1, 1, Status::Rejected, "\u3000"),
       "显示器切换拒绝回执必须包含错误消息"},
      {"rejected with 512 bytes", result("s", 1, 1, Status::Rejected, std::string(512, 'm')), std::nullopt},
      {"rejected with 171 three-byte characters", result("s", 1, 1, Status::Rejected, three_byte_chars(171)),
       "显示器切换回执错误消息超过 512 字节"},
  };
  for (const auto& c : cases) {
    auto r = validate_display_switch_result(c.frame);
    if (c.error) {
      // Stops the test on an unexpected success, because error() below needs a failed result.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(display_message(r.error()), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
}

// A display's name and a refusal's message are blank by the same rule: only white space,
// Unicode's included.
TEST(DisplayTexts, OneRuleForBlank) {
  // White space around other characters does not make a text blank, as the last row shows.
  struct Case {
    const char* text;
    bool blank;
  } cases[] = {{"   ", true},
               {"\t\r\n", true},
               {"\u3000", true},
               {"\u00a0\u2003", true},
               {" \u3000 ", true},
               {"DP-1", false},
               {"\u3000显示器\u3000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The other fields are valid here and in the descriptor below, so the outcome depends on the
    // text alone.
    const DisplaySwitchResultFrame refusal{"s", 1, 1, 1, Status::Rejected, std::string(c.text)};
    EXPECT_EQ(!validate_display_switch_result(refusal).has_value(), c.blank);
    auto named = validate_display_descriptors(0, {RemoteDisplayDescriptor{0, c.text, 1920, 1080, true}});
    if (c.blank) {
      ASSERT_FALSE(named.has_value());
      EXPECT_EQ(display_message(named.error()), "Host 显示器 0 的名称不能为空");
    } else {
      EXPECT_TRUE(named.has_value()) << display_message(named.error());
    }
  }
}

TEST(DisplaySwitchResult, RefusalsAreAlwaysSendable) {
  // rejected_display_switch_result() adjusts the text it is given so that the frame validates: a
  // blank message becomes a default one and a long one is cut.
  const auto spaces = rejected_display_switch_result("s", 2, 3, 1, "   ");
  EXPECT_EQ(spaces, (DisplaySwitchResultFrame{"s", 2, 3, 1, Status::Rejected, "显示器切换失败"}));
  EXPECT_EQ(rejected_display_switch_result("s", 2, 3, 1, "").message, "显示器切换失败");
  // Only a blank text is replaced; spaces around a real one are kept, not trimmed.
  EXPECT_EQ(rejected_display_switch_result("s", 2, 3, 1, " 保留空白 ").message, " 保留空白 ");
  const auto cut = rejected_display_switch_result("s", 2, 3, 1, three_byte_chars(200));  // 600 bytes
  // 512 bytes would end two bytes into the 171st character, so the cut goes back to the last whole
  // one: 170 x 3 = 510.
  EXPECT_EQ(cut.message->size(), 510u);
  EXPECT_EQ(*cut.message, three_byte_chars(170));
  // What the cut leaves must not be blank either.
  const auto blank_after_cut = rejected_display_switch_result("s", 2, 3, 1, std::string(512, ' ') + "x");
  // The text has 513 bytes, and the cut takes off the final x and leaves 512 spaces. The blank
  // test must therefore come after the cut, or the result would fail validation.
  EXPECT_EQ(blank_after_cut.message, "显示器切换失败");
  EXPECT_TRUE(validate_display_switch_result(blank_after_cut).has_value());
}

TEST(DisplayFrames, WrittenInKeyOrderAndReadBack) {
  const DisplayControlFrame request{"s-1", 4, 2, 1};
  // Compared as text, so the order of the keys and the lack of spaces are fixed too.
  EXPECT_EQ(write_switch_display_message(request).value(),
            R"({"type":"SWITCH_DISPLAY","sessionId":"s-1","grantVersion":4,"seq":2,"displayId":1})");
  EXPECT_EQ(parse_switch_display_message(*write_switch_display_message(request)).value(), request);

  // A success has no message, and the key is then left out, not written as null.
  const DisplaySwitchResultFrame committed{"s-1", 4, 2, 1, Status::Committed, std::nullopt};
  EXPECT_EQ(
      write_display_switch_result_message(committed).value(),
      R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s-1","grantVersion":4,"seq":2,"displayId":1,"status":"COMMITTED"})");
  const auto rejected = rejected_display_switch_result("s-1", 4, 2, 1, "不行");
  EXPECT_EQ(
      write_display_switch_result_message(rejected).value(),
      R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s-1","grantVersion":4,"seq":2,"displayId":1,"status":"REJECTED","message":"不行"})");
  EXPECT_EQ(parse_display_switch_result_message(*write_display_switch_result_message(rejected)).value(), rejected);

  // The current display is 1, and a name with a space and non-ASCII characters is written
  // unescaped.
  const DisplayInfoFrame info{"s-1", 4, 1, 1, {{0, "显示器 1", 1920, 1080, false}, {1, "B", 1280, 1024, true}}};
  // The three literals join into one line of JSON.
  EXPECT_EQ(
      write_display_info_message(info).value(),
      R"({"type":"DISPLAY_INFO","sessionId":"s-1","grantVersion":4,"revision":1,"currentDisplayId":1,"displays":[)"
      R"({"id":0,"name":"显示器 1","width":1920,"height":1080,"isPrimary":false},)"
      R"({"id":1,"name":"B","width":1280,"height":1024,"isPrimary":true}]})");
  EXPECT_EQ(parse_display_info_message(*write_display_info_message(info)).value(), info);
}

TEST(DisplayFrames, ReadingRules) {
  const char* valid_result =
      R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s","grantVersion":1,"seq":1,"displayId":0,"status":"COMMITTED"})";
  // `reads` tells whether the text parses. A null message and an unknown key are accepted, while a
  // repeated key is refused even though both values are the same.
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  } results[] = {
      {"valid", valid_result, true},
      {"message null",
       R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s","grantVersion":1,"seq":1,"displayId":0,"status":"COMMITTED","message":null})",
       true},
      {"extra key",
       R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s","grantVersion":1,"seq":1,"displayId":0,"status":"REJECTED","message":"m","x":{}})",
       true},
      {"status in lower case",
       R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s","grantVersion":1,"seq":1,"displayId":0,"status":"committed"})",
       false},
      {"other tag",
       R"({"type":"SWITCH_DISPLAY","sessionId":"s","grantVersion":1,"seq":1,"displayId":0,"status":"COMMITTED"})",
       false},
      {"repeated key",
       R"({"type":"DISPLAY_SWITCH_RESULT","seq":1,"sessionId":"s","grantVersion":1,"seq":1,"displayId":0,"status":"COMMITTED"})",
       false},
      {"missing display",
       R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s","grantVersion":1,"seq":1,"status":"COMMITTED"})", false},
  };
  for (const auto& c : results) EXPECT_EQ(parse_display_switch_result_message(c.text).has_value(), c.reads) << c.name;

  // Takes the numbers as text, so that forms an integer could not hold can be put in. The extra
  // keys "x" and "more" show that unknown keys pass at both levels.
  const auto info = [](std::string revision, std::string current) {
    return R"({"type":"DISPLAY_INFO","sessionId":"s","grantVersion":1,"revision":)" + revision +
           R"(,"currentDisplayId":)" + current +
           R"(,"displays":[{"id":0,"name":"A","width":10,"height":10,"isPrimary":true,"x":1}],"more":true})";
  };
  EXPECT_TRUE(parse_display_info_message(info("1", "0")).has_value());
  EXPECT_FALSE(parse_display_info_message(info("1.5", "0")).has_value());
  // 1e3 is a whole number in value, but the exponent form is refused like a fraction.
  EXPECT_FALSE(parse_display_info_message(info("1e3", "0")).has_value());
  // 4294967296 is 2^32, one more than a 32-bit display id can hold.
  EXPECT_FALSE(parse_display_info_message(info("1", "4294967296")).has_value());

  // Reading does not depend on the key order that writing keeps: here the type comes last.
  EXPECT_EQ(parse_switch_display_message(
                R"({"displayId":3,"seq":2,"grantVersion":1,"sessionId":"s","type":"SWITCH_DISPLAY"})")
                .value(),
            (DisplayControlFrame{"s", 1, 2, 3}));
  // A display id is unsigned, so -1 does not read.
  EXPECT_FALSE(parse_switch_display_message(
                   R"({"type":"SWITCH_DISPLAY","sessionId":"s","grantVersion":1,"seq":2,"displayId":-1})")
                   .has_value());
}

TEST(DisplayInfoFrame, FrameRulesComeBeforeTheDescriptors) {
  const std::vector<RemoteDisplayDescriptor> none;
  const std::vector<RemoteDisplayDescriptor> one{{0, "A", 10, 10, true}};
  // The first row has an empty session, version 0, revision 0 and no displays, and the fourth has
  // revision 0 and no displays, yet both name the frame's own rule. The last row shows that a
  // session of exactly 128 bytes passes.
  struct Case {
    DisplayInfoFrame frame;
    std::optional<std::string> error;
  } cases[] = {
      {{"", 0, 0, 0, none}, "显示器信息帧的会话标识不能为空"},
      {{std::string(129, 's'), 1, 1, 0, one}, "显示器信息帧的会话标识超过 128 字节"},
      {{"s", 0, 1, 0, one}, "显示器信息帧的授权版本必须大于零"},
      {{"s", 1, 0, 0, none}, "显示器信息帧的修订号必须大于零"},
      {{"s", 1, 1, 0, none}, "Host 没有可用显示器"},
      {{"s", 1, 1, 5, one}, "Host 当前显示器不存在: 5"},
      {{std::string(128, 's'), 1, 1, 0, one}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_display_info_frame(c.frame);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_message(r.error()), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(DisplayErrors, Texts) {
  using CK = DisplayControlChannelError::Kind;
  using IK = DisplayInfoChannelError::Kind;
  // Used by itself here and nested in the table below, where the outer prefix is put before its
  // full text.
  const auto repeated = DisplayControlFrameError::policy(AuthorizationGrantError::Kind::SequenceNotIncreasing);
  EXPECT_EQ(display_message(repeated), "显示器控制策略拒绝: 消息序号必须严格递增");
  EXPECT_EQ(display_message(DisplayControlFrameError::policy(AuthorizationGrantError::Kind::Expired)),
            "显示器控制策略拒绝: 授权已过期");
  // too_large() takes the limit first and then the actual size, and texts given to send_failed()
  // and rejected() are appended unchanged after their prefix.
  struct Case {
    std::string actual;
    const char* text;
  } cases[] = {
      {display_message(DisplayControlChannelError(CK::Empty)), "显示器控制消息不能为空"},
      {display_message(DisplayControlChannelError::too_large(8192, 9000)), "显示器控制消息超过 8192 字节: 9000"},
      {display_message(DisplayControlChannelError(CK::SerializeFailed)), "显示器控制帧序列化失败"},
      {display_message(DisplayControlChannelError(CK::InvalidFrame)), "显示器控制消息不是有效控制帧"},
      {display_message(DisplayControlChannelError::result_check(repeated)),
       "显示器切换结果帧校验失败: 显示器控制策略拒绝: 消息序号必须严格递增"},
      {display_message(DisplayControlChannelError::rejected("忙")), "被控端拒绝显示器切换: 忙"},
      {display_message(DisplayControlChannelError(CK::SwitchPending)), "已有显示器切换请求正在等待被控端确认"},
      {display_message(DisplayControlChannelError(CK::ChannelUnavailable)), "显示器控制 DataChannel 不可用"},
      {display_message(DisplayControlChannelError::send_failed("x")), "显示器控制 DataChannel 发送失败: x"},
      {display_message(DisplayInfoChannelError(IK::Empty)), "显示器信息消息不能为空"},
      {display_message(DisplayInfoChannelError::too_large(8192, 8193)), "显示器信息消息超过 8192 字节: 8193"},
      {display_message(DisplayInfoChannelError(IK::SerializeFailed)), "显示器信息帧序列化失败"},
      {display_message(DisplayInfoChannelError(IK::InvalidFrame)), "显示器信息消息不是有效信息帧"},
      {display_message(DisplayInfoChannelError::frame_check(DisplayInfoError(DisplayInfoError::Kind::RevisionZero))),
       "显示器信息帧校验失败: 显示器信息帧的修订号必须大于零"},
      {display_message(DisplayInfoChannelError::send_failed("display info data channel did not open")),
       "显示器信息 DataChannel 发送失败: display info data channel did not open"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.text);
}

}  // namespace
}  // namespace velmar::remote_control
