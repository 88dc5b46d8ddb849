#pragma once
// The one error of the remote session service, in either role: its display text (logs and the
// page alike) and the stable code the page tests. Variants 11 to 16 carry the cause's text.
// HostIdentityChanged: the host reached under a code names another device id than the one
// remembered for that code; the page offers to accept the new one (forget the old). Held carries
// the host's words as they are: a hold is no failure of the start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/clock.hpp"

namespace velmar::services {

class RemoteSessionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidDeviceCode,
    InvalidAccessPassword,
    RemotePasswordRejected,
    ApprovalTimedOut,
    UnsupportedMode,
    SelfConnection,
    StartInProgress,
    Cancelled,
    AlreadyActive,
    StopInProgress,
    NotConfigured,
    StartFailed,            // carries the cause
    StopFailed,             // carries the cause
    InputRejected,          // carries the cause
    ClipboardSyncRejected,  // carries the cause
    DisplaySwitchRejected,  // carries the cause
    AuthorizationFailed,    // carries the cause
    HostIdentityChanged,
    Held,  // carries the words: the host keeps this request out for now, on purpose (a pause,
           // the rest after a card, another session), and says how long where it knows
  };
  RemoteSessionError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT
  static RemoteSessionError start_failed(std::string text) { return {Kind::StartFailed, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The page's code; InputRejected is INPUT_CHANNEL_CLOSED when its text names a closed data
  // channel, else INPUT_REJECTED.
  std::string_view code() const;
  // SESSION_BUSY or SESSION_CANCELLED: the start never ran, the listener does not back off.
  bool is_busy_or_cancelled() const;
  friend bool operator==(const RemoteSessionError&, const RemoteSessionError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

inline constexpr std::string_view kInvalidSystemTimeText = "系统时间无效";
// What a session id that no table entry holds is reported as (inside StartFailed).
inline constexpr std::string_view kUnknownSessionText = "远程会话不存在";

std::string display_message(const RemoteSessionError& e);
std::string_view variant_name(RemoteSessionError::Kind kind);
// The variant name, with the carried text in parentheses for the text-carrying ones.
std::string diagnostic_form(const RemoteSessionError& e);

// Whole Unix seconds of the clock, rounded down; a clock before 1970 is a start failure.
std::expected<std::uint64_t, RemoteSessionError> unix_seconds_now(
    const support::WallClock& clock = support::system_wall_clock());

}  // namespace velmar::services
