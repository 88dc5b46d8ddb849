#pragma once
// app.db: where it lies, how it is opened, its schema and the migration chain.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "database/app_error.hpp"
#include "database/sqlite.hpp"
#include "platform/folders.hpp"
#include "support/guarded.hpp"

namespace velmar::database {

inline constexpr std::int32_t LATEST_SCHEMA_VERSION = 12;

// The one connection of the process behind the database lock.
using Database = support::Guarded<Connection>;
using SharedDatabase = std::shared_ptr<Database>;

struct OpenedDatabase {
  Connection connection;
  std::filesystem::path path;
};

// Resolves the data folder, creates it (0700), opens app.db in WAL mode and migrates it.
std::expected<OpenedDatabase, database::AppError> open_database(const platform::Folders& folders);
// The same for a given folder, which must be absolute.
std::expected<OpenedDatabase, database::AppError> open_database_in(const std::filesystem::path& data_dir);

std::expected<void, database::AppError> run_migrations(Connection& conn);
std::expected<std::int32_t, database::AppError> read_schema_version(Connection& conn);
std::expected<void, database::AppError> write_schema_version(Connection& conn, std::int32_t version);

}  // namespace velmar::database
