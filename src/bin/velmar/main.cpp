// velmar's entry: everything happens in run_app, with the command dispatcher and its state.

#include "app/run_app.hpp"
#include "app/session_hooks.hpp"

int main(int argc, char** argv) {
  velmar::app::RunOptions options;
  options.arguments.assign(argv + 1, argv + argc);
  velmar::app::install_dispatcher(options);
  velmar::app::install_session_hooks(options.hooks);
  return velmar::app::run_app(argc, argv, std::move(options));
}
