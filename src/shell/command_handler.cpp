/*
 * Carries the answer of a page call to its sink, at most once. The resolve and reject methods and
 * the destructor all go through answer(), where an atomic flag in the shared State lets the first
 * caller win.
 */
#include "shell/command_handler.hpp"

namespace velmar::shell {

support::Json command_error_payload_to_value(const commands::CommandErrorPayload& payload) {
  support::Json v = support::Json::object();
  v["code"] = payload.code;
  v["message"] = payload.message;
  return v;
}

CommandResponder::CommandResponder(Sink sink, std::string command) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->command = std::move(command);
}

// A moved-from responder has a null state_ and stays silent here.
CommandResponder::~CommandResponder() {
  if (state_ && !state_->answered.load()) answer(false, "command " + state_->command + " ended without an answer");
}

void CommandResponder::answer(bool ok, support::Json value) {
  // The exchange returns the old value, so of two threads answering together only one sees false
  // and reaches the sink.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(value));
}

void CommandResponder::resolve(support::Json value) { answer(true, std::move(value)); }
void CommandResponder::reject(const commands::CommandErrorPayload& payload) {
  answer(false, command_error_payload_to_value(payload));
}
void CommandResponder::reject_text(std::string text) { answer(false, support::Json(std::move(text))); }
bool CommandResponder::answered() const { return !state_ || state_->answered.load(); }

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace velmar::shell
