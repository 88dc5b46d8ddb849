#pragma once
// The user agreement: its state in two app_config rows, the status view the page reads, and
// the accept and revoke commands. Remote sessions need an accepted agreement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "database/schema/migrations.hpp"
#include "lib/command_error.hpp"
#include "lib/managed_state.hpp"
#include "lib/shell_operations.hpp"
#include "state/app_error.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"

namespace velmar::commands {

inline constexpr std::uint32_t kAuthorizationVersion = 1;
inline constexpr std::string_view kAuthorizationVersionKey = "legal.authorization.version";
inline constexpr std::string_view kAuthorizationAcceptedAtKey = "legal.authorization.accepted_at";
inline constexpr std::string_view kAuthorizationChangedEvent = "remote-authorization-changed";

struct AuthorizationStatusView {
  bool authorized = false;
  std::uint32_t version = kAuthorizationVersion;
  std::optional<std::uint64_t> accepted_at;
  friend bool operator==(const AuthorizationStatusView&, const AuthorizationStatusView&) = default;
};

// A stored decimal of the type's width, an optional leading "+" allowed; nothing else reads.
std::optional<std::uint32_t> parse_config_u32(std::string_view text);
std::optional<std::uint64_t> parse_config_u64(std::string_view text);

// The live agreement rows as the view: authorized only with version 1 and a readable time.
std::expected<AuthorizationStatusView, state::AppError> read_authorization_status(database::Database& db);
// {"authorized","version","acceptedAt"} in this order.
support::Json authorization_status_to_json(const AuthorizationStatusView& view);
// Sends the view to every window.
void emit_authorization_changed(lib::ShellOperations& shell, const AuthorizationStatusView& view);

lib::CommandResult get_authorization_status(database::Database& db);
// Writes version 1 and the clock's whole seconds, reads back and tells every window.
lib::CommandResult accept_authorization(database::Database& db, lib::ShellOperations& shell,
                                        const support::WallClock& clock);
// Stops every running session first (a failure only warns), then deletes both rows.
support::Awaitable<lib::CommandResult> revoke_authorization(database::SharedDatabase db, lib::ShellOperations& shell,
                                                            lib::ManagedState& sessions);

}  // namespace velmar::commands
