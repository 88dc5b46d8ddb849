/*
 * Runs setup_app against temporary XDG folders and a map environment, then checks the state it
 * returns, the log texts, or the step and message of the error. Hooks passed to setup_app let a
 * test count, wrap or replace the host listener and the session service. Tests about a second
 * start shut the first state down and release it, change what lies on disk, and set up again on
 * the same shell. Every state that was set up successfully is shut down before its test ends,
 * since background work may still be using it.
 */
#include "app/setup.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "app/rendezvous_link.hpp"
#include "app/session_hooks.hpp"
#include "database/remote_service_config.hpp"
#include "database/session_records.hpp"
#include "database/sqlite.hpp"
#include "shell/tray.hpp"
#include "support/log.hpp"
#include "testing/session_stubs.hpp"
#include "testing/shell_fixture.hpp"
#include "testing/test_server.hpp"

namespace velmar::app {
namespace {

// Matches by prefix because many texts end in a part that varies, such as a path or an error
// detail. An empty list gives false.
bool has(const std::vector<std::string>& texts, std::string_view prefix) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); });
}

// Stands in for the host listener the session service will provide: it polls the rendezvous
// service with the real listen request until it is stopped.
class PollingListener final : public HostListenerControl {
 public:
  PollingListener(ListenerHookInputs inputs, support::Runtime& runtime, std::function<void()> on_end)
      : inputs_(std::move(inputs)), on_end_(std::move(on_end)) {
    // Spawned in the constructor body, when all members exist: the loop may run on a worker at
    // once and uses inputs_ and polls.
    task_ = support::spawn(runtime.executor(), loop());
  }
  // on_end_ runs after the wait for the loop, whether or not it ended within the limit, so what
  // the callback observes is the situation after the listener's turn. The result tells whether the
  // loop ended in time.
  support::Awaitable<bool> stop(std::chrono::steady_clock::duration limit) override {
    const bool ended = co_await task_.shutdown(limit);
    on_end_();
    co_return ended;
  }
  // Atomic because the loop counts on the runtime while the test thread reads.
  std::atomic<int> polls{0};

 private:
  // Has no exit of its own and runs until task_.shutdown ends it. The answer of a listen request
  // is not looked at, so a refused round counts as a poll too.
  support::Awaitable<void> loop() {
    for (;;) {
      co_await remote_control::host_listen_once(inputs_.context);
      ++polls;
    }
  }
  ListenerHookInputs inputs_;
  std::function<void()> on_end_;
  support::Task<void> task_;
};

// Starts stub sessions that run until they are stopped, publishing into the hub's store.
class StubLauncher final : public services::ControllerSessionLauncher {
 public:
  explicit StubLauncher(testing::StubSessions& stubs) : stubs_(stubs) {}
  // The request is ignored; the session is named "one", the id under which the shutdown test looks
  // it up in the store.
  support::Awaitable<services::StartResult> launch(services::ControllerStartRequest) override {
    co_return stubs_.session("one");
  }

 private:
  testing::StubSessions& stubs_;
};

class SetupTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    testing::ShellFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before a shell is made.
    if (IsSkipped()) return;
    // Each variable points at a subfolder named after itself, for example <temp>/XDG_DATA_HOME,
    // which is why the tests below build their paths from the variable names.
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) env.set(v, (xdg / v).string());
    env.set("HOME", xdg.path().string());
    make_shell();
  }
  // Folders is built from env at the call, so variables a test sets must be in place before it.
  // The tray is off by default, which spares most tests the need for a session bus.
  SetupOptions options(bool tray = false) {
    SetupOptions o{platform::Folders(env)};
    o.environment = &env;
    o.build_tray = tray;
    return o;
  }
  void shut_down(const std::shared_ptr<AppState>& state) { runtime.block_on(state->shut_down()); }

  testing::TempDir xdg;
  support::MapEnvironment env;
};

