#pragma once
// The page's commands on running sessions: the snapshot read, the two stops and the five
// control commands. Each finds its session through the table of active sessions (a host
// session by its own id only), answers JSON or the session error's payload, and closes the
// history row of a controller session it stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/command_error.hpp"
#include "database/session_records.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "services/remote_session.hpp"
#include "services/session_service_hub.hpp"
#include "support/async.hpp"
#include "support/json.hpp"

namespace velmar::commands {

// What the session commands reach; `records` may be empty (no history is then written).
struct SessionCommandTargets {
  std::shared_ptr<services::ActiveSessionTable> table;
  remote_control::RemoteSessionStateStore store;
  std::shared_ptr<database::SessionRecordsKeeper> records;
};

// The argument `input` read into what the start needs; the typed password leaves the value
// (its strings are wiped) on every path.
struct StartRemoteSessionInput {
  std::string device_code;
  support::SecretBuffer access_password;
  std::string access_password_kind = "one_time";
  domain::RemoteMode mode = domain::RemoteMode::View;
  bool clipboard_requested = false;
  std::string pending_id;  // the asking window's, empty when none is named
};
std::expected<StartRemoteSessionInput, std::string> take_start_remote_session_input(support::Json& input);

// The request of an input: the credential by its kind, the device code's 9 digits, the mode
// (view or request_control); the first failing check of the three wins. The typed password is
// wiped whether or not it travels on.
std::expected<services::ControllerStartRequest, services::RemoteSessionError> controller_start_request(
    StartRemoteSessionInput input);

// The agreement first, then the request, then the hub's controller start under the window's
// pending id (the table and the history row are the hub's); a refused start is logged without
// any secret.
support::Awaitable<CommandResult> start_remote_session(database::SharedDatabase db,
                                                       services::SharedSessionServiceHub hub, support::Json input);

// The snapshot of `session_id`, or of the current session without one; null when none.
CommandResult get_remote_session_snapshot(const remote_control::RemoteSessionStateStore& store,
                                          const std::optional<std::string>& session_id);

// Stops the current session (the registered controller session of the current snapshot, else
// the application's session of that same id; without a snapshot the application's session);
// true when a session was stopped. With a window's pending id, only what that window asked
// for: its start is cancelled (false), or the session it started is stopped (true).
support::Awaitable<CommandResult> stop_remote_session(SessionCommandTargets targets,
                                                      std::optional<std::string> pending_id = std::nullopt);
// Stops the session of `session_id`: a registered controller session, else the application's
// session when it has that id; false when neither is found.
support::Awaitable<CommandResult> stop_remote_session_by_id(SessionCommandTargets targets, std::string session_id);

// The control commands answer null. The frames are read here; an unreadable one is refused
// with the bridge's argument text.
support::Awaitable<CommandResult> send_remote_input(std::shared_ptr<services::ActiveSessionTable> table,
                                                    support::Json frame);
support::Awaitable<CommandResult> sync_local_clipboard(std::shared_ptr<services::ActiveSessionTable> table,
                                                       std::string session_id);
support::Awaitable<CommandResult> send_remote_display_switch(std::shared_ptr<services::ActiveSessionTable> table,
                                                             support::Json frame);
support::Awaitable<CommandResult> approve_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                                         std::string session_id, std::uint64_t ttl_seconds);
support::Awaitable<CommandResult> revoke_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                                        std::string session_id, std::optional<std::string> reason_code);
// The session stays, view only: the host's next grant leaves out keyboard and mouse.
support::Awaitable<CommandResult> restrict_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                                          std::string session_id);

// The host's "协作" switch. Set: every host session follows it, the running one at once (kept
// to viewing, or given control again when the switch kept it to viewing) and each one accepted
// later from its first grant on; the answer is the switch as it now is. The switch holds even
// when the running session refuses (its error is the answer).
support::Awaitable<CommandResult> set_remote_collaboration(SessionCommandTargets targets, bool enabled);
CommandResult get_remote_collaboration(const services::ActiveSessionTable& table);

}  // namespace velmar::commands
