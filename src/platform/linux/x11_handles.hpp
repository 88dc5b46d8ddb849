#pragma once
// Owning handles for Xlib objects and the process's X error handling. Xlib's default handlers
// end the process on a protocol error or a lost connection; ours log instead, and an ErrorTrap
// collects the errors of the requests made on this thread while it lives.

#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmar::platform::x11 {

struct CloseDisplay {
  void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
struct DestroyImage {
  void operator()(XImage* i) const noexcept { XDestroyImage(i); }  // a macro in Xutil.h
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;
using ImagePtr = std::unique_ptr<XImage, DestroyImage>;

// Installs our error handlers once per process.
void install_error_handlers();

inline constexpr int kOpenDisplayAttempts = 5;

// Opens the display named by DISPLAY with our handlers (tried up to five times, the pauses
// rising from 10 ms: a busy server refuses a connection for a moment); `lost` (may be null) is set when the
// connection breaks, and stays valid as long as the display lives.
DisplayPtr open_display(bool* lost);
// The same for a named display (":1"); an empty name is the one DISPLAY names.
DisplayPtr open_display(bool* lost, const std::string& name);

// Hands each event Xlib has queued to `seen`, oldest first, until the queue is empty; reads
// nothing from the server.
template <typename F>
void drain_queued_events(Display* display, F&& seen) {
  XEvent event;
  while (XQLength(display) > 0) {
    XNextEvent(display, &event);
    seen(event);
  }
}

// Drops the events Xlib has queued on a connection that never reads events. Every client is
// sent MappingNotify when the keyboard mapping changes (the input injector types text that
// way), and Xlib queues what arrives while it waits for a reply, so such a queue would grow
// for as long as the connection lives.
void discard_queued_events(Display* display);

// Records the first X error of `display` raised on this thread while it lives. Call sync() before
// reading, so that errors of requests without replies have arrived.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  void sync();
  bool failed() const { return error_code_ != 0; }
  int error_code() const { return error_code_; }
  // "BadMatch (invalid parameter attributes) request 73" and the like.
  std::string describe() const;

 private:
  friend int handle_x_error(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* previous_;
  int error_code_ = 0;
  int request_code_ = 0;
};

}  // namespace velmar::platform::x11
