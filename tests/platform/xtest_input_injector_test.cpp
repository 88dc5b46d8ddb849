#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/input_injector.hpp"
#include "remote_control/control/native_input.hpp"
#include "testing/eventually.hpp"
#include "testing/recording_desktop.hpp"
#include "testing/xvfb.hpp"

namespace velmar::platform {
namespace {

using remote_control::InputAction;
using remote_control::KeyModifiers;
using remote_control::MouseButton;
using remote_control::RemoteInputEvent;
using Seen = testing::SeenInput;
using SK = testing::SeenInput::Kind;
namespace ie = remote_control::input_event;

// The injector flushes its requests without waiting for the server; another client's query may
// be answered before they are processed, so a state seen from outside is awaited.
using velmar::testing::eventually;

// Keysyms as X numbers them.
constexpr unsigned long kShiftL = 0xFFE1, kControlL = 0xFFE3, kPrior = 0xFF55, kLetterA = 0x61;

class InjectedDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = testing::RecordingDesktop::start();
    if (!desktop_) GTEST_SKIP() << "needs an X server (Xvfb and DISPLAY)";
    keymap_before_ = desktop_->keyboard_mapping();
  }

  remote_control::NativeInputInjector injector() {
    auto made = remote_control::create_native_input_injector();
    if (!made) throw std::runtime_error(remote_control::display_message(made.error()));
    return std::move(*made);
  }

  void inject(remote_control::NativeInputInjector& injector, RemoteInputEvent event) {
    ++seq_;
    auto r = remote_control::inject_remote_input(injector, {"s", 1, seq_, std::move(event)}, "s", 1, seq_ - 1);
    ASSERT_TRUE(r.has_value()) << remote_control::display_message(r.error());
  }

  std::unique_ptr<testing::RecordingDesktop> desktop_;
  std::vector<unsigned long> keymap_before_;
  std::uint64_t seq_ = 0;
};

TEST_F(InjectedDesktop, MovesLandOnTheRootPixelOfEachDisplay) {
  auto in = injector();
  ASSERT_EQ(in.layout().monitors.size(), 2u);
  struct Case {
    std::uint32_t display;
    double x, y;
    std::pair<int, int> pixel;
  } cases[] = {
      // RandR lists the primary first: display 0 is "B" at x 640, display 1 is "A" at x 0.
      {0, 0.0, 0.0, {640, 0}}, {0, 0.5, 0.5, {960, 240}},   {0, 1.0, 1.0, {1279, 479}},
      {1, 0.0, 0.0, {0, 0}},   {1, 0.25, 0.75, {160, 359}}, {1, 1.0, 1.0, {639, 479}},
  };
  for (const auto& c : cases) {
    inject(in, ie::MouseMove{c.display, c.x, c.y});
    const auto mapped = remote_control::map_display_point(in.layout(), c.display, c.x, c.y).value();
    EXPECT_EQ((std::pair<int, int>{int(mapped.pixel_x), int(mapped.pixel_y)}), c.pixel);
    EXPECT_EQ(desktop_->pointer_after_move(c.pixel), c.pixel)
        << "display " << c.display << " at " << c.x << ", " << c.y;
  }
}

