/*
 * Runs remote sessions for the application: it starts controller sessions, stops every session at
 * once, and builds the host listener that shares the same store, events and table. A controller
 * start launches under the table's lock, enters its service in the table, then spawns detached
 * tasks that wait for the session's end flag to clear the entry and close the history row. Set-up
 * reaches this through two hooks, and the session service hook has to run first, because the
 * listener hook takes its parts from the hub made there.
 */
#include "app/session_service_hub.hpp"

#include "app/shell_session_event_sink.hpp"
#include "domain/access_mode.hpp"
#include "platform/system_clipboard.hpp"
#include "services/connection_approval.hpp"
#include "services/host_listener.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::app {

namespace rc = remote_control;
using support::Awaitable;

namespace {

// The handshake asks the approval service that set-up made.
class ApprovalBridge final : public rc::ConnectionApprovalCallback {
 public:
  explicit ApprovalBridge(std::shared_ptr<app::ConnectionApprovalCallback> approval) : approval_(std::move(approval)) {}
  Awaitable<bool> request_approval(std::string session_id, std::string controller_device_id, domain::RemoteMode mode,
                                   std::vector<domain::RemoteCapability> capabilities) override {
    auto asking = request_approval_outcome(std::move(session_id), std::move(controller_device_id), mode,
                                           std::move(capabilities));
    // Only an approval gives true. A timeout and a refusal both become false here, so a caller
    // that must tell them apart uses `request_approval_outcome`.
    co_return co_await std::move(asking) == rc::ApprovalOutcome::Approved;
  }
  // The failure text of a request nobody answered in time tells it from a refusal.
  Awaitable<rc::ApprovalOutcome> request_approval_outcome(std::string session_id, std::string controller_device_id,
                                                          domain::RemoteMode mode,
                                                          std::vector<domain::RemoteCapability> capabilities) override {
    ApprovalRequest request{
        std::move(session_id), std::move(controller_device_id), std::string(domain::wire_name(mode)), {}};
    for (auto c : capabilities) request.requested_capabilities.emplace_back(domain::wire_name(c));
    auto asking = approval_->request_approval(std::move(request));
    auto answer = co_await std::move(asking);
    if (answer) co_return rc::ApprovalOutcome::Approved;
    const services::ConnectionApprovalFailure timed_out{services::ConnectionApprovalError::TimedOut, {}};
    // The failure arrives as plain text, so a timeout is recognised by comparing it with the text
    // that the same error displays. The match is exact: any other failure text counts as Refused.
    co_return answer.error() == timed_out.display() ? rc::ApprovalOutcome::TimedOut : rc::ApprovalOutcome::Refused;
  }

 private:
  std::shared_ptr<app::ConnectionApprovalCallback> approval_;
};

// Set-up's handle on the listener. It is the sole owner of the task, so the task lives no longer
// than this object, and `stop` passes the time limit on unchanged.
class ListenerControl final : public HostListenerControl {
 public:
  explicit ListenerControl(std::unique_ptr<services::HostListenerTask> task) : task_(std::move(task)) {}
  Awaitable<bool> stop(std::chrono::steady_clock::duration limit) override { return task_->stop(limit); }

 private:
  std::unique_ptr<services::HostListenerTask> task_;
};

}  // namespace

// Closes the session's history row at its end, from the final phase its snapshot shows (a
// user's stop has closed it before, and then this changes nothing).
Awaitable<void> records_end_watcher(std::string session_id, std::shared_ptr<support::Watch<bool>> end_flag,
                                    rc::RemoteSessionStateStore store,
                                    std::shared_ptr<database::SessionRecordsKeeper> records) {
  (void)co_await end_flag->wait_for([](bool ended) { return ended; });
  // The default also covers a session whose snapshot cannot be found: only a last phase of Failed
  // writes "failed", and everything else ends the row as "closed".
  std::string_view phase = "closed";
  if (auto last = rc::snapshot_store_get(store, session_id);
      last && *last && (*last)->phase == rc::RemoteSessionPhase::Failed)
    phase = "failed";
  records->session_ended(session_id, phase);
}

