#pragma once
// The gate of every remote session, in either role: one small state machine per service
// (Idle, Starting, Active, Stopping) admits one session at a time, owns the running session's
// orchestrator handle and carries commands to it. The application's service carries the host
// sessions; every controller session gets a service of its own, kept in the table of active
// sessions under its id.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "remote_control/control/display_control.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/session/session_orchestrator.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "services/remote_session_error.hpp"
#include "support/async.hpp"
#include "support/async_mutex.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::services {

// What a successful start yields: the running session's handle and its first snapshot.
struct StartedRemoteSession {
  remote_control::SessionOrchestratorHandle handle;
  remote_control::RemoteSessionSnapshot snapshot;
};
using StartResult = std::expected<StartedRemoteSession, RemoteSessionError>;

// How the user proves access. The bytes live in a wiped buffer and go when the credential does.
struct ControllerCredential {
  enum class Kind : std::uint8_t { OneTimeCode, OneTimePassword, PermanentPassword, ManualApproval };
  Kind kind = Kind::ManualApproval;
  support::SecretBuffer bytes;  // 16 code bytes, the 6 digits, the password text; empty for manual

  static ControllerCredential one_time_code(support::SecretBuffer code) { return {Kind::OneTimeCode, std::move(code)}; }
  static ControllerCredential one_time_password(support::SecretBuffer digits) {
    return {Kind::OneTimePassword, std::move(digits)};
  }
  static ControllerCredential permanent_password(support::SecretBuffer text) {
    return {Kind::PermanentPassword, std::move(text)};
  }
  static ControllerCredential manual_approval() { return {Kind::ManualApproval, {}}; }
};

// What a start leaves running when it is dropped part-way: its signaling task, told by the
// client's release to send CLOSE, ends on its own a moment later. The starter waits for it, so
// that a cancelled start (or a quit) has told the host before it answers.
class StartRemnants {
 public:
  using Waiter = std::function<support::Awaitable<void>()>;
  void add(Waiter waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(waiter));
  }
  // Each in turn; what is added meanwhile is waited for too.
  support::Awaitable<void> wait();

 private:
  std::mutex mutex_;
  std::vector<Waiter> waiters_;
};

// What the start command hands the launcher; owned by the start once launched.
struct ControllerStartRequest {
  ControllerCredential credential;
  std::string device_code;                  // the 9 digits
  std::uint8_t clipboard_requested = 0;     // 0 or 1
  std::uint8_t mode = 0;                    // 0 view, 1 request_control
  std::shared_ptr<StartRemnants> remnants;  // may be absent: then nobody waits for them
};

// Starts controller sessions; shared by every service. The service never calls it itself: the
// controller start command does, through the new service's launcher(). The start it returns
// owns the request and runs only while awaited; dropping it wipes the credential.
class ControllerSessionLauncher {
 public:
  virtual ~ControllerSessionLauncher() = default;
  virtual support::Awaitable<StartResult> launch(ControllerStartRequest request) = 0;
};
// Refuses every start with NotConfigured when first awaited (the credential wiped first):
// the service endpoints are not configured.
std::shared_ptr<ControllerSessionLauncher> unconfigured_controller_launcher();

enum class ServiceStateKind : std::uint8_t { Idle, Starting, Active, Stopping };
std::string_view state_name(ServiceStateKind kind);

class RemoteSessionService : public std::enable_shared_from_this<RemoteSessionService> {
 public:
  // Idle, both counters at 1. `ex` runs the background task of each committed session.
  static std::shared_ptr<RemoteSessionService> create(std::shared_ptr<ControllerSessionLauncher> launcher,
                                                      support::Executor ex);

  const std::shared_ptr<ControllerSessionLauncher>& launcher() const { return launcher_; }

  // Idle → Starting(new attempt id); otherwise the refusal of the current state.
  support::Awaitable<std::expected<std::uint64_t, RemoteSessionError>> begin_session_start();
  // Completes once the state is no longer Starting(attempt).
  support::Awaitable<void> wait_start_cancelled(std::uint64_t attempt);
  // Commits the start of `attempt` (Active, with a background task that returns the service to
  // Idle when the session ends) or abandons it: a start that lost its Starting state ends
  // Cancelled, and a session it produced is stopped with "user_cancelled" first.
  support::Awaitable<std::expected<remote_control::RemoteSessionSnapshot, RemoteSessionError>> finish_session_start(
      std::uint64_t attempt, StartResult result);
  // begin, then `start` raced against the cancellation, then finish.
  support::Awaitable<std::expected<remote_control::RemoteSessionSnapshot, RemoteSessionError>> run_session_start(
      support::Awaitable<StartResult> start);
  support::Awaitable<void> wait_until_idle();
  // True when an active session was stopped ("user_requested"), false when there was none
  // (a start in progress is cancelled); Idle afterwards either way.
  support::Awaitable<std::expected<bool, RemoteSessionError>> stop_session();
  // The host listener's stop during a start: Starting (any attempt) → Idle.
  support::Awaitable<void> cancel_start();

