/*
 * Checks how text from the control channel becomes a typed message, with one decoder for what the
 * host receives and one for what the controller receives. A text passes through stages: emptiness
 * and size, then the type label read from the whole text, then the reader for that type, and for
 * some messages a check of the values. The expected error text shows which stage refused it, so
 * the tables pin the order of the stages as well as their limits. After each table a few messages
 * are decoded again to check the resulting type or contents. The helpers build texts that sit
 * exactly on a size or depth limit.
 */
#include "remote_control/control/control_message.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

// A complete INPUT ending in its closing brace. The padding helper and the trailing-text case rely
// on that ending.
constexpr const char* kInput =
    R"({"type":"INPUT","sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"text","text":"x"}})";

// The outer object counts as the first level, so nested(127) holds 126 arrays and is the deepest
// text accepted, while nested(128) is refused.
std::string nested(int levels) {  // an INPUT whose extra member holds arrays nested to `levels` in all
  return R"({"type":"INPUT","sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"text","text":"x"},"x":)" +
         std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

std::string padded_input(std::size_t size) {  // a valid INPUT of exactly that many bytes
  std::string text = kInput;
  // Adds an empty member just before the closing brace. Unknown members are accepted, so the
  // message stays valid at whatever length the padding gives it.
  text.insert(text.size() - 1, ",\"pad\":\"\"");
  // The text now ends with two quotes and a brace, so two from the end lies between the quotes.
  // The size must be at least that of kInput plus the 9 bytes just added, or the unsigned
  // subtraction wraps.
  text.insert(text.size() - 2, std::string(size - text.size(), 'p'));
  return text;
}

TEST(ControlEnvelope, ReadsOnlyTheType) {
  // The "type" inside the nested object is not taken for the label; only a member of the outermost
  // object counts.
  EXPECT_EQ(read_control_message_type(R"({"a":{"type":1},"type":"X","b":[1,{"c":2}]})").value(), "X");
  // The array form carries the label as its first element.
  EXPECT_EQ(read_control_message_type(R"(["INPUT",{"x":1}])").value(), "INPUT");
  EXPECT_EQ(read_control_message_type(" {\"type\":\"X\"} \n").value(), "X");
  // Members other than "type" are skipped unread, repeated ones included.
  EXPECT_EQ(read_control_message_type(R"({"type":"X","a":1,"a":2})").value(), "X");
  // A repeated "type" is refused although other repeated members are skipped. The whole text must
  // be one value: a second object after the first fails, and so does a truncated one.
  for (const char* bad : {R"({"a":1})", R"({"type":5})", R"([])", R"([5,"INPUT"])", R"({"type":"X","type":"X"})",
                          R"({"type":"X"} {})", R"("INPUT")", R"({"type":["X"]})", "", "{"})
    EXPECT_FALSE(read_control_message_type(bad).has_value()) << bad;
}

