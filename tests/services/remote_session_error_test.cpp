/*
 * Pins down the text, code and debug form that a remote session error shows, and the clock reading
 * that can produce one. The first test puts fixed instants through a manual clock into
 * unix_seconds_now(); the second builds errors by kind, with or without a detail text, and
 * compares what they report. Both run over tables of cases, so a new instant or kind is a new row.
 * The expected strings are compared whole, so a change of wording or punctuation has to be made
 * here too.
 */
#include "services/remote_session_error.hpp"

#include <gtest/gtest.h>

namespace velmar::services {
namespace {

using namespace std::chrono_literals;

// Part seconds are cut off, not rounded: 1 s less 1 us still gives 0, and 999 ms past
// 1'765'843'200 s changes nothing. One microsecond before the epoch must be an error; cutting
// toward zero first would give 0 and hide it.
TEST(UnixSecondsNow, WholeSecondsFromTheEpochAndAStartFailureBeforeIt) {
  const std::chrono::system_clock::time_point epoch{};
  struct Case {
    std::chrono::system_clock::time_point at;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {epoch, 0},
      {epoch + 500ms, 0},
      {epoch + 1s - 1us, 0},
      {epoch + 1'765'843'200s + 999ms, 1'765'843'200},
      {epoch - 1us, std::nullopt},
  };
  for (const auto& c : cases) {
    support::ManualWallClock clock(c.at);
    const auto r = unix_seconds_now(clock);
    // Asks whether a number is expected, not what it is: the rows that expect 0 hold a value and
    // so take this branch.
    if (c.seconds) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.seconds);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_message(r.error()), "启动远程会话失败: 系统时间无效");
      EXPECT_EQ(r.error().code(), "SESSION_START_FAILED");
      EXPECT_EQ(diagnostic_form(r.error()), "StartFailed(\"系统时间无效\")");
    }
  }
}

}  // namespace
}  // namespace velmar::services

namespace velmar::services {
namespace {

using K = RemoteSessionError::Kind;

TEST(RemoteSessionErrorTable, CodesAndMessages) {
  struct Case {
    RemoteSessionError error;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {{K::InvalidDeviceCode}, "INVALID_INPUT", "设备代码必须是 9 位数字"},
      {{K::SelfConnection}, "INVALID_INPUT", "不能连接本机设备码，请在另一台设备上打开应用后再连接"},
      {{K::RemotePasswordRejected}, "REMOTE_PASSWORD_INVALID", "远程验证码不正确，请确认受控设备上的访问密码"},
      {{K::ApprovalTimedOut}, "REMOTE_APPROVAL_TIMEOUT", "等待对方接收远程请求超时"},
      {{K::StartInProgress}, "SESSION_BUSY", "远程会话正在启动"},
      {{K::AlreadyActive}, "SESSION_BUSY", "已有活动远程会话"},
      {{K::StopInProgress}, "SESSION_BUSY", "远程会话正在停止"},
      {{K::Cancelled}, "SESSION_CANCELLED", "远程连接请求已取消"},
      {{K::NotConfigured}, "SESSION_NOT_CONFIGURED", "远程会话接入服务尚未配置"},
      {{K::StartFailed, "远程会话不存在"}, "SESSION_START_FAILED", "启动远程会话失败: 远程会话不存在"},
      {{K::StopFailed, "x"}, "SESSION_STOP_FAILED", "停止远程会话失败: x"},
      {{K::ClipboardSyncRejected, "x"}, "CLIPBOARD_SYNC_REJECTED", "同步本机剪贴板失败: x"},
      {{K::DisplaySwitchRejected, "x"}, "DISPLAY_SWITCH_REJECTED", "发送显示器切换请求失败: x"},
      {{K::AuthorizationFailed, "x"}, "AUTHORIZATION_REJECTED", "authorization operation failed: x"},
      {{K::HostIdentityChanged},
       "HOST_IDENTITY_CHANGED",
       "该设备码对应的被控设备身份与上次连接时不同，可能有人冒充这台设备；已拒绝连接。若确认对方重装或更换了设备，"
       "请选择“接受新身份”后重新连接"},
      // The input rule: English forms in any capitals, the Chinese form exactly.
      {{K::InputRejected, "peer: Data Channel Closed now"},
       "INPUT_CHANNEL_CLOSED",
       "发送远程输入失败: peer: Data Channel Closed now"},
      {{K::InputRejected, "DATACHANNEL CLOSED"}, "INPUT_CHANNEL_CLOSED", "发送远程输入失败: DATACHANNEL CLOSED"},
      {{K::InputRejected, "控制 DataChannel 已关闭"},
       "INPUT_CHANNEL_CLOSED",
       "发送远程输入失败: 控制 DataChannel 已关闭"},
      {{K::InputRejected, "控制 DATACHANNEL 已关闭"}, "INPUT_REJECTED", "发送远程输入失败: 控制 DATACHANNEL 已关闭"},
      {{K::InputRejected, ""}, "INPUT_REJECTED", "发送远程输入失败: "},
  };
  for (const auto& c : cases) {
    // The message names the failing row, since several kinds share one code, such as SESSION_BUSY.
    EXPECT_EQ(c.error.code(), c.code) << c.message;
    EXPECT_EQ(display_message(c.error), c.message);
  }
  // A kind without detail prints as its bare name; the clock test has the form with a quoted
  // detail.
  EXPECT_EQ(diagnostic_form(RemoteSessionError(K::Cancelled)), "Cancelled");
  EXPECT_TRUE(RemoteSessionError(K::StopInProgress).is_busy_or_cancelled());
  EXPECT_FALSE(RemoteSessionError::start_failed("x").is_busy_or_cancelled());
}

}  // namespace
}  // namespace velmar::services
