#pragma once
// What handlers, the tray and commands see of the running shell. Window operations may be
// called from any thread: the shell carries them to the GTK thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/managed_state.hpp"
#include "services/shell_operations.hpp"
#include "support/async.hpp"
#include "support/json.hpp"

namespace velmar::shell {

class RunningShell : public services::ShellOperations {
 public:
  ~RunningShell() override = default;

  // Restore, back on the taskbar, the 512 px icon, shown, focused; each failure ignored.
  virtual void show_main_window() = 0;
  // Hides the main window and takes it off the taskbar.
  virtual void minimize_to_tray() = 0;

  // Sends an event to the pages of one window label.
  virtual void emit_to(std::string_view label, std::string_view event, const support::Json& payload) = 0;

  // True while the window's page has asked to decide its close itself; on the GTK thread.
  virtual bool close_intercepted(std::string_view label) const {
    (void)label;
    return false;
  }

  // Called on the GTK thread with the label of each window the shell has destroyed while it
  // runs (not at its own end).
  virtual void on_window_destroyed(std::function<void(std::string_view label)> listener) { (void)listener; }

  virtual support::Runtime& runtime() = 0;

  // The application state registered by setup_app; a second registration keeps the first.
  virtual void manage_state(std::shared_ptr<services::ManagedState> state) = 0;
  virtual std::shared_ptr<services::ManagedState> managed_state() const = 0;
  // The command line of this start (program name excluded).
  virtual const std::vector<std::string>& launch_arguments() const = 0;
};

}  // namespace velmar::shell