// The size limit counts the whole text, so 8192 bytes pass and 8193 do not. Since the label comes
// from reading the entire text, a valid INPUT followed by "x" is reported as lacking a type, not
// as a bad input. A repeated "seq" gets past that stage and is refused by the input reader. Labels
// are case-sensitive, and an unsupported one is quoted in the error. The switch with an empty
// session and zero numbers shows that this decoder checks the shape of a switch, not its values.
TEST(HostDecoder, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // nothing: decodes
  } cases[] = {
      {"empty", "", "控制通道消息不能为空"},
      {"8192 bytes", padded_input(8192), std::nullopt},
      {"8193 bytes", padded_input(8193), "控制通道消息超过 8192 字节: 8193"},
      {"no type", R"({"sessionId":"s"})", "控制通道消息缺少有效的 type 标签"},
      {"numeric type", R"({"type":5})", "控制通道消息缺少有效的 type 标签"},
      {"empty array", "[]", "控制通道消息缺少有效的 type 标签"},
      {"two types", R"({"type":"INPUT","type":"INPUT"})", "控制通道消息缺少有效的 type 标签"},
      {"not JSON", "INPUT", "控制通道消息缺少有效的 type 标签"},
      {"only the type", R"({"type":"INPUT"})", "输入控制消息无效: 输入通道消息不是有效输入帧"},
      {"array form", R"(["INPUT"])", "输入控制消息无效: 输入通道消息不是有效输入帧"},
      {"repeated member",
       R"({"type":"INPUT","seq":1,"sessionId":"s","grantVersion":1,"seq":2,"event":{"type":"text","text":"x"}})",
       "输入控制消息无效: 输入通道消息不是有效输入帧"},
      {"extra member",
       R"({"type":"INPUT","sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"text","text":"x"},"z":0})",
       std::nullopt},
      {"127 levels", nested(127), std::nullopt},
      {"128 levels", nested(128), "输入控制消息无效: 输入通道消息不是有效输入帧"},
      // The envelope has no depth of its own: only the message's reader refuses the depth.
      {"128 levels before the type", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"type":"INPUT"})",
       "输入控制消息无效: 输入通道消息不是有效输入帧"},
      {"4000 levels before the type",
       R"({"x":)" + std::string(3999, '[') + std::string(3999, ']') + R"(,"type":"INPUT"})",
       "输入控制消息无效: 输入通道消息不是有效输入帧"},
      {"128 levels in a switch",
       R"({"type":"SWITCH_DISPLAY","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "显示器控制消息无效: 显示器控制消息不是有效控制帧"},
      // Not JSON is a missing type, even when the type comes first.
      {"broken after the type", R"({"type":"INPUT","sessionId":)", "控制通道消息缺少有效的 type 标签"},
      {"text after the type", R"({"type":"X"}x)", "控制通道消息缺少有效的 type 标签"},
      {"text after an input", std::string(kInput) + "x", "控制通道消息缺少有效的 type 标签"},
      {"a second value", R"({"type":"SWITCH_DISPLAY"} {})", "控制通道消息缺少有效的 type 标签"},
      {"a type that is not a string, then another", R"({"type":1,"type":"INPUT"})", "控制通道消息缺少有效的 type 标签"},
      {"lower case", R"({"type":"input"})", "控制通道消息类型不受支持: input"},
      {"a DECISION after the handshake", R"({"type":"DECISION","sessionId":"s"})",
       "控制通道消息类型不受支持: DECISION"},
      {"clipboard commit", R"({"type":"FILE_CLIPBOARD_COMMIT_REQUEST","request_id":"r","paths":[]})",
       "控制通道消息类型不受支持: FILE_CLIPBOARD_COMMIT_REQUEST"},
      {"a broken switch", R"({"type":"SWITCH_DISPLAY","sessionId":"s"})",
       "显示器控制消息无效: 显示器控制消息不是有效控制帧"},
      {"a switch", R"({"type":"SWITCH_DISPLAY","sessionId":"","grantVersion":0,"seq":0,"displayId":0})", std::nullopt},
      {"a broken listing", R"({"type":"FILE_LIST_REQUEST","request_id":"r"})", "文件传输消息无效: 文件传输消息无效"},
      {"a listing", R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"/"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_host_inbound_message(c.text);
    if (c.error) {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only if
      // decoding failed.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(display_message(r.error()), *c.error) << c.name;
    } else {
      // The error after the colon is read only when the check fails, since gtest evaluates the
      // streamed message just in that case.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << display_message(r.error());
    }
  }
  // The table shows that a text decodes but not into what, so one message of each family is
  // decoded again to check which alternative it becomes.
  auto listing = decode_host_inbound_message(R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"/"})");
  EXPECT_TRUE(std::holds_alternative<FileTransferRequest>(*listing));
  auto input = decode_host_inbound_message(kInput);
  // Compares the whole frame: session, grant version, sequence and event.
  EXPECT_EQ(std::get<OwnedInputWireFrame>(*input), (OwnedInputWireFrame{"s", 1, 1, input_event::Text{"x"}}));
  EXPECT_TRUE(std::holds_alternative<DisplayControlFrame>(*decode_host_inbound_message(
      R"({"type":"SWITCH_DISPLAY","sessionId":"s","grantVersion":1,"seq":1,"displayId":0})")));
}

// A DISPLAY_INFO text with one display; `fields` replaces the frame's own numbers.
std::string display_info(std::string fields = R"("grantVersion":1,"revision":1,"currentDisplayId":0)",
                         std::string extra = "") {
  // `extra` goes straight after `fields`, so it must bring its own leading comma, and `fields`
  // must not end with one.
  return R"({"type":"DISPLAY_INFO","sessionId":"s",)" + fields + extra +
         R"(,"displays":[{"id":0,"name":"DP-1","width":1920,"height":1080,"isPrimary":true}]})";
}
// The caller writes the status and message members itself, which lets the cases tell an absent
// message from a null one and from an empty string.
std::string switch_result(std::string status_and_message) {
  return R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s","grantVersion":1,"seq":1,"displayId":0,)" +
         status_and_message + "}";
}
std::string padded_display_info(std::size_t size) {
  // The size with an empty pad member, 9 bytes more than the plain text. The requested size must
  // not be smaller than this, or the subtraction below wraps.
  const std::size_t bare = display_info().size() + std::string_view(R"(,"pad":"")").size();
  // The fields have to be spelled out to reach the second parameter. They must equal the default,
  // because `bare` was measured with it.
  return display_info(R"("grantVersion":1,"revision":1,"currentDisplayId":0)",
                      R"(,"pad":")" + std::string(size - bare, 'p') + "\"");
}

