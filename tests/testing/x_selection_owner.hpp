#pragma once
// A plain X client for clipboard tests: it owns CLIPBOARD and serves fixed bytes for the
// targets it is given from a thread of its own, or asks the owner for a target (tests only).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmar::testing {

class XSelectionOwner {
 public:
  // Owns CLIPBOARD on the display and answers TARGETS and each target with its bytes (the
  // property type is the target itself); other targets are refused.
  XSelectionOwner(const std::string& display, std::map<std::string, std::string> served)
      : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    for (auto& [target, bytes] : served) served_[XInternAtom(d_, target.c_str(), False)] = std::move(bytes);
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard, window_, CurrentTime);
    XSync(d_, False);
    owns_ = XGetSelectionOwner(d_, clipboard) == window_;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~XSelectionOwner() {
    thread_ = {};  // stopped and joined before the connection goes
    if (d_) XCloseDisplay(d_);
  }
  XSelectionOwner(const XSelectionOwner&) = delete;
  XSelectionOwner& operator=(const XSelectionOwner&) = delete;
  bool owns() const { return owns_; }

 private:
  void serve(std::stop_token stop) {
    const Atom targets = XInternAtom(d_, "TARGETS", False);
    while (!stop.stop_requested()) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        if (req.target == targets) {
          std::vector<long> atoms{long(targets)};
          for (const auto& [a, bytes] : served_) atoms.push_back(long(a));
          XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
          reply.property = req.property;
        } else if (auto it = served_.find(req.target); it != served_.end()) {
          XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->second.data()), int(it->second.size()));
          reply.property = req.property;
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  Display* d_ = nullptr;
  Window window_ = None;
  bool owns_ = false;
  std::map<Atom, std::string> served_;
  std::jthread thread_;  // last: started after everything it reads
};

// Asks CLIPBOARD's owner for one target as a plain client; nothing when it refuses.
inline std::optional<std::string> convert_clipboard(const std::string& display, const char* target) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(d, "PLAIN_REPLY", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target, False), property, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify) continue;
    if (ev.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, property, 0, 1 << 22, True, AnyPropertyType, &type, &format, &n, &after, &data);
      if (data && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
      if (data) XFree(data);
    }
    break;
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace velmar::testing
