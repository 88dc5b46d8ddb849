#pragma once
// The page's commands on running sessions: the snapshot read, the two stops and the five
// control commands. Each finds its session through the table of active sessions (a host
// session by its own id only), answers JSON or the session error's payload, and closes the
// history row of a controller session it stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/session_records.hpp"
#include "lib/command_error.hpp"
#include "remote_control/session_snapshot.hpp"
#include "services/remote_session.hpp"
#include "support/async.hpp"
#include "support/json.hpp"

namespace velmar::commands {

// What the session commands reach; `records` may be empty (no history is then written).
struct SessionCommandTargets {
  std::shared_ptr<services::ActiveSessionTable> table;
  remote_control::RemoteSessionStateStore store;
  std::shared_ptr<database::SessionRecordsKeeper> records;
};

// The snapshot of `session_id`, or of the current session without one; null when none.
lib::CommandResult get_remote_session_snapshot(const remote_control::RemoteSessionStateStore& store,
                                               const std::optional<std::string>& session_id);

// Stops the current session (the registered controller session of the current snapshot, else
// the application's session of that same id; without a snapshot the application's session);
// true when a session was stopped.
support::Awaitable<lib::CommandResult> stop_remote_session(SessionCommandTargets targets);
// Stops the session of `session_id`: a registered controller session, else the application's
// session when it has that id; false when neither is found.
support::Awaitable<lib::CommandResult> stop_remote_session_by_id(SessionCommandTargets targets, std::string session_id);

// The control commands answer null. The frames are read here; an unreadable one is refused
// with the bridge's argument text.
support::Awaitable<lib::CommandResult> send_remote_input(std::shared_ptr<services::ActiveSessionTable> table,
                                                         support::Json frame);
support::Awaitable<lib::CommandResult> sync_local_clipboard(std::shared_ptr<services::ActiveSessionTable> table,
                                                            std::string session_id);
support::Awaitable<lib::CommandResult> send_remote_display_switch(std::shared_ptr<services::ActiveSessionTable> table,
                                                                  support::Json frame);
support::Awaitable<lib::CommandResult> approve_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                                              std::string session_id, std::uint64_t ttl_seconds);
support::Awaitable<lib::CommandResult> revoke_remote_control(std::shared_ptr<services::ActiveSessionTable> table,
                                                             std::string session_id,
                                                             std::optional<std::string> reason_code);

}  // namespace velmar::commands
