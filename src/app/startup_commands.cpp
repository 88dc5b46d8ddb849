/*
 * Answers a small set of shell commands by name, each branch settling the call's responder exactly
 * once before it returns true. A false return leaves the responder untouched, so the shell can
 * still answer. Quitting runs as a detached task that stops the sessions before it asks for the
 * exit.
 */
#include "app/startup_commands.hpp"

#include <algorithm>

#include "shell/running_shell.hpp"
#include "support/log.hpp"

namespace velmar::app {

support::Awaitable<void> window_close_quit_task(shell::RunningShell& app) {
  // Before the state is registered there are no sessions to reach through it, so the task goes
  // straight to the exit.
  if (auto state = app.managed_state()) {
    auto stopped = co_await state->stop_every_session();
    if (!stopped)
      support::logger("velmar_lib::commands::system")->warn("{}{}", kWindowCloseQuitFailure, stopped.error());
  }
  app.request_exit(0);
}

bool StartupCommandHandler::handle_invoke(shell::CommandCall& call) {
  shell::RunningShell& app = *call.context.app;
  if (call.name == "greet") {
    auto name = call.args.find("name");
    // A name of the wrong type gets the same text as a missing one; the get below relies on this
    // check.
    if (name == call.args.end() || !name->is_string()) {
      call.responder.reject_text("invalid args `name` for command `greet`: missing required key name");
    } else if (name->get<std::string>().empty()) {
      call.responder.reject({"INVALID_INPUT", "名称不能为空"});
    } else {
      call.responder.resolve("Hello, " + name->get<std::string>() + "! 来自 C++ 核心的问候!");
    }
    return true;
  }
  if (call.name == "is_autostart_launch") {
    const auto& args = app.launch_arguments();
    call.responder.resolve(std::find(args.begin(), args.end(), kAutostartArgument) != args.end());
    return true;
  }
  if (call.name == "minimize_to_tray") {
    app.minimize_to_tray();
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.name == "quit_application") {
    support::spawn_detached(app.runtime().executor(), window_close_quit_task(app));
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace velmar::app
