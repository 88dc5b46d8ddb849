#pragma once
// The rendezvous endpoints as the settings page reads and saves them.

#include "commands/command_error.hpp"
#include "database/schema/migrations.hpp"
#include "services/host_listener_status.hpp"
#include "support/environment.hpp"

namespace velmar::commands {

CommandResult get_remote_service_status(database::Database& db, const support::Environment& env);
CommandResult get_remote_service_config(database::Database& db, const support::Environment& env);
// `input`: {controllerEndpoint, hostEndpoint}; an unreadable input is a plain refusal.
CommandResult save_remote_service_config(database::Database& db, support::Json input);
// What the host listener last found (no board: none runs, not configured).
CommandResult get_host_listener_status(const services::HostListenerStatusBoard* board);

}  // namespace velmar::commands
