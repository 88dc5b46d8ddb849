#include "services/remote_session_error.hpp"

#include <gtest/gtest.h>

namespace velmar::services {
namespace {

using namespace std::chrono_literals;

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
