// The probe of bench/session_input.mjs: moves the pointer on the controller's X display (XTest,
// as a mouse would) between two points over the session view, and after each move watches the
// host's X display (XQueryPointer, every 0.2 ms) until its pointer moves. Prints a line per move:
// when it was given (CLOCK_MONOTONIC ns, the clock of velmar's trace points) and its latency in
// ms ("miss" after a second without a move); then "done".
// Usage: input_latency_probe CONTROLLER_DISPLAY X0 Y0 X1 Y1 HOST_DISPLAY COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;

bool host_pointer(Display* d, int& x, int& y) {
  Window root_return, child;
  int wx, wy;
  unsigned int mask;
  return XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask) == True;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s CONTROLLER_DISPLAY X0 Y0 X1 Y1 HOST_DISPLAY COUNT\n", argv[0]);
    return 2;
  }
  Display* controller = XOpenDisplay(argv[1]);
  Display* host = XOpenDisplay(argv[6]);
  if (controller == nullptr || host == nullptr) {
    std::fprintf(stderr, "cannot open the displays\n");
    return 1;
  }
  const int points[2][2] = {{std::atoi(argv[2]), std::atoi(argv[3])}, {std::atoi(argv[4]), std::atoi(argv[5])}};
  const int count = std::atoi(argv[7]);
  for (int i = 0; i < count; ++i) {
    // A step of a few pixels more each time, so that every move lands on a new host pixel.
    const int* p = points[i % 2];
    const int jitter = (i / 2) % 8;
    int before_x = 0, before_y = 0;
    host_pointer(host, before_x, before_y);
    const auto t0 = Clock::now();
    XTestFakeMotionEvent(controller, -1, p[0] + jitter, p[1] + jitter, CurrentTime);
    XFlush(controller);
    bool moved = false;
    while (Clock::now() - t0 < std::chrono::seconds(1)) {
      int x = 0, y = 0;
      if (host_pointer(host, x, y) && (x != before_x || y != before_y)) {
        moved = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const long long given = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    if (moved) {
      std::printf("%lld %.2f\n", given, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      std::printf("%lld miss\n", given);
    }
    std::fflush(stdout);
    // Apart enough that no two moves coalesce on the way.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  std::printf("done\n");
  XCloseDisplay(controller);
  XCloseDisplay(host);
  return 0;
}
