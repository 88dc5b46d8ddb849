#pragma once
// The failure side of every command: the {code, message} payload, or a plain text for the
// shell's own refusals (an unreadable argument, no application state yet). Header only, so the
// command bodies outside the shell library can build them.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "database/app_error.hpp"
#include "services/remote_session_error.hpp"
#include "support/json.hpp"

namespace velmar::commands {

struct CommandErrorPayload {
  std::string code;
  std::string message;
  friend bool operator==(const CommandErrorPayload&, const CommandErrorPayload&) = default;
};

// A refusal that reaches the page as a JSON string without a code.
struct PlainRefusal {
  std::string text;
};

using CommandFailure = std::variant<CommandErrorPayload, PlainRefusal>;
using CommandResult = std::expected<support::Json, CommandFailure>;

// The code of the error's kind and its display text.
inline CommandErrorPayload app_error_payload(const database::AppError& e) {
  return CommandErrorPayload{std::string(e.code()), display_message(e)};
}
// The code of the session error (the input rule included) and its display text.
inline CommandErrorPayload session_error_payload(const services::RemoteSessionError& e) {
  return CommandErrorPayload{std::string(e.code()), services::display_message(e)};
}
inline std::unexpected<CommandFailure> fail(const database::AppError& e) {
  return std::unexpected(CommandFailure(app_error_payload(e)));
}
inline std::unexpected<CommandFailure> fail(CommandErrorPayload payload) {
  return std::unexpected(CommandFailure(std::move(payload)));
}
inline std::unexpected<CommandFailure> refuse(std::string text) {
  return std::unexpected(CommandFailure(PlainRefusal{std::move(text)}));
}
// The bridge's text for an argument that cannot be read as its command needs it.
inline std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

}  // namespace velmar::commands
