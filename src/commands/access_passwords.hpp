#pragma once
// The local identity as the home page shows it, the one-time password and the permanent access
// password. Passwords typed on the page are taken out of the argument and wiped on every path.

#include "commands/command_error.hpp"
#include "database/schema/migrations.hpp"
#include "platform/secret_protector.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"
#include "support/async.hpp"

namespace velmar::commands {

// {"deviceId","deviceCode","displayName","platform"}, the code derived afresh.
CommandResult get_local_remote_identity(const remote_control::SharedDeviceIdentity& identity);

// {"password","generation","expiresAt"}: the current code (a new one when there is none or it
// expired), or always a new one with `refresh`.
support::Awaitable<CommandResult> one_time_password(services::SharedOneTimePasswordService service,
                                                    support::asio::thread_pool& pool, bool refresh);

// What the permanent password commands need of the application state; `present` false when
// the shell has none yet.
struct PermanentPasswordContext {
  bool present = false;
  services::SharedPermanentAccessPasswordService service;
  database::SharedDatabase db;
  const platform::SecretProtector* protector = nullptr;
};

// {"enabled":bool}.
CommandResult get_permanent_access_password_status(const PermanentPasswordContext& context);
// `input` is {"password": "..."}; its string is wiped whatever the outcome.
support::Awaitable<CommandResult> set_permanent_access_password(PermanentPasswordContext context, support::Json input,
                                                                support::asio::thread_pool& pool);
support::Awaitable<CommandResult> clear_permanent_access_password(PermanentPasswordContext context,
                                                                  support::asio::thread_pool& pool);

}  // namespace velmar::commands