// A fresh install (nothing saved, no environment, the built-in placeholder endpoints) brings
// everything up but names no service: no listener and no controller client are made for the
// placeholder, so nothing asks the resolver about it, and the page is told it is not
// configured. An endpoint pair saved through the command is in force at once: the listener
// starts and listens at it, and a controller start goes to it.
TEST_F(SetupTest, AFreshInstallNamesNoServiceUntilOneIsSavedWhichIsUsedAtOnce) {
  if (!testing::session_bus_available()) GTEST_SKIP() << "no session bus for the tray";
  // The test only makes sense while the built-in endpoint is a placeholder; with a real one, setup
  // would start a listener against it.
  ASSERT_TRUE(database::names_placeholder_host(database::default_host_endpoint()))
      << "this build names a rendezvous service of its own";
  rendezvous_server::testing::TestServer server;
  support::ScopedLogCapture capture;
  SetupHooks hooks;
  install_session_hooks(hooks);
  int listeners = 0;
  // Stays empty if the hook is never called, so comparing it with false below also proves that the
  // session service was made.
  std::optional<bool> controller_client;
  // The init capture copies the installed hook before the assignment replaces it; without the copy
  // the wrapper would call itself. The hook runs again after setup_app has returned, when an
  // endpoint is saved, so the locals captured by reference must live until the shutdown.
  hooks.start_host_listener = [&, real = hooks.start_host_listener](ListenerHookInputs inputs) {
    ++listeners;
    inputs.context.clock = &server.clock();  // the server's own time, so listen bodies are fresh
    return real(std::move(inputs));
  };
  hooks.make_session_service = [&, real = hooks.make_session_service](const services::SessionServiceInputs& in) {
    controller_client = in.controller_client.has_value();
    return real(in);
  };
  auto state = setup_app(*shell, options(true), hooks);
  ASSERT_TRUE(state) << state.error().message;
  const auto texts = capture.sink().texts("velmar_lib");
  EXPECT_TRUE(has(texts, "数据库初始化完成: "));
  EXPECT_TRUE(has(texts, "设备身份已就绪"));
  EXPECT_TRUE(has(texts, "系统托盘初始化完成"));
  EXPECT_EQ((*state)->tray->menu_ids(), (std::vector<std::string>{"show", "quit"}));
  EXPECT_TRUE(shell->managed_state());

  const std::string placeholder =
      "内置 rendezvous 地址 " + std::string(database::kPlaceholderRendezvousHost) + " 是占位地址，未指向任何服务";
  EXPECT_EQ(listeners, 0);
  EXPECT_EQ(controller_client, false);
  EXPECT_EQ(capture.sink().texts("velmar_lib::services::host_listener"),
            std::vector<std::string>{"Host rendezvous 监听未启动: " + placeholder});
  const auto status = (*state)->listener_status->current();
  EXPECT_EQ(status.state, services::HostListenerState::Unconfigured);
  EXPECT_EQ(status.reason, placeholder);
  const auto& hub = (*state)->session_service;
  ASSERT_TRUE(hub);
  // Builds a new request each time because the call consumes it. It is used before and after the
  // save, so the two refusals differ only by the saved configuration.
  auto start = [&] {
    services::ControllerStartRequest request{services::ControllerCredential::manual_approval(), "123456789", 0, 1,
                                             nullptr};
    return runtime.block_on(hub->start_controller_session(std::move(request)));
  };
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "SESSION_NOT_CONFIGURED");

  CommandDispatcher dispatcher(DispatcherOptions{});
  dispatcher.serve(*state);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::optional<support::Json> answer;
  // The responder fills answer on failure too, with a JSON null. A filled answer therefore only
  // proves that the reply came before handle_invoke returned; hostReady proves that the save
  // worked.
  shell::CommandCall save{"save_remote_service_config",
                          {{"input",
                            {{"controllerEndpoint", base + "/v1/rendezvous/resolve"},
                             {"hostEndpoint", base + "/v1/rendezvous/host/listen"}}}},
                          shell::CommandContext{"main", shell.get()},
                          shell::CommandResponder([&](bool ok, support::Json v) { answer = ok ? v : nullptr; },
                                                  "save_remote_service_config")};
  ASSERT_TRUE(dispatcher.handle_invoke(save));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["hostReady"], true) << answer->dump();
  // Counts from 0 to 1: the save made the listener through the same hook that setup had left
  // uncalled.
  EXPECT_EQ(listeners, 1);
  // The listener reaches the service in the background, so its status is polled while the shell's
  // events are pumped.
  EXPECT_TRUE(testing::pump_until([&] {
    return (*state)->listener_status->current().state == services::HostListenerState::Listening;
  })) << services::host_listener_status_json((*state)->listener_status->current()).dump();
  // The controller's start now asks the saved service, which knows no such device.
  auto asked = start();
  ASSERT_FALSE(asked);
  // Still an error, but one that came from the service: being told the device is offline shows
  // that the start reached the saved endpoint.
  EXPECT_NE(asked.error().code(), "SESSION_NOT_CONFIGURED") << display_message(asked.error());
  EXPECT_NE(display_message(asked.error()).find("目标设备当前不在线"), std::string::npos)
      << display_message(asked.error());
  shut_down(*state);
}

