#include "commands/remote_session.hpp"

#include "remote_control/display_control.hpp"
#include "remote_control/input_channel.hpp"

namespace velmar::commands {

namespace rc = remote_control;
using database::StopOutcome;
using lib::CommandResult;
using lib::fail;
using services::RemoteSessionError;
using state::AppError;
using support::Awaitable;

namespace {

constexpr std::string_view kStoreUnavailable = "远程会话状态暂时不可用";

std::unexpected<lib::CommandFailure> store_failure() { return fail(AppError::custom(std::string(kStoreUnavailable))); }

CommandResult session_failure(const RemoteSessionError& e) { return fail(lib::session_error_payload(e)); }

CommandResult answer(const std::expected<void, RemoteSessionError>& done) {
  if (!done) return session_failure(done.error());
  return support::Json(nullptr);
}

StopOutcome outcome_of(const std::expected<bool, RemoteSessionError>& stopped) {
  if (!stopped) return StopOutcome::Failed;
  return *stopped ? StopOutcome::Stopped : StopOutcome::NothingToStop;
}

// Stops the session of `session_id`: its registered controller session, else the service the
// id-matched lookup gives (the application's, only while its session has that id). A stale
// snapshot therefore never stops another session.
Awaitable<std::expected<bool, RemoteSessionError>> stop_by_id(services::ActiveSessionTable& table,
                                                              const std::string& session_id) {
  auto stopping = table.stop_session_by_id(session_id);
  auto stopped = co_await std::move(stopping);
  if (!stopped || *stopped) co_return stopped;
  auto finding = table.find_session_or_host(session_id);
  auto found = co_await std::move(finding);
  if (!found) co_return false;
  auto again = (*found)->stop_session();
  co_return co_await std::move(again);
}

// Runs a stop of `session_id` with its history row closed from the outcome; the row is marked
// first, so that the session's own end does not close it in between.
Awaitable<std::expected<bool, RemoteSessionError>> stop_with_record(const SessionCommandTargets& t,
                                                                    const std::string& session_id,
                                                                    std::string_view last_phase) {
  if (t.records) t.records->user_stop_began(session_id);
  auto stopping = stop_by_id(*t.table, session_id);
  auto stopped = co_await std::move(stopping);
  if (t.records) t.records->user_stop_finished(session_id, outcome_of(stopped), last_phase);
  co_return stopped;
}

CommandResult stop_answer(const std::expected<bool, RemoteSessionError>& stopped) {
  if (!stopped) return session_failure(stopped.error());
  return support::Json(*stopped);
}

}  // namespace

CommandResult get_remote_session_snapshot(const rc::RemoteSessionStateStore& store,
                                          const std::optional<std::string>& session_id) {
  auto found = rc::snapshot_store_resolve(store, session_id);
  if (!found) return store_failure();
  if (!*found) return support::Json(nullptr);
  return rc::snapshot_json(**found);
}

Awaitable<CommandResult> stop_remote_session(SessionCommandTargets targets) {
  auto current = rc::snapshot_store_resolve(targets.store, std::nullopt);
  if (!current) co_return store_failure();
  if (!*current) {
    // Nothing is shown: the application's own session (a start in progress is cancelled).
    auto stopping = targets.table->app_service()->stop_session();
    auto stopped = co_await std::move(stopping);
    co_return stop_answer(stopped);
  }
  const std::string id = (*current)->session_id;
  const std::string phase(rc::wire_name((*current)->phase));
  auto stopping = stop_with_record(targets, id, phase);
  auto stopped = co_await std::move(stopping);
  co_return stop_answer(stopped);
}

Awaitable<CommandResult> stop_remote_session_by_id(SessionCommandTargets targets, std::string session_id) {
  auto known = rc::snapshot_store_get(targets.store, session_id);
  if (!known) co_return store_failure();
  const std::string phase(*known ? rc::wire_name((*known)->phase) : rc::wire_name(rc::RemoteSessionPhase::Closed));
  auto stopping = stop_with_record(targets, session_id, phase);
  auto stopped = co_await std::move(stopping);
  co_return stop_answer(stopped);
}

Awaitable<CommandResult> send_remote_input(std::shared_ptr<services::ActiveSessionTable> table, support::Json frame) {
  auto read = rc::read_remote_input_frame(frame);
  if (!read) co_return lib::refuse(lib::invalid_args_text("send_remote_input", "frame", read.error().message));
  auto sending = table->session_send_input(std::move(*read));
  auto done = co_await std::move(sending);
  co_return answer(done);
}

Awaitable<CommandResult> sync_local_clipboard(std::shared_ptr<services::ActiveSessionTable> table,
                                              std::string session_id) {
  auto syncing = table->session_sync_clipboard(std::move(session_id));
  auto done = co_await std::move(syncing);
  co_return answer(done);
}

Awaitable<CommandResult> send_remote_display_switch(std::shared_ptr<services::ActiveSessionTable> table,
                                                    support::Json frame) {
  auto read = rc::read_display_control_frame(frame);
  if (!read) {
    co_return lib::refuse(lib::invalid_args_text("send_remote_display_switch", "frame", read.error().message));
  }
  auto switching = table->session_send_display_switch(std::move(*read));
  auto done = co_await std::move(switching);
  co_return answer(done);
}

Awaitable<CommandResult> approve_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                                std::string session_id, std::uint64_t ttl_seconds) {
  auto approving = table->session_approve_control(std::move(session_id), ttl_seconds);
  auto done = co_await std::move(approving);
  co_return answer(done);
}

Awaitable<CommandResult> revoke_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                               std::string session_id, std::optional<std::string> reason_code) {
  auto revoking = table->session_revoke_control(std::move(session_id), std::move(reason_code));
  auto done = co_await std::move(revoking);
  co_return answer(done);
}

}  // namespace velmar::commands
