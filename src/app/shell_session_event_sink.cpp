/*
 * Passes session events on to the shell for delivery to every window, after turning away names
 * outside the accepted character set.
 */
#include "app/shell_session_event_sink.hpp"

#include <algorithm>

namespace velmar::app {

bool is_valid_event_name(std::string_view event) {
  // Explicit ASCII ranges keep the answer independent of the locale: "session/1" passes, "a.b" and
  // the empty string fail.
  return !event.empty() && std::ranges::all_of(event, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

std::expected<void, std::string> ShellSessionEventSink::emit_to_all_windows(std::string_view event,
                                                                            const support::Json& payload) {
  if (!is_valid_event_name(event)) return std::unexpected("事件名称无效: " + std::string(event));
  return shell_->emit_all(event, payload);
}

std::shared_ptr<remote_control::SessionEventSink> make_session_event_sink(services::ShellOperations& shell) {
  return std::make_shared<ShellSessionEventSink>(shell);
}

}  // namespace velmar::app
