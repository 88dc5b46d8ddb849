/*
 * Builds a private X server with a full-screen window and keeps two connections to it: one for
 * setup and for queries made by the test, the other for the window's input events. A reader thread
 * turns those events into SeenInput entries in a queue under a mutex, and record() takes them out
 * in order of arrival. start() must select events before it launches the reader, and map the
 * window before giving it the focus. Shutdown joins the reader, closes both connections and then
 * ends the server.
 */
#include "testing/recording_desktop.hpp"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "testing/two_monitors.hpp"
#include "testing/xvfb.hpp"

namespace velmar::testing {

// The window's events go to a connection of their own, read by a thread as they arrive: a
// client looks a key up when it handles the press, with the mapping it holds then, so events
// read only when a test asks would all be looked up with the final mapping. The reader fetches
// the changed keys whenever the server says the keyboard mapping changed, as a client does.
struct RecordingDesktop::Impl {
  // Declared first and so destroyed last, after ~Impl has closed the connections to it.
  std::optional<PrivateXvfb> xvfb;
  Display* display = nullptr;
  Display* events = nullptr;
  Window window = 0;
  std::thread reader;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<SeenInput> seen;
  // The first-level keysym of each keycode, as the reader last fetched it.
  std::vector<KeySym> keysyms = std::vector<KeySym>(256, NoSymbol);

  // Only the reader thread calls this and uses keysyms, so no lock is taken. The reply holds width
  // keysyms per keycode: with first 38 and width 7, i = 1 takes map[7] for keycode 39.
  void fetch_keysyms(int first, int count) {
    int width = 0;
    KeySym* map = XGetKeyboardMapping(events, static_cast<KeyCode>(first), count, &width);
    if (map == nullptr) return;
    for (int i = 0; i < count; ++i)
      keysyms[static_cast<std::size_t>(first + i)] = width > 0 ? map[i * width] : NoSymbol;
    XFree(map);
  }

