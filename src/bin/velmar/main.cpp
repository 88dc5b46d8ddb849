// velmar's entry: everything happens in run_app, with the command dispatcher and its state.

#include "lib/app_state.hpp"
#include "lib/command_dispatcher.hpp"
#include "lib/run_app.hpp"
#include "lib/session_hooks.hpp"

int main(int argc, char** argv) {
  velmar::lib::RunOptions options;
  options.arguments.assign(argv + 1, argv + argc);
  velmar::lib::install_dispatcher_hooks(options.hooks);
  velmar::lib::install_session_hooks(options.hooks);
  options.make_command_handler = [] { return std::make_unique<velmar::lib::CommandDispatcher>(); };
  return velmar::lib::run_app(argc, argv, std::move(options));
}
