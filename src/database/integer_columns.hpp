#pragma once
// Integer columns that the program holds as unsigned values: a negative stored value fails the
// read naming its column, a value above the signed 64-bit range is refused on write.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "database/app_error.hpp"
#include "database/sqlite.hpp"

namespace velmar::database {

// InvalidInput "{column} 不能为负数".
std::expected<std::uint64_t, database::AppError> column_u64(std::int64_t stored, std::string_view column);
std::expected<std::optional<std::uint64_t>, database::AppError> optional_column_u64(std::optional<std::int64_t> stored,
                                                                                    std::string_view column);
// InvalidInput "{column} 超出 SQLite INTEGER 范围".
std::expected<std::int64_t, database::AppError> sqlite_integer(std::uint64_t value, std::string_view column);

// The column as a signed integer; another storage class is the type-conversion error (Database).
std::expected<std::int64_t, database::AppError> integer_column(const Statement& row, int index);
std::expected<std::optional<std::int64_t>, database::AppError> optional_integer_column(const Statement& row, int index);
std::expected<std::string, database::AppError> text_column(const Statement& row, int index);
std::expected<std::optional<std::string>, database::AppError> optional_text_column(const Statement& row, int index);

}  // namespace velmar::database