TEST(ControllerDecoder, Cases) {
  std::string three_byte_513;
  // The character takes three bytes in UTF-8, so 171 of them make 513 bytes. The message limit of
  // 512 is thus shown to count bytes, not characters.
  for (int i = 0; i < 171; ++i) three_byte_513 += "界";
  // Used where the text does not fit the frame's types: a revision of 1.5 or 1e3, or a display id
  // of 4294967296, one more than 32 bits hold. Revision 0 and display 3 do fit, so they reach the
  // value check and get its more specific text.
  const std::string info_invalid = "显示器信息消息无效: 显示器信息消息不是有效信息帧";
  const std::string switch_invalid = "显示器控制消息无效: 显示器控制消息不是有效控制帧";
  // Prefix for results that parse but break a rule. COMMITTED accepts an absent or null message
  // but not an empty string; REJECTED needs one that is more than spaces.
  const std::string result_check = "显示器控制消息无效: 显示器切换结果帧校验失败: ";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // nothing: decodes
  } cases[] = {
      {"empty", "", "控制通道消息不能为空"},
      {"8192 bytes", padded_display_info(8192), std::nullopt},
      {"8193 bytes", padded_display_info(8193), "控制通道消息超过 8192 字节: 8193"},
      {"no type", R"({"sessionId":"s"})", "控制通道消息缺少有效的 type 标签"},
      {"numeric type", R"({"type":5})", "控制通道消息缺少有效的 type 标签"},
      {"two types", R"({"type":"DISPLAY_INFO","type":"DISPLAY_INFO"})", "控制通道消息缺少有效的 type 标签"},
      {"128 levels",
       display_info(R"("grantVersion":1,"revision":1,"currentDisplayId":0)",
                    R"(,"z":)" + std::string(127, '[') + std::string(127, ']')),
       info_invalid},
      {"text after the type", R"({"type":"X"}x)", "控制通道消息缺少有效的 type 标签"},
      {"text after a display info", display_info() + "]", "控制通道消息缺少有效的 type 标签"},
      {"lower case", R"({"type":"display_info"})", "控制通道消息类型不受支持: display_info"},
      {"empty type", R"({"type":""})", "控制通道消息类型不受支持: "},
      {"a host's message", R"({"type":"INPUT"})", "控制通道消息类型不受支持: INPUT"},
      {"display info", display_info(), std::nullopt},
      {"extra member", display_info(R"("grantVersion":1,"revision":1,"currentDisplayId":0)", R"(,"z":{"a":[1]})"),
       std::nullopt},
      {"revision 0", display_info(R"("grantVersion":1,"revision":0,"currentDisplayId":0)"),
       "显示器信息消息无效: 显示器信息帧校验失败: 显示器信息帧的修订号必须大于零"},
      {"revision 1.5", display_info(R"("grantVersion":1,"revision":1.5,"currentDisplayId":0)"), info_invalid},
      {"revision 1e3", display_info(R"("grantVersion":1,"revision":1e3,"currentDisplayId":0)"), info_invalid},
      {"current id past u32", display_info(R"("grantVersion":1,"revision":1,"currentDisplayId":4294967296)"),
       info_invalid},
      {"missing current", display_info(R"("grantVersion":1,"revision":1,"currentDisplayId":3)"),
       "显示器信息消息无效: 显示器信息帧校验失败: Host 当前显示器不存在: 3"},
      {"committed", switch_result(R"("status":"COMMITTED")"), std::nullopt},
      {"committed, null message", switch_result(R"("status":"COMMITTED","message":null)"), std::nullopt},
      {"committed with \"\"", switch_result(R"("status":"COMMITTED","message":"")"),
       result_check + "显示器切换成功回执不能包含错误消息"},
      {"rejected, spaces", switch_result(R"("status":"REJECTED","message":"   ")"),
       result_check + "显示器切换拒绝回执必须包含错误消息"},
      {"rejected, 512 bytes", switch_result(R"("status":"REJECTED","message":")" + std::string(512, 'm') + "\""),
       std::nullopt},
      {"rejected, 513 bytes in 171 characters",
       switch_result(R"("status":"REJECTED","message":")" + three_byte_513 + "\""),
       result_check + "显示器切换回执错误消息超过 512 字节"},
      {"lower-case status", switch_result(R"("status":"committed")"), switch_invalid},
      {"seq 0",
       R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s","grantVersion":1,"seq":0,"displayId":0,"status":"COMMITTED"})",
       result_check + "显示器切换回执的请求序号必须大于零"},
      {"a broken decision", R"({"type":"DECISION","sessionId":"s"})", "授权决策消息无效"},
      {"a decision",
       R"({"type":"DECISION","sessionId":"s","seq":1,"approved":true,"grantedCapabilities":["view_screen"],)"
       R"("grantVersion":2,"expiresInSeconds":60,"reasonCode":null,"signature":"x"})",
       std::nullopt},
      {"a broken file response", R"({"type":"FILE_RESPONSE","ok":true})", "文件传输消息无效: 文件传输消息无效"},
      {"a file response", R"({"type":"FILE_RESPONSE","request_id":"r","ok":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_controller_inbound_message(c.text);
    if (c.error) {
      // Stops the test here when a bad text decodes, since there would be no error to read below.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(display_message(r.error()), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << display_message(r.error());
    }
  }
  // The 8193-byte case proves its length through the number in its error, but the 8192-byte case
  // would also pass with a shorter text, so the helper's size is checked directly.
  EXPECT_EQ(padded_display_info(8192).size(), 8192u);
  // value() throws if decoding fails, so the test fails here instead of reading a missing frame.
  auto info = decode_controller_inbound_message(display_info()).value();
  // The order is session, grant version, revision, current display id and then the displays. The
  // current id, 0, has to be among those displays.
  EXPECT_EQ(std::get<DisplayInfoFrame>(info),
            (DisplayInfoFrame{"s", 1, 1, 0, {RemoteDisplayDescriptor{0, "DP-1", 1920, 1080, true}}}));
  auto result = decode_controller_inbound_message(switch_result(R"("status":"REJECTED","message":"no")")).value();
  EXPECT_EQ(std::get<DisplaySwitchResultFrame>(result),
            (DisplaySwitchResultFrame{"s", 1, 1, 0, DisplaySwitchStatus::Rejected, "no"}));
  // A revocation may leave out its reason code.
  auto revocation = decode_controller_inbound_message(
      R"({"type":"DECISION","sessionId":"s","seq":1,"approved":false,"grantedCapabilities":[],)"
      R"("grantVersion":2,"expiresInSeconds":0,"signature":"x"})");
  // Must stop on failure, because the next line dereferences the result.
  ASSERT_TRUE(revocation.has_value());
  // A decision arrives inside the handshake message type, so two steps are needed to reach it. The
  // controller accepts it on this channel, while the host's decoder refuses the same label as
  // unsupported.
  EXPECT_TRUE(std::holds_alternative<Decision>(std::get<SessionHandshakeMessage>(*revocation)));
}

