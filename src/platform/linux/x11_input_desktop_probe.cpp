// The input desktop probe on X: the display must answer a round trip on a connection kept
// open for the probe, and the screen must not be locked.
#include <memory>
#include <mutex>

#include "platform/input_injector.hpp"
#include "platform/linux/x11_handles.hpp"

namespace velmar::platform {
namespace {

class X11InputDesktopProbe final : public InputDesktopProbe {
 public:
  explicit X11InputDesktopProbe(std::unique_ptr<ScreenLockProbe> lock) : lock_(std::move(lock)) {}

  bool usable() override {
    std::lock_guard guard(mutex_);
    if (!answers()) return false;
    return !(lock_ && lock_->locked());
  }

 private:
  bool answers() {
    if (display_ && *lost_) display_.reset();  // a broken connection is opened anew
    if (!display_) {
      lost_ = std::make_unique<bool>(false);
      display_ = x11::open_display(lost_.get());
      if (!display_) return false;
    }
    XSync(display_.get(), True);  // the round trip; events are not read here
    return !*lost_;
  }

  std::mutex mutex_;
  std::unique_ptr<ScreenLockProbe> lock_;
  std::unique_ptr<bool> lost_;  // read by the display's exit handler: outlives the display
  x11::DisplayPtr display_;
};

}  // namespace

std::shared_ptr<InputDesktopProbe> open_input_desktop_probe(std::unique_ptr<ScreenLockProbe> lock) {
  return std::make_shared<X11InputDesktopProbe>(std::move(lock));
}

}  // namespace velmar::platform
