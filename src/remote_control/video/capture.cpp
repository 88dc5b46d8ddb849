/*
 * Opens screen capturers, reads pictures from them into reusable frames and builds the list of
 * displays a remote session is told about. Opening goes from a monitor's position, or the primary
 * monitor, to a rectangle handed to the platform layer, and falls back to the whole virtual
 * desktop when monitors cannot be listed or no primary is found. A display id is the monitor's
 * position in the system's list, both in the published topology and when opening, so the two agree
 * only while that order holds. Platform errors become CaptureError values, whose kind decides
 * whether opening is retried.
 */
#include "remote_control/video/capture.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "support/diagnostic.hpp"
#include "support/log.hpp"
#include "support/row_pool.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

constexpr const char* kCaptureTarget = "velmar_lib::remote_control::capture::dxgi_primary";
constexpr const char* kRuntimeTarget = "velmar_lib::remote_control::video_runtime";
constexpr const char* kServiceTarget = "velmar_lib::services::remote_session";
// Stands in for the desktop area when that cannot be read; the same 1920x1080 that
// capture_display_topology falls back to, so keep the two in step.
const platform::ScreenRect kConservativeRect{0, 0, 1920, 1080};

// Only the last two kinds carry the platform's text on. Unavailable leaves the switch for the
// final return, which also catches a value outside the enum.
CaptureError from_platform(const platform::ScreenCaptureError& e) {
  switch (e.kind) {
    case platform::ScreenCaptureFailure::Timeout:
      return CaptureError::timeout();
    case platform::ScreenCaptureFailure::AccessLost:
      return CaptureError::access_lost();
    case platform::ScreenCaptureFailure::UnsupportedFormat:
      return CaptureError::unsupported_format(e.text);
    case platform::ScreenCaptureFailure::Unavailable:
      break;
  }
  return CaptureError::unavailable(e.text);
}

// Non-zero bytes of one run, eight at a time: (b & 0x7F) + 0x7F sets bit 7 when the low seven
// bits are not all zero and cannot carry into the next byte; or-ing b adds its own bit 7.
[[gnu::target_clones("arch=x86-64-v4", "popcnt", "default"), gnu::optimize("O3")]] std::uint64_t count_non_zero_run(
    const std::uint8_t* p, std::size_t n) {
  // Traced for single bytes: 0x00 gives 0x7F and its bit 7 stays clear; 0x01 gives 0x80; 0x80
  // gives 0x7F, and or-ing the byte itself sets bit 7. Each non-zero byte thus leaves exactly one
  // bit for the popcount.
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    // memcpy because the run may start at an address not aligned for a 64-bit load. Byte order
    // does not matter, as only the number of set bits counts.
    std::memcpy(&v, p + i, 8);
    count += static_cast<std::uint64_t>(__builtin_popcountll((((v & kLow7) + kLow7) | v) & kHigh));
  }
  // The up to seven bytes left after the last full group of eight.
  for (; i < n; ++i) count += p[i] != 0;
  return count;
}

// Over the width x 4 bytes of each row; rows in parallel (a 1920x1080 picture is 8 MB).
std::uint64_t count_non_zero(std::span<const std::uint8_t> rows, std::size_t row_bytes, std::uint32_t width,
                             std::uint32_t height) {
  const std::size_t used = static_cast<std::size_t>(width) * 4;
  // Without padding the rows form one run, so the work can be split at any byte. The count then
  // covers the whole span and does not look at the height.
  if (used == row_bytes)
    return support::parallel_sum(rows.size(), std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
      return count_non_zero_run(rows.data() + begin, end - begin);
    });
  // With padding the work is split by rows, and each row is counted only up to its used bytes, so
  // whatever the padding holds stays out of the sum.
  return support::parallel_sum(height, 64, [&](std::size_t begin, std::size_t end) {
    std::uint64_t sum = 0;
    for (std::size_t y = begin; y != end; ++y) sum += count_non_zero_run(rows.data() + y * row_bytes, used);
    return sum;
  });
}

