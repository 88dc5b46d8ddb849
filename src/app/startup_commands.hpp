#pragma once
// The application commands the shell answers until the command dispatcher takes their place:
// greet, is_autostart_launch, minimize_to_tray and quit_application. Every other name is
// handed back unanswered (the shell then answers with its not-found text).

#include "shell/command_handler.hpp"
#include "shell/running_shell.hpp"
#include "support/async.hpp"

namespace velmar::app {

inline constexpr std::string_view kAutostartArgument = "--from-autostart";
inline constexpr std::string_view kWindowCloseQuitFailure = "关闭窗口时远程会话停止失败，仍将退出应用: ";

class StartupCommandHandler final : public shell::CommandHandler {
 public:
  bool handle_invoke(shell::CommandCall& call) override;
};

// quit_application's task: stop every session, log a failure, exit with 0 in every case.
support::Awaitable<void> window_close_quit_task(shell::RunningShell& app);

}  // namespace velmar::app