TEST(InputDispatchError, NestedTexts) {
  // The dispatch error adds a prefix for the stage that failed and then the cause's own text, so
  // the same grant error reads differently here than under the authorization prefix of the channel
  // runtime.
  EXPECT_EQ(
      display_message(InputDispatchError(AuthorizationGrantError(AuthorizationGrantError::Kind::InputNotAllowed))),
      "输入策略拒绝: 当前会话不允许输入");
  EXPECT_EQ(
      display_message(InputDispatchError(RemoteInputFrameError(RemoteInputFrameError::Kind::SequenceNotIncreasing))),
      "输入帧校验失败: 输入帧序号必须严格递增");
  EXPECT_EQ(display_message(InputDispatchError(InputChannelError(InputChannelError::Kind::ChannelClosed))),
            "输入通道错误: 输入 DataChannel 已关闭，请重新连接");
  // This cause carries data: the key name given to it appears inside the text.
  EXPECT_EQ(display_message(InputDispatchError(NativeInputError::unsupported_key("Semicolon"))),
            "原生输入注入失败: 键码 Semicolon 不受支持");
  // This kind has no nested cause, so its text stands alone, just as in the broken decision case
  // of the controller table.
  EXPECT_EQ(display_message(ControlChannelError(ControlChannelError::Kind::InvalidDecision)), "授权决策消息无效");
  EXPECT_EQ(display_message(ControlChannelError(ControlChannelError::Kind::ChannelUnavailable)),
            "控制 DataChannel 不可用");
}

}  // namespace
}  // namespace velmar::remote_control
