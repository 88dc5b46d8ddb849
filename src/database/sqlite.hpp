#pragma once
// The one wrapper of the sqlite3 C API: only this file pair calls sqlite3_* or frees handles.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmar::database {

struct SqliteError {
  int code = 0;         // extended result code
  std::string message;  // SQLite's own text
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteError> bind_blob(int index, std::span<const std::uint8_t> value);
  std::expected<void, SqliteError> bind_null(int index);

  // True when a row is ready, false when the statement is done.
  std::expected<bool, SqliteError> step();
  // Steps until done, ignoring rows.
  std::expected<void, SqliteError> run();
  // Makes the statement ready to run again (bindings stay until rebound).
  std::expected<void, SqliteError> reset();

  enum class ColumnType { Integer, Float, Text, Blob, Null };
  // The storage class of the column's value in the current row.
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  // Nothing for NULL.
  std::optional<std::string> column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError last_error() const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Connection {
 public:
  struct OpenOptions {
    bool create = true;
    bool uri = false;
  };
  // Opens with read-write access and no SQLite connection mutex: the caller serialises use.
  static std::expected<Connection, SqliteError> open(const std::string& path, OpenOptions options);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs SQL without parameters (one or more statements).
  std::expected<void, SqliteError> execute(std::string_view sql);
  std::expected<Statement, SqliteError> prepare(std::string_view sql);
  std::expected<void, SqliteError> set_busy_timeout(int milliseconds);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* raw() { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  SqliteError last_error() const;
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace velmar::database
