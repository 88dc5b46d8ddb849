#include "platform/linux/x11_handles.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/log.hpp"

namespace velmar::platform::x11 {
namespace {

constexpr const char* kLogTarget = "velmar_lib::platform::x11";
thread_local ErrorTrap* active_trap = nullptr;

int handle_io_error(Display*) {
  support::logger(kLogTarget)->warn("X 显示服务器连接已断开");
  return 0;
}

void on_connection_lost(Display*, void* flag) {
  // Returning (instead of exiting) leaves the display dead: later calls on it do nothing.
  if (flag != nullptr) *static_cast<bool*>(flag) = true;
}

}  // namespace

int handle_x_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = active_trap; trap != nullptr; trap = trap->previous_) {
    if (trap->display_ == display) {
      if (trap->error_code_ == 0) {
        trap->error_code_ = event->error_code;
        trap->request_code_ = event->request_code;
      }
      return 0;
    }
  }
  char text[256] = {0};
  XGetErrorText(display, event->error_code, text, sizeof text);
  support::logger(kLogTarget)->warn("X 协议错误: {} request {}", text, static_cast<int>(event->request_code));
  return 0;
}

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(handle_x_error);
    XSetIOErrorHandler(handle_io_error);
  });
}

DisplayPtr open_display(bool* lost) { return open_display(lost, std::string()); }

DisplayPtr open_display(bool* lost, const std::string& name) {
  install_error_handlers();
  // A busy X server refuses a connection now and then (EAGAIN while its listen queue is full,
  // or a reset), and a moment later accepts it: a few tries before the display counts as absent.
  DisplayPtr display;
  for (int attempt = 0; attempt < kOpenDisplayAttempts && !display; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    display.reset(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  }
  if (display) XSetIOErrorExitHandler(display.get(), on_connection_lost, lost);
  return display;
}

void discard_queued_events(Display* display) {
  drain_queued_events(display, [](const XEvent&) {});
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(active_trap) { active_trap = this; }

ErrorTrap::~ErrorTrap() { active_trap = previous_; }

void ErrorTrap::sync() { XSync(display_, False); }

std::string ErrorTrap::describe() const {
  char text[256] = {0};
  XGetErrorText(display_, error_code_, text, sizeof text);
  return fmt::format("{} request {}", text, request_code_);
}

}  // namespace velmar::platform::x11
