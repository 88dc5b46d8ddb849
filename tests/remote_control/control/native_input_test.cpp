/*
 * Checks how a remote input event becomes a batch of input records. A monitor list is first made
 * into a layout, then build_input_batch turns an event and that layout into records; key codes and
 * pointer positions are also tested through their own functions. Expected batches are mostly
 * compared as whole vectors, so the order of the records matters as much as their contents. The
 * tests look at the returned records and do not send them.
 */
#include "remote_control/control/native_input.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using platform::InputRecord;
using K = NativeInputError::Kind;

InputDisplayLayout layout_of(std::vector<MonitorRect> monitors) {
  return layout_from_monitors(std::move(monitors)).value();
}
// Built before main runs, and used as the default layout of batch. If layout_from_monitors refused
// this list, value() would throw here, outside any test.
const InputDisplayLayout kOne = layout_of({{0, 0, 0, 1920, 1080}});

InputRecord key(std::uint16_t vk, bool up = false) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.virtual_key = vk;
  r.flags = up ? 0x0002 : 0;
  return r;
}
// A text unit goes into scan and leaves virtual_key alone, the reverse of key(). The release flag
// 0x0002 is added to 0x0004, which gives 0x0006.
InputRecord unit(std::uint16_t u, bool up) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.scan = u;
  r.flags = up ? 0x0006 : 0x0004;
  return r;
}
InputRecord mouse(std::uint32_t flags, std::int32_t data = 0) {
  InputRecord r;
  r.type = InputRecord::Type::Mouse;
  r.flags = flags;
  r.mouse_data = data;
  return r;
}

// value() throws on a refused event, so tests of refusals call build_input_batch themselves.
std::vector<InputRecord> batch(RemoteInputEvent e, const InputDisplayLayout& layout = kOne) {
  return build_input_batch(layout, e).value();
}

// Letters, digits and function keys count up from a base: KeyZ is 0x41 + 25 = 0x5A and F12 is 0x70
// + 11 = 0x7B. Names are case-sensitive. The function key number is read as a number, so F01
// equals F1, and 99999, too large for 16 bits, is refused and not wrapped.
TEST(NativeInputKeys, CodesResolveToVirtualKeys) {
  struct Case {
    const char* code;
    std::optional<std::uint16_t> vk;  // nothing: unsupported
  } cases[] = {
      {"KeyA", 0x41},
      {"KeyZ", 0x5A},
      {"Keya", std::nullopt},
      {"KeyAB", std::nullopt},
      {"Key", std::nullopt},
      {"Digit0", 0x30},
      {"Digit9", 0x39},
      {"Digit10", std::nullopt},
      {"F1", 0x70},
      {"F12", 0x7B},
      {"F01", 0x70},
      {"F0", std::nullopt},
      {"F13", std::nullopt},
      {"Fx", std::nullopt},
      {"F", std::nullopt},
      {"F99999", std::nullopt},
      {"Enter", 0x0D},
      {"Escape", 0x1B},
      {"PageUp", 0x21},
      {"PageDown", 0x22},
      {"MetaLeft", 0x5B},
      {"AltRight", 0xA5},
      {"ArrowLeft", 0x25},
      {"Semicolon", std::nullopt},
      {"Numpad1", std::nullopt},
      {"enter", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_virtual_key(c.code);
    if (c.vk) {
      EXPECT_EQ(r.value(), *c.vk) << c.code;
    } else {
      ASSERT_FALSE(r.has_value()) << c.code;
      EXPECT_EQ(display_message(r.error()), std::string("键码 ") + c.code + " 不受支持");
    }
  }
}

// On a press the modifiers go down before the key, in the order ctrl, alt, shift, meta; on a
// release the key comes up first and they follow in reverse. A modifier that is itself the key is
// not sent twice: ControlLeft with ctrl held gives one record.
TEST(NativeInputKeys, ModifiersWrapTheKeyInOrderAndSkipThemselves) {
  const KeyModifiers all{true, true, true, true};
  const KeyModifiers ctrl{false, true, false, false};
  using Keys = std::vector<InputRecord>;
  EXPECT_EQ(batch(input_event::Key{"ControlLeft", InputAction::Down, ctrl}), (Keys{key(0xA2)}));
  EXPECT_EQ(batch(input_event::Key{"KeyC", InputAction::Down, ctrl}), (Keys{key(0xA2), key(0x43)}));
  EXPECT_EQ(batch(input_event::Key{"KeyC", InputAction::Up, ctrl}), (Keys{key(0x43, true), key(0xA2, true)}));
  EXPECT_EQ(batch(input_event::Key{"KeyX", InputAction::Down, all}),
            (Keys{key(0xA2), key(0xA4), key(0xA0), key(0x5B), key(0x58)}));
  EXPECT_EQ(batch(input_event::Key{"KeyX", InputAction::Up, all}),
            (Keys{key(0x58, true), key(0x5B, true), key(0xA0, true), key(0xA4, true), key(0xA2, true)}));
  // The shift record at the front is the key itself, so the modifiers that follow are meta, alt
  // and ctrl.
  EXPECT_EQ(batch(input_event::Key{"ShiftLeft", InputAction::Up, all}),
            (Keys{key(0xA0, true), key(0x5B, true), key(0xA4, true), key(0xA2, true)}));
  const auto arrow = batch(input_event::Key{"ArrowLeft", InputAction::Down, {}});
  ASSERT_EQ(arrow.size(), 1u);
  EXPECT_EQ(arrow[0].flags, 0u);  // no extended-key flag
  EXPECT_EQ(arrow[0].scan, 0u);
}

TEST(NativeInputText, UnitsDownThenUp) {
  using Keys = std::vector<InputRecord>;
  EXPECT_EQ(batch(input_event::Text{"a"}), (Keys{unit(0x61, false), unit(0x61, true)}));
  // Outside the 16-bit range, so it takes two UTF-16 units: 0x1F600 - 0x10000 = 0xF600, whose
  // upper ten bits give 0xD83D and lower ten 0xDE00. Each half goes down and up before the next.
  EXPECT_EQ(batch(input_event::Text{"😀"}),  // U+1F600
            (Keys{unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false), unit(0xDE00, true)}));
  EXPECT_EQ(batch(input_event::Text{"你a"}).size(), 4u);
  EXPECT_TRUE(batch(input_event::Text{""}).empty());
}

