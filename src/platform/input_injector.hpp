#pragma once
// What the host's input path needs of the system: an injector that replays one batch of input
// records (keyboard records by virtual key or UTF-16 unit, pointer records with absolute
// positions, buttons and wheel deltas), and a probe that tells whether input would reach the
// interactive desktop. The records use one neutral vocabulary whatever the backend; the Linux
// backend (platform/linux/xtest_input_injector.cpp) replays them as XTest events on the X
// display named by DISPLAY.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace velmar::platform {

// Flag bits of keyboard records.
inline constexpr std::uint32_t kKeyFlagKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyFlagUnicode = 0x0004;  // `scan` holds a UTF-16 unit
// Flag bits of pointer records.
inline constexpr std::uint32_t kMouseFlagMove = 0x0001;
inline constexpr std::uint32_t kMouseFlagLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseFlagLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseFlagRightDown = 0x0008;
inline constexpr std::uint32_t kMouseFlagRightUp = 0x0010;
inline constexpr std::uint32_t kMouseFlagMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseFlagMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseFlagXDown = 0x0080;
inline constexpr std::uint32_t kMouseFlagXUp = 0x0100;
inline constexpr std::uint32_t kMouseFlagWheel = 0x0800;
inline constexpr std::uint32_t kMouseFlagHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kMouseFlagVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseFlagAbsolute = 0x8000;
// `mouse_data` of the extra buttons.
inline constexpr std::int32_t kMouseXButton1 = 1;  // back
inline constexpr std::int32_t kMouseXButton2 = 2;  // forward
// One wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;

struct InputRecord {
  enum class Type : std::uint8_t { Mouse = 0, Keyboard = 1 };
  Type type = Type::Keyboard;
  std::uint16_t virtual_key = 0;  // keyboard
  std::uint16_t scan = 0;         // keyboard: the UTF-16 unit of a Unicode record
  std::uint32_t flags = 0;
  std::int32_t dx = 0;  // pointer moves: absolute 0..65535 over the virtual desktop
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // wheel delta (positive: up, right) or extra button number
  // Pointer moves: the virtual-desktop pixel that (dx, dy) stands for, which backends with
  // pixel addressing use as it is.
  std::int64_t pixel_x = 0;
  std::int64_t pixel_y = 0;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// How far one call to inject got: `done` records went in; when that is fewer than the batch,
// the rest must wait `pause` (the other clients catch up with a changed keyboard mapping) and
// then go to the next call.
struct InjectProgress {
  std::uint32_t done = 0;
  std::chrono::milliseconds pause{0};
};

// Replays input batches; owned and used by one task. Dropping it lets go of every key and
// button it still holds down, so a session that ends mid-press leaves nothing pressed.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Injects the records in order, never waiting itself: a text with more distinct characters
  // than the backend can map at once stops where it must wait. On a failure, how many records
  // went in before it.
  virtual std::expected<InjectProgress, std::uint32_t> inject(std::span<const InputRecord> batch) = 0;
};

enum class InputInjectorFailure { Unsupported, Unavailable };
struct InputInjectorError {
  InputInjectorFailure kind = InputInjectorFailure::Unavailable;
  std::string text;
};

// Unsupported: the system offers no way to inject (no XTest extension); Unavailable: the
// display cannot be reached.
std::expected<std::unique_ptr<InputInjector>, InputInjectorError> open_input_injector();

// Whether the screen is locked, as the desktop reports it.
class ScreenLockProbe {
 public:
  virtual ~ScreenLockProbe() = default;
  virtual bool locked() = 0;
};
// The screen saver of the session bus (org.freedesktop.ScreenSaver, else org.gnome.ScreenSaver):
// locked while it reports itself active. Without a session bus, or without a screen saver on
// it, the screen counts as not locked. `bus_address` empty: DBUS_SESSION_BUS_ADDRESS. The bus
// is asked in the background and `locked` never waits: it gives the last answer (not locked
// until the first arrives, and while a bus never answers) and, once that answer is older than
// `answer_lifetime`, asks for the next one.
std::unique_ptr<ScreenLockProbe> open_session_screen_lock_probe(
    std::string bus_address = {}, std::chrono::milliseconds answer_lifetime = std::chrono::milliseconds(500));

// Usable when the display answers and the screen is not locked. Keeps its own connection
// open, so that a probe per input event stays cheap; safe to call from any thread.
class InputDesktopProbe {
 public:
  virtual ~InputDesktopProbe() = default;
  virtual bool usable() = 0;
};
std::shared_ptr<InputDesktopProbe> open_input_desktop_probe(std::unique_ptr<ScreenLockProbe> lock);

}  // namespace velmar::platform
