/*
 * Runs the state machine behind a remote session and the table that finds a session's service by
 * id. A start takes an attempt number, races the launched work against cancellation, and is then
 * committed or abandoned by checking that number again under the state lock. A commit spawns a
 * background task that waits on the session's end flag and returns the service to Idle. Table
 * methods copy services and flags out under the sessions lock and release it before awaiting a
 * service, so the two locks are not nested. Commands run on a copy of the session handle with
 * neither lock held.
 */
#include "services/remote_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::services {

namespace rc = remote_control;
using support::Awaitable;
using K = RemoteSessionError::Kind;
using SnapshotResult = std::expected<rc::RemoteSessionSnapshot, RemoteSessionError>;

namespace {

auto log() { return support::logger("velmar_lib::services::remote_session"); }

// Refusal text of an idle service for input, clipboard and display commands; the approve, revoke
// and restrict commands use the English text below.
constexpr std::string_view kNoActiveSessionText = "当前没有活动远程会话";
constexpr std::string_view kNoActiveSessionForAuthorization = "no active remote session";

class UnconfiguredLauncher final : public ControllerSessionLauncher {
 public:
  Awaitable<StartResult> launch(ControllerStartRequest request) override {
    request.credential.bytes = support::SecretBuffer();
    co_return std::unexpected(RemoteSessionError(K::NotConfigured));
  }
};

// Waits until the flag is true; a change that leaves it false is waited past.
Awaitable<void> wait_session_end(const std::shared_ptr<support::Watch<bool>>& end_flag) {
  // A null flag counts as already ended, so the caller goes straight on to its clean-up.
  if (end_flag) (void)co_await end_flag->wait_for([](bool ended) { return ended; });
}

}  // namespace

Awaitable<void> StartRemnants::wait() {
  // Waiters are taken from the back, so the one added last is awaited first. The list is looked at
  // again after each one, which is how late additions are caught.
  for (;;) {
    Waiter next;
    {
      // The mutex covers only the pop. Held across the co_await below, it would block add() for
      // the whole wait and might be unlocked on a different thread.
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) co_return;
      next = std::move(waiters_.back());
      waiters_.pop_back();
    }
    // An empty std::function would throw when called, so it is skipped.
    if (next) co_await next();
  }
}

std::shared_ptr<ControllerSessionLauncher> unconfigured_controller_launcher() {
  return std::make_shared<UnconfiguredLauncher>();
}

std::string_view state_name(ServiceStateKind kind) {
  switch (kind) {
    case ServiceStateKind::Idle:
      return "Idle";
    case ServiceStateKind::Starting:
      return "Starting";
    case ServiceStateKind::Active:
      return "Active";
    case ServiceStateKind::Stopping:
      return "Stopping";
  }
  // Reached only by a value outside the four enumerators, for example one made by a cast.
  return "";
}

RemoteSessionService::RemoteSessionService(std::shared_ptr<ControllerSessionLauncher> launcher, support::Executor ex)
    : launcher_(std::move(launcher)), executor_(std::move(ex)) {}

std::shared_ptr<RemoteSessionService> RemoteSessionService::create(std::shared_ptr<ControllerSessionLauncher> launcher,
                                                                   support::Executor ex) {
  return std::make_shared<RemoteSessionService>(std::move(launcher), std::move(ex));
}

Awaitable<std::expected<std::uint64_t, RemoteSessionError>> RemoteSessionService::begin_session_start() {
  // The check and the move to Starting happen under one lock hold, so of two concurrent callers
  // one gets an attempt number and the other is refused with StartInProgress.
  auto held = co_await lock_.lock();
  if (std::holds_alternative<Starting>(state_)) co_return std::unexpected(RemoteSessionError(K::StartInProgress));
  if (std::holds_alternative<Active>(state_)) co_return std::unexpected(RemoteSessionError(K::AlreadyActive));
  if (std::holds_alternative<Stopping>(state_)) co_return std::unexpected(RemoteSessionError(K::StopInProgress));
  // fetch_add returns the value before the increment: the first attempt is 1 and the next is 2. A
  // number is not handed out again, so an old start can tell that a newer one has taken its place.
  const std::uint64_t attempt = attempts_.fetch_add(1);
  state_ = Starting{attempt};
  co_return attempt;
}