  support::Awaitable<ServiceStateKind> state_kind();
  // The active session's id, if the service is Active.
  support::Awaitable<std::optional<std::string>> active_session_id();
  // A command copy of the active session's handle, or the refusal of the state (Idle refuses
  // with `idle` as the kind and `idle_text` as its text).
  support::Awaitable<std::expected<remote_control::SessionOrchestratorHandle, RemoteSessionError>> command_handle(
      RemoteSessionError::Kind idle, std::string_view idle_text);
  // A further reference to the active session's end flag (the controller start hands it to
  // the auto-end task), or nothing.
  support::Awaitable<std::shared_ptr<support::Watch<bool>>> active_end_flag();
  // The end flag of the session the last start committed, taken at the commit: unlike
  // active_end_flag it is there even when that session has ended (and gone Idle) since.
  support::Awaitable<std::shared_ptr<support::Watch<bool>>> committed_end_flag();

  RemoteSessionService(std::shared_ptr<ControllerSessionLauncher> launcher, support::Executor ex);

 private:
  struct Idle {};
  struct Starting {
    std::uint64_t attempt = 0;
  };
  struct Active {
    remote_control::SessionOrchestratorHandle handle;
    std::uint64_t generation = 0;
  };
  struct Stopping {};
  using State = std::variant<Idle, Starting, Active, Stopping>;

  void signal_idle() {
    notifier_.update([](std::uint64_t& n) { ++n; });
  }
  static support::Awaitable<void> background_task(std::weak_ptr<RemoteSessionService> service,
                                                  std::shared_ptr<support::Watch<bool>> end_flag,
                                                  std::uint64_t generation);

  std::shared_ptr<ControllerSessionLauncher> launcher_;
  support::Executor executor_;
  support::AsyncMutex lock_;
  State state_ = Idle{};  // read and replaced only under lock_
  // Wake-all: every return to Idle bumps it; a waiter reads its version before it looks at
  // the state, so a signal between the look and the wait is not lost.
  support::Watch<std::uint64_t> notifier_{0};
  std::shared_ptr<support::Watch<bool>> committed_end_flag_;  // under lock_
  std::atomic<std::uint64_t> attempts_{1};
  std::atomic<std::uint64_t> generations_{1};
};
using SharedRemoteSessionService = std::shared_ptr<RemoteSessionService>;

// The handle's stop as the service uses it: Stop(reason), then the task's end; a failure is
// the orchestrator's display text.
support::Awaitable<std::expected<void, std::string>> stop_orchestrator(remote_control::SessionOrchestratorHandle handle,
                                                                       std::string reason);

// "协作": whether the person at the host lets host sessions be controlled. While it is off
// every host session is kept to viewing, the running one and each one accepted later (whose
// first grant then never holds control); turned on, the sessions it kept to viewing get
// control again.
class HostCollaboration {
 public:
  bool enabled() const { return enabled_.load(); }
  void set_enabled(bool on) { enabled_.store(on); }
  // The sessions that the switch, not their own request, keeps to viewing.
  void kept_to_viewing(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    kept_.insert(session_id);
  }
  // True once for a session kept to viewing (it is forgotten).
  bool take_kept(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    return kept_.erase(session_id) > 0;
  }

 private:
  std::atomic<bool> enabled_{true};
  std::mutex mutex_;
  std::unordered_set<std::string> kept_;
};
using SharedHostCollaboration = std::shared_ptr<HostCollaboration>;

// The application service and the controller sessions' services: by session id once a start
// has committed, and by the pending id of the window that asked for it from the start's
// beginning to the session's end, so that a window can cancel the start it is waiting for. No
// lock is held across a start or a stop; no service state lock is taken while the sessions
// lock is held.
class ActiveSessionTable {
 public:
  explicit ActiveSessionTable(SharedRemoteSessionService app_service) : app_service_(std::move(app_service)) {}

  const SharedRemoteSessionService& app_service() const { return app_service_; }
  // The host's "协作" switch, read by every host start.
  const SharedHostCollaboration& collaboration() const { return collaboration_; }

