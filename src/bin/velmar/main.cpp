// velmar's entry: everything happens in run_app, with the command dispatcher and its state.

#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "app/run_app.hpp"
#include "app/session_hooks.hpp"

int main(int argc, char** argv) {
  velmar::app::RunOptions options;
  options.arguments.assign(argv + 1, argv + argc);
  velmar::app::install_dispatcher_hooks(options.hooks);
  velmar::app::install_session_hooks(options.hooks);
  options.make_command_handler = [] { return std::make_unique<velmar::app::CommandDispatcher>(); };
  return velmar::app::run_app(argc, argv, std::move(options));
}
