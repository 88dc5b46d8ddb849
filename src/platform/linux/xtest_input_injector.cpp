// XTest backend of the input injector: virtual keys become keysyms and then keycodes, text is
// typed through spare keycodes remapped to each character's keysym, pointer moves go to the
// record's pixel on the root window, buttons and wheel notches become X buttons.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/input_injector.hpp"
#include "platform/linux/x11_handles.hpp"

namespace velmar::platform {
namespace {

struct FreeX {
  void operator()(void* p) const noexcept { XFree(p); }
};
struct FreeModifiers {
  void operator()(XModifierKeymap* m) const noexcept { XFreeModifiermap(m); }
};

// The keysym of each virtual key the session code produces.
KeySym keysym_of(std::uint16_t vk) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');  // the lower-case letter: shift is its own record
  if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    default:
      return NoSymbol;
  }
}

// How long the clients get to handle the key events of a spare keycode before it carries
// another symbol: they look the keycode up when they handle the event, so an event still
// queued would be read with the new symbol.
constexpr std::chrono::milliseconds kRemapSettle{100};

// Latin-1 characters are their own keysyms; every other character has the Unicode keysym.
// Tab and line ends of a text are typed as the keys that produce them.
KeySym keysym_of_char(char32_t c) {
  if (c == 0x09) return XK_Tab;
  if (c == 0x0A || c == 0x0D) return XK_Return;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x1000000 + c);
}

class XTestInputInjector final : public InputInjector {
 public:
  XTestInputInjector(x11::DisplayPtr display, std::unique_ptr<bool> lost, std::vector<KeyCode> spare,
                     int keysyms_per_code)
      : lost_(std::move(lost)),
        display_(std::move(display)),
        spare_(std::move(spare)),
        original_width_(keysyms_per_code) {}

  ~XTestInputInjector() override {
    if (*lost_) return;
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    for (KeyCode k : held_keys_) XTestFakeKeyEvent(d, k, False, CurrentTime);
    for (unsigned b : held_buttons_) XTestFakeButtonEvent(d, b, False, CurrentTime);
    XSync(d, False);
    for (const auto& slot : slots_) restore(slot.keycode);
    XSync(d, False);
  }

  std::expected<InjectProgress, std::uint32_t> inject(std::span<const InputRecord> batch) override {
    std::uint32_t done = 0;
    for (const InputRecord& r : batch) {
      settle_needed_ = false;
      if (*lost_ || !replay(r)) {
        if (*lost_) return std::unexpected(done);
        if (settle_needed_) {
          // The server has the events so far; the clients get kRemapSettle before the next
          // round remaps the keycodes they may still be looking up.
          XSync(display_.get(), False);
          ++round_;
          return InjectProgress{done, kRemapSettle};
        }
        XFlush(display_.get());
        return std::unexpected(done);
      }
      ++done;
    }
    XFlush(display_.get());
    if (*lost_) return std::unexpected(done);
    return InjectProgress{done, std::chrono::milliseconds(0)};
  }

 private:
  // One spare keycode and the keysym it carries now.
  struct Slot {
    KeyCode keycode = 0;
    KeySym keysym = NoSymbol;
    std::uint64_t used = 0;
    std::uint64_t round = 0;  // the settle round it was last used in
    std::chrono::steady_clock::time_point used_at{};
  };

