#include "app/run_app.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "app/app_log.hpp"
#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "app/panic_log.hpp"
#include "app/startup_commands.hpp"
#include "platform/single_instance.hpp"
#include "shell/desktop_shell.hpp"
#include "support/log.hpp"

#ifndef VELMAR_DEVELOPER_BUILD
#define VELMAR_DEVELOPER_BUILD 0
#endif

namespace velmar::app {

using shell::AppManifest;
using shell::WebAssets;

namespace {

struct ManifestSlot {
  const std::function<AppManifest(WebAssets)>* builder = nullptr;
  WebAssets assets;
  std::optional<AppManifest> manifest;
  std::optional<std::string> panic;
};

void* manifest_thread_main(void* arg) {
  auto* slot = static_cast<ManifestSlot*>(arg);
  try {
    slot->manifest = (*slot->builder)(std::move(slot->assets));
  } catch (const Panic& p) {
    slot->panic = p.message;  // recorded by `panic` already
  } catch (const std::exception& e) {
    slot->panic = e.what();
    record_panic(panic_message({"<unknown>", 0, 0}, std::string(e.what())));
  }
  return nullptr;
}

// A start that cannot go on: recorded like a panic (log record and panic log), shown to the user
// in a message box, then the process ends with 1 instead of an abort.
int startup_failed(const std::string& text, std::source_location where = std::source_location::current()) {
  record_panic(panic_message({where.file_name(), where.line(), where.column()}, text));
  std::fprintf(stderr, "velmar: %s\n", text.c_str());
  shell::show_error_dialog(text);
  return 1;
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("/proc/self/exe") : p;
}

}  // namespace

std::expected<AppManifest, std::string> build_manifest_on_thread(const std::function<AppManifest(WebAssets)>& builder,
                                                                 WebAssets assets) {
  ManifestSlot slot;
  slot.builder = &builder;
  slot.assets = std::move(assets);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestThreadStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, manifest_thread_main, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Linux keeps 15 bytes of a thread name.
  pthread_setname_np(thread, std::string(kManifestThreadName).substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  if (slot.panic) return std::unexpected(*slot.panic);
  return std::move(*slot.manifest);
}

void install_dispatcher(RunOptions& options) {
  options.hooks.make_approval_service = [](shell::RunningShell& app) {
    return std::make_shared<services::ConnectionApprovalService>(app, &app.runtime().blocking_pool());
  };
  // Made by run_app before set-up runs, and kept until after the state is released.
  auto made = std::make_shared<CommandDispatcher*>(nullptr);
  options.make_command_handler = [made] {
    auto dispatcher = std::make_unique<CommandDispatcher>();
    *made = dispatcher.get();
    return dispatcher;
  };
  options.hooks.use_state = [made](shell::RunningShell& app, const std::shared_ptr<AppState>& state) {
    if (*made) (*made)->serve(state);
    stop_sessions_with_their_windows(app, state);
  };
}

int run_app(int argc, char** argv, RunOptions options) {
  install_panic_hook();
  std::signal(SIGPIPE, SIG_IGN);
  const platform::Folders folders;
  // Only a developer build lets WebDriver in; elsewhere the argument means nothing.
  const bool automation = VELMAR_DEVELOPER_BUILD != 0 && std::find(options.arguments.begin(), options.arguments.end(),
                                                                   "--automation") != options.arguments.end();

  // A second start hands over its command line before any GTK cost.
  std::optional<platform::SingleInstance> instance;
  if (!automation) {
    auto acquired = platform::SingleInstance::acquire(options.arguments);
    if (acquired && acquired->role() == platform::SingleInstance::Role::Secondary) return 0;
    if (acquired) {
      instance.emplace(std::move(*acquired));
    } else if (acquired.error().kind == platform::SingleInstanceError::Kind::HandOverFailed) {
      // Another instance lives: running beside it would share its database and identity.
      std::fprintf(stderr, "velmar: 已有实例正在运行，但未能把本次启动交给它，本次启动退出: %s\n",
                   acquired.error().message.c_str());
      return 1;
    } else {
      // Without a guard at all nothing says another instance runs.
      std::fprintf(stderr, "velmar: 单实例检查失败，继续运行: %s\n", acquired.error().message.c_str());
    }
  }
  configure_app_logging(folders);

  auto manifest = build_manifest_on_thread(options.build_manifest, WebAssets::embedded());
  if (!manifest) {
    std::fprintf(stderr, "the generated velmar application context panicked during creation\n");
    return kManifestPanicExitCode;
  }
  if (!shell::init_gtk(argc, argv)) return 1;

  auto data_dir = folders.app_data_dir();
  if (!data_dir || !platform::open_private_dir(*data_dir)) {
    return startup_failed("error while running velmar application: " +
                          (data_dir ? data_dir->string() : data_dir.error().message));
  }
  support::Runtime runtime;
  std::unique_ptr<shell::CommandHandler> handler =
      options.make_command_handler ? options.make_command_handler() : std::make_unique<StartupCommandHandler>();
  shell::ShellOptions shell_options;
  shell_options.updater = std::make_unique<shell::Updater>(manifest->updater, manifest->version,
                                                           shell::UpdaterOptions{own_executable(), std::nullopt});
  shell_options.manifest = std::move(*manifest);
  shell_options.handler = handler.get();
  shell_options.runtime = &runtime;
  shell_options.launch_arguments = options.arguments;
  shell_options.data_dir = *data_dir;
  // Only a cache: without its folder the pages still work.
  if (auto cache = folders.app_cache_dir(); !cache) {
    support::logger("velmar_lib::app")->warn("网页缓存目录不可用: {}", cache.error().message);
  } else if (auto made = platform::open_private_dir(*cache / "webview"); !made) {
    support::logger("velmar_lib::app")->warn("网页缓存目录不可用: {}", display_message(made.error()));
  } else {
    shell_options.cache_dir = *cache / "webview";
  }
  if (auto downloads = folders.download_dir()) shell_options.download_dir = *downloads;
  shell_options.automation = automation;
  auto shell = shell::DesktopShell::create(std::move(shell_options));
  shell->create_configured_windows();

  std::unique_ptr<shell::LoopWatch> instance_watch;
  if (instance) {
    instance_watch = shell->watch_readable(instance->listen_fd(), [&instance, &shell] {
      // on_second_instance: its arguments and folder are not used; the main window comes back.
      if (instance->accept_one() && shell->has_window("main")) shell->show_main_window();
    });
  }
  // Ended after the loop: they point at this shell.
  auto signal_watch = shell->exit_on_termination_signals();

  SetupOptions setup_options{folders};
  auto state = setup_app(*shell, setup_options, options.hooks);
  if (!state) {
    // Nothing of the application runs yet: its windows go before the user reads why.
    signal_watch.reset();
    instance_watch.reset();
    runtime.shutdown();
    shell.reset();
    return startup_failed("Failed to setup app: " + state.error().message);
  }

  const int code = shell->run();
  instance_watch.reset();
  signal_watch.reset();
  runtime.block_on((*state)->shut_down());
  const auto restart = shell->restart_executable();
  // Tasks still running (a second quit task, a stop that outlived its limit) use the shell and
  // the state: the workers stop and are joined before either goes.
  runtime.shutdown();
  state->reset();
  shell.reset();
  instance.reset();
  if (restart) {
    std::vector<std::string> args{restart->string()};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv_new;
    for (auto& a : args) argv_new.push_back(a.data());
    argv_new.push_back(nullptr);
    ::execv(restart->c_str(), argv_new.data());
    std::fprintf(stderr, "velmar: 重启失败: %s\n", std::strerror(errno));
  }
  return code;
}

}  // namespace velmar::app
