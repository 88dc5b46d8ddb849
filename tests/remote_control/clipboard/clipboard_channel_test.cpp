// Clipboard frames, their checks in order, the grant copy, the sequence guard and the texts.
#include "remote_control/clipboard/clipboard_channel.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using GE = AuthorizationGrantError::Kind;
using CK = ClipboardChannelError::Kind;
using FE = ClipboardFrameError;
using D = ClipboardDirection;

// Gives the round trip a text that mixes raw UTF-8 with characters JSON must escape, and gives the
// validation rows their passing base: session-1, version 3 and sequence 7 match the expectations
// most rows use.
ClipboardFrame sample() { return ClipboardFrame{"session-1", 3, 7, D::ControllerToHost, "你好\tworld\r\n"}; }

// The expected string is compared byte for byte, so member order and the lack of white space are
// part of the contract. It also has a contentType that the frame struct is not given here: the
// writer adds it. Tab, CR and LF come out as two-character escapes while the Chinese text stays as
// plain UTF-8.
TEST(ClipboardFrame, WritesCompactJsonInMemberOrderAndReadsItBack) {
  auto json = write_clipboard_frame(sample());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"sessionId\":\"session-1\",\"grantVersion\":3,\"seq\":7,\"direction\":\"controller_to_host\","
            "\"contentType\":\"text_plain_utf8\",\"text\":\"你好\\tworld\\r\\n\"}");
  auto back = parse_clipboard_frame(*json);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, sample());
  // The byte 0xFF cannot occur in UTF-8, so the writer has to return an error here and not emit
  // JSON that no reader could decode.
  auto invalid = write_clipboard_frame(ClipboardFrame{"s", 1, 1, D::HostToController, "\xFF"});
  EXPECT_FALSE(invalid.has_value());
}

// Two shapes are read: an object, whose members may come in another order and with unknown names
// beside them, and an array, whose six values are known by position alone. That is why an array
// with one value fewer, one more, or the first two swapped is refused. The grantVersion row uses
// 2^64, one above the largest 64-bit value, which must fail and not wrap to 0.
TEST(ClipboardFrame, ReadingAcceptsBothFormsAndRefusesTheRest) {
  // Holds the last two members without a closing brace, so a row can append the brace, or the
  // brace and trailing characters. Rows that change contentType or text spell out the whole object
  // instead.
  const std::string tail = R"("contentType":"text_plain_utf8","text":"x")";
  const struct {
    const char* name;
    std::string json;
    bool valid;
  } rows[] = {
      {"object", R"({"sessionId":"s","grantVersion":1,"seq":2,"direction":"host_to_controller",)" + tail + "}", true},
      {"members in another order and one of another name",
       R"({"text":"x","extra":[1,{"a":2}],"seq":2,"contentType":"text_plain_utf8","direction":"host_to_controller","grantVersion":1,"sessionId":"s"})",
       true},
      {"array", R"(["s",1,2,"host_to_controller","text_plain_utf8","x"])", true},
      {"white space around",
       " \n{\"sessionId\":\"s\",\"grantVersion\":1,\"seq\":2,\"direction\":\"host_to_controller\"," + tail + "}\t",
       true},
      {"missing member", R"({"sessionId":"s","grantVersion":1,"seq":2,)" + tail + "}", false},
      {"repeated member",
       R"({"sessionId":"s","sessionId":"s","grantVersion":1,"seq":2,"direction":"host_to_controller",)" + tail + "}",
       false},
      {"unknown direction", R"({"sessionId":"s","grantVersion":1,"seq":2,"direction":"sideways",)" + tail + "}", false},
      {"another contentType",
       R"({"sessionId":"s","grantVersion":1,"seq":2,"direction":"host_to_controller","contentType":"text_html","text":"x"})",
       false},
      {"negative seq", R"({"sessionId":"s","grantVersion":1,"seq":-2,"direction":"host_to_controller",)" + tail + "}",
       false},
      {"fractional seq",
       R"({"sessionId":"s","grantVersion":1,"seq":2.5,"direction":"host_to_controller",)" + tail + "}", false},
      {"seq as a string",
       R"({"sessionId":"s","grantVersion":1,"seq":"2","direction":"host_to_controller",)" + tail + "}", false},
      {"grantVersion above u64",
       R"({"sessionId":"s","grantVersion":18446744073709551616,"seq":2,"direction":"host_to_controller",)" + tail + "}",
       false},
      {"text as a number",
       R"({"sessionId":"s","grantVersion":1,"seq":2,"direction":"host_to_controller","contentType":"text_plain_utf8","text":5})",
       false},
      {"trailing text", R"({"sessionId":"s","grantVersion":1,"seq":2,"direction":"host_to_controller",)" + tail + "}x",
       false},
      {"a second value", R"(["s",1,2,"host_to_controller","text_plain_utf8","x"] [])", false},
      {"array of five", R"(["s",1,2,"host_to_controller","text_plain_utf8"])", false},
      {"array of seven", R"(["s",1,2,"host_to_controller","text_plain_utf8","x",0])", false},
      {"array in another order", R"([1,"s",2,"host_to_controller","text_plain_utf8","x"])", false},
      {"a string", R"("frame")", false},
  };
  for (const auto& row : rows) {
    auto f = parse_clipboard_frame(row.json);
    EXPECT_EQ(f.has_value(), row.valid) << row.name;
    // The frame is read only if parsing succeeded. Each valid row encodes the same frame, so one
    // expected value serves them all, and a row wrongly accepted is already reported by the check
    // above.
    if (f && row.valid) {
      EXPECT_EQ(*f, (ClipboardFrame{"s", 1, 2, D::HostToController, "x"})) << row.name;
    }
  }
}