// Does not report failure: when the platform refuses, the caller still gets a capturer with the
// requested kind and rectangle, and the error first shows at the first read.
ScreenCapturer open_on(ScreenCapturer::Kind kind, const platform::ScreenRect& rect) {
  auto backend = platform::open_screen_capturer(rect);
  if (backend) return ScreenCapturer(kind, std::move(*backend));
  // The display cannot be reached now: a capturer whose reads fail, so that the worker's
  // retries (not the opening) deal with it.
  struct Unreachable final : platform::ScreenCapturer {
    Unreachable(platform::ScreenRect r, platform::ScreenCaptureError e) : rect_(r), error_(std::move(e)) {}
    platform::ScreenRect rect() const override { return rect_; }
    std::expected<void, platform::ScreenCaptureError> capture(platform::ScreenImage&) override {
      // Repeats the error from the opening and does not try the platform again, so getting a
      // picture later takes a newly opened capturer.
      return std::unexpected(error_);
    }
    platform::ScreenRect rect_;
    platform::ScreenCaptureError error_;
  };
  return ScreenCapturer(kind, std::make_unique<Unreachable>(rect, backend.error()));
}

}  // namespace

std::string display_message(const CaptureError& e) {
  switch (e.kind()) {
    case CaptureError::Kind::Timeout:
      return "屏幕采集超时";
    case CaptureError::Kind::AccessLost:
      return "屏幕采集访问丢失，需要重建会话";
    case CaptureError::Kind::DisplayNotFound:
      return fmt::format("找不到显示器: {}", e.display());
    case CaptureError::Kind::UnsupportedFormat:
      return fmt::format("屏幕采集格式暂不支持: {}", e.text());
    case CaptureError::Kind::Unavailable:
      return fmt::format("屏幕采集不可用: {}", e.text());
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new kind is not handled.
  return {};
}

// Language-neutral counterpart of display_message: the kind's name, with the display number or
// text attached where the kind has one.
std::string diagnostic_form(const CaptureError& e) {
  switch (e.kind()) {
    case CaptureError::Kind::Timeout:
      return "Timeout";
    case CaptureError::Kind::AccessLost:
      return "AccessLost";
    case CaptureError::Kind::DisplayNotFound:
      return support::diag_tuple("DisplayNotFound", support::diag_int(e.display()));
    case CaptureError::Kind::UnsupportedFormat:
      return support::diag_tuple("UnsupportedFormat", support::diag_text(e.text()));
    case CaptureError::Kind::Unavailable:
      return support::diag_tuple("Unavailable", support::diag_text(e.text()));
  }
  return {};
}

std::string_view stage_name(WorkerStage stage) {
  switch (stage) {
    case WorkerStage::CaptureInitialization:
      return "CaptureInitialization";
    case WorkerStage::Capture:
      return "Capture";
    case WorkerStage::Conversion:
      return "Conversion";
    case WorkerStage::EncoderInitialization:
      return "EncoderInitialization";
    case WorkerStage::Encode:
      return "Encode";
    case WorkerStage::Send:
      return "Send";
  }
  return "Capture";
}

WorkerFailure capture_failure_from_error(const CaptureError& error, std::uint32_t code) {
  // The code is a WorkerStage number, checked before the cast because larger values name no stage:
  // 0 becomes CaptureInitialization, 5 becomes Send, 6 becomes Capture. A new stage must raise
  // this bound as well.
  return WorkerFailure{display_message(error), code <= 5 ? static_cast<WorkerStage>(code) : WorkerStage::Capture};
}

// The backend must not be null: rect() and backend() dereference it without a check.
ScreenCapturer::ScreenCapturer(Kind kind, std::unique_ptr<platform::ScreenCapturer> backend)
    : kind_(kind), backend_(std::move(backend)) {}

ScreenCapturer open_desktop_capture() {
  auto rect = platform::virtual_desktop_rect();
  if (!rect) {
    support::logger(kCaptureTarget)->warn(kDesktopAreaUnavailableWarning, rect.error());
    return open_on(ScreenCapturer::Kind::Desktop, kConservativeRect);
  }
  return open_on(ScreenCapturer::Kind::Desktop, *rect);
}

// Two passes, so a monitor flagged as primary wins over one that merely covers the origin, even
// when it comes later in the list. An empty list ends in the error.
std::expected<std::size_t, std::string> primary_monitor(const std::vector<platform::MonitorDescription>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary) return i;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& r = monitors[i].rect;
    // Right and bottom are exclusive: a monitor spanning -1920 to 0 does not hold the origin, its
    // neighbour spanning 0 to 1920 does.
    if (r.left <= 0 && r.top <= 0 && r.right > 0 && r.bottom > 0) return i;
  }
  return std::unexpected(std::string("Failed to find the specified monitor."));
}

