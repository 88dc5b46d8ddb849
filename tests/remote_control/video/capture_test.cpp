#include "remote_control/video/capture.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "testing/eventually.hpp"
#include "testing/two_monitors.hpp"
#include "testing/xvfb.hpp"

// After gtest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmar::remote_control {
namespace {

// Two RandR monitors side by side on a private 1280x480 server: "B" (no output, primary) at
// x 640 and "A" (on the server's output "screen") at x 0. The fixture keeps its connection
// open: Xvfb resets, monitors and all, when its last client leaves.
class TwoMonitorDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (DISPLAY is unset)";
    auto started = testing::PrivateXvfb::start(1280, 480);
    if (!started) GTEST_SKIP() << "Xvfb could not be started";
    xvfb_.emplace(std::move(*started));
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_TRUE(testing::set_two_monitors(display_));
    const Window root = DefaultRootWindow(display_);

    // A window over the whole screen with a known pattern: left half one colour, right half
    // another, and a small white square in each half.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x00102030;
    window_ = XCreateWindow(display_, root, 0, 0, 1280, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(display_, window_);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, 0x00405060);
    XFillRectangle(display_, window_, gc, 640, 0, 640, 480);
    XSetForeground(display_, gc, 0x00FFFFFF);
    XFillRectangle(display_, window_, gc, 5, 7, 10, 10);
    XFillRectangle(display_, window_, gc, 640 + 20, 30, 10, 10);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  static std::uint32_t pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &f.rows[static_cast<std::size_t>(y) * f.row_bytes + static_cast<std::size_t>(x) * 4];
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }

  std::optional<testing::PrivateXvfb> xvfb_;
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(TwoMonitorDesktop, EnumeratesMonitorsInSystemOrderWithOutputNames) {
  auto monitors = platform::enumerate_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].name, "B");
  EXPECT_TRUE((*monitors)[0].primary);
  EXPECT_EQ((*monitors)[0].rect, (platform::ScreenRect{640, 0, 1280, 480}));
  EXPECT_EQ((*monitors)[1].name, "screen");  // the output's name, not the monitor's
  EXPECT_EQ((*monitors)[1].rect, (platform::ScreenRect{0, 0, 640, 480}));

  auto topology = read_host_display_topology(std::nullopt);
  ASSERT_TRUE(topology) << topology.error();
  EXPECT_EQ(
      log_form(*topology),
      "DisplayTopology { current_display_id: 0, displays: [RemoteDisplayDescriptor { id: 0, name: \"B\", width: 640, "
      "height: 480, is_primary: true }, RemoteDisplayDescriptor { id: 1, name: \"screen\", width: 640, height: 480, "
      "is_primary: false }] }");
  EXPECT_EQ(read_host_display_topology(1)->current_display_id, 1u);
  // A requested display that does not exist falls back to the one-display desktop.
  const auto fallback = read_host_display_topology(5);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->displays,
            (std::vector<domain::RemoteDisplayDescriptor>{{0, "X 桌面（等待恢复）", 1280, 480, true}}));
}

TEST_F(TwoMonitorDesktop, CapturesEachMonitorAsBgraOfWhatIsOnScreen) {
  struct Case {
    std::uint32_t index;
    std::uint32_t background;
    std::uint32_t square_x, square_y;
  };
  support::ScopedLogCapture logs;
  for (const auto& c : {Case{0, 0x405060, 20, 30}, Case{1, 0x102030, 5, 7}}) {
    auto capturer = create_screen_capturer(c.index);
    ASSERT_TRUE(capturer) << display_message(capturer.error());
    CapturedFrame frame;
    for (int round = 0; round < 2; ++round) {
      // Nothing changed on the screen after the first read: the second says so and the frame
      // keeps its picture.
      auto read = capture_frame(*capturer, std::chrono::milliseconds(100), frame);
      if (round == 1) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), CaptureError::Kind::Timeout);
      } else {
        ASSERT_TRUE(read) << display_message(read.error());
        EXPECT_EQ(frame.changed_top, 0u);
        EXPECT_EQ(frame.changed_bottom, 480u);
      }
      ASSERT_EQ(frame.width, 640u);
      ASSERT_EQ(frame.height, 480u);
      ASSERT_EQ(frame.bytes().size(), 640u * 4 * 480);
      // Read in place from the capturer's shared segment, not copied out.
      EXPECT_TRUE(frame.pixels.empty());
      EXPECT_EQ(frame.row_bytes, 640u * 4);
      EXPECT_EQ(pixel(frame, 0, 0), c.background) << c.index;
      EXPECT_EQ(pixel(frame, 639, 479), c.background) << c.index;
      EXPECT_EQ(pixel(frame, c.square_x, c.square_y), 0xFFFFFFu) << c.index;
      EXPECT_EQ(pixel(frame, c.square_x + 9, c.square_y + 9), 0xFFFFFFu) << c.index;
      EXPECT_EQ(pixel(frame, c.square_x + 10, c.square_y), c.background) << c.index;
      EXPECT_GT(frame.non_zero_bytes(), 0u);
    }
  }
  // Read through shared memory: no fall-back to plain requests was logged.
  EXPECT_TRUE(logs.sink().texts("velmar_lib::remote_control::capture::x11").empty());
  auto missing = create_screen_capturer(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(display_message(missing.error()), "找不到显示器: 2");

  // Not retried: the opening ends at once with the capture-initialisation stage.
  WorkerSignals signals;
  auto outcome = init_capture_with_retry(true, 2, signals);
  ASSERT_TRUE(std::holds_alternative<WorkerFailure>(outcome));
  EXPECT_EQ(std::get<WorkerFailure>(outcome), (WorkerFailure{"找不到显示器: 2", WorkerStage::CaptureInitialization}));
  auto primary = init_capture_with_retry(false, 0, signals);
  ASSERT_TRUE(std::holds_alternative<ScreenCapturer>(primary));
  EXPECT_EQ(std::get<ScreenCapturer>(primary).rect(), (platform::ScreenRect{640, 0, 1280, 480}));
}

