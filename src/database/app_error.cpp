/*
 * Turns an AppError into its texts: a prefixed message, a stable code and a diagnostic form. The
 * kind picks the prefix, code or variant name, while the active payload alternative picks how the
 * detail is written. Both are set together by the factories in the header, and three kinds share
 * the plain string payload, so the kind is needed to tell them apart.
 */
#include "database/app_error.hpp"

#include "support/diagnostic.hpp"

namespace velmar::database {
namespace {

// Custom has no prefix, so its message is shown exactly as it was given.
std::string_view prefix(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Io:
      return "IO 错误: ";
    case AppError::Kind::Database:
      return "数据库错误: ";
    case AppError::Kind::Json:
      return "JSON 解析错误: ";
    case AppError::Kind::NotFound:
      return "未找到: ";
    case AppError::Kind::InvalidInput:
      return "参数无效: ";
    case AppError::Kind::Custom:
      return "";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new kind is not handled.
  return "";
}

}  // namespace

std::string_view variant_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Database:
      return "Database";
    case AppError::Kind::Json:
      return "Json";
    case AppError::Kind::NotFound:
      return "NotFound";
    case AppError::Kind::InvalidInput:
      return "InvalidInput";
    case AppError::Kind::Custom:
      return "Custom";
  }
  return "Custom";
}

// The branches are resolved at compile time for each payload type. The last one serves the string
// alternative; a new payload type that does not convert to a string would fail to compile here.
std::string AppError::payload_text() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, support::IoError>)
          return display_message(p);
        else if constexpr (std::is_same_v<P, database::SqliteError>)
          return p.message;
        else if constexpr (std::is_same_v<P, support::JsonError>)
          return p.message;
        else
          return p;
      },
      payload_);
}

std::string display_message(const AppError& e) { return std::string(prefix(e.kind())) + e.payload_text(); }

// Custom maps to "INTERNAL", not to its variant name. These strings cross the command boundary, so
// changing one changes what the page receives.
std::string_view AppError::code() const {
  switch (kind_) {
    case Kind::Io:
      return "IO_ERROR";
    case Kind::Database:
      return "DATABASE_ERROR";
    case Kind::Json:
      return "JSON_ERROR";
    case Kind::NotFound:
      return "NOT_FOUND";
    case Kind::InvalidInput:
      return "INVALID_INPUT";
    case Kind::Custom:
      return "INTERNAL";
  }
  return "INTERNAL";
}

// Nests the payload in the variant name: an SQLite error with code 20 becomes
// Database(SqliteFailure(20, ...)). Unlike display_message, it keeps the numeric codes of I/O and
// SQLite errors.
std::string diagnostic_form(const AppError& e) {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, support::IoError>)
          return "Os { code: " + std::to_string(p.code.value()) + ", kind: " + std::string(p.variant_name()) +
                 ", message: " + support::diag_text(display_message(p)) + " }";
        else if constexpr (std::is_same_v<P, database::SqliteError>)
          return "SqliteFailure(" + std::to_string(p.code) + ", " + support::diag_text(p.message) + ")";
        else if constexpr (std::is_same_v<P, support::JsonError>)
          return support::diag_text(p.message);
        else
          return support::diag_text(p);
      },
      e.payload_);
  return std::string(variant_name(e.kind_)) + "(" + inner + ")";
}

}  // namespace velmar::database
