/*
 * Turns one remote input event into platform input records and hands them to the system injector.
 * The monitor list is first reduced to a layout with a bounding box, which
 * create_native_input_injector stores beside the backend. For each frame, prepare_remote_input
 * validates and then builds a batch, reading the layout just for pointer moves;
 * inject_input_records passes what remains of that batch to the backend. Building has no side
 * effects, so a rejected frame injects nothing. Failures travel as NativeInputError values, which
 * have a Chinese user text and a structured diagnostic form.
 */
#include "remote_control/control/native_input.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/diagnostic.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {
namespace {

using K = NativeInputError::Kind;
using platform::InputRecord;

// Pairs an exact key code with its virtual key. Left and right modifiers have separate entries, so
// a release names the same side as its press.
struct NamedKey {
  std::string_view code;
  std::uint16_t virtual_key;
};
// Compared in this order, exactly.
constexpr NamedKey kNamedKeys[] = {
    {"Enter", vk::kReturn},
    {"Escape", vk::kEscape},
    {"Backspace", vk::kBack},
    {"Tab", vk::kTab},
    {"Space", vk::kSpace},
    {"ArrowLeft", vk::kLeft},
    {"ArrowUp", vk::kUp},
    {"ArrowRight", vk::kRight},
    {"ArrowDown", vk::kDown},
    {"Insert", vk::kInsert},
    {"Delete", vk::kDelete},
    {"Home", vk::kHome},
    {"End", vk::kEnd},
    {"PageUp", vk::kPrior},
    {"PageDown", vk::kNext},
    {"ShiftLeft", vk::kLShift},
    {"ShiftRight", vk::kRShift},
    {"ControlLeft", vk::kLControl},
    {"ControlRight", vk::kRControl},
    {"AltLeft", vk::kLMenu},
    {"AltRight", vk::kRMenu},
    {"MetaLeft", vk::kLWin},
    {"MetaRight", vk::kRWin},
};

// Identifies the key by virtual key alone; scan keeps its default. A record without the key-up
// flag is a press.
InputRecord key_record(std::uint16_t virtual_key, bool up) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.virtual_key = virtual_key;
  r.flags = up ? platform::kKeyFlagKeyUp : 0;
  return r;
}

// Carries one UTF-16 unit in scan and leaves virtual_key at its default; the Unicode flag marks
// the record as text, not a key position.
InputRecord unicode_record(std::uint16_t unit, bool up) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.scan = unit;
  r.flags = platform::kKeyFlagUnicode | (up ? platform::kKeyFlagKeyUp : 0);
  return r;
}

// The meaning of data depends on flags: a wheel delta for the wheel flags, a button number for the
// X flags, and 0 for the rest.
InputRecord mouse_record(std::uint32_t flags, std::int32_t data = 0) {
  InputRecord r;
  r.type = InputRecord::Type::Mouse;
  r.flags = flags;
  r.mouse_data = data;
  return r;
}