TEST_F(InjectedDesktop, KeysButtonsWheelAndTextReachTheWindow) {
  {
    auto in = injector();
    const KeyModifiers shift{false, false, false, true};
    inject(in, ie::Key{"KeyA", InputAction::Down, shift});
    inject(in, ie::Key{"KeyA", InputAction::Up, shift});
    inject(in, ie::Key{"PageUp", InputAction::Down, {}});
    inject(in, ie::Key{"PageUp", InputAction::Up, {}});
    inject(in, ie::MouseMove{1, 0.5, 0.5});
    for (auto b :
         {MouseButton::Left, MouseButton::Middle, MouseButton::Right, MouseButton::Back, MouseButton::Forward}) {
      inject(in, ie::MouseButtonEvent{b, InputAction::Down});
      inject(in, ie::MouseButtonEvent{b, InputAction::Up});
    }
    inject(in, ie::MouseWheel{0, 240});   // two notches up
    inject(in, ie::MouseWheel{0, -60});   // half a notch down: kept
    inject(in, ie::MouseWheel{0, -60});   // the other half: one notch
    inject(in, ie::MouseWheel{120, 0});   // right
    inject(in, ie::MouseWheel{-120, 0});  // left
    inject(in, ie::Text{"aé你😀a\t"});

    const auto press = [](unsigned long d) { return Seen{SK::KeyDown, d}; };
    const auto release = [](unsigned long d) { return Seen{SK::KeyUp, d}; };
    const auto click = [](unsigned long b) { return std::vector<Seen>{{SK::ButtonDown, b}, {SK::ButtonUp, b}}; };
    std::vector<Seen> expected{press(kShiftL),   press(kLetterA), release(kLetterA),
                               release(kShiftL), press(kPrior),   release(kPrior)};
    for (unsigned long b : {1, 2, 3, 8, 9, 4, 4, 5, 7, 6}) {
      auto c = click(b);
      expected.insert(expected.end(), c.begin(), c.end());
    }
    for (unsigned long sym : {0x61ul, 0xE9ul, 0x1004F60ul, 0x101F600ul, 0x61ul, 0xFF09ul}) {
      expected.push_back(press(sym));
      expected.push_back(release(sym));
    }
    EXPECT_EQ(desktop_->record(expected.size()), expected);
  }
  // The released injector has put every spare keycode back.
  EXPECT_EQ(desktop_->keyboard_mapping(), keymap_before_);
}

// A long input-method commit: many more distinct characters than spare keycodes in one text,
// so each keycode carries many characters in turn while the window reads the keys as they come.
TEST_F(InjectedDesktop, ATextWithManyMoreCharactersThanSpareKeycodesArrivesExactly) {
  std::string text;
  std::vector<Seen> expected;
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
    expected.push_back(Seen{SK::KeyDown, 0x1000000ul + c});
    expected.push_back(Seen{SK::KeyUp, 0x1000000ul + c});
  }
  {
    auto in = injector();
    inject(in, ie::Text{text});
    EXPECT_EQ(desktop_->record(expected.size(), std::chrono::seconds(60)), expected);
  }
  EXPECT_EQ(desktop_->keyboard_mapping(), keymap_before_);
}

TEST_F(InjectedDesktop, ReleasingTheInjectorLetsGoOfWhatItHolds) {
  {
    auto in = injector();
    inject(in, ie::MouseMove{0, 0.5, 0.5});
    inject(in, ie::Key{"KeyQ", InputAction::Down, {false, true, false, false}});
    inject(in, ie::MouseButtonEvent{MouseButton::Left, InputAction::Down});
    EXPECT_TRUE(eventually([&] { return desktop_->keys_down() == 2; })) << desktop_->keys_down();
    EXPECT_TRUE(eventually([&] { return (desktop_->pointer_mask() & (1u << 8)) != 0; }));  // Button1Mask
  }
  EXPECT_EQ(desktop_->keys_down(), 0);
  EXPECT_EQ(desktop_->pointer_mask() & 0x1FFFu, 0u);  // no button, no modifier
  const std::vector<Seen> expected{{SK::KeyDown, kControlL}, {SK::KeyDown, 0x71},    {SK::ButtonDown, 1},
                                   {SK::KeyUp, 0x71},        {SK::KeyUp, kControlL}, {SK::ButtonUp, 1}};
  auto seen = desktop_->record(expected.size());
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_EQ(std::vector<Seen>(seen.begin(), seen.begin() + 3),
            std::vector<Seen>(expected.begin(), expected.begin() + 3));
  EXPECT_THAT(std::vector<Seen>(seen.begin() + 3, seen.end()),
              ::testing::UnorderedElementsAreArray(expected.begin() + 3, expected.end()));
}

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