  bool replay(const InputRecord& r) {
    if (r.type == InputRecord::Type::Keyboard) {
      const bool up = (r.flags & kKeyFlagKeyUp) != 0;
      if (r.flags & kKeyFlagUnicode) return text_unit(r.scan, up);
      const KeySym sym = keysym_of(r.virtual_key);
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_.get(), sym);
      if (code == 0) return false;
      return key(code, !up);
    }
    if (r.flags & kMouseFlagMove) {
      if (!XTestFakeMotionEvent(display_.get(), DefaultScreen(display_.get()), static_cast<int>(r.pixel_x),
                                static_cast<int>(r.pixel_y), CurrentTime))
        return false;
    }
    if (r.flags & kMouseFlagLeftDown && !button(1, true)) return false;
    if (r.flags & kMouseFlagLeftUp && !button(1, false)) return false;
    if (r.flags & kMouseFlagRightDown && !button(3, true)) return false;
    if (r.flags & kMouseFlagRightUp && !button(3, false)) return false;
    if (r.flags & kMouseFlagMiddleDown && !button(2, true)) return false;
    if (r.flags & kMouseFlagMiddleUp && !button(2, false)) return false;
    if (r.flags & (kMouseFlagXDown | kMouseFlagXUp)) {
      const unsigned b = r.mouse_data == kMouseXButton1 ? 8 : r.mouse_data == kMouseXButton2 ? 9 : 0;
      if (b == 0 || !button(b, (r.flags & kMouseFlagXDown) != 0)) return false;
    }
    // Positive vertical deltas scroll up (button 4), positive horizontal ones right (button 7);
    // what does not make a whole notch waits for the next delta of its axis.
    if (r.flags & kMouseFlagWheel && !wheel(vertical_rest_, r.mouse_data, 4, 5)) return false;
    if (r.flags & kMouseFlagHorizontalWheel && !wheel(horizontal_rest_, r.mouse_data, 7, 6)) return false;
    return true;
  }

  bool key(KeyCode code, bool press) {
    if (!XTestFakeKeyEvent(display_.get(), code, press ? True : False, CurrentTime)) return false;
    if (press)
      held_keys_.insert(code);
    else
      held_keys_.erase(code);
    return true;
  }

  bool button(unsigned b, bool press) {
    if (!XTestFakeButtonEvent(display_.get(), b, press ? True : False, CurrentTime)) return false;
    if (press)
      held_buttons_.insert(b);
    else
      held_buttons_.erase(b);
    return true;
  }

  bool wheel(std::int64_t& rest, std::int32_t delta, unsigned positive, unsigned negative) {
    rest += delta;
    const std::int64_t notches = rest / kWheelDelta;
    rest -= notches * kWheelDelta;
    const unsigned b = notches > 0 ? positive : negative;
    for (std::int64_t i = 0; i < (notches > 0 ? notches : -notches); ++i)
      if (!XTestFakeButtonEvent(display_.get(), b, True, CurrentTime) ||
          !XTestFakeButtonEvent(display_.get(), b, False, CurrentTime))
        return false;
    return true;
  }

  // A text arrives as UTF-16 units, each pressed and released; a surrogate pair is one
  // character, typed on its low half.
  bool text_unit(std::uint16_t unit, bool up) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!up) high_ = unit;
      return high_.has_value();
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_) return false;
      c = 0x10000 + ((char32_t{*high_} - 0xD800) << 10) + (unit - 0xDC00);
      if (up) high_.reset();
    }
    if (up) {
      if (!typing_) return false;
      const KeyCode code = *typing_;
      typing_.reset();
      return key(code, false);
    }
    auto code = keycode_for(keysym_of_char(c));
    if (!code) return false;
    typing_ = *code;
    return key(*code, true);
  }

  // A spare keycode carrying the keysym: one that already does, else the one unused longest,
  // remapped. The mapping stays until that keycode is needed for another character or the
  // injector goes: clients read the keyboard mapping lazily, when they handle the press, so
  // putting it back at once would let them see no symbol for the key they were sent. For the
  // same reason a keycode is remapped only once its events are settled: used in an earlier
  // round, or long enough ago. When every spare keycode was used in this round (a text with
  // more distinct characters than spare keycodes, about twenty on a usual keymap), the batch
  // stops before this character and its caller waits kRemapSettle before the next round.
  std::optional<KeyCode> keycode_for(KeySym sym) {
    ++clock_;
    const auto now = std::chrono::steady_clock::now();
    for (auto& slot : slots_)
      if (slot.keysym == sym) {
        slot.used = clock_;
        slot.round = round_;
        slot.used_at = now;
        return slot.keycode;
      }
    Slot* slot = nullptr;
    if (slots_.size() < spare_.size()) {
      slots_.push_back(Slot{spare_[slots_.size()], NoSymbol, 0, 0, {}});
      slot = &slots_.back();
    } else {
      const auto least_used = [this](auto settled) {
        Slot* found = nullptr;
        for (auto& s : slots_)
          if (held_keys_.count(s.keycode) == 0 && settled(s) && (found == nullptr || s.used < found->used)) found = &s;
        return found;
      };
      slot = least_used([&](const Slot& s) { return s.round != round_ || now - s.used_at >= kRemapSettle; });
      if (slot == nullptr && least_used([](const Slot&) { return true; }) != nullptr) {
        settle_needed_ = true;
        return std::nullopt;
      }
    }
    if (slot == nullptr) return std::nullopt;
    KeySym both[2] = {sym, sym};  // the same symbol on both levels: shift does not change it
    x11::ErrorTrap trap(display_.get());
    XChangeKeyboardMapping(display_.get(), slot->keycode, 2, both, 1);
    trap.sync();  // the new mapping is the server's before the press is
    x11::discard_queued_events(display_.get());
    if (trap.failed() || *lost_) return std::nullopt;
    slot->keysym = sym;
    slot->used = clock_;
    slot->round = round_;
    slot->used_at = std::chrono::steady_clock::now();
    return slot->keycode;
  }

  void restore(KeyCode code) {
    std::vector<KeySym> none(static_cast<std::size_t>(std::max(1, original_width_)), NoSymbol);
    XChangeKeyboardMapping(display_.get(), code, static_cast<int>(none.size()), none.data(), 1);
  }

  std::unique_ptr<bool> lost_;  // read by the display's exit handler: outlives the display
  x11::DisplayPtr display_;
  std::vector<KeyCode> spare_;
  int original_width_;
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
  std::uint64_t round_ = 1;
  std::set<KeyCode> held_keys_;
  std::set<unsigned> held_buttons_;
  std::int64_t vertical_rest_ = 0;
  std::int64_t horizontal_rest_ = 0;
  std::optional<std::uint16_t> high_;
  std::optional<KeyCode> typing_;
  bool settle_needed_ = false;  // the record at hand waits for the next round
};