std::expected<ScreenCapturer, CaptureError> create_screen_capturer(std::uint32_t display_index) {
  auto monitors = platform::enumerate_monitors();
  if (!monitors) {
    // Only index 0 may turn into the desktop. Another index asks for a particular monitor, so the
    // caller gets Unavailable, which init_capture_with_retry tries again.
    if (display_index != 0) return std::unexpected(CaptureError::unavailable(monitors.error()));
    support::logger(kCaptureTarget)->warn(kCaptureEnumerationWarning, monitors.error());
    return open_desktop_capture();
  }
  if (display_index < monitors->size()) return open_on(ScreenCapturer::Kind::Monitor, (*monitors)[display_index].rect);
  // The list was read and has no such position: with two monitors, index 2 ends here. This kind
  // stops the retries, unlike a failed enumeration.
  if (display_index != 0) return std::unexpected(CaptureError::display_not_found(display_index));
  return open_desktop_capture();
}

// Since open_on defers platform failures to the reads, an error reaches the retry below only from
// create_screen_capturer, when a display other than 0 is asked for and enumeration fails. Opening
// the primary monitor or the desktop returns on the first pass.
CaptureInitOutcome init_capture_with_retry(bool use_display_index, std::uint32_t display_index,
                                           WorkerSignals& signals) {
  using namespace std::chrono_literals;
  VideoDuration backoff = 100ms;
  for (;;) {
    // A placeholder, as ScreenCapturer has no default constructor; both branches overwrite it.
    std::expected<ScreenCapturer, CaptureError> opened = std::unexpected(CaptureError::unavailable({}));
    if (use_display_index) {
      opened = create_screen_capturer(display_index);
    } else {
      auto monitors = platform::enumerate_monitors();
      // A failed enumeration is put into the same type as a missing primary, so both share one
      // warning and one fall-back. A valid index also implies that the list was read.
      auto primary = monitors ? primary_monitor(*monitors)
                              : std::expected<std::size_t, std::string>(std::unexpected(monitors.error()));
      if (primary) {
        opened = open_on(ScreenCapturer::Kind::Monitor, (*monitors)[*primary].rect);
      } else {
        support::logger(kCaptureTarget)->warn(kCapturePrimaryWarning, primary.error());
        opened = open_desktop_capture();
      }
    }
    if (opened) return std::move(*opened);
    if (opened.error().kind() == CaptureError::Kind::DisplayNotFound)
      return capture_failure_from_error(opened.error(), 0);
    support::logger(kRuntimeTarget)
        ->warn("远程视频阶段: role=host stage=capture_init_retry backoff_ms={} error={}", whole_milliseconds(backoff),
               display_message(opened.error()));
    // A false result means the worker was told to stop during the wait, which ends the opening
    // without a failure.
    if (!wait_unless_stopped(instant_or_now(checked_add(support::SteadyClock::now(), backoff)), signals))
      return CaptureStopped{};
    // The waits run 100, 200, 400, 800 and 1600 ms, then stay at 2 s.
    backoff = std::min<VideoDuration>(double_backoff(backoff), 2s);
  }
}

CapturedFrame::CapturedFrame(const CapturedFrame& other)
    : pixels(other.pixels),
      rows(other.rows),
      row_bytes(other.row_bytes),
      read_time(other.read_time),
      source_bytes(other.source_bytes),
      width(other.width),
      height(other.height),
      source_row_pitch(other.source_row_pitch),
      changed_top(other.changed_top),
      changed_bottom(other.changed_bottom),
      updated(other.updated) {
  // The member-wise copy left the span pointing into the other frame's buffer, which would dangle
  // once that frame goes; it is moved to the same extent of our own. Rows that live in the
  // capturer's memory stay shared, and the copy is bound by their lifetime too.
  if (!other.rows.empty() && other.rows.data() == other.pixels.data())
    rows = std::span(pixels.data(), other.rows.size());
}

