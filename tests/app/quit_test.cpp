// velmar's run_app with main's hooks (the dispatcher's state, the session hub, the real host
// listener), its listener at a `pellock --role server` child on 127.0.0.1 and a controller node
// holding a real session with it, quit from a page: quit_application's task, the end of the
// event loop and the one shutdown, in that order.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_log.hpp"
#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "app/run_app.hpp"
#include "app/session_hooks.hpp"
#include "app/setup.hpp"
#include "app/shell_session_event_sink.hpp"
#include "app/startup_commands.hpp"
#include "database/app_config.hpp"
#include "domain/device_code.hpp"
#include "testing/pellock_server.hpp"
#include "testing/shell_fixture.hpp"
#include "testing/two_nodes.hpp"

namespace velmar::app {

using shell::RunningShell;

namespace {

using namespace velmar::testing;
using services::ServiceStateKind;

// What the test sees of one velmar run, in order; its references to the core are weak, so that
// nothing here keeps the database open.
struct Observed {
  std::mutex mutex;
  std::vector<std::string> order;
  std::weak_ptr<database::Database> db;
  std::weak_ptr<services::SessionServiceHub> hub;
  RunningShell* app = nullptr;
  shell::CommandHandler* handler = nullptr;
  std::string device_code, password;
  std::promise<void> ready;

  void note(const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what + (db.expired() ? " (database closed)" : ""));
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// The real listener; once its stop has returned, notes that and the host session's state.
class ObservedListener final : public HostListenerControl {
 public:
  ObservedListener(std::unique_ptr<HostListenerControl> inner, Observed& seen)
      : inner_(std::move(inner)), seen_(seen) {}
  support::Awaitable<bool> stop(std::chrono::steady_clock::duration limit) override {
    const bool ended = co_await inner_->stop(limit);
    std::string host = "no hub";
    if (auto hub = seen_.hub.lock()) {
      host = co_await hub->service()->state_kind() == ServiceStateKind::Idle ? "host session stopped"
                                                                             : "host session running";
    }
    seen_.note(std::string(ended ? "listener stopped" : "listener still running") + ", " + host);
    co_return ended;
  }

 private:
  std::unique_ptr<HostListenerControl> inner_;
  Observed& seen_;
};

// Process environment entries for run_app, the earlier values back at the end.
class ProcessEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Velmar's folders under `xdg` for the run, the web view's cache among them if asked: one for
  // each XDG home and a runtime folder only its user may enter.
  void use_folders_under(const TempDir& xdg, bool with_cache = false) {
    std::filesystem::create_directories(xdg / "runtime");
    std::filesystem::permissions(xdg / "runtime", std::filesystem::perms::owner_all);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) set(v, (xdg / v).string());
    if (with_cache) set("XDG_CACHE_HOME", (xdg / "XDG_CACHE_HOME").string());
    set("XDG_RUNTIME_DIR", (xdg / "runtime").string());
  }
  ~ProcessEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The options of velmar's main, with the listener observed and what the test needs of the core
// read while set-up runs.
RunOptions observed_run_options(Observed& seen) {
  RunOptions options;
  install_dispatcher(options);
  install_session_hooks(options.hooks);
  auto approval = options.hooks.make_approval_service;
  options.hooks.make_approval_service = [&seen, approval](RunningShell& app) {
    seen.app = &app;
    return approval(app);
  };
  auto listener = options.hooks.start_host_listener;
  options.hooks.start_host_listener = [&seen,
                                       listener](ListenerHookInputs inputs) -> std::unique_ptr<HostListenerControl> {
    seen.hub = inputs.session_service;
    return std::make_unique<ObservedListener>(listener(std::move(inputs)), seen);
  };
  auto use = options.hooks.use_state;
  options.hooks.use_state = [&seen, use](RunningShell& app, const std::shared_ptr<AppState>& state) {
    seen.db = state->db;
    // The agreement, as a user who accepted it before.
    EXPECT_TRUE(database::upsert_app_config(*state->db, services::kAuthorizationVersionKey, "1"));
    EXPECT_TRUE(database::upsert_app_config(*state->db, services::kAuthorizationAcceptedAtKey, "1700000000"));
    seen.device_code = domain::derive_device_code(state->identity->device_id).value();
    seen.password =
        std::string(services::current_one_time_password_blocking(*state->one_time_password_service)->code());
    use(app, state);
    seen.ready.set_value();
  };
  auto dispatcher = options.make_command_handler;
  options.make_command_handler = [&seen, dispatcher] {
    auto made = dispatcher();
    seen.handler = made.get();
    return made;
  };
  return options;
}

// quit_application as a page calls it: on the GTK thread, through the dispatcher.
void quit_from_page(Observed& seen) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& seen = *static_cast<Observed*>(data);
        shell::CommandCall quit{
            "quit_application", support::Json::object(), shell::CommandContext{"main", seen.app},
            shell::CommandResponder(
                [&seen](bool ok, support::Json) { seen.note(ok ? "quit answered" : "quit refused"); },
                "quit_application")};
        seen.handler->handle_invoke(quit);
        return G_SOURCE_REMOVE;
      },
      &seen);
}