TEST(NativeInputPointer, ButtonsAndWheel) {
  using Keys = std::vector<InputRecord>;
  const auto button = [](MouseButton b, InputAction a) { return batch(input_event::MouseButtonEvent{b, a}); };
  EXPECT_EQ(button(MouseButton::Left, InputAction::Down), (Keys{mouse(0x0002)}));
  EXPECT_EQ(button(MouseButton::Left, InputAction::Up), (Keys{mouse(0x0004)}));
  EXPECT_EQ(button(MouseButton::Right, InputAction::Down), (Keys{mouse(0x0008)}));
  EXPECT_EQ(button(MouseButton::Middle, InputAction::Up), (Keys{mouse(0x0040)}));
  // Back and forward are told apart by the data value, 1 or 2, and not by the flag.
  EXPECT_EQ(button(MouseButton::Back, InputAction::Down), (Keys{mouse(0x0080, 1)}));
  EXPECT_EQ(button(MouseButton::Forward, InputAction::Up), (Keys{mouse(0x0100, 2)}));
  EXPECT_EQ(batch(input_event::MouseWheel{0, 120}), (Keys{mouse(0x0800, 120)}));
  // The vertical record comes before the horizontal one, though deltaX is the first field. An axis
  // with a delta of 0 gets no record, so a wheel event of two zeros is an empty batch and not an
  // error.
  EXPECT_EQ(batch(input_event::MouseWheel{-30, 120}), (Keys{mouse(0x0800, 120), mouse(0x1000, -30)}));
  EXPECT_TRUE(batch(input_event::MouseWheel{0, 0}).empty());
}

// The fraction is scaled by size minus one and rounded: 0.5 * 1919 = 959.5 gives pixel 960. The
// absolute value is then measured from the left edge of the whole desktop and cut off: 960 * 65535
// / 1919 = 32784.57 gives 32784. With a display at -1280, pixel 0 is 1280 from the edge, so 1280 *
// 65535 / 3199 gives 26222.
TEST(NativeInputPointer, MovesMapOntoTheVirtualDesktop) {
  const InputDisplayLayout side_by_side = layout_of({{0, 0, 0, 1920, 1080}, {1, 1920, 0, 1920, 1080}});
  const InputDisplayLayout left_of_primary = layout_of({{0, 0, 0, 1920, 1080}, {1, -1280, 0, 1280, 1024}});
  EXPECT_EQ(left_of_primary.virtual_left, -1280);
  EXPECT_EQ(left_of_primary.virtual_width, 3200u);
  EXPECT_EQ(left_of_primary.virtual_height, 1080u);
  struct Case {
    const char* name;
    const InputDisplayLayout* layout;
    std::uint32_t display;
    double x, y;
    MappedPoint expected;
  } cases[] = {
      {"top left", &kOne, 0, 0.0, 0.0, {0, 0, 0, 0}},
      {"bottom right", &kOne, 0, 1.0, 1.0, {1919, 1079, 65535, 65535}},
      {"middle", &kOne, 0, 0.5, 0.5, {960, 540, 32784, 32797}},
      {"second display's left edge", &side_by_side, 1, 0.0, 0.0, {1920, 0, 32776, 0}},
      {"a display left of the primary", &left_of_primary, 1, 0.0, 0.0, {-1280, 0, 0, 0}},
      {"the primary after it", &left_of_primary, 0, 0.0, 0.0, {0, 0, 26222, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_display_point(*c.layout, c.display, c.x, c.y).value(), c.expected) << c.name;

  // The record carries the absolute position in dx and the plain pixel in pixel_x.
  const auto moved = batch(input_event::MouseMove{0, 0.5, 0.5});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].flags, 0xC001u);
  EXPECT_EQ(moved[0].dx, 32784);
  EXPECT_EQ(moved[0].pixel_x, 960);
}

