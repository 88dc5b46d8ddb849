/*
 * Turns SQLite's C calls into owning handles and std::expected results. An opened Connection
 * prepares Statements that borrow its raw handle; each is bound, stepped and read column by
 * column, and a reset lets it run again. Failures are mostly read back from the connection right
 * after the failing call, because SQLite keeps only the latest error there. Text and blobs are
 * copied in both directions, so neither the caller's buffers nor SQLite's row memory has to
 * outlive a call.
 */
#include "database/sqlite.hpp"

#include <sqlite3.h>

namespace velmar::database {
namespace {

SqliteError error_of(sqlite3* db, int rc) {
  // Without a handle, only the generic text for rc can be had. The text is copied into the result
  // because SQLite may overwrite its own buffer on the next call.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError{db != nullptr ? sqlite3_extended_errcode(db) : rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
// With sqlite3_close_v2 a connection that still has unfinalized statements is freed once the last
// of them is finalized, so the two handles may be released in either order.
void Connection::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

SqliteError Statement::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }
SqliteError Connection::last_error() const { return error_of(db_.get(), sqlite3_errcode(db_.get())); }

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, and the explicit size means no
  // terminator is needed. Parameter indexes count from 1, column indexes from 0.
  if (sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::expected<void, SqliteError> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  // An empty span may hold a null pointer, which SQLite would bind as NULL whatever the size.
  const void* data = value.empty() ? &kEmpty : value.data();
  if (sqlite3_bind_blob64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, SqliteError> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::expected<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

std::expected<void, SqliteError> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::expected<void, SqliteError> Statement::reset() {
  // After a failed step, sqlite3_reset repeats that step's error even though the statement has
  // been reset.
  if (sqlite3_reset(stmt_.get()) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

// Ask before reading the value: once a column accessor has converted it, SQLite leaves the
// reported type undefined.
Statement::ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_.get(), index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL; }

// NULL reads as 0 here, so a caller that must tell them apart checks column_is_null first.
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

std::optional<std::string> Statement::column_text(int index) const {
  // The text is fetched before its size, because this call may convert the value to UTF-8 and
  // sqlite3_column_bytes then counts the converted bytes.
  const unsigned char* text = sqlite3_column_text(stmt_.get(), index);
  if (text == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), index));
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  // SQLite gives a null pointer for a zero-length blob too, so NULL and an empty blob both come
  // out as an empty vector.
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

std::expected<Connection, SqliteError> Connection::open(const std::string& path, OpenOptions options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection conn(db);  // closes db on every path, also when open failed
  // The error is copied out while conn still owns the handle; returning then closes it.
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  // From here on results carry the detailed code, for example 2067 for a unique constraint instead
  // of the plain 19.
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

std::expected<void, SqliteError> Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(last_error());
  return {};
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles just the first statement in the text; what follows it is ignored, since no tail
  // pointer is passed.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return Statement(db_.get(), stmt);
}

std::expected<void, SqliteError> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_.get(), milliseconds) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

}  // namespace velmar::database
