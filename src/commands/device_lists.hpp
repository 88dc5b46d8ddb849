#pragma once
// The history and device lists of the page: session records, trusted devices and favourites.
// The inputs of the favourite commands are read here (object or array form); what cannot be
// read is a plain refusal naming the argument and the command.

#include <optional>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "database/favorite_devices.hpp"
#include "database/schema/migrations.hpp"
#include "platform/secret_protector.hpp"

namespace velmar::commands {

CommandResult list_remote_session_records(database::Database& db, std::optional<std::uint32_t> limit);
CommandResult delete_remote_session_records(database::Database& db, const std::vector<std::int64_t>& ids);
CommandResult list_trusted_devices(database::Database& db);

std::expected<database::AddFavoriteDeviceInput, std::string> read_add_favorite_input(support::Json& input);
std::expected<database::UpdateFavoriteDeviceInput, std::string> read_update_favorite_input(support::Json& input);

CommandResult list_favorite_devices(database::Database& db);
CommandResult add_favorite_device(database::Database& db, const platform::SecretProtector& protector,
                                  support::Json input);
CommandResult update_favorite_device(database::Database& db, const platform::SecretProtector& protector,
                                     support::Json input);
CommandResult resolve_favorite_device(database::Database& db, const platform::SecretProtector& protector,
                                      std::string_view device_code);
CommandResult delete_favorite_device(database::Database& db, std::string_view device_code);
// Accepts a new host identity under a code: forgets the one remembered, so the next session
// remembers whichever host it reaches. Answers whether one was remembered.
CommandResult forget_remote_host_identity(database::Database& db, std::string_view device_code);

}  // namespace velmar::commands
