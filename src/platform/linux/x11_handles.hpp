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

// Opens the display named by DISPLAY with our handlers; `lost` (may be null) is set when the
// connection breaks, and stays valid as long as the display lives.
DisplayPtr open_display(bool* lost);
// The same for a named display (":1"); an empty name is the one DISPLAY names.
DisplayPtr open_display(bool* lost, const std::string& name);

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
