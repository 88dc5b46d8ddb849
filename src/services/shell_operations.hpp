#pragma once
// The shell's window, event, notification and exit operations, as services and commands use
// them. Callable from any thread: the shell carries each one to its GTK thread (at once when
// called there). A window operation fails only when no window has the label.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace velmar::services {

class ShellOperations {
 public:
  virtual ~ShellOperations() = default;

  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  // Leaves the window out of the taskbar (true) or puts it back (false).
  virtual std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool skip) = 0;

  // Sends an event to every page; queued per window until its page has said it is ready. Fails
  // (with the reason) when it cannot be delivered, e.g. once the event loop has ended.
  virtual std::expected<void, std::string> emit_all(std::string_view event, const support::Json& payload) = 0;
  // A system notification, sent off the GTK thread (the desktop bus call blocks); when showing
  // it fails, failed gets the reason on that thread.
  virtual void notify(std::string_view title, std::string_view body,
                      std::function<void(const std::string&)> failed = {}) = 0;
  // Ends the event loop; the process then shuts down and exits with the code.
  virtual void request_exit(int code) = 0;
};

}  // namespace velmar::services