TEST(Quit, TheListenerAndARealSessionStopBeforeTheDatabaseClosesAndVelmarExitsZero) {
  if (!gtk_available() || !has_display()) GTEST_SKIP() << "needs an X display";
  if (!session_bus_available()) GTEST_SKIP() << "no session bus for the tray";
  PellockServerChild server;
  struct Way {
    const char* name;
    void (*quit)(Observed&);
    std::vector<std::string> order;
  };
  const Way ways[] = {
      // The quit task stops the session before the loop ends, then the shutdown stops and
      // awaits the listener.
      {"quit_application from a page",
       quit_from_page,
       {"session connected/started", "quit answered", "listener stopped, host session stopped",
        "exit 0 (database closed)"}},
      // The end of the process alone: the shutdown stops the listener first, then the session.
      {"SIGTERM",
       [](Observed&) { ::kill(::getpid(), SIGTERM); },
       {"session connected/started", "listener stopped, host session running", "exit 0 (database closed)"}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir xdg;
    ProcessEnv env;
    env.use_folders_under(xdg);
    env.set("REMOTE_RENDEZVOUS_ENDPOINT", server.endpoint + "/v1/rendezvous/resolve");
    env.set("REMOTE_HOST_RENDEZVOUS_ENDPOINT", server.endpoint + "/v1/rendezvous/host/listen");
    env.set("REMOTE_UDP_BIND_ADDRESSES", "127.0.0.1:0");

    Observed seen;
    // The controller: a node of its own with the launcher set-up picks, over the same server.
    // Once velmar is up it starts a session with velmar's host, then velmar is asked to quit.
    Node node;
    RecordingApp controller_app;
    services::SessionServiceInputs inputs;
    inputs.runtime = &controller_app.runtime();
    inputs.events = make_session_event_sink(controller_app);
    inputs.identity = node.identity;
    inputs.controller_client = rc::RendezvousClient{
        domain::parse_rendezvous_endpoint(server.endpoint + "/v1/rendezvous/resolve", 10, 0).value(),
        rc::build_rendezvous_http_client(10, 0).value()};
    inputs.db = node.app.db;
    inputs.protector = node.protector.get();
    inputs.environment = &kLoopback;
    auto controller = services::make_session_service_hub(inputs);
    std::string id;
    auto row = [&] {
      return node.app.scalar("SELECT phase || '/' || result FROM remote_session_records WHERE session_id = '" + id +
                             "'");
    };
    auto controller_side = std::async(std::launch::async, [&]() -> std::string {
      if (seen.ready.get_future().wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        return "velmar not up";
      services::ControllerStartRequest request;
      request.credential = {services::ControllerCredential::Kind::OneTimePassword, secret_of(seen.password)};
      request.device_code = seen.device_code;
      request.mode = 1;
      auto started = controller_app.runtime().block_on(controller->start_controller_session(std::move(request)));
      if (!started) {
        seen.app->request_exit(3);
        return "start: " + services::display_message(started.error());
      }
      id = started->session_id;
      seen.note("session " + row());
      way.quit(seen);
      return "";
    });

    std::string program = "velmar";
    char* argv[] = {program.data(), nullptr};
    const int exit_code = run_app(1, argv, observed_run_options(seen));
    seen.note("exit " + std::to_string(exit_code));
    ASSERT_EQ(controller_side.get(), "");
    EXPECT_EQ(seen.noted(), way.order);
    // The controller saw its session end: unregistered, its row closed.
    EXPECT_TRUE(eventually([&] { return controller_app.runtime().block_on(controller->table()->services()).empty(); }));
    EXPECT_TRUE(eventually([&] { return row() == "closed/completed"; })) << row();
    // velmar's log (warnings and up) has no stop that came late or failed.
    std::ifstream log(xdg / "XDG_STATE_HOME" / "com.lunder.velmar" / "logs" / std::string(kAppLogFileName));
    for (std::string line; std::getline(log, line);) {
      EXPECT_EQ(line.find("未能按时停止"), std::string::npos) << line;
      EXPECT_EQ(line.find("停止失败"), std::string::npos) << line;
    }
  }
}

// A session stop that outlives the quit: it answers at once (as after its limit), while the
// stop itself goes on in a blocking job that reaches the shell later.
SessionStopper outliving_stop(RunningShell& app) {
  return [&app]() -> support::Awaitable<std::expected<void, std::string>> {
    support::asio::post(app.runtime().blocking_pool(), [&app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      app.emit_all("remote-session://snapshot", nullptr);
      app.request_exit(0);
    });
    co_return std::unexpected(std::string("远程会话未能按时停止"));
  };
}

TEST(Quit, TwoQuitsAndAStopThatOutlivesTheLoopEndOnceWithZeroAndTouchNoFreedShell) {
  if (!gtk_available() || !has_display()) GTEST_SKIP() << "needs an X display";
  if (!session_bus_available()) GTEST_SKIP() << "no session bus for the tray";
  TempDir xdg;
  ProcessEnv env;
  env.use_folders_under(xdg);

  struct Seen {
    RunningShell* app = nullptr;
    shell::CommandHandler* handler = nullptr;
    std::atomic<int> answered{0};
  } seen;
  RunOptions options;
  options.hooks.make_approval_service =
      [&seen](RunningShell& app) -> std::shared_ptr<services::ConnectionApprovalService> {
    seen.app = &app;
    return nullptr;
  };
  options.hooks.use_state = [&seen](RunningShell& app, const std::shared_ptr<AppState>& state) {
    state->add_stopper_source([&app] { return std::vector<SessionStopper>{outliving_stop(app)}; });
    // Once the loop runs: quit_application twice, as two pages answering one close would.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto& seen = *static_cast<Seen*>(data);
          for (int i = 0; i < 2; ++i) {
            shell::CommandCall quit{"quit_application", support::Json::object(),
                                    shell::CommandContext{"main", seen.app},
                                    shell::CommandResponder(
                                        [&seen](bool ok, support::Json) {
                                          if (ok) ++seen.answered;
                                        },
                                        "quit_application")};
            EXPECT_TRUE(seen.handler->handle_invoke(quit));
          }
          return G_SOURCE_REMOVE;
        },
        &seen);
  };
  options.make_command_handler = [&seen] {
    auto handler = std::make_unique<StartupCommandHandler>();
    seen.handler = handler.get();
    return handler;
  };
  std::string program = "velmar";
  char* argv[] = {program.data(), nullptr};
  // Under AddressSanitizer a late stop that reached a freed shell ends the process here.
  EXPECT_EQ(run_app(1, argv, std::move(options)), 0);
  EXPECT_EQ(seen.answered.load(), 2);
  // The log names the failed stop. The first quit to see it ends the loop, and the run time
  // stops without waiting for the other quit, which may or may not have written its line yet.
  std::ifstream log(xdg / "XDG_STATE_HOME" / "com.lunder.velmar" / "logs" / std::string(kAppLogFileName));
  int failures = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(std::string(kWindowCloseQuitFailure)) != std::string::npos) ++failures;
  }
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 2);
}