TEST_F(SetupTest, StoredPasswordEnvelopesThatCannotBeUsedOnlyTurnTheFeatureOff) {
  // The first run creates app.db and its tables. It is shut down and released before the test
  // opens the same file through its own connection.
  auto first = setup_app(*shell, options());
  ASSERT_TRUE(first) << first.error().message;
  shut_down(*first);
  first->reset();
  const auto db_path = xdg / "XDG_DATA_HOME" / "com.lunder.velmar" / "app.db";
  // The two values fail at different stages, as the warnings show: the first is refused when it is
  // read, the second is read but cannot be restored. Neither may make setup fail.
  struct Case {
    std::vector<std::uint8_t> stored;
    std::string warning;
  } cases[] = {
      {{0x02, 1, 2, 3}, "长期密码密文读取失败，长期访问保持关闭: "},
      {std::vector<std::uint8_t>(60, 0x01), "长期密码恢复失败，长期访问保持关闭: "},  // another user's seal
  };
  for (const auto& c : cases) {
    {
      // The inner scope closes the statement and the connection before setup_app opens the
      // database. The fixed id 1 with OR REPLACE lets the second case overwrite the row of the
      // first.
      auto conn = database::Connection::open(db_path.string(), {});
      ASSERT_TRUE(conn);
      auto st = conn->prepare(
          "INSERT OR REPLACE INTO remote_access_password (id, protection_version, protected_secret, updated_at) "
          "VALUES (1, 1, ?1, datetime('now'))");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind_blob(1, c.stored));
      ASSERT_TRUE(st->run());
    }
    support::ScopedLogCapture capture;
    auto state = setup_app(*shell, options());
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(has(capture.sink().texts("velmar_lib::state"), c.warning)) << c.warning;
    auto key = (*state)->permanent_password_service->key().lock();
    ASSERT_TRUE(key);
    // The lock succeeded but the optional inside is empty: the service exists and simply has no
    // password.
    EXPECT_FALSE(key.value()->has_value());
    shut_down(*state);
  }
}

// A run killed during a session leaves its row "started"; the next start closes it as failed,
// at the time of that start, and leaves a closed row as it was.
TEST_F(SetupTest, RowsAKilledRunLeftOpenAreClosedAtTheNextStart) {
  auto first = setup_app(*shell, options());
  ASSERT_TRUE(first) << first.error().message;
  // Both rows start at 1000, and only the second gets an end, at 3000, so the next start finds
  // exactly one open row.
  ASSERT_TRUE(database::insert_session_record(
      *(*first)->db, {"killed-run", "controller", "view", "connected", "123456789", "peer", "linux", 1000}));
  ASSERT_TRUE(database::insert_session_record(
      *(*first)->db, {"ended-run", "controller", "view", "connected", "123456789", "peer", "linux", 1000}));
  ASSERT_TRUE(database::close_session_record(*(*first)->db, "ended-run", "closed", "completed", 3000));
  shut_down(*first);
  first->reset();

  // Read just before the second setup, as the lower bound for the end time which that setup
  // writes.
  const auto before = database::now_unix_ms().value();
  auto state = setup_app(*shell, options());
  ASSERT_TRUE(state) << state.error().message;
  auto rows = database::list_remote_session_records(*(*state)->db, std::nullopt).value();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are told apart by id, so the order of the list does not matter.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.session_id);
    ASSERT_TRUE(row.ended_at_ms.has_value());
    if (row.session_id == "ended-run") {
      EXPECT_EQ(std::pair(row.phase, row.result), std::pair(std::string("closed"), std::string("completed")));
      EXPECT_EQ(*row.ended_at_ms, 3000u);
    } else {
      EXPECT_EQ(std::pair(row.phase, row.result), std::pair(std::string("failed"), std::string("failed")));
      EXPECT_GE(*row.ended_at_ms, before);
      // The duration runs from the stored start at 1000: a row closed at 5000 would show 4000.
      EXPECT_EQ(row.duration_ms, *row.ended_at_ms - 1000);
    }
  }
  shut_down(*state);
}

