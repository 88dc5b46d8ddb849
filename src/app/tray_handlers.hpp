#pragma once
// The tray's two handlers, called on the GTK thread: the menu ("show", "quit") and clicks on
// the icon (a released left click shows the main window).

#include <atomic>
#include <string_view>

#include "services/managed_state.hpp"
#include "shell/running_shell.hpp"
#include "shell/tray.hpp"

namespace velmar::app {

inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kShowItemText = "显示窗口";
inline constexpr std::string_view kQuitItemText = "退出";
inline constexpr std::string_view kTrayQuitFailure = "托盘退出时远程会话停止失败，仍将退出应用: ";

// Set by the first "quit" of the process and never cleared.
extern std::atomic<bool> tray_quit_started;

// Where the handlers reach the shell and the registered state.
struct TrayTarget {
  shell::RunningShell* app = nullptr;
  std::function<std::shared_ptr<services::ManagedState>()> managed_state;
};

void on_tray_menu_event(const TrayTarget& target, std::string_view id);
void on_tray_icon_event(const TrayTarget& target, const shell::TrayIconEvent& event);

// Stops every session, logs a failure, then asks the shell to exit with 0 whatever happened.
support::Awaitable<void> tray_quit_task(shell::RunningShell& app, std::shared_ptr<services::ManagedState> state);

}  // namespace velmar::app
