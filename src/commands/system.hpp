#pragma once
// The application's own commands: greeting, system facts, autostart, the generic settings of
// app_config and the local folder browser of the file page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "database/schema/migrations.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"

namespace velmar::commands {

// velmar's version, its one home: the shell's manifest, the page's build and the package read it
// here. It rises with every release whose stored data, wire or behaviour changes, so that apt
// offers it as an upgrade; packaging/changelog's newest entry names it.
inline constexpr std::string_view kAppVersion = "1.2.0";
inline constexpr std::string_view kAutostartArgument = "--from-autostart";

CommandResult greet(std::string_view name);
// {"os","arch","app_version","data_dir"}.
support::Json get_system_info(const platform::Folders& folders);
CommandResult get_autostart_enabled(const platform::Autostart& autostart);
CommandResult set_autostart_enabled(platform::Autostart& autostart, bool enabled);
bool is_autostart_launch(const std::vector<std::string>& arguments);

CommandResult get_all_config(database::Database& db);
CommandResult get_config(database::Database& db, std::string_view key);
// Both refuse the reserved keys (device identity, agreement state): reads stay allowed.
CommandResult set_config(database::Database& db, std::string_view key, std::string_view value);
CommandResult delete_config(database::Database& db, std::string_view key);
bool is_reserved_config_key(std::string_view key);

CommandResult list_local_directory(const platform::Folders& folders, const std::optional<std::string>& path);

}  // namespace velmar::commands
