#pragma once
// The host's native input injection: the monitor layout that pointer positions are mapped
// against, the batch of input records one validated frame becomes, the injector that hands
// a batch to the system, the probe of the input desktop, and the error set of this path.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/input_injector.hpp"
#include "platform/screen_capturer.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/handshake/authorization_grant.hpp"

namespace velmar::remote_control {

class NativeInputError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedPlatform,
    NoDisplayLayout,
    MonitorEnumerationFailed,
    InvalidMonitorSize,
    DuplicateDisplayId,  // carries the id
    UnknownDisplay,      // carries the id
    UnsupportedKey,      // carries the code
    PartialInjection,    // carries injected and expected
    InvalidFrame,        // carries the frame check's error
    TextBacklog,         // carries the bound
  };
  NativeInputError(Kind kind) : kind_(kind) {}  // NOLINT
  static NativeInputError display(Kind kind, std::uint32_t id) {
    NativeInputError e(kind);
    e.first_ = id;
    return e;
  }
  static NativeInputError unsupported_key(std::string code) {
    NativeInputError e(Kind::UnsupportedKey);
    e.code_ = std::move(code);
    return e;
  }
  static NativeInputError partial(std::uint32_t injected, std::uint32_t expected) {
    NativeInputError e(Kind::PartialInjection);
    e.first_ = injected;
    e.second_ = expected;
    return e;
  }
  // The backend's own words on why it cannot inject ("无法连接 X 显示服务器"), kept for the log.
  static NativeInputError unsupported_platform(std::string cause) {
    NativeInputError e(Kind::UnsupportedPlatform);
    e.code_ = std::move(cause);
    return e;
  }
  static NativeInputError text_backlog(std::uint32_t bound) {
    NativeInputError e(Kind::TextBacklog);
    e.first_ = bound;
    return e;
  }
  static NativeInputError invalid_frame(RemoteInputFrameError inner) {
    NativeInputError e(Kind::InvalidFrame);
    e.frame_ = inner;
    return e;
  }
  Kind kind() const { return kind_; }
  std::uint32_t id() const { return first_; }
  std::uint32_t bound() const { return first_; }
  std::uint32_t injected() const { return first_; }
  std::uint32_t expected() const { return second_; }
  // UnsupportedKey: the key code; UnsupportedPlatform: the backend's cause (may be empty).
  const std::string& code() const { return code_; }
  const std::optional<RemoteInputFrameError>& frame_error() const { return frame_; }
  friend bool operator==(const NativeInputError&, const NativeInputError&) = default;

 private:
  Kind kind_;
  std::uint32_t first_ = 0;
  std::uint32_t second_ = 0;
  std::string code_;
  std::optional<RemoteInputFrameError> frame_;
};
std::string display_message(const NativeInputError& e);
std::string diagnostic_form(const NativeInputError& e);

// ---------------------------------------------------------------- monitor layout

// One monitor in virtual-desktop pixels; `index` is its position in the system's monitor
// list, the display id that input events and the display topology use.
struct MonitorRect {
  std::uint32_t index = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;   // at least 1
  std::uint32_t height = 0;  // at least 1
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};
using InputDisplayRect = MonitorRect;

struct MonitorEnumState {
  std::vector<MonitorRect> monitors;
  std::optional<NativeInputError> error;
};
// Adds one monitor of the system's list to the state; false stops the enumeration (a missing
// rectangle or state, too many monitors, a monitor without area).
bool collect_monitor_rect(const platform::ScreenRect* rect, MonitorEnumState* state);

// The bounding box of the monitors, computed from them.
struct InputDisplayLayout {
  std::vector<MonitorRect> monitors;
  std::int64_t virtual_left = 0;
  std::int64_t virtual_top = 0;
  std::uint64_t virtual_width = 0;
  std::uint64_t virtual_height = 0;
  friend bool operator==(const InputDisplayLayout&, const InputDisplayLayout&) = default;
};

// From the system's monitor list (or its failure text) in the system's order.
std::expected<InputDisplayLayout, NativeInputError> build_input_display_layout(
    const std::expected<std::vector<platform::MonitorDescription>, std::string>& monitors);
// From rectangles that already passed collect_monitor_rect (duplicate ids are checked here).
std::expected<InputDisplayLayout, NativeInputError> layout_from_monitors(std::vector<MonitorRect> monitors);

