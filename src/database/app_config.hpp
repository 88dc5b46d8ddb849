#pragma once
// Named text settings in app_config, with soft delete.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"

namespace velmar::database {

struct AppConfig {
  std::string key;
  std::string value;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The live value of exactly this key, or nothing.
std::expected<std::optional<std::string>, database::AppError> read_app_config_value(Database& db, std::string_view key);
// Inserts or overwrites the key and makes it live; created_at of the first insert stays.
std::expected<void, database::AppError> upsert_app_config(Database& db, std::string_view key, std::string_view value);
// All live settings in byte order of their keys.
std::expected<std::vector<AppConfig>, database::AppError> list_app_config(Database& db);
// Marks the live row of the key deleted; true when a row changed.
std::expected<bool, database::AppError> soft_delete_app_config(Database& db, std::string_view key);

}  // namespace velmar::database
