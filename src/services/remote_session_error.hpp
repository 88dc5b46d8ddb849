#pragma once
// The session service's start failure, as far as the code below the service needs it: the
// listen requests and the handshake report a clock set before 1970 with it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/clock.hpp"

namespace velmar::services {

class RemoteSessionError {
 public:
  static RemoteSessionError start_failed(std::string text) { return RemoteSessionError(std::move(text)); }
  // Reported to the page with this code.
  static constexpr std::string_view code() { return "SESSION_START_FAILED"; }
  const std::string& text() const { return text_; }
  friend bool operator==(const RemoteSessionError&, const RemoteSessionError&) = default;

 private:
  explicit RemoteSessionError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

inline constexpr std::string_view kInvalidSystemTimeText = "系统时间无效";

// "启动远程会话失败: " followed by the carried text.
std::string display_message(const RemoteSessionError& e);
std::string diagnostic_form(const RemoteSessionError& e);

// Whole Unix seconds of the clock, rounded down; a clock before 1970 is a start failure.
std::expected<std::uint64_t, RemoteSessionError> unix_seconds_now(
    const support::WallClock& clock = support::system_wall_clock());

}  // namespace velmar::services
