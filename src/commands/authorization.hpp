#pragma once
// The user agreement: its state in two app_config rows, the status view the page reads, and
// the accept and revoke commands. Remote sessions need an accepted agreement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "commands/command_error.hpp"
#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "services/authorization_status.hpp"
#include "services/managed_state.hpp"
#include "services/shell_operations.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"

namespace velmar::commands {

inline constexpr std::string_view kAuthorizationChangedEvent = "remote-authorization-changed";

using services::AuthorizationStatusView;
using services::read_authorization_status;

// Sends the view to every window.
std::expected<void, std::string> emit_authorization_changed(services::ShellOperations& shell,
                                                            const AuthorizationStatusView& view);

CommandResult get_authorization_status(database::Database& db);
// Writes version 1 and the clock's whole seconds, reads back and tells every window.
CommandResult accept_authorization(database::Database& db, services::ShellOperations& shell,
                                   const support::WallClock& clock);
// Stops every running session first (a failure only warns), then deletes both rows.
support::Awaitable<CommandResult> revoke_authorization(database::SharedDatabase db, services::ShellOperations& shell,
                                                       services::ManagedState& sessions);

}  // namespace velmar::commands