// An app.db emptied to 0 bytes while the sealing key of its identity is still there is refused
// with the folder named, and stays as it is; the same empty file in a folder without a key is a
// first start that creates the identity.
TEST_F(SetupTest, AnEmptiedDatabaseBesideTheSealingKeyIsRefusedNotReplaced) {
  const auto data = xdg / "XDG_DATA_HOME" / "com.lunder.velmar";
  const auto keys = xdg / "XDG_CONFIG_HOME" / "com.lunder.velmar" / "keys";
  auto first = setup_app(*shell, options());
  ASSERT_TRUE(first) << first.error().message;
  shut_down(*first);
  first->reset();
  ASSERT_TRUE(std::filesystem::exists(keys / "sealing.key"));
  // SQLite's side files go too, so nothing of the old database is left for it to recover from.
  // Removing a file that does not exist is no error here.
  for (const char* name : {"app.db", "app.db-wal", "app.db-shm"}) std::filesystem::remove(data / name);
  // Opening the stream creates the 0-byte file, and the temporary closes it at the end of the
  // statement.
  std::ofstream(data / "app.db").flush();

  auto refused = setup_app(*shell, options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, SetupStep::Database);
  EXPECT_NE(refused.error().message.find(data.string()), std::string::npos) << refused.error().message;
  // Still 0 bytes: the refusal came without a schema being written into the file.
  EXPECT_EQ(std::filesystem::file_size(data / "app.db"), 0u);

  // Only the keys are removed and app.db stays empty, so the key alone decides between refusal and
  // first start.
  std::filesystem::remove_all(keys);
  auto fresh = setup_app(*shell, options());
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE((*fresh)->identity);
  shut_down(*fresh);
}

TEST_F(SetupTest, AnInsecureHostEndpointLeavesRemoteConnectionsOffButStartsTheRest) {
  if (!testing::session_bus_available()) GTEST_SKIP() << "no session bus for the tray";
  env.set("REMOTE_HOST_RENDEZVOUS_ENDPOINT", "http://rendezvous.corvane.test/v1/rendezvous/host/listen");
  support::ScopedLogCapture capture;
  SetupHooks hooks;
  bool started = false;
  std::optional<bool> controller_client;
  hooks.start_host_listener = [&](ListenerHookInputs) -> std::unique_ptr<HostListenerControl> {
    started = true;
    return nullptr;
  };
  // Unlike the listener hook, this one is expected to run. It returns no hub, so setup and
  // shutdown also have to cope with a null session service.
  hooks.make_session_service = [&](const services::SessionServiceInputs& in) -> services::SharedSessionServiceHub {
    controller_client = in.controller_client.has_value();
    return nullptr;
  };
  auto state = setup_app(*shell, options(true), hooks);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_FALSE(started);
  EXPECT_EQ(controller_client, false);
  const auto warnings = capture.sink().texts("velmar_lib::state");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("远程服务配置恢复失败，远控网络能力保持未配置: 参数无效: ")) << warnings[0];
  // The page is told why nobody can reach this host.
  ASSERT_TRUE((*state)->listener_status);
  const auto status = (*state)->listener_status->current();
  EXPECT_EQ(status.state, services::HostListenerState::Unconfigured);
  EXPECT_TRUE(status.reason.starts_with("远程服务配置无效: 参数无效: ")) << status.reason;
  EXPECT_TRUE(has(capture.sink().texts("velmar_lib"), "系统托盘初始化完成"));
  shut_down(*state);
}

TEST_F(SetupTest, TheFileTransfersShareOneRegistryAndSaveIntoTheDownloadFolder) {
  std::filesystem::create_directories(xdg / "XDG_CONFIG_HOME");
  // Written before options() reads the folders, and closed at the end of the statement. $HOME
  // expands to the HOME of env, the temporary folder, which gives <temp>/Mine.
  std::ofstream(xdg / "XDG_CONFIG_HOME" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Mine\"\n";
  SetupHooks hooks;
  std::shared_ptr<services::file_transfer::FileTransferSessionRegistry> sessions_registry;
  hooks.make_session_service = [&](const services::SessionServiceInputs& in) -> services::SharedSessionServiceHub {
    sessions_registry = in.file_transfer.registry;
    return nullptr;
  };
  auto state = setup_app(*shell, options(), hooks);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)->file_transfer.default_download_dir, (xdg.path() / "Mine").string());
  ASSERT_TRUE((*state)->file_transfer.registry);
  // Comparing shared_ptrs compares addresses, so this demands the very same registry, not an equal
  // one.
  EXPECT_EQ((*state)->file_transfer.registry, sessions_registry);
  EXPECT_EQ((*state)->file_transfer.blocking, &shell->runtime().blocking_pool());
  EXPECT_EQ(shell->managed_state(), *state);
  shut_down(*state);
}

