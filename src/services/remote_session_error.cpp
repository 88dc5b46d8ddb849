/*
 * Looks up an error's name, display text and page code in one table indexed by the numeric value
 * of its kind. The carried text matters in three places: it completes the display text, it is
 * added to the diagnostic form, and for a rejected input it can change the code. The clock reading
 * at the end reports its failure through the same error type.
 */
#include "services/remote_session_error.hpp"

#include <array>

#include "support/diagnostic.hpp"

namespace velmar::services {

namespace {

using K = RemoteSessionError::Kind;

struct Row {
  std::string_view name;
  std::string_view text;  // the display text; "{}" marks the carried text
  std::string_view code;
};
// Rows must stand in the order of Kind, since row() indexes by enum value: StartFailed is 11 and
// must be the twelfth row. A swapped pair still compiles and gives wrong texts and codes.
constexpr std::array<Row, 19> kRows{{
    {"InvalidDeviceCode", "设备代码必须是 9 位数字", "INVALID_INPUT"},
    {"InvalidAccessPassword", "访问密码格式无效", "INVALID_INPUT"},
    {"RemotePasswordRejected", "远程验证码不正确，请确认受控设备上的访问密码", "REMOTE_PASSWORD_INVALID"},
    {"ApprovalTimedOut", "等待对方接收远程请求超时", "REMOTE_APPROVAL_TIMEOUT"},
    {"UnsupportedMode", "当前连接入口只支持仅观看或请求控制模式", "INVALID_INPUT"},
    {"SelfConnection", "不能连接本机设备码，请在另一台设备上打开应用后再连接", "INVALID_INPUT"},
    {"StartInProgress", "远程会话正在启动", "SESSION_BUSY"},
    {"Cancelled", "远程连接请求已取消", "SESSION_CANCELLED"},
    {"AlreadyActive", "已有活动远程会话", "SESSION_BUSY"},
    {"StopInProgress", "远程会话正在停止", "SESSION_BUSY"},
    {"NotConfigured", "远程会话接入服务尚未配置", "SESSION_NOT_CONFIGURED"},
    {"StartFailed", "启动远程会话失败: {}", "SESSION_START_FAILED"},
    {"StopFailed", "停止远程会话失败: {}", "SESSION_STOP_FAILED"},
    {"InputRejected", "发送远程输入失败: {}", "INPUT_REJECTED"},
    {"ClipboardSyncRejected", "同步本机剪贴板失败: {}", "CLIPBOARD_SYNC_REJECTED"},
    {"DisplaySwitchRejected", "发送显示器切换请求失败: {}", "DISPLAY_SWITCH_REJECTED"},
    {"AuthorizationFailed", "authorization operation failed: {}", "AUTHORIZATION_REJECTED"},
    {"HostIdentityChanged",
     "该设备码对应的被控设备身份与上次连接时不同，可能有人冒充这台设备；已拒绝连接。若确认对方重装或更换了设备，请选择“"
     "接受新身份”后重新连接",
     "HOST_IDENTITY_CHANGED"},
    {"Held", "{}", "REMOTE_HOST_HELD"},
}};

const Row& row(K kind) { return kRows[static_cast<std::size_t>(kind)]; }
// Relies on the enum order: 11 to 16 is one run, and Held (18) is named apart because
// HostIdentityChanged (17) lies between. Must agree with the rows that end in "{}".
bool carries_text(K kind) { return (kind >= K::StartFailed && kind <= K::AuthorizationFailed) || kind == K::Held; }

// Lowercases ASCII letters only, so UTF-8 bytes stay intact; the Chinese phrase is sought in the
// unchanged text, case included.
bool names_closed_channel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("data channel closed") != std::string::npos ||
         lower.find("datachannel closed") != std::string::npos ||
         text.find("DataChannel 已关闭") != std::string_view::npos;
}

}  // namespace

std::string_view RemoteSessionError::code() const {
  if (kind_ == K::InputRejected && names_closed_channel(text_)) return "INPUT_CHANNEL_CLOSED";
  return row(kind_).code;
}

bool RemoteSessionError::is_busy_or_cancelled() const {
  return kind_ == K::StartInProgress || kind_ == K::Cancelled || kind_ == K::AlreadyActive ||
         kind_ == K::StopInProgress;
}

std::string display_message(const RemoteSessionError& e) {
  const std::string_view text = row(e.kind()).text;
  if (!carries_text(e.kind())) return std::string(text);
  // Cuts the last two bytes, so "{}" must end the row. For Held nothing remains before it, and the
  // carried text stands alone.
  return std::string(text.substr(0, text.size() - 2)) + e.text();
}

std::string_view variant_name(RemoteSessionError::Kind kind) { return row(kind).name; }

std::string diagnostic_form(const RemoteSessionError& e) {
  if (!carries_text(e.kind())) return std::string(variant_name(e.kind()));
  return support::diag_tuple(variant_name(e.kind()), support::diag_text(e.text()));
}

std::expected<std::uint64_t, RemoteSessionError> unix_seconds_now(const support::WallClock& clock) {
  const auto since = clock.now().time_since_epoch();
  // Tested before the cast: half a second before 1970 would truncate to 0, and earlier times would
  // wrap to huge unsigned values.
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(RemoteSessionError::start_failed(std::string(kInvalidSystemTimeText)));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace velmar::services