// A valid frame of exactly `size` bytes: its text is padded out with 'a'.
std::string frame_json_of_size(std::size_t size) {
  // Measures the frame with an empty text first, 117 bytes, and then relies on each 'a' adding
  // exactly one byte because it needs no escape. The subtraction is unsigned, so size must be at
  // least that bare length.
  ClipboardFrame f{"s", 1, 2, D::HostToController, ""};
  const std::size_t bare = write_clipboard_frame(f)->size();
  // Beyond 65,536 text bytes, the rest goes into a member of another name.
  const std::size_t text = std::min(size - bare, kMaxClipboardTextBytes);
  f.text.assign(text, 'a');
  std::string json = *write_clipboard_frame(f);
  if (json.size() < size) {
    // The empty extra member costs 9 bytes by itself: comma, quoted name, colon and two quotes.
    // For a size of 133120, the frame with full text has 117 + 65536 = 65653 bytes, which leaves
    // 133120 - 65653 - 9 = 67458 bytes of padding. The gap must be at least 9 bytes, or this
    // unsigned subtraction wraps.
    const std::size_t pad = size - json.size() - std::string(",\"pad\":\"\"").size();
    // Inserting at size() - 1 puts the member just before the closing brace, so the result stays
    // one valid object. The reader ignores the unknown name, which lets a message reach the limit
    // while its text stays within its own.
    json.insert(json.size() - 1, ",\"pad\":\"" + std::string(pad, 'b') + "\"");
  }
  return json;
}