// Keycodes without any symbol that are no modifier: free for typing text.
std::vector<KeyCode> spare_keycodes(Display* d, int& width) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  const int count = max_code - min_code + 1;
  std::unique_ptr<KeySym, FreeX> map(XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), count, &width));
  std::unique_ptr<XModifierKeymap, FreeModifiers> modifiers(XGetModifierMapping(d));
  std::set<KeyCode> modifier_codes;
  if (modifiers)
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) modifier_codes.insert(modifiers->modifiermap[i]);
  std::vector<KeyCode> out;
  if (!map) return out;
  // From the top: the highest codes are the least likely to belong to a physical key.
  for (int code = max_code; code >= min_code; --code) {
    const KeySym* row = map.get() + static_cast<std::ptrdiff_t>(code - min_code) * width;
    if (std::all_of(row, row + width, [](KeySym s) { return s == NoSymbol; }) &&
        modifier_codes.count(static_cast<KeyCode>(code)) == 0)
      out.push_back(static_cast<KeyCode>(code));
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<InputInjector>, InputInjectorError> open_input_injector() {
  auto lost = std::make_unique<bool>(false);
  auto display = x11::open_display(lost.get());
  if (!display) return std::unexpected(InputInjectorError{InputInjectorFailure::Unavailable, "无法连接 X 显示服务器"});
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
    return std::unexpected(InputInjectorError{InputInjectorFailure::Unsupported, "X 服务器不支持 XTest 扩展"});
  int width = 0;
  auto spare = spare_keycodes(display.get(), width);
  return std::make_unique<XTestInputInjector>(std::move(display), std::move(lost), std::move(spare), width);
}

}  // namespace velmar::platform
