#pragma once
// What the host's video worker needs of the screen: the monitors in the system's order, the
// desktop's extent, and a capturer that reads one rectangle of the screen as top-down BGRA rows.
// The Linux backend (platform/linux/x11_screen_capturer.cpp) reads the X display named by
// DISPLAY: RandR monitors, XShm reads of the root window with a plain XGetImage fall-back, and
// the X server's damage reports to tell a picture that did not change.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmar::platform {

// Right and bottom are exclusive.
struct ScreenRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t width() const;   // saturating
  std::int32_t height() const;  // saturating
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct MonitorDescription {
  std::string name;  // the RandR output's name (the monitor's own name when it has no output); may be empty
  ScreenRect rect;
  bool primary = false;  // the RandR primary monitor
};

enum class ScreenCaptureFailure { Timeout, AccessLost, UnsupportedFormat, Unavailable };

struct ScreenCaptureError {
  ScreenCaptureFailure kind = ScreenCaptureFailure::Unavailable;
  std::string text;
};

struct ScreenImage {
  std::vector<std::uint8_t> pixels;  // width x 4 x height bytes, B G R A per pixel
  // The picture's rows, row_bytes apart: `pixels`, or the capturer's own shared segment, which
  // holds them until its next capture or its end (`pixels` is then left as it was).
  std::span<const std::uint8_t> rows;
  std::size_t row_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t source_bytes = 0;      // bytes of the image the system handed out
  std::uint32_t source_row_pitch = 0;  // its bytes per row
  // Rows [changed_top, changed_bottom) are those that may differ from this capturer's picture
  // before; outside them `rows` holds what it held then. The whole picture for a first read.
  std::uint32_t changed_top = 0;
  std::uint32_t changed_bottom = 0;
};

// Reads one fixed rectangle; owned and used by one thread.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual ScreenRect rect() const = 0;
  // Replaces `out` with the current picture of the rectangle. A backend that leaves `rows`
  // empty has written the picture to `pixels`. Timeout: nothing on the rectangle changed since
  // the last picture this capturer handed out (`out` is left as it was).
  virtual std::expected<void, ScreenCaptureError> capture(ScreenImage& out) = 0;
};

// The failure of a desktop without extent, with its width and height.
inline constexpr char kDesktopRectInvalidText[] = "X 虚拟桌面区域无效: {}x{}";
// The whole desktop (the root window).
std::expected<ScreenRect, std::string> virtual_desktop_rect();
// The monitors in the system's order; that order defines display ids 0, 1, 2, ...
std::expected<std::vector<MonitorDescription>, std::string> enumerate_monitors();
// Never fails for lack of shared memory (it then reads through plain requests); fails only
// when the display cannot be reached.
std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> open_screen_capturer(const ScreenRect& rect);

}  // namespace velmar::platform