CapturedFrame& CapturedFrame::operator=(const CapturedFrame& other) {
  // Copies first, then moves the copy in: the copy constructor has already set the span right, and
  // moving a vector keeps its buffer. If the allocation throws, the target is unchanged.
  if (this != &other) *this = CapturedFrame(other);
  return *this;
}

std::uint64_t CapturedFrame::non_zero_bytes() const { return count_non_zero(rows, row_bytes, width, height); }

std::vector<std::uint8_t> CapturedFrame::bytes() const {
  const std::size_t used = static_cast<std::size_t>(width) * 4;
  // Compact rows are copied in one go, and only width x 4 x height bytes are taken even if the
  // span is longer.
  if (row_bytes == used)
    return std::vector<std::uint8_t>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(used * height));
  std::vector<std::uint8_t> out(used * height);
  // Drops the padding: at width 3 and 16 bytes from row to row, 12 bytes of each row are kept.
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(out.data() + y * used, rows.data() + y * row_bytes, used);
  return out;
}

std::expected<void, CaptureError> capture_frame(ScreenCapturer& capturer, std::chrono::nanoseconds,
                                                CapturedFrame& frame) {
  const auto start = support::SteadyClock::now();
  platform::ScreenImage image;
  image.pixels = std::move(frame.pixels);  // reuse the last frame's buffer
  auto read = capturer.backend().capture(image);
  if (!read) {
    // Hand the buffer back on failure too: the frame's rows may point into it, and the other
    // fields still describe the last picture. Those fields, `updated` included, are not touched,
    // so the returned error is what tells a caller that nothing new was read.
    frame.pixels = std::move(image.pixels);
    return std::unexpected(from_platform(read.error()));
  }
  frame.pixels = std::move(image.pixels);  // the buffer moves, so a span into it stays valid
  frame.width = image.width;
  frame.height = image.height;
  frame.source_bytes = image.source_bytes;
  frame.source_row_pitch = image.source_row_pitch;
  // No rows from the backend means the picture is in the pixel buffer, without padding.
  if (image.rows.empty()) {
    frame.rows = frame.pixels;
    frame.row_bytes = static_cast<std::size_t>(image.width) * 4;
  } else {
    frame.rows = image.rows;
    frame.row_bytes = image.row_bytes;
  }
  // A backend that names no changed rows has read a whole new picture.
  const bool band = image.changed_top < image.changed_bottom && image.changed_bottom <= image.height;
  frame.changed_top = band ? image.changed_top : 0;
  frame.changed_bottom = band ? image.changed_bottom : image.height;
  frame.updated = true;
  frame.read_time = support::SteadyClock::now() - start;
  return {};
}

std::expected<domain::DisplayTopology, CaptureError> capture_display_topology(bool display_requested,
                                                                              std::uint32_t display_id) {
  std::int64_t width = 1920, height = 1080;
  if (auto rect = platform::virtual_desktop_rect()) {
    width = rect->width();
    height = rect->height();
  } else {
    support::logger(kCaptureTarget)->warn(kDesktopSizeUnreadableWarning, rect.error());
  }
  // Makes a side even and at least 2, as create_h264_encoder refuses zero and odd sizes: 1081
  // becomes 1080, 0 becomes 2. A negative side takes the fall-back value, and one beyond 32 bits
  // is capped before the cast could wrap it.
  auto side = [](std::int64_t v, std::int64_t negative) -> std::uint32_t {
    if (v < 0) return static_cast<std::uint32_t>(negative);
    if (v < 3) return 2;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v, 0xFFFFFFFF) & ~std::int64_t{1});
  };
  // A request for another display is only logged: the topology made here holds display 0 alone, as
  // the current and primary one.
  if (display_requested && display_id != 0)
    support::logger(kCaptureTarget)->warn(kRequestedDisplayUnavailableWarning, display_id);
  auto topology = domain::build_display_topology(
      0, {domain::RemoteDisplayDescriptor{0, kFallbackDisplayName, side(width, 1920), side(height, 1080), true}});
  if (!topology) return std::unexpected(CaptureError::unavailable(display_message(topology.error())));
  return std::move(*topology);
}

