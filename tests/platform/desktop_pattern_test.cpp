#include "platform/desktop_pattern.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "remote_control/video/capture.hpp"
#include "testing/xvfb.hpp"

namespace velmar::platform {
namespace {

using namespace std::chrono_literals;

TEST(DesktopPattern, ABareDisplayShowsMovingContentWhileThePatternRuns) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (DISPLAY is unset)";
  auto xvfb = testing::PrivateXvfb::start(320, 240);
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  auto pattern = start_desktop_pattern();
  ASSERT_TRUE(pattern.has_value()) << pattern.error();

  auto capturer = remote_control::open_desktop_capture();
  remote_control::CapturedFrame frame;
  std::vector<std::uint8_t> first;  // a copy: the capturer's segment holds only its latest picture
  bool drawn = false, moved = false;
  // Bounded by attempts, not by time: the drawing thread needs a few of its pictures.
  for (int attempt = 0; attempt < 200 && !(drawn && moved); ++attempt) {
    std::this_thread::sleep_for(20ms);
    auto read = remote_control::capture_frame(capturer, 100ms, frame);
    if (!read) {
      // Read again before the pattern drew its next picture.
      ASSERT_EQ(read.error().kind(), remote_control::CaptureError::Kind::Timeout);
      continue;
    }
    if (!drawn) {
      drawn = frame.non_zero_bytes() > 0;
      if (drawn) first = frame.bytes();
    } else {
      moved = frame.bytes() != first;
    }
  }
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(moved);
  pattern->reset();  // stops and joins the drawing thread
}

}  // namespace
}  // namespace velmar::platform
