/*
 * Carries the page's remote session commands from JSON to the session services and back. A start
 * is read into a typed input, checked against the user's authorization, turned into a controller
 * request and given to the hub. Stops pick a session by pending start, by id or from the current
 * snapshot, and those with a known session id also close its history row. Input, clipboard,
 * display and control commands go to the active session table, which also holds the collaboration
 * switch. Snapshots come from a separate store, so they may lag behind the table.
 */
#include "commands/remote_session.hpp"

#include <array>

#include "commands/command_args.hpp"
#include "domain/access_mode.hpp"
#include "domain/device_code.hpp"
#include "remote_control/control/display_control.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/session_grant.hpp"
#include "services/authorization_status.hpp"
#include "services/permanent_access_password.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::commands {

namespace rc = remote_control;
using database::AppError;
using database::StopOutcome;
using services::RemoteSessionError;
using support::Awaitable;

namespace {

constexpr std::string_view kStoreUnavailable = "远程会话状态暂时不可用";
constexpr std::string_view kLogTarget = "velmar_lib::commands::remote_session";

std::unexpected<CommandFailure> store_failure() { return fail(AppError::custom(std::string(kStoreUnavailable))); }

CommandResult session_failure(const RemoteSessionError& e) { return fail(session_error_payload(e)); }

// For operations with nothing to report: success is null, which the page must not take for a
// failure.
CommandResult answer(const std::expected<void, RemoteSessionError>& done) {
  if (!done) return session_failure(done.error());
  return support::Json(nullptr);
}

// Keeps apart the three endings the history needs: an error is Failed, true is Stopped, and false
// is NothingToStop, which is not an error.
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
  // An error ends here as well as a success; only a clean "not found" (false) goes on to the
  // second lookup.
  if (!stopped || *stopped) co_return stopped;
  auto finding = table.find_session_or_host(session_id);
  auto found = co_await std::move(finding);
  // No service has this id any more, so the answer is false and not a failure: asking to stop a
  // session that has already gone is harmless.
  if (!found) co_return false;
  auto again = (*found)->stop_session();
  co_return co_await std::move(again);
}

// Runs a stop of `session_id` with its history row closed from the outcome; the row is marked
// first, so that the session's own end does not close it in between.
Awaitable<std::expected<bool, RemoteSessionError>> stop_with_record(const SessionCommandTargets& t,
                                                                    const std::string& session_id,
                                                                    std::string_view last_phase) {
  // A stop that goes away before it ends (its request abandoned, a quit under way) hands the
  // row back to the session's own end, so that it never stays "started".
  struct AbandonedStop {
    // Doubles as the flag: while it is set the destructor hands the row back, and once it is reset
    // the destructor does nothing. It is also null when no history is kept.
    std::shared_ptr<database::SessionRecordsKeeper> records;
    std::string session_id;
    ~AbandonedStop() {
      if (records) records->user_stop_abandoned(session_id);
    }
  } abandoned{t.records, session_id};
  if (t.records) t.records->user_stop_began(session_id);
  auto stopping = stop_by_id(*t.table, session_id);
  auto stopped = co_await std::move(stopping);
  // The stop has come back with an outcome, even if a failed one, so the row must now be finished
  // below and no longer handed back. Without this reset both would happen.
  abandoned.records.reset();
  if (t.records) t.records->user_stop_finished(session_id, outcome_of(stopped), last_phase);
  co_return stopped;
}

// The page gets true when something was stopped and false when there was nothing to stop; only an
// error is a failure.
CommandResult stop_answer(const std::expected<bool, RemoteSessionError>& stopped) {
  if (!stopped) return session_failure(stopped.error());
  return support::Json(*stopped);
}

// Wipes every string of the value when it goes out of scope, the typed password included.
struct WipeOnExit {
  // A reference, so the value must outlive this guard. Strings already moved out of it are out of
  // the guard's reach.
  support::Json& value;
  ~WipeOnExit() { support::wipe_json_strings(value); }
};

// deviceCode, accessPassword, accessPasswordKind, mode, clipboardRequested: the input's order
// when it comes as an array.
constexpr std::array<std::string_view, 5> kStartFields{"deviceCode", "accessPassword", "accessPasswordKind", "mode",
                                                       "clipboardRequested"};

