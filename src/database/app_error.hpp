#pragma once
// The general error of the storage and command layer.

#include <string>
#include <string_view>
#include <variant>

#include "database/sqlite.hpp"
#include "support/guarded.hpp"
#include "support/io_error.hpp"
#include "support/json.hpp"

namespace velmar::database {

class AppError {
 public:
  enum class Kind { Io, Database, Json, NotFound, InvalidInput, Custom };

  static AppError io(support::IoError e) { return AppError(Kind::Io, std::move(e)); }
  static AppError database(database::SqliteError e) { return AppError(Kind::Database, std::move(e)); }
  static AppError json(support::JsonError e) { return AppError(Kind::Json, std::move(e)); }
  static AppError not_found(std::string what) { return AppError(Kind::NotFound, std::move(what)); }
  static AppError invalid_input(std::string what) { return AppError(Kind::InvalidInput, std::move(what)); }
  static AppError custom(std::string message) { return AppError(Kind::Custom, std::move(message)); }
  static AppError poisoned(support::PoisonedLock = {}) { return custom(support::PoisonedLock::kText); }

  Kind kind() const { return kind_; }
  // The stable code at the command boundary ("DATABASE_ERROR", ... "INTERNAL").
  std::string_view code() const;
  // Variant name with the payload in parentheses, for diagnostics.
  friend std::string diagnostic_form(const AppError& e);
  // The payload's own text (no prefix).
  std::string payload_text() const;

  const database::SqliteError* sqlite_error() const { return std::get_if<database::SqliteError>(&payload_); }
  const support::IoError* io_error() const { return std::get_if<support::IoError>(&payload_); }

 private:
  using Payload = std::variant<support::IoError, database::SqliteError, support::JsonError, std::string>;
  AppError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// The prefix of the variant followed by the payload's own text.
std::string display_message(const AppError& e);
std::string_view variant_name(AppError::Kind kind);

}  // namespace velmar::database