namespace {

// A failure comes in two forms. With use_fallback set, the error is empty and the caller logs
// nothing more; otherwise the error holds a text the caller must log. The flag is never cleared
// here, so it has to come in false.
std::expected<domain::DisplayTopology, std::string> read_system_topology(std::optional<std::uint32_t> requested,
                                                                         bool& use_fallback) {
  auto monitors = platform::enumerate_monitors();
  if (!monitors) {
    support::logger(kCaptureTarget)->warn(kTopologyEnumerationWarning, monitors.error());
    use_fallback = true;
    return std::unexpected(std::string());
  }
  // An empty list sets the flag without a warning, unlike the two cases around it.
  if (monitors->empty()) {
    use_fallback = true;
    return std::unexpected(std::string());
  }
  auto primary = primary_monitor(*monitors);
  if (!primary) {
    support::logger(kCaptureTarget)->warn(kTopologyPrimaryWarning, primary.error());
    use_fallback = true;
    return std::unexpected(std::string());
  }
  // Ids are 32-bit positions; this check keeps the casts below from giving two monitors the same
  // id.
  if (monitors->size() > 0xFFFFFFFFull) return std::unexpected(std::string("显示器数量超过 u32"));
  std::vector<domain::RemoteDisplayDescriptor> displays;
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const auto& m = (*monitors)[i];
    const auto id = static_cast<std::uint32_t>(i);
    // Sizes are checked before they are cast to unsigned, where a negative one would turn huge.
    // One bad monitor fails the whole list, since skipping it would leave the ids out of step with
    // the positions used for opening.
    if (m.rect.width() <= 0) return std::unexpected(fmt::format("读取显示器 {} 宽度失败: {}", id, m.rect.width()));
    if (m.rect.height() <= 0) return std::unexpected(fmt::format("读取显示器 {} 高度失败: {}", id, m.rect.height()));
    // Blank as the display information check judges it (Unicode white space).
    const bool blank = support::trim_unicode_white_space(m.name).empty();
    // The made-up name counts from one while the id counts from zero: the monitor with id 0 is
    // shown as number 1.
    displays.push_back(domain::RemoteDisplayDescriptor{id, blank ? fmt::format("显示器 {}", i + 1) : m.name,
                                                       static_cast<std::uint32_t>(m.rect.width()),
                                                       static_cast<std::uint32_t>(m.rect.height()), i == *primary});
  }
  // The requested id is not compared with the list here; it goes to build_display_topology as it
  // is, and an error from there is returned as text.
  const auto current = requested ? *requested : static_cast<std::uint32_t>(*primary);
  auto topology = domain::build_display_topology(current, std::move(displays));
  if (!topology) return std::unexpected(display_message(topology.error()));
  return std::move(*topology);
}

}  // namespace

std::expected<domain::DisplayTopology, std::string> read_host_display_topology(
    std::optional<std::uint32_t> requested_display) {
  bool use_fallback = false;
  auto topology = read_system_topology(requested_display, use_fallback);
  if (topology) return topology;
  // Logged only when read_system_topology has left the reporting to us, so that one failure does
  // not give two warnings.
  if (!use_fallback)
    support::logger(kServiceTarget)->warn("Host 显示器枚举暂时失败，将以降级拓扑启动远程会话: {}", topology.error());
  // Any failure above leads here, whichever form it had. Without a request the id passed is 0, and
  // the first argument keeps that apart from a real request for display 0.
  auto fallback = capture_display_topology(requested_display.has_value(), requested_display.value_or(0));
  if (!fallback)
    return std::unexpected(
        fmt::format("Host 显示器暂不可用，且无法创建降级拓扑: {}", display_message(fallback.error())));
  return std::move(*fallback);
}

}  // namespace velmar::remote_control