// The message limit and the text limit are separate, and the message limit is inclusive: 133120
// bytes pass and 133121 fail. Both messages are well-formed frames, so size alone decides between
// them.
TEST(ClipboardMessage, SizesAndShapeAreCheckedBeforeTheFrameIsUsed) {
  // The span refers to the string's own bytes and copies nothing, so the string must outlive the
  // call that reads it. The two large messages are named locals for that; the short literal below
  // becomes a temporary that lasts until its whole expression ends.
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string largest = frame_json_of_size(kMaxClipboardMessageBytes);
  // Written as a plain number to pin the limit itself as well as the helper's arithmetic;
  // comparing with the constant would let a changed limit pass unnoticed.
  ASSERT_EQ(largest.size(), 133120u);
  EXPECT_TRUE(read_clipboard_message(bytes(largest)).has_value());
  const std::string over = frame_json_of_size(kMaxClipboardMessageBytes + 1);
  ASSERT_EQ(over.size(), 133121u);
  auto too_large = read_clipboard_message(bytes(over));
  ASSERT_FALSE(too_large.has_value());
  // The error carries the actual size, which the text then shows after the limit.
  EXPECT_EQ(too_large.error(), ClipboardChannelError::message_too_large(133121));
  EXPECT_EQ(display_message(too_large.error()), "剪贴板通道消息超过 133120 字节: 133121");
  // No bytes at all is an error of its own kind, kept apart from bytes that do not form a frame,
  // as in the next check.
  EXPECT_EQ(read_clipboard_message({}).error(), ClipboardChannelError(CK::EmptyMessage));
  EXPECT_EQ(read_clipboard_message(bytes("{\"sessionId\":1}")).error(), ClipboardChannelError(CK::InvalidFrame));
}

// Each row breaks the frame in one or more ways; the first check in order names the fault.
TEST(ValidateClipboardFrame, ChecksRunInOrder) {
  const auto ok = sample();  // session-1, version 3, seq 7
  // Changes a copy, so every row starts from the valid frame and differs by its own edit alone.
  auto with = [&](auto change) {
    ClipboardFrame f = ok;
    change(f);
    return f;
  };
  // The version and the highest sequence stand for what the receiver already holds; no error means
  // the frame must pass. The text limit counts bytes, not characters: 65533 letters plus one
  // three-byte CJK character make exactly 65536. Control characters have to be judged as code
  // points, since U+0085 and U+00A0 share their first UTF-8 byte, yet one is refused and the other
  // kept. The NUL row gives an explicit length, or the string would end at "a".
  const struct {
    const char* name;
    ClipboardFrame frame;
    std::uint64_t expected_version;
    std::uint64_t highest;
    std::optional<FE> error;
  } rows[] = {
      {"valid", ok, 3, 6, std::nullopt},
      {"empty session before everything", with([](auto& f) {
         f.session_id.clear();
         f.grant_version = 0;
         f.seq = 0;
       }),
       3, 6, FE::SessionIdEmpty},
      {"129-byte session", with([](auto& f) { f.session_id.assign(129, 's'); }), 3, 6, FE::SessionIdTooLong},
      {"foreign session before version", with([](auto& f) {
         f.session_id = "other";
         f.grant_version = 9;
       }),
       3, 6, FE::ForeignSession},
      {"version mismatch before sequence", with([](auto& f) {
         f.grant_version = 2;
         f.seq = 1;
       }),
       3, 6, FE::GrantVersionMismatch},
      {"version 0 even when 0 is expected", with([](auto& f) { f.grant_version = 0; }), 0, 6, FE::GrantVersionMismatch},
      {"sequence equal to the highest", ok, 3, 7, FE::FrameSequenceNotIncreasing},
      {"text too long before its characters", with([](auto& f) { f.text = std::string(65536, 'a') + "\f"; }), 3, 6,
       FE::TextTooLong},
      {"65,536 bytes", with([](auto& f) { f.text.assign(65536, 'a'); }), 3, 6, std::nullopt},
      {"65,536 bytes of CJK and ASCII", with([](auto& f) { f.text = std::string(65533, 'a') + "界"; }), 3, 6,
       std::nullopt},
      {"65,537 bytes", with([](auto& f) { f.text.assign(65537, 'a'); }), 3, 6, FE::TextTooLong},
      {"form feed", with([](auto& f) { f.text = "a\fb"; }), 3, 6, FE::ForbiddenControlCharacter},
      {"DEL", with([](auto& f) { f.text = "a\x7F"; }), 3, 6, FE::ForbiddenControlCharacter},
      {"U+0085", with([](auto& f) { f.text = "a\u0085"; }), 3, 6, FE::ForbiddenControlCharacter},
      {"U+009F", with([](auto& f) { f.text = "\u009F"; }), 3, 6, FE::ForbiddenControlCharacter},
      {"NUL", with([](auto& f) { f.text = std::string("a\0b", 3); }), 3, 6, FE::ForbiddenControlCharacter},
      {"tab, CR and LF kept; U+00A0 is no control", with([](auto& f) { f.text = "a\tb\r\nc\u00A0"; }), 3, 6,
       std::nullopt},
  };
  for (const auto& row : rows) {
    // The sequence must be strictly above the highest: 7 passes against 6 and is refused against
    // 7.
    auto r = validate_clipboard_frame(row.frame, "session-1", row.expected_version, row.highest);
    if (row.error) {
      // Must stop the test on failure, because reading the error of a successful result is not
      // valid. In the other branch the error is read in the failure message, which gtest evaluates
      // only when the expectation fails.
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error(), *row.error) << row.name;
    } else {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << display_message(r.error());
    }
  }
}

