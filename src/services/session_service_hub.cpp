#include "services/session_service_hub.hpp"

#include "domain/access_mode.hpp"
#include "platform/system_clipboard.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::services {

namespace rc = remote_control;
using support::Awaitable;

namespace {
auto log() { return support::logger("velmar_lib::commands::remote_session"); }
}  // namespace

// Closes the session's history row at its end, from the final phase its snapshot shows (a
// user's stop has closed it before, and then this changes nothing).
Awaitable<void> records_end_watcher(std::string session_id, std::shared_ptr<support::Watch<bool>> end_flag,
                                    rc::RemoteSessionStateStore store,
                                    std::shared_ptr<database::SessionRecordsKeeper> records) {
  (void)co_await end_flag->wait_for([](bool ended) { return ended; });
  std::string_view phase = "closed";
  if (auto last = rc::snapshot_store_get(store, session_id);
      last && *last && (*last)->phase == rc::RemoteSessionPhase::Failed)
    phase = "failed";
  records->session_ended(session_id, phase);
}

SessionServiceHub::SessionServiceHub(support::Runtime& runtime, std::shared_ptr<rc::SessionEventSink> events,
                                     const LauncherFactory& make_launcher, database::SharedDatabase db)
    : runtime_(&runtime), events_(std::move(events)) {
  if (db) records_ = std::make_shared<database::SessionRecordsKeeper>(std::move(db));
  table_ =
      std::make_shared<ActiveSessionTable>(RemoteSessionService::create(make_launcher(*this), runtime_->executor()));
}

Awaitable<std::expected<rc::RemoteSessionSnapshot, RemoteSessionError>> SessionServiceHub::start_controller_session(
    ControllerStartRequest request, std::string pending_id) {
  // No lock is held while the start waits (on the host, the network or the person there): a
  // stop or another start goes on meanwhile. A start without a window's pending id gets one of
  // its own, so that a quit reaches it too.
  if (pending_id.empty()) pending_id = "#start-" + std::to_string(unnamed_starts_.fetch_add(1));
  auto service = RemoteSessionService::create(table_->app_service()->launcher(), runtime_->executor());
  auto remnants = std::make_shared<StartRemnants>();
  request.remnants = remnants;
  auto beginning = table_->begin_pending_start(pending_id, service);
  auto ended = co_await std::move(beginning);
  // Set however this ends, also when the start is dropped itself: a cancel and a quit wait on it.
  struct EndFlag {
    std::shared_ptr<support::Watch<bool>> flag;
    ~EndFlag() { flag->set(true); }
  } end_flag_guard{ended};

  auto launched = service->launcher()->launch(std::move(request));
  auto running = service->run_session_start(std::move(launched));
  auto started = co_await std::move(running);
  if (!started) {
    // A start dropped part-way (a cancel) leaves its signaling task to tell the host: done first.
    auto leaving = support::with_timeout(kStartRemnantsLimit, remnants->wait());
    if (!co_await std::move(leaving)) log()->warn("已取消的远程会话启动未能按时关闭信令");
    auto ending = table_->end_pending_start(pending_id, service, std::nullopt);
    co_await std::move(ending);
    log()->warn("远程会话发起失败: {}", display_message(started.error()));
    co_return std::unexpected(std::move(started.error()));
  }
  const std::string session_id = started->session_id;
  // The flag of the session this start committed, even if it has ended already: its table
  // entry and its history row are then closed at once.
  auto end_flag = co_await service->committed_end_flag();
  auto entering = table_->end_pending_start(pending_id, service, session_id);
  co_await std::move(entering);
  if (end_flag) {
    support::spawn_detached(runtime_->executor(), session_auto_end_task(session_id, end_flag, table_, service));
  }
  if (records_) {
    records_->opened(database::NewSessionRecord{
        session_id, std::string(rc::wire_name(started->role)), std::string(domain::wire_name(started->mode)),
        std::string(rc::wire_name(started->phase)), started->device_code, started->device_name, started->platform, 0});
    if (end_flag)
      support::spawn_detached(runtime_->executor(), records_end_watcher(session_id, end_flag, store_, records_));
  }
  co_return std::move(*started);
}

Awaitable<std::expected<void, std::string>> SessionServiceHub::stop_every_session() {
  std::vector<SharedRemoteSessionService> services{table_->app_service()};
  for (auto& s : co_await table_->services()) services.push_back(std::move(s));
  // The starts still waiting are cancelled with them; each has told its host once it has ended.
  auto starts = co_await table_->running_starts();
  for (const auto& [service, ended] : starts) services.push_back(service);
  // All at once: each stop is bounded by its own runtimes' limits, and one slow session must
  // not use up the time of the others.
  auto ex = co_await support::asio::this_coro::executor;
  std::vector<support::Task<std::expected<bool, RemoteSessionError>>> stops;
  stops.reserve(services.size());
  for (const auto& service : services) stops.push_back(support::spawn(ex, service->stop_session()));
  std::string failures;
  for (auto& stop : stops) {
    auto stopped = co_await stop.join();
    std::string failure;
    if (!stopped) {
      failure = diagnostic_form(stopped.error());
    } else if (!*stopped) {
      failure = display_message(stopped->error());
    } else {
      continue;
    }
    if (!failures.empty()) failures += "; ";
    failures += failure;
  }
  for (const auto& [service, ended] : starts) (void)co_await ended->wait_for([](bool done) { return done; });
  if (!failures.empty()) co_return std::unexpected(std::move(failures));
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<ControllerSessionLauncher> controller_launcher_for(const SessionServiceInputs& inputs,
                                                                   const SessionServiceHub& hub) {
  if (!inputs.controller_client || !inputs.identity || inputs.runtime == nullptr)
    return unconfigured_controller_launcher();
  ControllerLauncherContext context(*inputs.controller_client);
  context.app = hub.events();
  context.file_transfer = inputs.file_transfer;
  context.store = hub.store();
  context.identity = inputs.identity;
  context.protector = inputs.protector;
  context.frames = hub.frames();
  context.clipboard = platform::system_clipboard();
  context.runtime = inputs.runtime;
  context.environment = inputs.environment;
  context.wall_clock = inputs.wall_clock;
  context.db = inputs.db;
  return configured_controller_launcher(std::move(context));
}

HostListenerInputs SessionServiceHub::listener_inputs() const {
  HostListenerInputs inputs;
  inputs.app = events_;
  inputs.store = store_;
  inputs.service = service();
  inputs.collaboration = table_->collaboration();
  inputs.runtime = runtime_;
  return inputs;
}

SharedSessionServiceHub make_session_service_hub(const SessionServiceInputs& inputs) {
  return std::make_shared<SessionServiceHub>(
      *inputs.runtime, inputs.events,
      [&inputs](const SessionServiceHub& hub) -> std::shared_ptr<ControllerSessionLauncher> {
        auto launcher = controller_launcher_for(inputs, hub);
        if (!inputs.controller_switch) return launcher;
        inputs.controller_switch->use(std::move(launcher));
        return inputs.controller_switch;
      },
      inputs.db);
}

}  // namespace velmar::services