TEST(NativeInputPointer, SmallDesktopsAndUnknownDisplays) {
  // A one-pixel desktop is accepted as a layout and refused only when a point is mapped, as size
  // minus one would be a divisor of 0. Two pixels are enough: the far edge is pixel 1, which maps
  // to 65535.
  const auto tiny = layout_of({{0, 0, 0, 1, 1}});
  EXPECT_EQ(map_display_point(tiny, 0, 0.5, 0.5).error(), K::InvalidMonitorSize);
  EXPECT_EQ(display_message(map_display_point(tiny, 0, 0.5, 0.5).error()), "显示器尺寸无效");
  // The display id is looked up before the size is looked at.
  EXPECT_EQ(display_message(map_display_point(tiny, 3, 0.5, 0.5).error()), "未找到显示器 ID 3");
  const auto two_wide = layout_of({{0, 0, 0, 2, 2}});
  EXPECT_EQ(map_display_point(two_wide, 0, 0.0, 1.0).value(), (MappedPoint{0, 1, 0, 65535}));
  EXPECT_EQ(map_display_point(two_wide, 0, 1.0, 0.0).value(), (MappedPoint{1, 0, 65535, 0}));
  EXPECT_EQ(display_message(build_input_batch(kOne, input_event::MouseMove{2, 0, 0}).error()), "未找到显示器 ID 2");
}

TEST(NativeInputPointer, NormalizeClampsAndScales) {
  EXPECT_EQ(normalize_absolute_coordinate(-5, 1919, 1920), 0);
  EXPECT_EQ(normalize_absolute_coordinate(1919, 1919, 1920), 65535);
  EXPECT_EQ(normalize_absolute_coordinate(5000, 1919, 1920), 65535);
  // A range of 0 gives 0 and no division by zero.
  EXPECT_EQ(normalize_absolute_coordinate(0, 0, 1), 0);
  // The product of the largest signed 64-bit value and 65535 needs about 79 bits, so it has to be
  // formed in a wider type or avoided.
  EXPECT_EQ(
      normalize_absolute_coordinate(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max()),
      32767);  // half of the range, without overflow
}

TEST(NativeInputLayout, BuiltFromTheMonitorList) {
  using platform::MonitorDescription;
  using platform::ScreenRect;
  // The rectangles are given by their edges, left, top, right, bottom, while a MonitorRect holds
  // an id, a corner and a size: edges 640 to 1280 become width 640. The id follows the position in
  // the list.
  const auto build = [](std::vector<ScreenRect> rects) {
    std::vector<MonitorDescription> list;
    for (auto r : rects) list.push_back(MonitorDescription{"m", r, false});
    return build_input_display_layout(list);
  };
  auto two = build({{0, 0, 640, 480}, {640, 0, 1280, 480}});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->monitors[1], (MonitorRect{1, 640, 0, 640, 480}));
  EXPECT_EQ(two->virtual_width, 1280u);
  EXPECT_EQ(display_message(build({{0, 0, 640, 480}, {640, 0, 640, 480}}).error()), "显示器尺寸无效");
  // The right edge lies left of the left one; the difference of -100 must be refused, not taken as
  // an unsigned width.
  EXPECT_EQ(display_message(build({{0, 0, 640, 480}, {700, 0, 600, 480}}).error()), "显示器尺寸无效");
  EXPECT_EQ(display_message(build({}).error()), "没有可用显示器布局");
  // The cause, "no X", does not appear in the message.
  EXPECT_EQ(display_message(build_input_display_layout(std::unexpected(std::string("no X"))).error()),
            "枚举 X 显示器失败");
  // The rectangles do not overlap; the repeated id alone is the reason for the refusal.
  EXPECT_EQ(display_message(layout_from_monitors({{0, 0, 0, 1, 1}, {0, 1, 0, 1, 1}}).error()), "显示器 ID 0 重复");
  MonitorEnumState state;
  // A null first argument gives false but records no error in the state, so the two results are
  // checked separately.
  EXPECT_FALSE(collect_monitor_rect(nullptr, &state));
  EXPECT_FALSE(state.error.has_value());
}

TEST(NativeInputError, Texts) {
  EXPECT_EQ(display_message(NativeInputError(K::UnsupportedPlatform)), "当前平台不支持原生输入注入");
  // The arguments are the number injected, then the number asked for.
  EXPECT_EQ(display_message(NativeInputError::partial(0, 2)), "SendInput 仅注入了 0/2 个事件");
  // The text of the wrapped frame error follows the prefix, so a change to that wording shows up
  // here too.
  EXPECT_EQ(display_message(NativeInputError::invalid_frame(RemoteInputFrameError::Kind::WrongSession)),
            "输入帧校验失败: 输入帧属于其他会话");
}

}  // namespace
}  // namespace velmar::remote_control