Awaitable<void> RemoteSessionService::wait_start_cancelled(std::uint64_t attempt) {
  for (;;) {
    // The version must be read before the state. If a cancel lands between the look and the wait,
    // the version has already moved past `seen` and changed() does not sleep through it.
    const std::uint64_t seen = notifier_.version();
    {
      auto held = co_await lock_.lock();
      const auto* starting = std::get_if<Starting>(&state_);
      // Comparing the attempt matters as well as the state. If attempt 1 is cancelled and attempt
      // 2 begins before this waiter runs, the state is Starting again, yet the waiter for 1 must
      // still complete.
      if (starting == nullptr || starting->attempt != attempt) co_return;
    }
    (void)co_await notifier_.changed(seen);
  }
}

Awaitable<void> RemoteSessionService::wait_until_idle() {
  for (;;) {
    // Same order as in wait_start_cancelled: version first, then state. Idle is only what was seen
    // under the lock; another start may begin before the caller resumes.
    const std::uint64_t seen = notifier_.version();
    {
      auto held = co_await lock_.lock();
      if (std::holds_alternative<Idle>(state_)) co_return;
    }
    (void)co_await notifier_.changed(seen);
  }
}

Awaitable<SnapshotResult> RemoteSessionService::finish_session_start(std::uint64_t attempt, StartResult result) {
  {
    auto held = co_await lock_.lock();
    const auto* starting = std::get_if<Starting>(&state_);
    // The race in run_session_start does not decide the outcome, this check does: a stop may have
    // taken the state after the start had already produced its session.
    if (starting != nullptr && starting->attempt == attempt) {
      if (!result) {
        state_ = Idle{};
        // Wakes wait_until_idle; a failed start is a return to Idle like any other.
        signal_idle();
        co_return std::unexpected(std::move(result.error()));
      }
      // Marks this one session, so that its background task cannot clear a later session held by
      // the same service.
      const std::uint64_t generation = generations_.fetch_add(1);
      // The flag is taken before the handle is moved into the state, and kept separately so that
      // committed_end_flag can still give it out after the session has gone.
      auto end_flag = result->handle.finished();
      committed_end_flag_ = end_flag;
      state_ = Active{std::move(result->handle), generation};
      // The task gets a weak pointer, so waiting for a long session does not keep the service
      // alive.
      auto task = background_task(weak_from_this(), std::move(end_flag), generation);
      // Spawned with the state lock held. Even if the session has already ended, the task must
      // wait for this commit to release the lock before it can set Idle.
      support::spawn_detached(executor_, std::move(task));
      co_return std::move(result->snapshot);
    }
  }
  // The start lost its state to a stop or to a newer attempt: what it produced goes.
  if (result) {
    // The state lock has been released by now, so a slow stop does not hold up a newer attempt
    // that may own the state.
    auto stopping = stop_orchestrator(std::move(result->handle), "user_cancelled");
    auto stopped = co_await std::move(stopping);
    if (!stopped) log()->warn("已取消的远程会话停止失败: {}", stopped.error());
  }
  co_return std::unexpected(RemoteSessionError(K::Cancelled));
}

Awaitable<SnapshotResult> RemoteSessionService::run_session_start(Awaitable<StartResult> start) {
  using namespace support::asio::experimental::awaitable_operators;
  // A caller may stop awaiting a cancelled start and let the service go: the frame keeps it
  // until the cancelled wait below has left its notifier.
  const auto self = shared_from_this();
  auto attempt = co_await begin_session_start();
  if (!attempt) co_return std::unexpected(std::move(attempt.error()));
  auto cancelled = wait_start_cancelled(*attempt);
  // The start runs only inside this race. When the cancellation wins, the operator cancels the
  // start and waits for it to unwind before continuing.
  auto raced = co_await (std::move(start) || std::move(cancelled));
  // Stands when the cancellation won (index 1). Index 0 means the start finished first, with a
  // session or with its own error.
  StartResult result = std::unexpected(RemoteSessionError(K::Cancelled));
  if (raced.index() == 0) result = std::move(std::get<0>(raced));
  // Called in both cases. After a cancellation the state no longer holds this attempt, so it
  // answers Cancelled without touching whatever state is there now.
  auto finishing = finish_session_start(*attempt, std::move(result));
  co_return co_await std::move(finishing);
}