// Each grant made here has version 4 and expires at 1000, the numbers that the tests below count
// from. The helper takes the grant's list first but passes the policy first; both have the same
// type, so a mix-up would still compile.
ClipboardTaskParts parts_with(std::vector<domain::RemoteCapability> grant_caps,
                              std::vector<domain::RemoteCapability> policy, SessionConnectionState state) {
  return make_clipboard_task_parts(std::move(policy), AuthorizationGrant{std::move(grant_caps), 4, 1000}, "session-1",
                                   D::ControllerToHost, state, nullptr, nullptr);
}

// Expiry is decided first and its bound is exclusive: 999 passes, 1000 is expired, and at 2000
// even a session awaiting approval reports expiry and not its state. After that the capability
// must be in the grant and in the policy alike; lacking it in either gives the same error.
TEST(CheckClipboardCapability, ExpiryStateGrantAndPolicy) {
  using C = domain::RemoteCapability;
  using S = SessionConnectionState;
  const std::vector<C> both{C::ViewScreen, C::ClipboardRead, C::ClipboardWrite};
  const struct {
    const char* name;
    ClipboardTaskParts parts;
    // The direction asked about is separate from the one the parts were built with, which is the
    // same in every row. It selects the capability, and the expected error names that capability.
    D direction;
    std::uint64_t now;
    std::optional<AuthorizationGrantError> error;
  } rows[] = {
      {"read while viewing", parts_with(both, both, S::ConnectedForViewing), D::HostToController, 999, std::nullopt},
      {"write with control", parts_with(both, both, S::ConnectedWithControl), D::ControllerToHost, 0, std::nullopt},
      {"at the expiry second", parts_with(both, both, S::ConnectedWithControl), D::HostToController, 1000, GE::Expired},
      {"expiry before the state", parts_with(both, both, S::AwaitingApproval), D::HostToController, 2000, GE::Expired},
      {"awaiting approval, read", parts_with(both, both, S::AwaitingApproval), D::HostToController, 1,
       AuthorizationGrantError::capability(GE::ClipboardNotAllowed, C::ClipboardRead)},
      {"awaiting approval, write", parts_with(both, both, S::AwaitingApproval), D::ControllerToHost, 1,
       AuthorizationGrantError::capability(GE::ClipboardNotAllowed, C::ClipboardWrite)},
      {"closing", parts_with(both, both, S::Closing), D::ControllerToHost, 1,
       AuthorizationGrantError::capability(GE::ClipboardNotAllowed, C::ClipboardWrite)},
      {"grant lacks read", parts_with({C::ViewScreen, C::ClipboardWrite}, both, S::ConnectedWithControl),
       D::HostToController, 1, AuthorizationGrantError::capability(GE::ClipboardNotAllowed, C::ClipboardRead)},
      {"policy lacks write", parts_with(both, {C::ViewScreen, C::ClipboardRead}, S::ConnectedWithControl),
       D::ControllerToHost, 1, AuthorizationGrantError::capability(GE::ClipboardNotAllowed, C::ClipboardWrite)},
  };
  for (const auto& row : rows) {
    auto r = check_clipboard_capability(row.parts, row.direction, row.now);
    if (row.error) {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error(), *row.error) << row.name;
    } else {
      EXPECT_TRUE(r.has_value()) << row.name;
    }
  }
  EXPECT_EQ(display_message(AuthorizationGrantError::capability(GE::ClipboardNotAllowed, C::ClipboardRead)),
            "当前会话不允许剪贴板能力: ClipboardRead");
}

