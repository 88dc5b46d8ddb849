#pragma once
// How page calls reach the application: one call carries the command name, its JSON arguments
// and the context (the calling window's label as the core knows it, the application handle);
// it is answered exactly once, from any thread, with a JSON value, the command error payload
// or a plain text (the shell's own refusals).

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commands/command_error.hpp"
#include "support/json.hpp"

namespace velmar::shell {

class RunningShell;

// {"code": ..., "message": ...} in this order.
support::Json command_error_payload_to_value(const commands::CommandErrorPayload& payload);

// One answer, written by whoever holds the responder; later answers are ignored. A responder
// dropped without an answer answers with a plain refusal, so no page call waits for ever.
class CommandResponder {
 public:
  // ok = true: `value` is the result; ok = false: `value` is the failure (object or string).
  using Sink = std::function<void(bool ok, support::Json value)>;

  explicit CommandResponder(Sink sink, std::string command);
  CommandResponder(CommandResponder&&) noexcept = default;
  CommandResponder& operator=(CommandResponder&&) noexcept = default;
  ~CommandResponder();

  void resolve(support::Json value);
  void reject(const commands::CommandErrorPayload& payload);
  void reject_text(std::string text);
  bool answered() const;

 private:
  struct State {
    Sink sink;
    std::string command;
    std::atomic<bool> answered{false};
  };
  void answer(bool ok, support::Json value);
  std::shared_ptr<State> state_;
};

struct CommandContext {
  std::string window_label;
  RunningShell* app = nullptr;  // outlives every call
};

struct CommandCall {
  std::string name;
  support::Json args;  // an object
  CommandContext context;
  CommandResponder responder;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // True when the name is one of the application's commands: the call was answered or a task
  // that answers it was started. False: the call is handed back unanswered and the shell
  // answers with its not-found text. Called on the GTK thread.
  virtual bool handle_invoke(CommandCall& call) = 0;
};

// The shell's plain refusals.
std::string command_not_found_text(std::string_view command);

}  // namespace velmar::shell