Awaitable<void> RemoteSessionService::background_task(std::weak_ptr<RemoteSessionService> weak,
                                                      std::shared_ptr<support::Watch<bool>> end_flag,
                                                      std::uint64_t generation) {
  co_await wait_session_end(end_flag);
  auto service = weak.lock();
  // With the service gone there is no state left to reset.
  if (!service) co_return;
  // Declared outside the locked block so that the handle is destroyed after the state lock is
  // released.
  std::optional<rc::SessionOrchestratorHandle> ended;
  {
    auto held = co_await service->lock_.lock();
    auto* active = std::get_if<Active>(&service->state_);
    // A stop may have taken the session first, or a newer one may be running. If session 1 ends
    // late while generation 2 is active, 1 != 2 and the newer session is left alone.
    if (active == nullptr || active->generation != generation) co_return;
    ended.emplace(std::move(active->handle));
    service->state_ = Idle{};
  }
  ended.reset();  // the owning handle lets the ended task go
  // Sent after the state is Idle; a waiter woken earlier could still see Active and go back to
  // sleep with no further signal coming.
  service->signal_idle();
  log()->info("远程会话后台任务已结束，Host 已恢复 rendezvous 在线登记");
}

Awaitable<std::expected<bool, RemoteSessionError>> RemoteSessionService::stop_session() {
  std::optional<rc::SessionOrchestratorHandle> handle;
  {
    auto held = co_await lock_.lock();
    // The old state is taken out and Stopping put in its place in one step. The Idle and Starting
    // branches put Idle back before the lock is released, so nobody sees Stopping in those cases.
    State previous = std::exchange(state_, Stopping{});
    if (std::holds_alternative<Idle>(previous)) {
      state_ = Idle{};
      co_return false;
    }
    if (std::holds_alternative<Starting>(previous)) {
      state_ = Idle{};
      // Wakes wait_start_cancelled, which makes run_session_start drop its start. This method does
      // not wait for that; stop_pending_start does so through the end flag.
      signal_idle();
      co_return false;
    }
    // The state stays Stopping, as it was; the first stop still owns the handle and will set Idle.
    if (std::holds_alternative<Stopping>(previous)) co_return std::unexpected(RemoteSessionError(K::StopInProgress));
    handle.emplace(std::move(std::get<Active>(previous).handle));
  }
  // Runs without the state lock, so other callers are refused with StopInProgress at once instead
  // of queueing behind the stop.
  auto stopping = stop_orchestrator(std::move(*handle), "user_requested");
  auto stopped = co_await std::move(stopping);
  handle.reset();
  {
    auto held = co_await lock_.lock();
    // Needs no check of the state: while it is Stopping, starts are refused, a second stop leaves
    // it so, and the background task acts only on Active. Idle is set even when the stop failed,
    // so the service can be used again.
    state_ = Idle{};
  }
  signal_idle();
  if (!stopped) co_return std::unexpected(RemoteSessionError(K::StopFailed, std::move(stopped.error())));
  co_return true;
}

Awaitable<void> RemoteSessionService::cancel_start() {
  auto held = co_await lock_.lock();
  // An Active or Stopping service is left untouched; only stop_session ends a committed session.
  if (!std::holds_alternative<Starting>(state_)) co_return;
  state_ = Idle{};
  signal_idle();
}

Awaitable<ServiceStateKind> RemoteSessionService::state_kind() {
  auto held = co_await lock_.lock();
  // The cast relies on the State variant and ServiceStateKind listing the states in the same
  // order: Active is index 2 in both. Reordering one without the other would report wrong states.
  co_return static_cast<ServiceStateKind>(state_.index());
}

Awaitable<std::optional<std::string>> RemoteSessionService::active_session_id() {
  auto held = co_await lock_.lock();
  if (const auto* active = std::get_if<Active>(&state_)) co_return active->handle.session_id();
  co_return std::nullopt;
}

Awaitable<std::expected<rc::SessionOrchestratorHandle, RemoteSessionError>> RemoteSessionService::command_handle(
    K idle, std::string_view idle_text) {
  auto held = co_await lock_.lock();
  if (std::holds_alternative<Idle>(state_)) co_return std::unexpected(RemoteSessionError(idle, std::string(idle_text)));
  if (std::holds_alternative<Starting>(state_)) co_return std::unexpected(RemoteSessionError(K::StartInProgress));
  if (std::holds_alternative<Stopping>(state_)) co_return std::unexpected(RemoteSessionError(K::StopInProgress));
  // The state keeps the owning handle. The caller uses the copy after the lock is released, so a
  // slow command does not block a stop.
  co_return std::get<Active>(state_).handle.command_copy();
}

