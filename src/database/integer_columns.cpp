/*
 * Moves values between SQLite rows and the program's types. The readers that take a Statement test
 * the storage class and report a database error, while column_u64 and sqlite_integer test the
 * range and report invalid input. An unsigned column is therefore read with integer_column and
 * then column_u64, and a value to be written passes sqlite_integer before it is bound.
 */
#include "database/integer_columns.hpp"

#include <limits>
#include <string>

namespace velmar::database {

namespace {
constexpr int kSqliteMismatch = 20;

AppError type_error(int index, std::string_view wanted, Statement::ColumnType got) {
  // The enum value is the index, so the names must keep the order of Statement::ColumnType counted
  // from 0. Text at column 2 where an integer was wanted gives "Invalid column type Text at index:
  // 2, expected Integer".
  static constexpr std::string_view kNames[] = {"Integer", "Real", "Text", "Blob", "Null"};
  return AppError::database({kSqliteMismatch, "Invalid column type " + std::string(kNames[static_cast<int>(got)]) +
                                                  " at index: " + std::to_string(index) + ", expected " +
                                                  std::string(wanted)});
}
}  // namespace

std::expected<std::uint64_t, AppError> column_u64(std::int64_t stored, std::string_view column) {
  if (stored < 0) return std::unexpected(AppError::invalid_input(std::string(column) + " 不能为负数"));
  return static_cast<std::uint64_t>(stored);
}

std::expected<std::optional<std::uint64_t>, AppError> optional_column_u64(std::optional<std::int64_t> stored,
                                                                          std::string_view column) {
  if (!stored) return std::optional<std::uint64_t>{};
  auto v = column_u64(*stored, column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>{*v};
}

std::expected<std::int64_t, AppError> sqlite_integer(std::uint64_t value, std::string_view column) {
  // 9223372036854775807 still passes. One more would turn negative in the cast, and column_u64
  // would then refuse the row on every read.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(AppError::invalid_input(std::string(column) + " 超出 SQLite INTEGER 范围"));
  }
  return static_cast<std::int64_t>(value);
}

std::expected<std::int64_t, AppError> integer_column(const Statement& row, int index) {
  // The type is asked for before the value, because SQLite converts between storage classes when a
  // value is read.
  const auto type = row.column_type(index);
  if (type != Statement::ColumnType::Integer) return std::unexpected(type_error(index, "Integer", type));
  return row.column_int64(index);
}

std::expected<std::optional<std::int64_t>, AppError> optional_integer_column(const Statement& row, int index) {
  if (row.column_type(index) == Statement::ColumnType::Null) return std::optional<std::int64_t>{};
  auto v = integer_column(row, index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>{*v};
}

std::expected<std::string, AppError> text_column(const Statement& row, int index) {
  const auto type = row.column_type(index);
  if (type != Statement::ColumnType::Text) return std::unexpected(type_error(index, "Text", type));
  return row.column_text(index).value_or("");
}

std::expected<std::optional<std::string>, AppError> optional_text_column(const Statement& row, int index) {
  if (row.column_type(index) == Statement::ColumnType::Null) return std::optional<std::string>{};
  auto v = text_column(row, index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>{std::move(*v)};
}

}  // namespace velmar::database