// True for an empty text too, so the caller checks the length as well.
bool all_ascii_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Consumes the input: on every return, refusals included, its strings are wiped, so the caller
// can't read it a second time. Fields are checked in a fixed order and the first bad one gives the
// message.
std::expected<StartRemoteSessionInput, std::string> take_start_remote_session_input(support::Json& input) {
  WipeOnExit wipe{input};
  auto f = ArgReader::fields(input, kStartFields, true, "struct StartRemoteSessionInput", kSessionInputWording);
  if (!f) return std::unexpected(f.error());
  support::Json* password = f->find("accessPassword");
  support::Json* alias = f->find("oneTimePassword");  // the older name, in an object only
  // Presence alone decides: both names together are refused even when their values are equal, so
  // neither silently wins.
  if (password != nullptr && alias != nullptr) return std::unexpected(std::string("duplicate field `accessPassword`"));
  if (password == nullptr) password = alias;

  StartRemoteSessionInput out;
  // The password first, so that it leaves the value whatever fails after it.
  auto typed = f->check(password, "accessPassword", kString);
  if (!typed) return std::unexpected(typed.error());
  // The reference lets the text be taken from the JSON string itself; get<std::string>() would
  // leave another copy in memory.
  out.access_password = support::SecretBuffer::take_string((*typed)->get_ref<std::string&>());

  auto code = f->string("deviceCode");
  if (!code) return std::unexpected(code.error());
  out.device_code = std::move(*code);

  auto kind = f->optional("accessPasswordKind", kString);
  if (!kind) return std::unexpected(kind.error());
  // An absent kind keeps the default that StartRemoteSessionInput starts with.
  if (*kind != nullptr) {
    const auto& name = (*kind)->get_ref<const std::string&>();
    if (name != "one_time" && name != "permanent" && name != "manual_approval") {
      return std::unexpected("unknown variant `" + name +
                             "`, expected one of `one_time`, `permanent`, `manual_approval`");
    }
    // A copy is needed, since name points into the input, whose strings are wiped on return.
    out.access_password_kind = name;
  }

  auto mode_name = f->required("mode", kString);
  if (!mode_name) return std::unexpected(mode_name.error());
  // Being a known name is enough here. "collaboration" and "full_control" are read without
  // complaint and refused later, in controller_start_request, as an unsupported mode.
  const auto mode = domain::parse_mode_name((*mode_name)->get_ref<const std::string&>());
  if (!mode) {
    return std::unexpected("unknown variant `" + (*mode_name)->get<std::string>() +
                           "`, expected one of `view`, `request_control`, `collaboration`, `full_control`");
  }
  out.mode = *mode;

  auto clipboard = f->boolean("clipboardRequested");
  if (!clipboard) return std::unexpected(clipboard.error());
  out.clipboard_requested = *clipboard;

  // Not among kStartFields, so an array input has no position for it. When absent, pending_id
  // stays as it was initialised.
  auto pending = f->optional_string("pendingId");
  if (!pending) return std::unexpected(pending.error());
  if (*pending) out.pending_id = std::move(**pending);
  return out;
}

