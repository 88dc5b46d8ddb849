#pragma once
// handle_invoke: the one handler of the page's application commands. It matches the name
// against the commands of the table (exact bytes), reads the declared arguments (a missing,
// null or mistyped required one is a plain refusal naming key and command), runs the body
// inline or as a detached task on the run time, and answers exactly once. Arguments and
// results are never logged: passwords pass through here.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "shell/command_handler.hpp"
#include "shell/running_shell.hpp"
#include "support/environment.hpp"

namespace velmar::app {

class AppState;

struct DispatcherOptions {
  const support::Environment* environment = nullptr;  // nullptr: the process environment
  std::unique_ptr<platform::Autostart> autostart;     // nullptr: the XDG entry of this program
};

class CommandDispatcher final : public shell::CommandHandler {
 public:
  explicit CommandDispatcher(DispatcherOptions options = {});
  ~CommandDispatcher() override;
  bool handle_invoke(shell::CommandCall& call) override;
  // The state the commands borrow from now on; until the first, those that need it refuse.
  // Safe on any thread.
  void serve(std::shared_ptr<AppState> state);

  // The table's names in table order.
  static std::vector<std::string_view> command_names();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The answer of a command whose body is not plugged in yet (INTERNAL).
std::string command_not_available_text(std::string_view command);

// From now on a session window that the shell destroys stops the controller session bound to
// it in `state` (bind_remote_session_window), as its page's stop would, record included.
void stop_sessions_with_their_windows(shell::RunningShell& app, std::shared_ptr<AppState> state);

}  // namespace velmar::app