// Beside the quits, what run_app hands the shell: the web view's cache goes to the user's cache
// folder ($XDG_CACHE_HOME/com.lunder.velmar/webview), not among their data.
TEST(Quit, TheWebViewCacheVelmarRunsWithIsTheXdgCacheFolder) {
  if (!gtk_available() || !has_display()) GTEST_SKIP() << "needs an X display";
  if (!session_bus_available()) GTEST_SKIP() << "no session bus for the tray";
  TempDir xdg;
  ProcessEnv env;
  env.use_folders_under(xdg, true);
  const auto cache = xdg / "XDG_CACHE_HOME" / "com.lunder.velmar" / "webview" / "WebKitCache";

  struct Watch {
    RunningShell* app = nullptr;
    std::filesystem::path cache;
    int looks = 0;
  } watch{nullptr, cache};
  RunOptions options;
  options.hooks.make_approval_service =
      [&watch](RunningShell& app) -> std::shared_ptr<services::ConnectionApprovalService> {
    watch.app = &app;
    return nullptr;
  };
  options.hooks.use_state = [&watch](RunningShell&, const std::shared_ptr<AppState>&) {
    // The engine makes its cache as the main page loads: looked for every 50 ms, for 30 s at most.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto& w = *static_cast<Watch*>(data);
          if (!std::filesystem::exists(w.cache) && ++w.looks < 600) return G_SOURCE_CONTINUE;
          w.app->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &watch);
  };
  std::string program = "velmar";
  char* argv[] = {program.data(), nullptr};
  EXPECT_EQ(run_app(1, argv, std::move(options)), 0);
  EXPECT_TRUE(std::filesystem::exists(cache)) << cache;
  EXPECT_FALSE(std::filesystem::exists(xdg / "XDG_DATA_HOME" / "com.lunder.velmar" / "webview-cache"));
}

// Stops that never end share one limit: three of them end the quit's wait within that limit
// (not three in turn), each reported as late, and a stop that ends in time is not.
TEST(Quit, StuckStopsShareOneLimit) {
  support::Runtime rt{2};
  constexpr auto kLimit = std::chrono::seconds(2);
  std::vector<SessionStopper> stoppers;
  for (int i = 0; i < 3; ++i) {
    stoppers.push_back([]() -> support::Awaitable<std::expected<void, std::string>> {
      (void)co_await support::sleep_for(std::chrono::hours(1));
      co_return std::expected<void, std::string>{};
    });
  }
  stoppers.push_back([]() -> support::Awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("停止失败"));
  });
  // Bounded at less than two limits: waiting for the stuck stops one after the other takes three.
  auto failures = rt.block_on(support::with_timeout(kLimit * 2 - std::chrono::milliseconds(500),
                                                    stop_all_sessions(std::move(stoppers), kLimit)));
  ASSERT_TRUE(failures.has_value()) << "the stuck stops were waited for one after the other";
  EXPECT_EQ(*failures, (std::vector<std::string>{"远程会话未能按时停止", "远程会话未能按时停止", "远程会话未能按时停止",
                                                 "停止失败"}));
}

}  // namespace
}  // namespace velmar::app