// The factory is called with a hub that is not finished: its events, store and frames exist by
// then, but `table_` is still null, so the factory must not use `service()`, which goes through
// the table. Without a database `records_` stays null, and sessions then run without history rows.
SessionServiceHub::SessionServiceHub(shell::RunningShell& app, const LauncherFactory& make_launcher,
                                     database::SharedDatabase db)
    : executor_(app.runtime().executor()), events_(make_session_event_sink(app)) {
  if (db) records_ = std::make_shared<database::SessionRecordsKeeper>(std::move(db));
  table_ = std::make_shared<services::ActiveSessionTable>(
      services::RemoteSessionService::create(make_launcher(*this), executor_));
}

Awaitable<std::expected<rc::RemoteSessionSnapshot, services::RemoteSessionError>>
SessionServiceHub::start_controller_session(services::ControllerStartRequest request) {
  // Held from here until the session is in the table, so two starts cannot interleave. It is an
  // optional so that it can be released before the history work; a failed start releases it on
  // return, having entered nothing in the table or the history.
  std::optional<support::AsyncMutex::Lock> gate;
  gate.emplace(co_await table_->lifecycle_lock().lock());
  // Each controller session gets a service of its own, but the launcher is borrowed from the
  // application's service and read again at each start.
  auto service = services::RemoteSessionService::create(table_->app_service()->launcher(), executor_);
  auto launched = service->launcher()->launch(std::move(request));
  auto running = service->run_session_start(std::move(launched));
  auto started = co_await std::move(running);
  if (!started) {
    support::logger("velmar_lib::commands::remote_session")
        ->warn("远程会话发起失败: {}", services::display_message(started.error()));
    co_return std::unexpected(std::move(started.error()));
  }
  const std::string session_id = started->session_id;
  // The flag of the session this start committed, even if it has ended already: its table
  // entry and its history row are then closed at once.
  auto end_flag = co_await service->committed_end_flag();
  co_await table_->insert(session_id, service);
  // The entry goes in before the task that takes it out is spawned. The other way round, a session
  // that had already ended could be removed first and then stay in the table for good.
  if (end_flag) {
    support::spawn_detached(executor_, services::session_auto_end_task(session_id, end_flag, table_, service));
  }
  gate.reset();
  // The row is opened before its watcher is spawned, so the close cannot come first. The watcher
  // takes its arguments by value because it runs on after this coroutine has returned.
  if (records_) {
    records_->opened(database::NewSessionRecord{
        session_id, std::string(rc::wire_name(started->role)), std::string(domain::wire_name(started->mode)),
        std::string(rc::wire_name(started->phase)), started->device_code, started->device_name, started->platform, 0});
    if (end_flag) support::spawn_detached(executor_, records_end_watcher(session_id, end_flag, store_, records_));
  }
  co_return std::move(*started);
}