// Checks the credential, then the device code, then the mode, so an input wrong in all three
// answers InvalidAccessPassword. No session is touched here.
std::expected<services::ControllerStartRequest, RemoteSessionError> controller_start_request(
    StartRemoteSessionInput input) {
  using Credential = services::ControllerCredential;
  using K = RemoteSessionError::Kind;
  // The typed text is input.access_password: moved into the credential when it travels on,
  // otherwise wiped when `input` goes.
  const std::string_view typed = input.access_password.view();
  // Stays empty for every combination that is not accepted, which the single check after the
  // branches turns into InvalidAccessPassword.
  std::optional<Credential> credential;
  if (input.access_password_kind == "one_time") {
    if (typed.empty()) {
      // Leaving the one-time field empty asks the person at the host to approve instead.
      credential = Credential::manual_approval();
    } else if (typed.size() == 6 && all_ascii_digits(typed)) {
      credential = Credential::one_time_password(std::move(input.access_password));
    } else if (auto code = services::parse_one_time_code(typed)) {
      credential = Credential::one_time_code(std::move(*code));
    }
  } else if (input.access_password_kind == "permanent") {
    // An empty text is not turned into manual approval in this branch; it has to pass the same
    // validation as any other.
    if (services::validate_permanent_access_password(typed)) {
      credential = Credential::permanent_password(std::move(input.access_password));
    }
  } else if (typed.empty()) {  // manual_approval
    credential = Credential::manual_approval();
  }
  if (!credential) return std::unexpected(RemoteSessionError(K::InvalidAccessPassword));

  auto digits = domain::normalize_device_code(input.device_code);
  if (!digits) return std::unexpected(RemoteSessionError(K::InvalidDeviceCode));

  if (input.mode != domain::RemoteMode::View && input.mode != domain::RemoteMode::RequestControl) {
    return std::unexpected(RemoteSessionError(K::UnsupportedMode));
  }
  services::ControllerStartRequest request;
  request.credential = std::move(*credential);
  request.device_code = std::move(*digits);
  request.clipboard_requested = input.clipboard_requested ? 1 : 0;
  // Relies on the check above: with only View and RequestControl left, view is 0 and everything
  // else is 1.
  request.mode = input.mode == domain::RemoteMode::View ? 0 : 1;
  return request;
}

// Each step returns before the hub is called, so a refused start creates no session. The input is
// read before the authorization check, which means the typed password is wiped from the JSON even
// when the user has not yet agreed.
Awaitable<CommandResult> start_remote_session(database::SharedDatabase db, services::SharedSessionServiceHub hub,
                                              support::Json input) {
  auto read = take_start_remote_session_input(input);
  if (!read) co_return refuse_argument("start_remote_session", "input", read.error());
  auto status = services::read_authorization_status(*db);
  if (!status) co_return fail(status.error());
  if (!status->authorized) {
    co_return fail(CommandErrorPayload{"AUTHORIZATION_REQUIRED", "请先同意用户服务协议与隐私保护政策"});
  }
  // Taken out first, because the next line moves the rest of the input away.
  std::string pending_id = std::move(read->pending_id);
  auto request = controller_start_request(std::move(*read));
  if (!request) {
    support::logger(kLogTarget)->warn("远程会话发起失败: {}", services::display_message(request.error()));
    co_return session_failure(request.error());
  }
  auto starting = hub->start_controller_session(std::move(*request), std::move(pending_id));
  auto started = co_await std::move(starting);
  if (!started) co_return session_failure(started.error());  // the hub has logged it
  co_return rc::snapshot_json(*started);
}

// Three answers are possible: a failure when the store can't be read, null when it has no matching
// session, and otherwise the snapshot.
CommandResult get_remote_session_snapshot(const rc::RemoteSessionStateStore& store,
                                          const std::optional<std::string>& session_id) {
  auto found = rc::snapshot_store_resolve(store, session_id);
  if (!found) return store_failure();
  if (!*found) return support::Json(nullptr);
  return rc::snapshot_json(**found);
}

// With a pending id it acts only on that start, whether or not it has become a session. Without
// one it stops the current snapshot's session, or the application's own when there is none.
Awaitable<CommandResult> stop_remote_session(SessionCommandTargets targets, std::optional<std::string> pending_id) {
  if (pending_id) {
    // The window's own start: never the current snapshot, which may be another session.
    auto committed = co_await targets.table->pending_session_id(*pending_id);
    if (committed) {
      auto known = rc::snapshot_store_get(targets.store, *committed);
      if (!known) co_return store_failure();
      // A session without a snapshot is recorded as Closed. The text is copied into this frame
      // because stop_with_record only borrows it.
      const std::string phase(*known ? rc::wire_name((*known)->phase) : rc::wire_name(rc::RemoteSessionPhase::Closed));
      auto stopping = stop_with_record(targets, *committed, phase);
      auto stopped = co_await std::move(stopping);
      co_return stop_answer(stopped);
    }
    // Not yet a session, so there is no session id and no history row to close; the start itself
    // is cancelled.
    auto cancelling = targets.table->stop_pending_start(std::move(*pending_id));
    auto cancelled = co_await std::move(cancelling);
    co_return stop_answer(cancelled);
  }
  auto current = rc::snapshot_store_resolve(targets.store, std::nullopt);
  if (!current) co_return store_failure();
  if (!*current) {
    // Nothing is shown: the application's own session (a start in progress is cancelled).
    auto stopping = targets.table->app_service()->stop_session();
    auto stopped = co_await std::move(stopping);
    co_return stop_answer(stopped);
  }
  // Id and phase come from the same snapshot and are fixed before the stop, which may change what
  // the store holds.
  const std::string id = (*current)->session_id;
  const std::string phase(rc::wire_name((*current)->phase));
  auto stopping = stop_with_record(targets, id, phase);
  auto stopped = co_await std::move(stopping);
  co_return stop_answer(stopped);
}