Awaitable<std::shared_ptr<support::Watch<bool>>> RemoteSessionService::active_end_flag() {
  auto held = co_await lock_.lock();
  if (const auto* active = std::get_if<Active>(&state_)) co_return active->handle.finished();
  co_return nullptr;
}

Awaitable<std::shared_ptr<support::Watch<bool>>> RemoteSessionService::committed_end_flag() {
  auto held = co_await lock_.lock();
  co_return committed_end_flag_;
}

Awaitable<std::expected<void, std::string>> stop_orchestrator(rc::SessionOrchestratorHandle handle,
                                                              std::string reason) {
  auto stopping = handle.stop(std::move(reason));
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(rc::display_message(stopped.error()));
  co_return std::expected<void, std::string>{};
}

// ---------------------------------------------------------------- the table

Awaitable<void> ActiveSessionTable::insert(std::string session_id, SharedRemoteSessionService service) {
  auto held = co_await sessions_lock_.lock();
  sessions_[std::move(session_id)] = std::move(service);
}

Awaitable<std::expected<SharedRemoteSessionService, RemoteSessionError>> ActiveSessionTable::find_active_session(
    std::string session_id) {
  auto held = co_await sessions_lock_.lock();
  auto it = sessions_.find(session_id);
  if (it == sessions_.end())
    co_return std::unexpected(RemoteSessionError::start_failed(std::string(kUnknownSessionText)));
  // The returned shared pointer keeps the service alive even if its entry is removed right after
  // the lock goes.
  co_return it->second;
}

Awaitable<std::expected<SharedRemoteSessionService, RemoteSessionError>> ActiveSessionTable::find_session_or_host(
    std::string session_id) {
  auto found = co_await find_active_session(session_id);
  if (found) co_return found;
  // The sessions lock is released here: the service's own lock comes after it, never inside.
  if (app_service_ && co_await app_service_->active_session_id() == session_id) co_return app_service_;
  // Still holds the unknown-session error from the table lookup, which also serves when the
  // application service has no active session or one with another id.
  co_return found;
}

Awaitable<std::shared_ptr<support::Watch<bool>>> ActiveSessionTable::begin_pending_start(
    std::string pending_id, SharedRemoteSessionService service) {
  auto ended = std::make_shared<support::Watch<bool>>(false);
  auto held = co_await sessions_lock_.lock();
  // The entry and the caller share one flag, so a stop that copied it can go on waiting after the
  // entry has been replaced or erased.
  pending_[std::move(pending_id)] = PendingStart{std::move(service), ended, std::nullopt};
  co_return ended;
}

Awaitable<void> ActiveSessionTable::end_pending_start(const std::string& pending_id,
                                                      const SharedRemoteSessionService& service,
                                                      std::optional<std::string> session_id) {
  auto held = co_await sessions_lock_.lock();
  auto it = pending_.find(pending_id);
  // The pending id may have been reused. If service A started under it and B replaced the entry,
  // A's end must neither erase B's entry nor write its session id there.
  const bool ours = it != pending_.end() && it->second.service == service;
  if (session_id) {
    // Entered even when the pending entry is no longer ours, since the session is running and must
    // be reachable by id. This line copies the id, so it has to come before the move below.
    sessions_[*session_id] = service;
    if (ours) it->second.session_id = std::move(session_id);
  } else if (ours) {
    pending_.erase(it);
  }
}

Awaitable<std::expected<bool, RemoteSessionError>> ActiveSessionTable::stop_pending_start(std::string pending_id) {
  SharedRemoteSessionService service;
  std::shared_ptr<support::Watch<bool>> ended;
  std::optional<std::string> session_id;
  {
    // All that is needed is copied out here, because both the stop and the wait for the end flag
    // must run without the sessions lock.
    auto held = co_await sessions_lock_.lock();
    auto it = pending_.find(pending_id);
    if (it == pending_.end()) co_return false;
    service = it->second.service;
    ended = it->second.ended;
    session_id = it->second.session_id;
  }
  auto stopping = service->stop_session();
  auto stopped = co_await std::move(stopping);
  // A start that was cancelled has told the host once its end flag is set.
  (void)co_await ended->wait_for([](bool done) { return done; });
  if (!session_id) {
    // The start may have committed meanwhile: its entry now names the session.
    auto held = co_await sessions_lock_.lock();
    // The service is compared again because a new start may have taken over the same pending id
    // during the wait; its session must not be removed here.
    if (auto it = pending_.find(pending_id); it != pending_.end() && it->second.service == service)
      session_id = it->second.session_id;
  }
  if (session_id) (void)co_await remove_if_same(*session_id, service.get());
  co_return stopped;
}