  void read_events() {
    using K = SeenInput::Kind;
    // The server tells of keyboard changes through its keyboard extension when there is one.
    int xkb_event = -1, opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(events, &opcode, &xkb_event, &error, &major, &minor))
      XkbSelectEvents(events, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    int min = 0, max = 0;
    XDisplayKeycodes(events, &min, &max);
    fetch_keysyms(min, max - min + 1);
    while (!stopping) {
      // XPending comes before poll because Xlib may already have queued events that the socket no
      // longer shows. The 20 ms limit lets the loop notice stopping; a bare XNextEvent would block
      // for as long as no input came.
      if (XPending(events) == 0) {
        pollfd p{ConnectionNumber(events), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(events, &ev);
      std::optional<SeenInput> s;
      if (xkb_event >= 0 && ev.type == xkb_event) {
        const auto& map = reinterpret_cast<const XkbEvent&>(ev).map;
        if (map.xkb_type == XkbMapNotify && map.num_key_syms > 0) fetch_keysyms(map.first_key_sym, map.num_key_syms);
        continue;
      }
      switch (ev.type) {
        case MappingNotify:
          // Changes to the modifier or pointer mapping do not alter the keysyms, so they are
          // passed over.
          if (ev.xmapping.request == MappingKeyboard) fetch_keysyms(ev.xmapping.first_keycode, ev.xmapping.count);
          break;
        case KeyPress:
          // The lookup happens now, so a later remapping of this keycode does not change what was
          // recorded.
          s = SeenInput{K::KeyDown, keysyms[ev.xkey.keycode]};
          break;
        case KeyRelease:
          s = SeenInput{K::KeyUp, keysyms[ev.xkey.keycode]};
          break;
        case ButtonPress:
          s = SeenInput{K::ButtonDown, ev.xbutton.button};
          break;
        case ButtonRelease:
          s = SeenInput{K::ButtonUp, ev.xbutton.button};
          break;
        default:
          break;
      }
      if (s) {
        std::lock_guard lock(mutex);
        seen.push_back(*s);
        arrived.notify_all();
      }
    }
  }

  void close() {
    // The reader must be joined before its connection is closed under it. The null checks let
    // stop() and the destructor both run this.
    stopping = true;
    if (reader.joinable()) reader.join();
    if (events != nullptr) XCloseDisplay(events);
    events = nullptr;
    if (display != nullptr) XCloseDisplay(display);
    display = nullptr;
  }
  ~Impl() { close(); }
};

std::ostream& operator<<(std::ostream& os, const SeenInput& s) {
  // The names must stay in the order of SeenInput::Kind. Keysym 0x61 pressed prints as
  // "KeyDown(0x61)"; the stream then goes back to decimal.
  static constexpr const char* kNames[] = {"KeyDown", "KeyUp", "ButtonDown", "ButtonUp"};
  return os << kNames[static_cast<int>(s.kind)] << "(0x" << std::hex << s.detail << std::dec << ")";
}

RecordingDesktop::RecordingDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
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
  // On this and later early returns, impl's destructor closes what was opened so far.
  if (d == nullptr) return nullptr;
  if (!set_two_monitors(d)) return nullptr;
  const Window root = DefaultRootWindow(d);

  XSetWindowAttributes attrs{};
  // Keeps a window manager from placing or framing the window, so it covers both monitors: 2 x 640
  // by 480.
  attrs.override_redirect = True;
  impl->window = XCreateWindow(d, root, 0, 0, 1280, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect, &attrs);
  // Requests on different connections are not ordered, so the server must have created the window
  // before the second connection names it.
  XSync(d, False);
  impl->events = XOpenDisplay(impl->xvfb->display().c_str());
  if (impl->events == nullptr) return nullptr;
  XSelectInput(impl->events, impl->window, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
  XSync(impl->events, False);
  // From here until the join, the events connection belongs to the reader thread alone.
  impl->reader = std::thread([i = impl.get()] { i->read_events(); });
  XMapRaised(d, impl->window);
  XSync(d, False);
  // The server refuses the focus to a window that is not viewable, hence the mapping first. The
  // sync after it makes sure the focus is set before a test sends keys.
  XSetInputFocus(d, impl->window, RevertToParent, CurrentTime);
  XSync(d, False);
  return std::unique_ptr<RecordingDesktop>(new RecordingDesktop(std::move(impl)));
}

std::vector<SeenInput> RecordingDesktop::record(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  impl_->arrived.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
  // With five events queued and a count of 3, the oldest three are returned and two stay for the
  // next call.
  const auto n = static_cast<std::ptrdiff_t>(std::min(count, impl_->seen.size()));
  std::vector<SeenInput> out(impl_->seen.begin(), impl_->seen.begin() + n);
  impl_->seen.erase(impl_->seen.begin(), impl_->seen.begin() + n);
  return out;
}

std::vector<unsigned long> RecordingDesktop::keyboard_mapping() {
  Display* d = impl_->display;
  int min = 0, max = 0, width = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &width);
  // A flat copy, width entries per keycode: keycodes 8 to 255 at width 7 give 248 * 7 = 1736. It
  // is asked from the server, not taken from the reader's table.
  std::vector<unsigned long> out(map, map + static_cast<std::ptrdiff_t>(max - min + 1) * width);
  XFree(map);
  return out;
}

namespace {
// Asking relative to the root window gives screen coordinates; the returned mask holds the pressed
// buttons and modifiers.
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
  // Returns the last position seen even when time runs out, so the caller still has to compare it.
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
  // The server answers with one bit per keycode, so bytes 0x05 and 0x80 count as 2 + 1 = 3 keys.
  for (char c : keys) n += static_cast<int>(std::bitset<8>(static_cast<unsigned char>(c)).count());
  return n;
}

void RecordingDesktop::stop() {
  // Connections go first, since Xlib by default exits the process when a server vanishes under an
  // open one. Afterwards display is null, so the pointer and keyboard queries must not be called.
  impl_->close();
  impl_->xvfb.reset();
}

}  // namespace velmar::testing