// Rounds half away from zero into 64 bits, saturating; not a number gives 0.
std::int64_t round_saturating(double v) {
  // NaN must go first: it fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // As a double this literal is 2^63, one above the largest int64, so >= catches exactly the
  // values that the cast could not hold.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Wraps the key in the modifiers the event reports as held. Ctrl+V down gives left Ctrl down, V
// down; its up event gives V up, left Ctrl up. Modifiers are sent as their left-hand keys because
// the event does not say which side is held.
std::vector<InputRecord> key_batch(const input_event::Key& key, std::uint16_t virtual_key) {
  std::vector<std::uint16_t> modifiers;
  if (key.modifiers.ctrl) modifiers.push_back(vk::kLControl);
  if (key.modifiers.alt) modifiers.push_back(vk::kLMenu);
  if (key.modifiers.shift) modifiers.push_back(vk::kLShift);
  if (key.modifiers.meta) modifiers.push_back(vk::kLWin);
  std::vector<InputRecord> out;
  if (key.action == InputAction::Down) {
    // A modifier equal to the key itself is skipped; otherwise ControlLeft with ctrl set would be
    // pressed twice in one batch.
    for (auto m : modifiers)
      if (m != virtual_key) out.push_back(key_record(m, false));
    out.push_back(key_record(virtual_key, false));
  } else {
    // Releases run in the reverse order of presses: the key goes up while its modifiers are still
    // down, then the modifiers from last to first.
    out.push_back(key_record(virtual_key, true));
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
      if (*it != virtual_key) out.push_back(key_record(*it, true));
  }
  return out;
}

// Each UTF-16 unit becomes a press and a release, so text needs no key for its characters. "ab"
// yields four records; an empty text yields an empty batch, which is not an error.
std::vector<InputRecord> text_batch(std::string_view text) {
  std::vector<InputRecord> out;
  const auto unit = [&](std::uint16_t u) {
    out.push_back(unicode_record(u, false));
    out.push_back(unicode_record(u, true));
  };
  // next_scalar takes the view by reference and removes what it decoded; the loop ends because the
  // view shrinks.
  while (!text.empty()) {
    const char32_t c = support::next_scalar(text);
    // Scalars above 0xFFFF do not fit one unit and are split into a surrogate pair, high half
    // first. U+1F600 leaves 0xF600 after the subtraction, giving 0xD83D and 0xDE00, thus four
    // records.
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// Back and Forward share the X-button flags and differ just in the data value, so dropping that
// value would make them indistinguishable.
InputRecord button_record(const input_event::MouseButtonEvent& b) {
  const bool down = b.action == InputAction::Down;
  switch (b.button) {
    case MouseButton::Left:
      return mouse_record(down ? platform::kMouseFlagLeftDown : platform::kMouseFlagLeftUp);
    case MouseButton::Right:
      return mouse_record(down ? platform::kMouseFlagRightDown : platform::kMouseFlagRightUp);
    case MouseButton::Middle:
      return mouse_record(down ? platform::kMouseFlagMiddleDown : platform::kMouseFlagMiddleUp);
    case MouseButton::Back:
      return mouse_record(down ? platform::kMouseFlagXDown : platform::kMouseFlagXUp, platform::kMouseXButton1);
    case MouseButton::Forward:
      return mouse_record(down ? platform::kMouseFlagXDown : platform::kMouseFlagXUp, platform::kMouseXButton2);
  }
  // Reached only by a value outside the enum; the record then has no flags.
  return mouse_record(0);
}

}  // namespace

std::string display_message(const NativeInputError& e) {
  switch (e.kind()) {
    case K::UnsupportedPlatform:
      return "当前平台不支持原生输入注入";
    case K::NoDisplayLayout:
      return "没有可用显示器布局";
    case K::MonitorEnumerationFailed:
      return "枚举 X 显示器失败";
    case K::InvalidMonitorSize:
      return "显示器尺寸无效";
    case K::DuplicateDisplayId:
      return fmt::format("显示器 ID {} 重复", e.id());
    case K::UnknownDisplay:
      return fmt::format("未找到显示器 ID {}", e.id());
    case K::UnsupportedKey:
      return fmt::format("键码 {} 不受支持", e.code());
    case K::PartialInjection:
      return fmt::format("SendInput 仅注入了 {}/{} 个事件", e.injected(), e.expected());
    // The frame error is optional because the plain Kind constructor can create InvalidFrame
    // without one; the prefix then stands alone.
    case K::InvalidFrame:
      return "输入帧校验失败: " + (e.frame_error() ? display_message(*e.frame_error()) : std::string());
    case K::TextBacklog:
      return fmt::format("待输入的文本超过 {} 个按键事件，已拒绝新的文本输入", e.bound());
  }
  return "";
}

std::string diagnostic_form(const NativeInputError& e) {
  using support::diag_int;
  switch (e.kind()) {
    // The cause is stored in code(). It is empty when the error was made from the bare Kind, and
    // then the name is written without an argument.
    case K::UnsupportedPlatform:
      return e.code().empty() ? "UnsupportedPlatform"
                              : support::diag_tuple("UnsupportedPlatform", support::diag_text(e.code()));
    case K::NoDisplayLayout:
      return "NoDisplayLayout";
    case K::MonitorEnumerationFailed:
      return "MonitorEnumerationFailed";
    case K::InvalidMonitorSize:
      return "InvalidMonitorSize";
    case K::DuplicateDisplayId:
      return support::diag_tuple("DuplicateDisplayId", diag_int(e.id()));
    case K::UnknownDisplay:
      return support::diag_tuple("UnknownDisplay", diag_int(e.id()));
    case K::UnsupportedKey:
      return support::diag_tuple("UnsupportedKey", support::diag_text(e.code()));
    case K::PartialInjection:
      return support::diag_record("PartialInjection",
                                  {{"injected", diag_int(e.injected())}, {"expected", diag_int(e.expected())}});
    case K::InvalidFrame:
      return support::diag_tuple("InvalidFrame", e.frame_error() ? diagnostic_form(*e.frame_error()) : "");
    case K::TextBacklog:
      return support::diag_record("TextBacklog", {{"bound", diag_int(e.bound())}});
  }
  return "";
}

bool collect_monitor_rect(const platform::ScreenRect* rect, MonitorEnumState* state) {
  // Stops the enumeration without setting an error, so a caller that might pass null cannot rely
  // on state->error alone.
  if (rect == nullptr || state == nullptr) return false;
  if (state->monitors.size() > std::numeric_limits<std::uint32_t>::max()) {
    state->error = NativeInputError(K::MonitorEnumerationFailed);
    return false;
  }
  // Widened before subtracting, since the difference of two 32-bit edges can exceed 32 signed
  // bits. The largest one, 4294967295, still fits the unsigned width stored below.
  const std::int64_t width = std::int64_t{rect->right} - rect->left;
  const std::int64_t height = std::int64_t{rect->bottom} - rect->top;
  if (width <= 0 || height <= 0) {
    state->error = NativeInputError(K::InvalidMonitorSize);
    return false;
  }
  // The id is the number of monitors already stored: 0, 1, 2 in list order. No id is skipped,
  // because an unusable monitor ends the enumeration instead of being passed over.
  state->monitors.push_back(MonitorRect{static_cast<std::uint32_t>(state->monitors.size()), rect->left, rect->top,
                                        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  return true;
}

// Computes the smallest box around all monitors. Monitors spanning x -1280..0 and 0..1920 give
// virtual_left -1280 and virtual_width 3200; a monitor left of or above the primary one makes the
// origin negative.
std::expected<InputDisplayLayout, NativeInputError> layout_from_monitors(std::vector<MonitorRect> monitors) {
  if (monitors.empty()) return std::unexpected(K::NoDisplayLayout);
  for (std::size_t i = 0; i < monitors.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (monitors[j].index == monitors[i].index)
        return std::unexpected(NativeInputError::display(K::DuplicateDisplayId, monitors[i].index));
  // Each edge starts at the opposite extreme so that the first monitor replaces it. The list is
  // known to be non-empty here, so no extreme survives into the subtraction below.
  std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.left);
    top = std::min<std::int64_t>(top, m.top);
    right = std::max<std::int64_t>(right, std::int64_t{m.left} + m.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.top} + m.height);
  }
  if (right - left < 0 || bottom - top < 0) return std::unexpected(K::InvalidMonitorSize);
  return InputDisplayLayout{std::move(monitors), left, top, static_cast<std::uint64_t>(right - left),
                            static_cast<std::uint64_t>(bottom - top)};
}

std::expected<InputDisplayLayout, NativeInputError> build_input_display_layout(
    const std::expected<std::vector<platform::MonitorDescription>, std::string>& monitors) {
  if (!monitors) return std::unexpected(K::MonitorEnumerationFailed);
  MonitorEnumState state;
  for (const auto& m : *monitors)
    if (!collect_monitor_rect(&m.rect, &state)) break;
  // One bad monitor rejects the whole list; the monitors collected before it are not used. A list
  // that is merely empty passes here and becomes NoDisplayLayout in the next call.
  if (state.error) return std::unexpected(*state.error);
  return layout_from_monitors(std::move(state.monitors));
}

// Division truncates. In an extent of 1920, offset 960 gives 960 * 65535 / 1919 = 32784, and
// offset 1919 gives 65535.
std::uint16_t normalize_absolute_coordinate(std::int64_t offset, std::uint64_t max_offset, std::uint64_t extent) {
  // The sign is tested before the cast, because a negative offset would turn into a huge unsigned
  // value and land on the far edge instead of 0.
  std::uint64_t clamped = offset < 0 ? 0 : std::min(static_cast<std::uint64_t>(offset), max_offset);
  clamped = std::min<std::uint64_t>(clamped, std::numeric_limits<std::int64_t>::max());
  // The last pixel is extent - 1, so dividing by that maps it to exactly 65535. An extent of 0 or
  // 1 divides by 1 to avoid a zero divisor.
  const std::uint64_t divisor = extent <= 1 ? 1 : extent - 1;
  // The product needs up to 79 bits; __extension__ because ISO C++ has no 128-bit integer.
  __extension__ typedef unsigned __int128 Product;
  const Product q = static_cast<Product>(clamped) * 65535u / divisor;
  // The cap matters when max_offset is larger than the divisor; without it the narrowing cast
  // would wrap.
  return q > 65535u ? 65535 : static_cast<std::uint16_t>(q);
}

// Maps a fraction of one monitor to a desktop pixel, then to the 0..65535 range of the whole
// virtual desktop. With monitors at 0..1920 and 1920..3200, x = 0.5 on the second gives 639.5,
// rounded to 640, so pixel 2560 and dx 2560 * 65535 / 3199 = 52444.
std::expected<MappedPoint, NativeInputError> map_display_point(const InputDisplayLayout& layout,
                                                               std::uint32_t display_id, double x, double y) {
  const auto it = std::ranges::find_if(layout.monitors, [&](const MonitorRect& m) { return m.index == display_id; });
  if (it == layout.monitors.end()) return std::unexpected(NativeInputError::display(K::UnknownDisplay, display_id));
  if (layout.virtual_width < 2 || layout.virtual_height < 2) return std::unexpected(K::InvalidMonitorSize);
  // Uses width - 1 so that 1.0 lands on the monitor's last pixel, not on the first pixel of its
  // neighbour. The zero test keeps the unsigned subtraction from wrapping.
  const double span_x = it->width == 0 ? 0.0 : static_cast<double>(it->width - 1);
  const double span_y = it->height == 0 ? 0.0 : static_cast<double>(it->height - 1);
  MappedPoint p;
  p.pixel_x = it->left + round_saturating(x * span_x);
  p.pixel_y = it->top + round_saturating(y * span_y);
  // Offsets are taken from the box's own origin, which turns pixels at negative desktop
  // coordinates into offsets from 0 upwards.
  p.dx = normalize_absolute_coordinate(p.pixel_x - layout.virtual_left, layout.virtual_width - 1, layout.virtual_width);
  p.dy =
      normalize_absolute_coordinate(p.pixel_y - layout.virtual_top, layout.virtual_height - 1, layout.virtual_height);
  return p;
}

// Tries the named table, then F keys, letters and digits. Matching is case-sensitive, and a code
// that fits none is returned inside the UnsupportedKey error.
std::expected<std::uint16_t, NativeInputError> resolve_virtual_key(std::string_view code) {
  for (const auto& k : kNamedKeys)
    if (k.code == code) return k.virtual_key;
  const auto unsupported = [&] { return std::unexpected(NativeInputError::unsupported_key(std::string(code))); };
  if (code.starts_with("F")) {
    const std::string_view rest = code.substr(1);
    std::uint16_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The number must fill the rest of the code: "F", "F5x" and "F13" are refused. An F code that
    // fails here does not go on to the letter and digit rules.
    if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size() || n < 1 || n > 12) return unsupported();
    // F1 is 0x70, hence the base 0x6F: "F5" gives 0x74 and "F12" gives 0x7B.
    return static_cast<std::uint16_t>(0x6F + n);
  }
  // Virtual keys of letters and digits equal their ASCII codes, so the last character is the
  // result: "KeyV" gives 0x56 and "Digit1" gives 0x31.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return static_cast<std::uint16_t>(code[3]);
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return static_cast<std::uint16_t>(code[5]);
  return unsupported();
}

// Either returns the complete batch or an error, never a partial batch. Only key and pointer-move
// events can fail here, on an unsupported key, an unknown display or a virtual desktop too small
// to scale.
std::expected<std::vector<InputRecord>, NativeInputError> build_input_batch(const InputDisplayLayout& layout,
                                                                            const RemoteInputEvent& event) {
  if (const auto* key = std::get_if<input_event::Key>(&event)) {
    auto virtual_key = resolve_virtual_key(key->code);
    if (!virtual_key) return std::unexpected(virtual_key.error());
    return key_batch(*key, *virtual_key);
  }
  if (const auto* text = std::get_if<input_event::Text>(&event)) return text_batch(text->text);
  if (const auto* move = std::get_if<input_event::MouseMove>(&event)) {
    auto p = map_display_point(layout, move->display_id, move->x, move->y);
    if (!p) return std::unexpected(p.error());
    InputRecord r =
        mouse_record(platform::kMouseFlagMove | platform::kMouseFlagVirtualDesk | platform::kMouseFlagAbsolute);
    // The record carries both the scaled position, which the absolute and virtual-desk flags refer
    // to, and the desktop pixel it was derived from.
    r.dx = p->dx;
    r.dy = p->dy;
    r.pixel_x = p->pixel_x;
    r.pixel_y = p->pixel_y;
    return std::vector<InputRecord>{r};
  }
  if (const auto* button = std::get_if<input_event::MouseButtonEvent>(&event))
    return std::vector<InputRecord>{button_record(*button)};
  // The other four alternatives have returned by now, so this get finds a wheel event. An
  // alternative added to the variant needs its own branch above, or it would throw here.
  const auto& wheel = std::get<input_event::MouseWheel>(event);
  std::vector<InputRecord> out;
  // One record per axis that moved, vertical first. Deltas (0, 120) as (x, y) give a single
  // vertical record, and (0, 0) gives an empty batch.
  if (wheel.delta_y != 0) out.push_back(mouse_record(platform::kMouseFlagWheel, wheel.delta_y));
  if (wheel.delta_x != 0) out.push_back(mouse_record(platform::kMouseFlagHorizontalWheel, wheel.delta_x));
  return out;
}

// The probe is not consulted when a preset is given. Its yes-or-no answer can yield only usable or
// secure.
InputDesktopState input_desktop_state(InputDesktopState preset, platform::InputDesktopProbe& probe) {
  if (preset != kInputDesktopUsable) return preset;
  return probe.usable() ? kInputDesktopUsable : kInputDesktopSecure;
}

// The layout comes first, so with no usable monitors the backend is not opened and the layout
// error is the one reported.
std::expected<NativeInputInjector, NativeInputError> create_native_input_injector() {
  auto layout = build_input_display_layout(platform::enumerate_monitors());
  if (!layout) return std::unexpected(layout.error());
  auto backend = platform::open_input_injector();
  if (!backend) return std::unexpected(NativeInputError::unsupported_platform(std::move(backend.error().text)));
  return NativeInputInjector(std::move(*layout), std::move(*backend));
}

std::expected<std::vector<InputRecord>, NativeInputError> prepare_remote_input(const NativeInputInjector& injector,
                                                                               const OwnedInputWireFrame& frame,
                                                                               std::string_view expected_session_id,
                                                                               std::uint64_t expected_grant_version,
                                                                               std::uint64_t last_accepted_seq) {
  // Validation precedes building, so a stale or foreign frame is reported as InvalidFrame even if
  // its key is also unsupported. The accepted sequence number is not recorded here; the caller
  // must do that.
  if (auto ok = validate_remote_input_frame(frame, expected_session_id, expected_grant_version, last_accepted_seq); !ok)
    return std::unexpected(NativeInputError::invalid_frame(ok.error()));
  return build_input_batch(injector.layout(), frame.event);
}

std::expected<platform::InjectProgress, NativeInputError> inject_input_records(NativeInputInjector& injector,
                                                                               std::span<const InputRecord> rest,
                                                                               std::uint32_t before,
                                                                               std::uint32_t total) {
  // An empty batch succeeds with default progress and does not reach the backend.
  if (rest.empty()) return platform::InjectProgress{};
  auto injected = injector.backend().inject(rest);
  // The backend's error is the count that went in during this call. With 6 records in before, 2
  // now and a total of 10, the error reports 8 of 10.
  if (!injected) return std::unexpected(NativeInputError::partial(before + injected.error(), total));
  return *injected;
}

}  // namespace velmar::remote_control