TEST_F(SetupTest, ABadTrayImageFailsTheHook) {
  // No session bus is checked for, because the expected error is the failed decoding of the
  // picture.
  auto o = options(true);
  o.tray_image_png = "not a picture";
  auto state = setup_app(*shell, o);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().step, SetupStep::Tray);
  EXPECT_EQ(state.error().message, "托盘图标无法解码");
}

TEST_F(SetupTest, ShutdownStopsTheListenerAndTheSessionsBeforeTheDatabaseCloses) {
  rendezvous_server::testing::TestServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  env.set("REMOTE_RENDEZVOUS_ENDPOINT", base + "/v1/rendezvous/resolve");
  env.set("REMOTE_HOST_RENDEZVOUS_ENDPOINT", base + "/v1/rendezvous/host/listen");
  std::vector<std::string> order;
  // The note is written from the listener's stop, which may run on another thread than the test's.
  std::mutex order_mutex;
  std::weak_ptr<database::Database> db;
  // Adds a suffix if the database is already gone. Until db is assigned after setup, the weak
  // pointer counts as expired, so an earlier note would carry the suffix as well.
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what + (db.expired() ? " (database closed)" : ""));
  };
  PollingListener* listener = nullptr;
  testing::StubSessions stubs(runtime.executor());
  // Weak, so that nothing here keeps the hub's history, and with it the database, open.
  std::weak_ptr<services::SessionServiceHub> hub;
  remote_control::RemoteSessionStateStore store;
  // Gives "unknown" if the store cannot be read or has no session "one", "stopped" for the Closed
  // phase and "running" for any other.
  auto session = [&] {
    auto last = remote_control::snapshot_store_get(store, "one");
    if (!last || !*last) return "unknown";
    return (*last)->phase == remote_control::RemoteSessionPhase::Closed ? "stopped" : "running";
  };
  SetupHooks hooks;
  hooks.start_host_listener = [&](ListenerHookInputs inputs) -> std::unique_ptr<HostListenerControl> {
    inputs.context.clock = &server.clock();  // the server's own time, so listen bodies are fresh
    auto l = std::make_unique<PollingListener>(
        std::move(inputs), runtime, [&] { note(std::string("listener stopped, the session ") + session()); });
    // The state owns the listener after the return; the raw pointer is for reading polls and is
    // not used once shutdown has begun.
    listener = l.get();
    return l;
  };
  hooks.make_session_service = [&](const services::SessionServiceInputs& in) {
    auto launcher = std::make_shared<StubLauncher>(stubs);
    auto made = std::make_shared<services::SessionServiceHub>(
        *in.runtime, in.events, [launcher](const services::SessionServiceHub&) { return launcher; }, in.db);
    hub = made;
    // The stubs publish into the hub's store and session() reads from it, so both are pointed
    // there before any session starts.
    store = stubs.store = made->store();
    return made;
  };
  auto state = setup_app(*shell, options(), hooks);
  ASSERT_TRUE(state) << state.error().message;
  db = (*state)->db;
  ASSERT_NE(listener, nullptr);
  services::ControllerStartRequest request{services::ControllerCredential::manual_approval(), "123456789", 0, 1,
                                           nullptr};
  // The temporary from lock() keeps the hub alive until the whole statement, including the wait,
  // is done.
  ASSERT_TRUE(runtime.block_on(hub.lock()->start_controller_session(std::move(request))).has_value());
  // Two completed rounds show that the listener kept polling while the session ran.
  ASSERT_TRUE(testing::pump_until([&] { return listener->polls.load() >= 2; }));
  shut_down(*state);
  // One entry without the suffix means that the listener stopped once, with the database open and
  // the session still running. The next check finds the session stopped, so the order is listener,
  // then sessions.
  EXPECT_EQ(order, std::vector<std::string>{"listener stopped, the session running"});
  EXPECT_STREQ(session(), "stopped");
  // As at the end of the process: the workers joined, then the state and the shell released,
  // and nothing holds the database any more.
  runtime.shutdown();
  state->reset();
  // The shell keeps the managed state too, so resetting state alone would not release the
  // database.
  shell.reset();
  EXPECT_TRUE(db.expired());
}

}  // namespace
}  // namespace velmar::app