Awaitable<std::expected<void, std::string>> SessionServiceHub::stop_every_session() {
  // The services are gathered in a list of shared pointers first, so a session that leaves the
  // table while the stops run neither disturbs the loops nor destroys its service before its stop
  // is joined.
  std::vector<services::SharedRemoteSessionService> services{table_->app_service()};
  for (auto& s : co_await table_->services()) services.push_back(std::move(s));
  // All at once: each stop is bounded by its own runtimes' limits, and one slow session must
  // not use up the time of the others.
  auto ex = co_await support::asio::this_coro::executor;
  std::vector<support::Task<std::expected<bool, services::RemoteSessionError>>> stops;
  stops.reserve(services.size());
  for (const auto& service : services) stops.push_back(support::spawn(ex, service->stop_session()));
  std::string failures;
  for (auto& stop : stops) {
    // Two layers can fail: the join reports a task that did not complete, and the result inside it
    // reports a stop that returned an error. The bool of a successful stop is not looked at. With
    // three services where the first fails with "a", the second succeeds and the third fails with
    // "b", the text is "a; b".
    auto stopped = co_await stop.join();
    std::string failure;
    if (!stopped) {
      failure = stopped.error().describe();
    } else if (!*stopped) {
      failure = services::display_message(stopped->error());
    } else {
      continue;
    }
    if (!failures.empty()) failures += "; ";
    failures += failure;
  }
  if (!failures.empty()) co_return std::unexpected(std::move(failures));
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<services::ControllerSessionLauncher> controller_launcher_for(const SessionServiceInputs& inputs,
                                                                             const SessionServiceHub& hub) {
  if (!inputs.controller_client || !inputs.identity || inputs.app == nullptr)
    return services::unconfigured_controller_launcher();
  services::ControllerLauncherContext context(*inputs.controller_client);
  // The hub may still be under construction here, so only its events, store and frames are read,
  // which exist before the launcher is made.
  context.app = hub.events();
  context.file_transfer = inputs.file_transfer;
  context.store = hub.store();
  context.identity = inputs.identity;
  context.protector = inputs.protector;
  context.frames = hub.frames();
  context.clipboard = platform::system_clipboard();
  context.runtime = &inputs.app->runtime();
  context.environment = inputs.environment;
  context.wall_clock = inputs.wall_clock;
  context.db = inputs.db;
  return services::configured_controller_launcher(std::move(context));
}

services::HostFileWorkerHook host_file_worker_hook(support::Runtime& runtime,
                                                   std::shared_ptr<platform::SystemClipboard> clipboard,
                                                   const support::Environment& env) {
  // The runtime and the environment are captured by reference, so both must outlive the hook. The
  // clipboard is copied into each worker's context, not moved, because one hook serves many
  // sessions and a move would leave the later ones without it.
  return [&runtime, clipboard = std::move(clipboard), &env](
             rc::DataChannelPtr file, std::shared_ptr<const services::file_transfer::SessionGrantView> grant,
             rc::FileRequestsUnderWayPtr requests) {
    services::file_transfer::HostFileWorkerContext context;
    context.channel = std::move(file);
    context.grant = std::move(grant);
    context.requests = std::move(requests);
    context.folders = platform::Folders(env);
    context.clipboard = clipboard;
    context.blocking = &runtime.blocking_pool();
    services::file_transfer::spawn_file_request_worker(runtime.executor(), std::move(context));
  };
}

void install_session_hooks(SetupHooks& hooks) {
  hooks.make_session_service = [](const SessionServiceInputs& inputs) -> std::shared_ptr<SessionServiceControl> {
    // The factory can capture `inputs` by reference only because the hub's constructor calls it
    // before returning and does not keep it.
    return std::make_shared<SessionServiceHub>(
        *inputs.app, [&inputs](const SessionServiceHub& hub) { return controller_launcher_for(inputs, hub); },
        inputs.db);
  };
  hooks.start_host_listener = [](HostListenerInputs inputs) -> std::unique_ptr<HostListenerControl> {
    // The cast gives null for an absent service and also for one that is not a SessionServiceHub.
    // Either way the result is a warning and a null control, not an error.
    auto hub = std::dynamic_pointer_cast<SessionServiceHub>(inputs.session_service);
    if (!hub || inputs.app == nullptr) {
      support::logger("velmar_lib::services::host_listener")->warn("Host rendezvous 监听未启动: 远程会话服务不可用");
      return nullptr;
    }
    services::HostListenerInputs listener;
    listener.listen = std::move(inputs.context);
    listener.signing_key = std::move(inputs.signing_key);
    listener.identity = std::move(inputs.identity);
    listener.db = std::move(inputs.db);
    listener.app = hub->events();
    listener.store = hub->store();
    listener.service = hub->service();
    listener.collaboration = hub->table()->collaboration();
    listener.verifier = std::move(inputs.verifier);
    listener.proof_guard = std::move(inputs.proof_guard);
    // Wrapped only when there is an approval to forward to, since the bridge calls through its
    // pointer without a check.
    if (inputs.approval) listener.approval = std::make_shared<ApprovalBridge>(std::move(inputs.approval));
    listener.runtime = &inputs.app->runtime();
    listener.clipboard = platform::system_clipboard();
    // Has to follow the clipboard assignment, because the hook takes its own copy of the pointer
    // at this moment.
    listener.file_worker = host_file_worker_hook(inputs.app->runtime(), listener.clipboard);
    listener.status = std::move(inputs.status);
    auto task = std::make_unique<services::HostListenerTask>(inputs.app->runtime().executor(), std::move(listener));
    return std::make_unique<ListenerControl>(std::move(task));
  };
}

}  // namespace velmar::app
