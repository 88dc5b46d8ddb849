#pragma once
// The session code's application handle over the running shell: a session's snapshot events
// go to every window through the shell's emit_all.

#include <memory>
#include <string_view>

#include "remote_control/session/session_publication.hpp"
#include "services/shell_operations.hpp"

namespace velmar::app {

// Event names the pages can listen to: letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view event);

class ShellSessionEventSink final : public remote_control::SessionEventSink {
 public:
  // The shell outlives every session (it is the last thing the process releases).
  explicit ShellSessionEventSink(services::ShellOperations& shell) : shell_(&shell) {}
  // Refuses an event name the pages cannot listen to with "事件名称无效: " and the name;
  // otherwise hands the event to the shell, which queues it per window until its page is ready.
  std::expected<void, std::string> emit_to_all_windows(std::string_view event, const support::Json& payload) override;

 private:
  services::ShellOperations* shell_;
};

std::shared_ptr<remote_control::SessionEventSink> make_session_event_sink(services::ShellOperations& shell);

}  // namespace velmar::app
