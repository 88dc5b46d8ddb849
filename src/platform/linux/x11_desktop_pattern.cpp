#include <chrono>
#include <thread>

#include "platform/desktop_pattern.hpp"
#include "platform/linux/x11_handles.hpp"

namespace velmar::platform {
namespace {

class X11DesktopPattern final : public DesktopPattern {
 public:
  explicit X11DesktopPattern(x11::DisplayPtr display) : display_(std::move(display)) {
    thread_ = std::jthread([this](std::stop_token stop) { draw_until(stop); });
  }
  // thread_ is declared last: it is joined before the display closes.
  ~X11DesktopPattern() override = default;

 private:
  void draw_until(const std::stop_token& stop) {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const int width = DisplayWidth(d, screen);
    const int height = DisplayHeight(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    // Bands of fixed colours with a white block sweeping across them.
    const unsigned long bands[] = {0x204080, 0x806020, 0x208040, 0x602080};
    for (unsigned frame = 0; !stop.stop_requested(); ++frame) {
      const int band_height = height / 4 + 1;
      for (int i = 0; i < 4; ++i) {
        XSetForeground(d, gc, bands[i]);
        XFillRectangle(d, root, gc, 0, i * band_height, static_cast<unsigned>(width),
                       static_cast<unsigned>(band_height));
      }
      const int block = height / 6 + 1;
      XSetForeground(d, gc, 0xffffff);
      XFillRectangle(d, root, gc, static_cast<int>((frame * 16) % static_cast<unsigned>(width)),
                     static_cast<int>((frame * 9) % static_cast<unsigned>(height - block > 0 ? height - block : 1)),
                     static_cast<unsigned>(block), static_cast<unsigned>(block));
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    XFreeGC(d, gc);
    XSync(d, False);
  }

  x11::DisplayPtr display_;
  std::jthread thread_;
};

}  // namespace

std::expected<std::unique_ptr<DesktopPattern>, std::string> start_desktop_pattern() {
  auto display = x11::open_display(nullptr);
  if (!display) return std::unexpected(std::string("无法打开 X 显示 (DISPLAY 未设置或不可用)"));
  return std::make_unique<X11DesktopPattern>(std::move(display));
}

}  // namespace velmar::platform