Awaitable<std::optional<std::string>> ActiveSessionTable::pending_session_id(std::string pending_id) {
  auto held = co_await sessions_lock_.lock();
  auto it = pending_.find(pending_id);
  if (it == pending_.end()) co_return std::nullopt;
  // Also empty for a start that is known but not yet entered, so the caller cannot tell that apart
  // from an unknown id.
  co_return it->second.session_id;
}

Awaitable<SharedRemoteSessionService> ActiveSessionTable::service_of(const std::string& session_id) {
  // Covers the gap between finish_session_start, which makes the service Active, and
  // end_pending_start, which enters the id. In that gap only the service itself knows its session
  // id.
  std::vector<SharedRemoteSessionService> starting;
  {
    auto held = co_await sessions_lock_.lock();
    if (auto it = sessions_.find(session_id); it != sessions_.end()) co_return it->second;
    for (const auto& [pending_id, start] : pending_)
      if (!start.session_id) starting.push_back(start.service);
  }
  // The sessions lock is released: the services' own locks come after it, never inside.
  for (auto& service : starting)
    if (co_await service->active_session_id() == session_id) co_return service;
  co_return nullptr;
}

Awaitable<bool> ActiveSessionTable::remove_if_same(const std::string& session_id, const RemoteSessionService* service) {
  auto held = co_await sessions_lock_.lock();
  // Drops every pending entry of this service, whatever session id was passed and whether or not
  // the session's entry matches below.
  std::erase_if(pending_, [service](const auto& entry) { return entry.second.service.get() == service; });
  auto it = sessions_.find(session_id);
  // The pointer is only compared, not dereferenced. If the id now belongs to another service, that
  // entry stays. When a manual stop and the auto-end task both call this, only the first gets
  // true.
  if (it == sessions_.end() || it->second.get() != service) co_return false;
  sessions_.erase(it);
  co_return true;
}

Awaitable<std::vector<SharedRemoteSessionService>> ActiveSessionTable::services() {
  auto held = co_await sessions_lock_.lock();
  // Copied so that the caller can stop each service without the sessions lock. Starts not yet
  // entered are missing here; running_starts lists those.
  std::vector<SharedRemoteSessionService> out;
  for (const auto& [id, service] : sessions_) out.push_back(service);
  co_return out;
}

Awaitable<std::vector<std::pair<SharedRemoteSessionService, std::shared_ptr<support::Watch<bool>>>>>
ActiveSessionTable::running_starts() {
  auto held = co_await sessions_lock_.lock();
  std::vector<std::pair<SharedRemoteSessionService, std::shared_ptr<support::Watch<bool>>>> out;
  for (const auto& [pending_id, start] : pending_)
    if (!start.session_id) out.emplace_back(start.service, start.ended);
  co_return out;
}

Awaitable<std::expected<bool, RemoteSessionError>> ActiveSessionTable::stop_session_by_id(std::string session_id) {
  auto finding = service_of(session_id);
  SharedRemoteSessionService service = co_await std::move(finding);
  if (!service) co_return false;
  // The entry is removed below whatever this returns, since a failed stop also leaves the service
  // Idle.
  auto stopped = co_await service->stop_session();
  (void)co_await remove_if_same(session_id, service.get());
  co_return stopped;
}

namespace {

// The common frame of a session command: find, copy the handle under the state lock, run the
// operation on the copy; a failure text becomes the operation's own variant.
template <typename Op>
Awaitable<std::expected<void, RemoteSessionError>> run_on_copy(
    std::expected<SharedRemoteSessionService, RemoteSessionError> found, K kind, std::string_view idle_text, Op op) {
  // A failed lookup is passed on as it is, without reaching a service.
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto copy = co_await (*found)->command_handle(kind, idle_text);
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  // The operation gets a reference to `copy`, which lives in this coroutine's frame until the
  // operation has been awaited.
  auto pending = op(*copy);
  auto done = co_await std::move(pending);
  // `kind` thus has two uses: for an idle service it comes with `idle_text`, for a failed
  // operation with the orchestrator's own text.
  if (!done) co_return std::unexpected(RemoteSessionError(kind, rc::display_message(done.error())));
  co_return std::expected<void, RemoteSessionError>{};
}

}  // namespace

