#pragma once
// The host video worker's picture source: a capturer of one display (or of the whole desktop),
// opened by display id with retries, and the display topology the host publishes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain/display_topology.hpp"
#include "platform/screen_capturer.hpp"
#include "remote_control/video/video_quality.hpp"

namespace velmar::remote_control {

// The fall-back texts of capture and topology: the one display of the degraded topology (the
// page shows its name) and the warnings; where a text names the desktop's system it names X.
inline constexpr char kFallbackDisplayName[] = "X 桌面（等待恢复）";
inline constexpr char kDesktopSizeUnreadableWarning[] = "无法读取 X 虚拟桌面尺寸，使用降级尺寸 1920x1080: {}";
inline constexpr char kRequestedDisplayUnavailableWarning[] = "请求的显示器 {} 当前不可用，先使用 X 降级桌面拓扑";
inline constexpr char kTopologyEnumerationWarning[] = "X 显示器枚举失败，使用虚拟桌面拓扑: {}";
inline constexpr char kTopologyPrimaryWarning[] = "X 主显示器不可用，使用虚拟桌面拓扑: {}";
inline constexpr char kDesktopAreaUnavailableWarning[] = "X 虚拟桌面区域不可用，保留默认采集区域并持续重试: {}";
inline constexpr char kCaptureEnumerationWarning[] = "X 显示器枚举失败，将使用虚拟桌面 GDI 采集: {}";
inline constexpr char kCapturePrimaryWarning[] = "X 当前没有可用主显示器，将使用虚拟桌面 GDI 采集并持续重试: {}";

struct CapturedFrame {
  std::vector<std::uint8_t> pixels;  // top-down rows of width x 4 bytes, B G R A
  // Where the picture is: `pixels`, or, read through shared memory, the capturer's segment,
  // valid until the capturer's next capture or its end; the conversion reads it in place.
  // Copy the rows (bytes()) to keep a picture past that.
  std::span<const std::uint8_t> rows;
  std::size_t row_bytes = 0;  // from one row of `rows` to the next (at least width x 4)
  std::chrono::nanoseconds read_time{0};
  std::uint64_t source_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_row_pitch = 0;
  // Rows [changed_top, changed_bottom) may differ from the capturer's picture before; the
  // others are as they were (the whole picture after a first read).
  std::uint32_t changed_top = 0;
  std::uint32_t changed_bottom = 0;
  bool updated = true;

  CapturedFrame() = default;
  // A copy's rows are its own when the original's were in `pixels`; moves keep the buffer.
  CapturedFrame(const CapturedFrame& other);
  CapturedFrame& operator=(const CapturedFrame& other);
  CapturedFrame(CapturedFrame&&) noexcept = default;
  CapturedFrame& operator=(CapturedFrame&&) noexcept = default;

  // The picture as compact rows of width x 4 bytes (a copy when it lives in the segment).
  std::vector<std::uint8_t> bytes() const;
  // Bytes of the picture that are not zero (a whole pass over it: not for every frame).
  std::uint64_t non_zero_bytes() const;
};

class CaptureError {
 public:
  enum class Kind { Timeout, AccessLost, DisplayNotFound, UnsupportedFormat, Unavailable };
  static CaptureError timeout() { return CaptureError(Kind::Timeout); }
  static CaptureError access_lost() { return CaptureError(Kind::AccessLost); }
  static CaptureError display_not_found(std::uint32_t index) {
    CaptureError e(Kind::DisplayNotFound);
    e.display_ = index;
    return e;
  }
  static CaptureError unsupported_format(std::string text) {
    return CaptureError(Kind::UnsupportedFormat, std::move(text));
  }
  static CaptureError unavailable(std::string text) { return CaptureError(Kind::Unavailable, std::move(text)); }
  Kind kind() const { return kind_; }
  std::uint32_t display() const { return display_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  explicit CaptureError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::uint32_t display_ = 0;
  std::string text_;
};
std::string display_message(const CaptureError& e);
std::string diagnostic_form(const CaptureError& e);

// The worker's failure value: its text and the stage it failed in.
enum class WorkerStage : std::uint8_t {
  CaptureInitialization = 0,
  Capture = 1,
  Conversion = 2,
  EncoderInitialization = 3,
  Encode = 4,
  Send = 5,
};
std::string_view stage_name(WorkerStage stage);
struct WorkerFailure {
  std::string text;
  WorkerStage stage = WorkerStage::CaptureInitialization;
  friend bool operator==(const WorkerFailure&, const WorkerFailure&) = default;
};
WorkerFailure capture_failure_from_error(const CaptureError& error, std::uint32_t code);

// One capture session of one display (kind Monitor) or of the whole desktop (kind Desktop).
class ScreenCapturer {
 public:
  enum class Kind { Monitor, Desktop };
  ScreenCapturer(Kind kind, std::unique_ptr<platform::ScreenCapturer> backend);
  Kind kind() const { return kind_; }
  platform::ScreenRect rect() const { return backend_->rect(); }
  platform::ScreenCapturer& backend() { return *backend_; }

 private:
  Kind kind_;
  std::unique_ptr<platform::ScreenCapturer> backend_;
};

// Monitor at that position of the system's list; index 0 with no monitor at all is the desktop.
std::expected<ScreenCapturer, CaptureError> create_screen_capturer(std::uint32_t display_index);
// The primary monitor: RandR's primary, else the one holding the point (0, 0).
std::expected<std::size_t, std::string> primary_monitor(const std::vector<platform::MonitorDescription>& monitors);
ScreenCapturer open_desktop_capture();

struct CaptureStopped {};
using CaptureInitOutcome = std::variant<ScreenCapturer, WorkerFailure, CaptureStopped>;
// Opens capture, retrying with a doubling back-off (100 ms up to 2 s) until it works, the display
// is not found (never retried) or the worker is told to stop.
CaptureInitOutcome init_capture_with_retry(bool use_display_index, std::uint32_t display_index, WorkerSignals& signals);

// Reads the next picture into `frame` (its buffer is reused). X hands out the current picture
// at once, so the capture timeout is not waited for: the read answers Timeout at once when
// nothing on the display changed since the capturer's last picture (`frame` keeps it).
std::expected<void, CaptureError> capture_frame(ScreenCapturer& capturer, std::chrono::nanoseconds timeout,
                                                CapturedFrame& frame);

// The one-display topology published while the real display list is unknown.
std::expected<domain::DisplayTopology, CaptureError> capture_display_topology(bool display_requested,
                                                                              std::uint32_t display_id);
// The host's display list from the system; with a fall-back to the one-display topology.
// Fails only when the fall-back fails too.
std::expected<domain::DisplayTopology, std::string> read_host_display_topology(
    std::optional<std::uint32_t> requested_display);

}  // namespace velmar::remote_control
