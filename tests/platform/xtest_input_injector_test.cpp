#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/input_injector.hpp"
#include "remote_control/control/native_input.hpp"
#include "testing/recording_desktop.hpp"
#include "testing/xvfb.hpp"

namespace velmar::platform {
namespace {

class InjectedDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = testing::RecordingDesktop::start();
    if (!desktop_) GTEST_SKIP() << "needs an X server (Xvfb and DISPLAY)";
  }

  std::unique_ptr<testing::RecordingDesktop> desktop_;
};

class Lock final : public ScreenLockProbe {
 public:
  explicit Lock(std::shared_ptr<std::atomic<bool>> locked) : locked_(std::move(locked)) {}
  bool locked() override { return *locked_; }

 private:
  std::shared_ptr<std::atomic<bool>> locked_;
};

TEST_F(InjectedDesktop, TheDesktopIsUsableOnlyWhileTheDisplayAnswersAndIsNotLocked) {
  using remote_control::input_desktop_state;
  auto locked = std::make_shared<std::atomic<bool>>(false);
  auto probe = open_input_desktop_probe(std::make_unique<Lock>(locked));
  EXPECT_EQ(input_desktop_state(0, *probe), remote_control::kInputDesktopUsable);
  *locked = true;
  EXPECT_EQ(input_desktop_state(0, *probe), remote_control::kInputDesktopSecure);
  EXPECT_EQ(input_desktop_state(1, *probe), remote_control::kInputDesktopUacPrompt);  // a preset is not asked
  *locked = false;
  EXPECT_EQ(input_desktop_state(0, *probe), remote_control::kInputDesktopUsable);

  // The server goes away: the kept connection breaks.
  desktop_->stop();
  EXPECT_EQ(input_desktop_state(0, *probe), remote_control::kInputDesktopSecure);

  const std::string run_display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":65000", 1);  // no server there
  EXPECT_FALSE(open_input_desktop_probe(nullptr)->usable());
  ::setenv("DISPLAY", run_display.c_str(), 1);
}

// The injector is the server's only client here: the next one opens right after the last
// one left, which a server that resets when its last client leaves refuses now and then.
TEST(InjectorOnAPrivateServer, OpensAgainRightAfterTheLastClientLeft) {
  auto xvfb = testing::PrivateXvfb::start(640, 480);
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  for (int i = 0; i < 30; ++i) {
    auto made = remote_control::create_native_input_injector();
    ASSERT_TRUE(made.has_value()) << "opening " << i << ": " << remote_control::diagnostic_form(made.error());
  }
}

// A server without XTest: the general text for the user, the backend's cause behind it.
TEST(InjectorOnAPrivateServer, WithoutXTestTheErrorKeepsTheBackendsCause) {
  auto xvfb = testing::PrivateXvfb::start(640, 480, {"-extension", "XTEST"});
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  auto made = remote_control::create_native_input_injector();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(remote_control::display_message(made.error()), "当前平台不支持原生输入注入");
  EXPECT_EQ(made.error().code(), "X 服务器不支持 XTest 扩展");
  EXPECT_EQ(remote_control::diagnostic_form(made.error()), "UnsupportedPlatform(\"X 服务器不支持 XTest 扩展\")");
}

}  // namespace
}  // namespace velmar::platform