Awaitable<std::expected<void, RemoteSessionError>> ActiveSessionTable::session_send_input(rc::RemoteInputFrame frame) {
  // The id is read before the lambda below moves the frame away. Only the table is searched, so an
  // active session known just to the application service is refused as unknown.
  auto found = co_await find_active_session(frame.session_id);
  // The lambda refers to `frame` in this coroutine's frame, which stays valid because the command
  // is awaited before returning.
  auto command = run_on_copy(std::move(found), K::InputRejected, kNoActiveSessionText,
                             [&frame](rc::SessionOrchestratorHandle& h) { return h.send_input(std::move(frame)); });
  co_return co_await std::move(command);
}

Awaitable<std::expected<void, RemoteSessionError>> ActiveSessionTable::session_sync_clipboard(std::string session_id) {
  auto found = co_await find_active_session(session_id);
  auto command = run_on_copy(std::move(found), K::ClipboardSyncRejected, kNoActiveSessionText,
                             [](rc::SessionOrchestratorHandle& h) { return h.sync_clipboard(); });
  co_return co_await std::move(command);
}

Awaitable<std::expected<void, RemoteSessionError>> ActiveSessionTable::session_send_display_switch(
    rc::DisplayControlFrame frame) {
  auto found = co_await find_active_session(frame.session_id);
  auto command = run_on_copy(std::move(found), K::DisplaySwitchRejected, kNoActiveSessionText,
                             [&frame](rc::SessionOrchestratorHandle& h) { return h.switch_display(std::move(frame)); });
  co_return co_await std::move(command);
}

Awaitable<std::expected<void, RemoteSessionError>> ActiveSessionTable::session_approve_control(
    std::string session_id, std::uint64_t ttl_seconds) {
  // Unlike the input, clipboard and display commands, the three authorization commands fall back
  // to the application service, so a host session can be approved, revoked or restricted by its
  // id.
  auto finding = find_session_or_host(std::move(session_id));
  auto found = co_await std::move(finding);
  auto command =
      run_on_copy(std::move(found), K::AuthorizationFailed, kNoActiveSessionForAuthorization,
                  [ttl_seconds](rc::SessionOrchestratorHandle& h) { return h.approve_control(ttl_seconds); });
  co_return co_await std::move(command);
}

Awaitable<std::expected<void, RemoteSessionError>> ActiveSessionTable::session_revoke_control(
    std::string session_id, std::optional<std::string> reason_code) {
  auto finding = find_session_or_host(std::move(session_id));
  auto found = co_await std::move(finding);
  auto command = run_on_copy(
      std::move(found), K::AuthorizationFailed, kNoActiveSessionForAuthorization,
      [&reason_code](rc::SessionOrchestratorHandle& h) { return h.revoke_control(std::move(reason_code)); });
  co_return co_await std::move(command);
}

Awaitable<std::expected<void, RemoteSessionError>> ActiveSessionTable::session_restrict_to_viewing(
    std::string session_id) {
  auto finding = find_session_or_host(std::move(session_id));
  auto found = co_await std::move(finding);
  auto command = run_on_copy(std::move(found), K::AuthorizationFailed, kNoActiveSessionForAuthorization,
                             [](rc::SessionOrchestratorHandle& h) { return h.restrict_to_viewing(); });
  co_return co_await std::move(command);
}

Awaitable<void> session_auto_end_task(std::string session_id, std::shared_ptr<support::Watch<bool>> end_flag,
                                      std::shared_ptr<ActiveSessionTable> table,
                                      std::weak_ptr<RemoteSessionService> service) {
  co_await wait_session_end(end_flag);
  // Holding the owner through the call below keeps its address from being reused by another
  // service while it is being compared.
  auto owner = service.lock();
  if (!table || !owner) co_return;
  // False when an explicit stop has already removed the entry, so the automatic end is logged only
  // if this task released the session.
  if (co_await table->remove_if_same(session_id, owner.get()))
    log()->info("远程会话自动结束：已释放 session={}", session_id);
}

}  // namespace velmar::services
