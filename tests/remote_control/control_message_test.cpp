/*
 * Tests how a raw control channel text is sorted by its type label and decoded, and how errors
 * around it are worded. read_control_message_type picks out the label alone, while
 * decode_host_inbound_message gives a variant holding an input frame, a display frame or a file
 * request. kInput is the valid message that padded_input stretches to an exact size and that the
 * last checks decode in full. Error texts are compared literally, so rewording one means changing
 * it here too.
 */
#include "remote_control/control_message.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

constexpr const char* kInput =
    R"({"type":"INPUT","sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"text","text":"x"}})";

// The object itself is the first level, so levels - 1 brackets follow: nested(127) holds 126
// arrays and still decodes, nested(128) does not. levels must be at least 2, since 1 would leave
// the member without a value.
std::string nested(int levels) {  // an INPUT whose extra member holds arrays nested to `levels` in all
  return R"({"type":"INPUT","sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"text","text":"x"},"x":)" +
         std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// size must be at least 101: kInput has 92 bytes and the empty pad member adds 9. For 8192 that
// leaves 8091 letters to insert.
std::string padded_input(std::size_t size) {  // a valid INPUT of exactly that many bytes
  std::string text = kInput;
  text.insert(text.size() - 1, ",\"pad\":\"\"");
  // Two characters from the end lies between the quotes of the empty pad value. The length is
  // taken with the pad member already in place.
  text.insert(text.size() - 2, std::string(size - text.size(), 'p'));
  return text;
}

TEST(ControlEnvelope, ReadsOnlyTheType) {
  // The "type" inside the nested object neither wins over the outer one nor counts as a
  // repetition.
  EXPECT_EQ(read_control_message_type(R"({"a":{"type":1},"type":"X","b":[1,{"c":2}]})").value(), "X");
  EXPECT_EQ(read_control_message_type(R"(["INPUT",{"x":1}])").value(), "INPUT");
  EXPECT_EQ(read_control_message_type(" {\"type\":\"X\"} \n").value(), "X");
  // Members other than "type" are skipped unread, repeated ones included.
  EXPECT_EQ(read_control_message_type(R"({"type":"X","a":1,"a":2})").value(), "X");
  // A missing, repeated or non-text label, a second value after the first, a bare string and
  // cut-off text all give no type.
  for (const char* bad : {R"({"a":1})", R"({"type":5})", R"([])", R"([5,"INPUT"])", R"({"type":"X","type":"X"})",
                          R"({"type":"X"} {})", R"("INPUT")", R"({"type":["X"]})", "", "{"})
    EXPECT_FALSE(read_control_message_type(bad).has_value()) << bad;
}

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
      {"repeated member", R"({"type":"INPUT","seq":1,"sessionId":"s","grantVersion":1,"seq":2,"event":{"type":"text","text":"x"}})",
       "输入控制消息无效: 输入通道消息不是有效输入帧"},
      {"extra member", R"({"type":"INPUT","sessionId":"s","grantVersion":1,"seq":1,"event":{"type":"text","text":"x"},"z":0})",
       std::nullopt},
      {"127 levels", nested(127), std::nullopt},
      {"128 levels", nested(128), "控制通道消息缺少有效的 type 标签"},
      {"lower case", R"({"type":"input"})", "控制通道消息类型不受支持: input"},
      {"a DECISION after the handshake", R"({"type":"DECISION","sessionId":"s"})", "控制通道消息类型不受支持: DECISION"},
      {"clipboard commit", R"({"type":"FILE_CLIPBOARD_COMMIT_REQUEST","request_id":"r","paths":[]})",
       "控制通道消息类型不受支持: FILE_CLIPBOARD_COMMIT_REQUEST"},
      {"a broken switch", R"({"type":"SWITCH_DISPLAY","sessionId":"s"})", "显示器控制消息无效: 显示器控制消息不是有效控制帧"},
      {"a switch", R"({"type":"SWITCH_DISPLAY","sessionId":"","grantVersion":0,"seq":0,"displayId":0})", std::nullopt},
      {"a broken listing", R"({"type":"FILE_LIST_REQUEST","request_id":"r"})", "文件传输消息无效: 文件传输消息无效"},
      {"a listing", R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"/"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_host_inbound_message(c.text);
    if (c.error) {
      // Stops the test if the text decoded, because error() may not be read from a result that
      // holds a value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(display_message(r.error()), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << display_message(r.error());
    }
  }
  // The table tells only whether a text decodes, so these checks pin which alternative of the
  // variant it becomes.
  auto listing = decode_host_inbound_message(R"({"type":"FILE_LIST_REQUEST","request_id":"r","path":"/"})");
  EXPECT_TRUE(std::holds_alternative<FileTransferRequest>(*listing));
  auto input = decode_host_inbound_message(kInput);
  EXPECT_EQ(std::get<OwnedInputWireFrame>(*input), (OwnedInputWireFrame{"s", 1, 1, input_event::Text{"x"}}));
  EXPECT_TRUE(std::holds_alternative<DisplayControlFrame>(
      *decode_host_inbound_message(R"({"type":"SWITCH_DISPLAY","sessionId":"s","grantVersion":1,"seq":1,"displayId":0})")));
}

TEST(InputDispatchError, NestedTexts) {
  // The outer error puts its own prefix before the inner error's text. The two ControlChannelError
  // cases at the end wrap nothing and stand alone.
  EXPECT_EQ(display_message(InputDispatchError(AuthorizationGrantError(AuthorizationGrantError::Kind::InputNotAllowed))),
            "输入策略拒绝: 当前会话不允许输入");
  EXPECT_EQ(display_message(InputDispatchError(RemoteInputFrameError(RemoteInputFrameError::Kind::SequenceNotIncreasing))),
            "输入帧校验失败: 输入帧序号必须严格递增");
  EXPECT_EQ(display_message(InputDispatchError(InputChannelError(InputChannelError::Kind::ChannelClosed))),
            "输入通道错误: 输入 DataChannel 已关闭，请重新连接");
  EXPECT_EQ(display_message(InputDispatchError(NativeInputError::unsupported_key("Semicolon"))),
            "原生输入注入失败: 键码 Semicolon 不受支持");
  EXPECT_EQ(display_message(ControlChannelError(ControlChannelError::Kind::InvalidDecision)), "授权决策消息无效");
  EXPECT_EQ(display_message(ControlChannelError(ControlChannelError::Kind::ChannelUnavailable)), "控制 DataChannel 不可用");
}

}  // namespace
}  // namespace velmar::remote_control