// A change reaches the capturer as the server's notice on the capturer's own connection, a
// moment after the drawing: each look waits for the next picture, which must show that change
// and nothing else.
TEST_F(TwoMonitorDesktop, ReadsPicksUpChangesOnScreen) {
  auto capturer = create_screen_capturer(1);
  ASSERT_TRUE(capturer);
  CapturedFrame frame;
  const auto read = [&] { return capture_frame(*capturer, std::chrono::milliseconds(100), frame); };
  const auto still = [&] {
    auto r = read();
    return !r && r.error().kind() == CaptureError::Kind::Timeout;
  };
  const auto next_picture = [&] { return testing::eventually([&] { return read().has_value(); }); };
  ASSERT_TRUE(read());
  EXPECT_EQ(pixel(frame, 100, 100), 0x102030u);
  EXPECT_TRUE(still());
  GC gc = XCreateGC(display_, window_, 0, nullptr);
  const auto fill = [&](std::uint32_t colour, int x, int y, unsigned w, unsigned h) {
    XSetForeground(display_, gc, colour);
    XFillRectangle(display_, window_, gc, x, y, w, h);
    XSync(display_, False);
  };
  // Drawing on the other monitor changes nothing here: the band drawn next is the next
  // picture, and its rows alone.
  fill(0x00123456, 700, 0, 100, 480);
  EXPECT_TRUE(still());
  struct Change {
    const char* what;
    std::vector<std::array<int, 4>> fills;  // x, y, width, height
    std::uint32_t colour;
    std::uint32_t top, bottom;  // the rows the picture must name as changed
  };
  const Change changes[] = {
      {"a band of rows: those rows are read, the others keep what they showed",
       {{50, 100, 20, 20}},
       0xABCDEF,
       100,
       120},
      {"two bands before the next look: the server sends one notice for both, and the picture holds both",
       {{10, 200, 5, 10}, {600, 300, 5, 10}},
       0xFEDCBA,
       200,
       310},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    for (const auto& [x, y, w, h] : c.fills) fill(c.colour, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    ASSERT_TRUE(next_picture());
    EXPECT_EQ(frame.changed_top, c.top);
    EXPECT_EQ(frame.changed_bottom, c.bottom);
    for (const auto& [x, y, w, h] : c.fills)
      EXPECT_EQ(pixel(frame, static_cast<std::uint32_t>(x + w / 2), static_cast<std::uint32_t>(y + h / 2)), c.colour);
    EXPECT_EQ(pixel(frame, 60, c.top - 1), 0x102030u);
    EXPECT_EQ(pixel(frame, 60, c.bottom), 0x102030u);
    EXPECT_TRUE(still());
  }
  fill(0x00ABCDEF, 0, 0, 640, 480);
  XFreeGC(display_, gc);
  ASSERT_TRUE(next_picture());
  EXPECT_EQ(pixel(frame, 100, 100), 0xABCDEFu);
  EXPECT_EQ(pixel(frame, 5, 470), 0xABCDEFu);
}

// Pictures drawn while the capturer reads, from a connection of their own: their notices also
// arrive while the capturer waits for the server's answers (Xlib queues them then), and none is
// lost, so the last picture is the last drawn. A lost notice would leave the damage uncleared,
// and the server sends none after it: every later change would be missed.
TEST_F(TwoMonitorDesktop, ReadsKeepTheNoticesThatArriveWhileTheyWait) {
  auto capturer = create_screen_capturer(1);
  ASSERT_TRUE(capturer);
  CapturedFrame frame;
  const auto read = [&] { return capture_frame(*capturer, std::chrono::milliseconds(100), frame); };
  ASSERT_TRUE(read());
  constexpr std::uint32_t kBands = 4, kFills = 400;
  std::uint32_t last[kBands] = {};  // the colour last drawn in each band of 120 rows
  std::atomic<bool> drawn{false};
  std::thread drawer([&] {
    Display* d = XOpenDisplay(xvfb_->display().c_str());
    if (d != nullptr) {
      GC gc = XCreateGC(d, window_, 0, nullptr);
      for (std::uint32_t i = 0; i < kFills; ++i) {
        last[i % kBands] = 0x00010203u * (i % 80 + 1);
        XSetForeground(d, gc, last[i % kBands]);
        XFillRectangle(d, window_, gc, 0, static_cast<int>(i % kBands) * 120, 640, 120);
        XSync(d, False);
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    }
    drawn = true;
  });
  std::size_t pictures = 0;
  while (!drawn) {
    auto r = read();
    ASSERT_TRUE(r || r.error().kind() == CaptureError::Kind::Timeout) << display_message(r.error());
    pictures += r.has_value();
  }
  drawer.join();
  ASSERT_GT(pictures, 0u) << "the drawing was seen while it went on";
  const auto shows_the_last = [&] {
    for (std::uint32_t band = 0; band < kBands; ++band)
      if (pixel(frame, 320, band * 120 + 60) != last[band]) return false;
    return true;
  };
  EXPECT_TRUE(testing::eventually([&] {
    (void)read();
    return shows_the_last();
  })) << std::hex
      << pixel(frame, 320, 60) << " " << pixel(frame, 320, 420) << " instead of " << last[0] << " " << last[3];
}

// The fall-back texts as the system gives them, "Windows" read as "X" and every other word kept.
TEST(CaptureTexts, FallBackTextsNameTheXDesktop) {
  const auto on_x = [](std::string text) {
    for (auto at = text.find("Windows"); at != std::string::npos; at = text.find("Windows")) text.replace(at, 7, "X");
    return text;
  };
  const std::pair<const char*, std::string_view> cases[] = {
      {"Windows 桌面（等待恢复）", kFallbackDisplayName},
      {"无法读取 Windows 虚拟桌面尺寸，使用降级尺寸 1920x1080: {}", kDesktopSizeUnreadableWarning},
      {"请求的显示器 {} 当前不可用，先使用 Windows 降级桌面拓扑", kRequestedDisplayUnavailableWarning},
      {"Windows 显示器枚举失败，使用虚拟桌面拓扑: {}", kTopologyEnumerationWarning},
      {"Windows 主显示器不可用，使用虚拟桌面拓扑: {}", kTopologyPrimaryWarning},
      {"Windows 虚拟桌面区域不可用，保留默认采集区域并持续重试: {}", kDesktopAreaUnavailableWarning},
      {"Windows 显示器枚举失败，将使用虚拟桌面 GDI 采集: {}", kCaptureEnumerationWarning},
      {"Windows 当前没有可用主显示器，将使用虚拟桌面 GDI 采集并持续重试: {}", kCapturePrimaryWarning},
      {"Windows 虚拟桌面区域无效: {}x{}", platform::kDesktopRectInvalidText},
  };
  for (const auto& [given, ours] : cases) EXPECT_EQ(ours, on_x(given)) << given;
  // A text that names no Windows stays as given, the capture method's name included.
  auto empty = platform::open_screen_capturer(platform::ScreenRect{0, 0, 0, 0});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "GDI 获取到的显示器尺寸无效");
}

TEST(CaptureError, TextsAndStages) {
  EXPECT_EQ(display_message(CaptureError::timeout()), "屏幕采集超时");
  EXPECT_EQ(display_message(CaptureError::access_lost()), "屏幕采集访问丢失，需要重建会话");
  EXPECT_EQ(display_message(CaptureError::unsupported_format("depth=16")), "屏幕采集格式暂不支持: depth=16");
  EXPECT_EQ(display_message(CaptureError::unavailable("x")), "屏幕采集不可用: x");
  EXPECT_EQ(diagnostic_form(CaptureError::display_not_found(2)), "DisplayNotFound(2)");
  EXPECT_EQ(capture_failure_from_error(CaptureError::unavailable("x"), 1),
            (WorkerFailure{"屏幕采集不可用: x", WorkerStage::Capture}));
}

}  // namespace
}  // namespace velmar::remote_control