// Clamps the offset to 0..max_offset and scales it to 0..65535 over the extent.
std::uint16_t normalize_absolute_coordinate(std::int64_t offset, std::uint64_t max_offset, std::uint64_t extent);

struct MappedPoint {
  std::int64_t pixel_x = 0;  // on the virtual desktop
  std::int64_t pixel_y = 0;
  std::uint16_t dx = 0;  // absolute 0..65535
  std::uint16_t dy = 0;
  friend bool operator==(const MappedPoint&, const MappedPoint&) = default;
};
std::expected<MappedPoint, NativeInputError> map_display_point(const InputDisplayLayout& layout,
                                                               std::uint32_t display_id, double x, double y);

// ---------------------------------------------------------------- batches

// What of accepted texts may wait to be typed, in key records (two per UTF-16 unit): one full
// text frame's worth (4,096 ASCII characters). A text frame that arrives while more waits is
// refused, so at most about two frames wait (the system takes some 200 characters a second, and
// every record held costs memory the peer chose).
inline constexpr std::uint32_t kMaxWaitingTextRecords = 8192;

// Virtual keys the key table yields.
namespace vk {
inline constexpr std::uint16_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kEscape = 0x1B, kSpace = 0x20;
inline constexpr std::uint16_t kPrior = 0x21, kNext = 0x22, kEnd = 0x23, kHome = 0x24;
inline constexpr std::uint16_t kLeft = 0x25, kUp = 0x26, kRight = 0x27, kDown = 0x28;
inline constexpr std::uint16_t kInsert = 0x2D, kDelete = 0x2E;
inline constexpr std::uint16_t kLWin = 0x5B, kRWin = 0x5C;
inline constexpr std::uint16_t kF1 = 0x70, kF12 = 0x7B;
inline constexpr std::uint16_t kLShift = 0xA0, kRShift = 0xA1, kLControl = 0xA2, kRControl = 0xA3;
inline constexpr std::uint16_t kLMenu = 0xA4, kRMenu = 0xA5;
}  // namespace vk

// The virtual key of a key code ("KeyA", "Digit0", "F1", "Enter", ...).
std::expected<std::uint16_t, NativeInputError> resolve_virtual_key(std::string_view code);

// The records of one event; an empty batch for an empty text or a wheel without deltas.
std::expected<std::vector<platform::InputRecord>, NativeInputError> build_input_batch(const InputDisplayLayout& layout,
                                                                                      const RemoteInputEvent& event);

// ---------------------------------------------------------------- the injector

// The input desktop: 0 the normal interactive desktop, 1 a consent prompt (only ever given
// as a preset), 2 a secure desktop (locked, or the display cannot be reached).
inline constexpr InputDesktopState kInputDesktopUsable = 0;
inline constexpr InputDesktopState kInputDesktopUacPrompt = 1;
inline constexpr InputDesktopState kInputDesktopSecure = 2;

// A preset other than 0 is returned as it is; otherwise the system is asked.
InputDesktopState input_desktop_state(InputDesktopState preset, platform::InputDesktopProbe& probe);

// Created once per host session; monitors that change later are not seen.
class NativeInputInjector {
 public:
  NativeInputInjector(InputDisplayLayout layout, std::unique_ptr<platform::InputInjector> backend)
      : layout_(std::move(layout)), backend_(std::move(backend)) {}
  const InputDisplayLayout& layout() const { return layout_; }
  platform::InputInjector& backend() { return *backend_; }

 private:
  InputDisplayLayout layout_;
  std::unique_ptr<platform::InputInjector> backend_;
};

// The layout from the system's monitor list (the display topology's list, so ids agree) and
// the system's injector.
std::expected<NativeInputInjector, NativeInputError> create_native_input_injector();

// Checks the frame and builds its batch; injects nothing.
std::expected<std::vector<platform::InputRecord>, NativeInputError> prepare_remote_input(
    const NativeInputInjector& injector, const OwnedInputWireFrame& frame, std::string_view expected_session_id,
    std::uint64_t expected_grant_version, std::uint64_t last_accepted_seq);
// Injects what of `rest` goes in now, without waiting (see platform::InputInjector::inject);
// a failure counts against the frame's whole batch of `total` records, of which `before`
// went in by earlier calls.
std::expected<platform::InjectProgress, NativeInputError> inject_input_records(
    NativeInputInjector& injector, std::span<const platform::InputRecord> rest, std::uint32_t before,
    std::uint32_t total);

}  // namespace velmar::remote_control