TEST(RefreshClipboardGrant, LowerEqualAndHigherVersions) {
  using C = domain::RemoteCapability;
  auto parts =
      parts_with({C::ViewScreen}, {C::ViewScreen, C::ClipboardRead}, SessionConnectionState::ConnectedForViewing);
  // The copy holds version 4, so version 3 is refused, and the two checks after it make sure that
  // the refused grant left nothing behind.
  EXPECT_EQ(refresh_clipboard_grant(parts, AuthorizationGrant{{C::ViewScreen, C::ClipboardRead}, 3, 5000}).error(),
            AuthorizationGrantError(GE::VersionMismatch));
  EXPECT_EQ(parts.grant_version, 4u);
  EXPECT_EQ(parts.grant_capabilities, std::vector<C>{C::ViewScreen});

  // An equal version counts as success although its content differs: the added capability and the
  // later expiry are both ignored. A changed grant therefore takes effect only with a higher
  // version.
  ASSERT_TRUE(
      refresh_clipboard_grant(parts, AuthorizationGrant{{C::ViewScreen, C::ClipboardRead}, 4, 5000}).has_value());
  EXPECT_EQ(parts.grant_capabilities, std::vector<C>{C::ViewScreen});  // the same version changes nothing
  EXPECT_EQ(parts.grant_expires_at, 1000u);

  // Going from 4 to 6 shows that versions may skip numbers. Version, capabilities and expiry are
  // replaced together.
  ASSERT_TRUE(
      refresh_clipboard_grant(parts, AuthorizationGrant{{C::ViewScreen, C::ClipboardRead}, 6, 5000}).has_value());
  EXPECT_EQ(parts.grant_version, 6u);
  // The guard has to move with the copy, because sequence acceptance compares a frame's version
  // with the guard's and would otherwise refuse frames sent under the new grant.
  EXPECT_EQ(parts.guard.grant_version, 6u);
  EXPECT_EQ(parts.grant_expires_at, 5000u);
  EXPECT_EQ(parts.grant_capabilities, (std::vector<C>{C::ViewScreen, C::ClipboardRead}));

  // A newer grant than the copy that the guard has already gone past is refused.
  parts.guard.grant_version = 9;
  // Version 8 is above the copy's 6 but below the guard's 9, which gives a different error from a
  // grant older than the copy. The check after it shows that the copy is not updated before the
  // guard refuses.
  EXPECT_EQ(refresh_clipboard_grant(parts, AuthorizationGrant{{C::ViewScreen}, 8, 5000}).error(),
            AuthorizationGrantError(GE::VersionNotIncreasing));
  EXPECT_EQ(parts.grant_version, 6u);
}

TEST(AcceptClipboardSequence, RecordsOnlyARisingSequenceOfTheSessionAndVersion) {
  // The guard starts at version 4 with 5 as its highest sequence. In the calls below, the sequence
  // comes before the version.
  ClipboardSequenceGuard guard{"session-1", 4, 5};
  EXPECT_EQ(accept_clipboard_sequence(guard, "other", 6, 4).error(), AuthorizationGrantError(GE::WrongSession));
  EXPECT_EQ(accept_clipboard_sequence(guard, "session-1", 6, 3).error(), AuthorizationGrantError(GE::VersionMismatch));
  EXPECT_EQ(accept_clipboard_sequence(guard, "session-1", 5, 4).error(),
            AuthorizationGrantError(GE::SequenceNotIncreasing));
  // None of the three refusals may move the mark. Two of them offered sequence 6, and recording it
  // would let a frame of another session or version block a genuine one.
  EXPECT_EQ(guard.highest_seq, 5u);
  // Sequences need to rise but not be consecutive: 9 follows 5, and the mark then jumps to 9.
  EXPECT_TRUE(accept_clipboard_sequence(guard, "session-1", 9, 4).has_value());
  EXPECT_EQ(guard.highest_seq, 9u);
}

