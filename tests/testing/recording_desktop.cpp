#include "testing/recording_desktop.hpp"

#include <poll.h>

#include <bitset>
#include <cstdlib>

#include "testing/two_monitors.hpp"
#include "testing/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmar::testing {

struct RecordingDesktop::Impl {
  std::optional<PrivateXvfb> xvfb;
  Display* display = nullptr;
  Window window = 0;
  ~Impl() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

std::ostream& operator<<(std::ostream& os, const SeenInput& s) {
  static constexpr const char* kNames[] = {"KeyDown", "KeyUp", "ButtonDown", "ButtonUp"};
  return os << kNames[static_cast<int>(s.kind)] << "(0x" << std::hex << s.detail << std::dec << ")";
}

RecordingDesktop::RecordingDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordingDesktop::~RecordingDesktop() = default;

std::unique_ptr<RecordingDesktop> RecordingDesktop::start() {
  if (std::getenv("DISPLAY") == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  auto started = PrivateXvfb::start(1280, 480);
  if (!started) return nullptr;
  impl->xvfb.emplace(std::move(*started));
  // The connection stays open for the object's life: Xvfb resets, monitors and all, when its
  // last client leaves.
  Display* d = impl->display = XOpenDisplay(impl->xvfb->display().c_str());
  if (d == nullptr) return nullptr;
  if (!set_two_monitors(d)) return nullptr;
  const Window root = DefaultRootWindow(d);

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
  impl->window = XCreateWindow(d, root, 0, 0, 1280, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, impl->window);
  XSync(d, False);
  XSetInputFocus(d, impl->window, RevertToParent, CurrentTime);
  XSync(d, False);
  return std::unique_ptr<RecordingDesktop>(new RecordingDesktop(std::move(impl)));
}

std::vector<SeenInput> RecordingDesktop::record(std::size_t count, std::chrono::milliseconds limit) {
  Display* d = impl_->display;
  std::vector<SeenInput> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    using K = SeenInput::Kind;
    switch (ev.type) {
      case MappingNotify: XRefreshKeyboardMapping(&ev.xmapping); break;
      case KeyPress: seen.push_back({K::KeyDown, XLookupKeysym(&ev.xkey, 0)}); break;
      case KeyRelease: seen.push_back({K::KeyUp, XLookupKeysym(&ev.xkey, 0)}); break;
      case ButtonPress: seen.push_back({K::ButtonDown, ev.xbutton.button}); break;
      case ButtonRelease: seen.push_back({K::ButtonUp, ev.xbutton.button}); break;
      default: break;
    }
  }
  return seen;
}

std::vector<unsigned long> RecordingDesktop::keyboard_mapping() {
  Display* d = impl_->display;
  int min = 0, max = 0, width = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &width);
  std::vector<unsigned long> out(map, map + static_cast<std::ptrdiff_t>(max - min + 1) * width);
  XFree(map);
  return out;
}

namespace {
unsigned query_pointer(Display* d, int& x, int& y) {
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  return mask;
}
}  // namespace

std::pair<int, int> RecordingDesktop::pointer() {
  int x = 0, y = 0;
  query_pointer(impl_->display, x, y);
  return {x, y};
}

std::pair<int, int> RecordingDesktop::pointer_after_move(std::pair<int, int> expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto at = pointer();
  while (at != expected && std::chrono::steady_clock::now() < deadline) {
    ::poll(nullptr, 0, 5);
    at = pointer();
  }
  return at;
}

unsigned RecordingDesktop::pointer_mask() {
  int x = 0, y = 0;
  return query_pointer(impl_->display, x, y);
}

int RecordingDesktop::keys_down() {
  char keys[32] = {0};
  XQueryKeymap(impl_->display, keys);
  int n = 0;
  for (char c : keys) n += static_cast<int>(std::bitset<8>(static_cast<unsigned char>(c)).count());
  return n;
}

void RecordingDesktop::stop() {
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
  impl_->display = nullptr;
  impl_->xvfb.reset();
}

}  // namespace velmar::testing
