#pragma once
// Two RandR monitors side by side on a private 1280x480 server (tests only): "A" (on the
// server's output) at x 0 and "B" (no output, primary) at x 640, each 640x480. RandR lists the
// primary first, so B is display 0 and A display 1. The caller keeps its connection open: Xvfb
// resets, monitors and all, when its last client leaves.

struct _XDisplay;  // Xlib's Display

namespace velmar::testing {

bool set_two_monitors(_XDisplay* display);

}  // namespace velmar::testing
