#pragma once
// The system tray: an icon with a tooltip and a menu of items by id. Events reach the owner on
// the GTK thread. On Linux the icon is a StatusNotifierItem of our own: the host's Activate
// arrives as a released left click; the item registers with the watcher each time one appears
// (a panel that restarts), and a refusal is logged. Without a StatusNotifier watcher the fallback
// (ayatana-appindicator) reports no clicks on the icon, and "显示窗口" is the way back there,
// until a watcher appears: the item of our own then takes its place.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string image_png;  // decoded to RGBA when the tray is built
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  bool menu_on_left_click = false;
  std::function<void(std::string_view id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // The bus the item lives on: the session bus when empty (tests give a private one).
  std::string bus_address;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The ids of the menu's items in order, as the menu holds them.
  virtual std::vector<std::string> menu_ids() const = 0;
};

// Must be called on the GTK thread. Fails with a text when the image cannot be decoded or the
// tray cannot be made.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(TraySpec spec);

}  // namespace velmar::shell