// A dispatch error puts its own prefix before the full text of the error it wraps, so a change to
// an inner text also changes the outer ones. The last row uses the diagnostic form, which shows
// the kinds and values instead of the Chinese text.
TEST(ClipboardErrors, Texts) {
  const std::pair<std::string, std::string> rows[] = {
      {display_message(FE::SessionIdEmpty), "会话标识不能为空"},
      {display_message(FE::SessionIdTooLong), "会话标识超过 128 字节"},
      {display_message(FE::ForeignSession), "剪贴板帧属于其他会话"},
      {display_message(FE::GrantVersionMismatch), "剪贴板帧授权版本不匹配"},
      {display_message(FE::FrameSequenceNotIncreasing), "剪贴板帧序号必须严格递增"},
      {display_message(FE::TextTooLong), "剪贴板文本超过 65536 字节"},
      {display_message(FE::ForbiddenControlCharacter), "剪贴板文本包含禁止的控制字符"},
      {display_message(ClipboardChannelError(CK::EmptyMessage)), "剪贴板通道消息不能为空"},
      {display_message(ClipboardChannelError::message_too_large(140000)), "剪贴板通道消息超过 133120 字节: 140000"},
      {display_message(ClipboardChannelError(CK::SerializeFailed)), "剪贴板帧序列化失败"},
      {display_message(ClipboardChannelError(CK::InvalidFrame)), "剪贴板通道消息不是有效剪贴板帧"},
      {display_message(ClipboardChannelError(CK::ChannelUnavailable)), "剪贴板 DataChannel 不可用"},
      {display_message(ClipboardChannelError::send_failed("data channel closed")),
       "剪贴板 DataChannel 发送失败: data channel closed"},
      {display_message(ClipboardDispatchError::policy(
           AuthorizationGrantError::capability(GE::ClipboardNotAllowed, domain::RemoteCapability::ClipboardWrite))),
       "剪贴板策略拒绝: 当前会话不允许剪贴板能力: ClipboardWrite"},
      {display_message(ClipboardDispatchError::frame(FE::TextTooLong)), "剪贴板帧校验失败: 剪贴板文本超过 65536 字节"},
      {display_message(ClipboardDispatchError::channel(ClipboardChannelError(CK::ChannelUnavailable))),
       "剪贴板通道错误: 剪贴板 DataChannel 不可用"},
      {display_message(
           ClipboardDispatchError::platform(platform::SystemClipboardError::read_failed("系统剪贴板中没有文本"))),
       "剪贴板平台操作失败: 读取系统剪贴板失败: 系统剪贴板中没有文本"},
      {display_message(ClipboardDispatchError::direction_mismatch(D::ControllerToHost, D::HostToController)),
       "剪贴板帧方向错误，期望 ControllerToHost，实际 HostToController"},
      {display_message(ClipboardDispatchError::direction_mismatch(D::HostToController, D::ControllerToHost)),
       "剪贴板帧方向错误，期望 HostToController，实际 ControllerToHost"},
      {diagnostic_form(ClipboardDispatchError::channel(ClipboardChannelError::message_too_large(133121))),
       "Channel(MessageTooLarge { limit: 133120, actual: 133121 })"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
  // The capability is named from the host's side: text going to the controller is read from the
  // host's clipboard, and text coming from the controller is written to it.
  EXPECT_EQ(clipboard_capability(D::HostToController), domain::RemoteCapability::ClipboardRead);
  EXPECT_EQ(clipboard_capability(D::ControllerToHost), domain::RemoteCapability::ClipboardWrite);
  // The wire name is the spelling used in the frame's JSON; the direction error texts above use
  // the enumerator names instead.
  EXPECT_EQ(wire_name(D::HostToController), "host_to_controller");
}

}  // namespace
}  // namespace velmar::remote_control