// A missing snapshot does not prevent the stop: the table is still asked for the id, with Closed
// as the last phase. Only an unreadable store ends the command early.
Awaitable<CommandResult> stop_remote_session_by_id(SessionCommandTargets targets, std::string session_id) {
  auto known = rc::snapshot_store_get(targets.store, session_id);
  if (!known) co_return store_failure();
  const std::string phase(*known ? rc::wire_name((*known)->phase) : rc::wire_name(rc::RemoteSessionPhase::Closed));
  auto stopping = stop_with_record(targets, session_id, phase);
  auto stopped = co_await std::move(stopping);
  co_return stop_answer(stopped);
}

// A frame that can't be read is refused before the table sees it. The shared pointer, held by
// value here and in the commands below, keeps the table alive across the wait.
Awaitable<CommandResult> send_remote_input(std::shared_ptr<services::ActiveSessionTable> table, support::Json frame) {
  auto read = rc::read_remote_input_frame(frame);
  if (!read) co_return refuse_argument("send_remote_input", "frame", read.error().message);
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
    co_return refuse_argument("send_remote_display_switch", "frame", read.error().message);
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

// Acts on the one session only: this command neither turns the collaboration switch nor notes the
// session for getting control back later.
Awaitable<CommandResult> restrict_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                                 std::string session_id) {
  auto restricting = table->session_restrict_to_viewing(std::move(session_id));
  auto done = co_await std::move(restricting);
  co_return answer(done);
}

// Switching off restricts a running session first and notes it if it had control; switching on
// gives control back only to a session so noted. With no session running, just the switch changes.
Awaitable<CommandResult> set_remote_collaboration(SessionCommandTargets targets, bool enabled) {
  auto& collaboration = *targets.table->collaboration();
  // Host sessions run on the application's service; one that is still starting reads the switch
  // itself when it is set up. The switch turns only once the running session follows it: a
  // session that could not be restricted keeps its control, and the switch says so.
  auto finding = targets.table->app_service()->active_session_id();
  auto id = co_await std::move(finding);
  if (id && !enabled) {
    auto known = rc::snapshot_store_get(targets.store, *id);
    // Must be read before the restriction, which takes away the very control it asks about. A
    // missing or unreadable snapshot counts as no control.
    const bool had_control = known && *known && (*known)->control_allowed;
    auto restricting = targets.table->session_restrict_to_viewing(*id);
    auto done = co_await std::move(restricting);
    if (!done) co_return session_failure(done.error());
    // Given back later only what the switch took: a session that only views stays so.
    if (had_control) collaboration.kept_to_viewing(*id);
  } else if (id && collaboration.take_kept(*id)) {
    auto approving = targets.table->session_approve_control(*id, rc::kHandshakeControlSeconds);
    auto done = co_await std::move(approving);
    if (!done) {
      // take_kept has used up the note, so it is put back; otherwise a second try would find
      // nothing to restore.
      collaboration.kept_to_viewing(*id);
      co_return session_failure(done.error());
    }
  }
  // Every failure has returned before this line, so a failed command leaves the switch as it was.
  collaboration.set_enabled(enabled);
  co_return support::Json(enabled);
}

// Reads the switch alone; whether the running session has control at this moment is in its
// snapshot.
CommandResult get_remote_collaboration(const services::ActiveSessionTable& table) {
  return support::Json(table.collaboration()->enabled());
}

}  // namespace velmar::commands
