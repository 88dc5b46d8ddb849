#pragma once
// velmar's start-up: the panic hook first, one instance per user, the log facility, the
// manifest built on a thread of its own, GTK, the windows, setup_app, the event loop, and after
// it the one shutdown. Returns the process's exit code.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/setup.hpp"
#include "shell/app_manifest.hpp"
#include "shell/command_handler.hpp"

namespace velmar::app {

inline constexpr int kManifestPanicExitCode = 101;
inline constexpr std::size_t kManifestThreadStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kManifestThreadName = "generated velmar context creation";

struct RunOptions {
  std::vector<std::string> arguments;  // the command line without the program name
  std::function<shell::AppManifest(shell::WebAssets)> build_manifest = build_app_context;
  SetupHooks hooks;
  // The command dispatcher; without it the start-up handler answers its few commands.
  std::function<std::unique_ptr<shell::CommandHandler>()> make_command_handler;
};

// Runs the builder on the 8 MiB thread and joins it; a panic of the builder is the failure.
std::expected<shell::AppManifest, std::string> build_manifest_on_thread(
    const std::function<shell::AppManifest(shell::WebAssets)>& builder, shell::WebAssets assets);

// velmar's command dispatcher and set-up's hooks for it: the approval service, and the state
// set-up builds served to the dispatcher, whose session windows stop their sessions.
void install_dispatcher(RunOptions& options);

int run_app(int argc, char** argv, RunOptions options = {});

}  // namespace velmar::app