  // Enters (or replaces) the service of a session id.
  support::Awaitable<void> insert(std::string session_id, SharedRemoteSessionService service);
  // A controller start under a window's pending id: entered before the start begins. The
  // starter sets the flag once the start has ended (committed, or failed with its remnants
  // gone). A pending id given twice replaces the older entry.
  support::Awaitable<std::shared_ptr<support::Watch<bool>>> begin_pending_start(std::string pending_id,
                                                                                SharedRemoteSessionService service);
  // The start's end: a committed session enters under its id (its pending entry stays while it
  // runs); a failed start leaves the table.
  support::Awaitable<void> end_pending_start(const std::string& pending_id, const SharedRemoteSessionService& service,
                                             std::optional<std::string> session_id);
  // Cancels the start of a pending id (it ends SESSION_CANCELLED, and the host is told), or stops
  // the session it started; waits until the start has ended. False when nothing ran.
  support::Awaitable<std::expected<bool, RemoteSessionError>> stop_pending_start(std::string pending_id);
  // The session id a pending id's start committed, while that session is in the table.
  support::Awaitable<std::optional<std::string>> pending_session_id(std::string pending_id);
  // StartFailed("远程会话不存在") for an id the table does not hold.
  support::Awaitable<std::expected<SharedRemoteSessionService, RemoteSessionError>> find_active_session(
      std::string session_id);
  // The table's service of the id, else the application service when its active session has
  // that id; used by approve, revoke and the stop-by-id fall-back, so that a host session is
  // reached by its own id and never by another.
  support::Awaitable<std::expected<SharedRemoteSessionService, RemoteSessionError>> find_session_or_host(
      std::string session_id);
  // False for an unknown id; the entries are removed only while they still hold that service.
  // A session whose start has committed but not yet entered it is found as well.
  support::Awaitable<std::expected<bool, RemoteSessionError>> stop_session_by_id(std::string session_id);
  // Removes the entries of the id (and its pending id) only while they hold `service`; true
  // when the session's entry was removed.
  support::Awaitable<bool> remove_if_same(const std::string& session_id, const RemoteSessionService* service);
  // Every service in the table under a session id (for the quit path).
  support::Awaitable<std::vector<SharedRemoteSessionService>> services();
  // The starts still running under a pending id, with their end flags (for the quit path).
  support::Awaitable<std::vector<std::pair<SharedRemoteSessionService, std::shared_ptr<support::Watch<bool>>>>>
  running_starts();

  support::Awaitable<std::expected<void, RemoteSessionError>> session_send_input(
      remote_control::RemoteInputFrame frame);
  support::Awaitable<std::expected<void, RemoteSessionError>> session_sync_clipboard(std::string session_id);
  support::Awaitable<std::expected<void, RemoteSessionError>> session_send_display_switch(
      remote_control::DisplayControlFrame frame);
  support::Awaitable<std::expected<void, RemoteSessionError>> session_approve_control(std::string session_id,
                                                                                      std::uint64_t ttl_seconds);
  support::Awaitable<std::expected<void, RemoteSessionError>> session_revoke_control(
      std::string session_id, std::optional<std::string> reason_code);
  support::Awaitable<std::expected<void, RemoteSessionError>> session_restrict_to_viewing(std::string session_id);

 private:
  struct PendingStart {
    SharedRemoteSessionService service;
    std::shared_ptr<support::Watch<bool>> ended;
    std::optional<std::string> session_id;  // once committed and entered
  };
  // The service under a session id: the table's entry, else a start that has committed that
  // session and not yet entered it.
  support::Awaitable<SharedRemoteSessionService> service_of(const std::string& session_id);

  SharedRemoteSessionService app_service_;
  SharedHostCollaboration collaboration_ = std::make_shared<HostCollaboration>();
  support::AsyncMutex sessions_lock_;
  std::unordered_map<std::string, SharedRemoteSessionService> sessions_;  // under sessions_lock_
  std::unordered_map<std::string, PendingStart> pending_;                 // under sessions_lock_
};

// Waits until the session has ended (its end flag true), then removes the table's entry of the
// id while it still holds `service`; spawned by the controller start after entering it.
support::Awaitable<void> session_auto_end_task(std::string session_id, std::shared_ptr<support::Watch<bool>> end_flag,
                                               std::shared_ptr<ActiveSessionTable> table,
                                               std::weak_ptr<RemoteSessionService> service);

}  // namespace velmar::services
