// velmar's entry: everything happens in run_app.

#include "lib/run_app.hpp"

int main(int argc, char** argv) {
  velmar::lib::RunOptions options;
  options.arguments.assign(argv + 1, argv + argc);
  return velmar::lib::run_app(argc, argv, std::move(options));
}
