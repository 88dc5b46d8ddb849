/*
 * Defines two monitors through RandR on an open connection, replacing nothing else on the screen.
 * Returns false, with no monitor set, when the server has no output.
 */
#include "testing/two_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace velmar::testing {

bool set_two_monitors(Display* d) {
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (res == nullptr || res->noutput < 1) {
    if (res != nullptr) XRRFreeScreenResources(res);
    return false;
  }
  // The outputs array lies in the same allocation as the struct, so the assignment carries its
  // pointer over, and one XFree releases both.
  XRRMonitorInfo* a = XRRAllocateMonitor(d, 1);
  *a = XRRMonitorInfo{XInternAtom(d, "A", False), False, False, 1, 0, 0, 640, 480, 170, 130, a->outputs};
  a->outputs[0] = res->outputs[0];
  XRRSetMonitor(d, root, a);
  XRRMonitorInfo* b = XRRAllocateMonitor(d, 0);
  *b = XRRMonitorInfo{XInternAtom(d, "B", False), True, False, 0, 640, 0, 640, 480, 170, 130, nullptr};
  XRRSetMonitor(d, root, b);
  XFree(a);
  XFree(b);
  XRRFreeScreenResources(res);
  return true;
}

}  // namespace velmar::testing
