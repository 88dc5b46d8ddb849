#pragma once
// Whether this installation can be reached as a host, as the host listener last found it: the
// page's service chip, sidebar footer and home label show it, read once at load and then
// followed through "remote-service://host-listener".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote_control/session/session_publication.hpp"
#include "support/json.hpp"

namespace velmar::services {

inline constexpr std::string_view kHostListenerStatusEvent = "remote-service://host-listener";

enum class HostListenerState {
  Connecting,    // started, the rendezvous service has not answered yet
  Listening,     // the service took the host's presence
  Retrying,      // the service could not be reached or refused; the listener tries again
  Unconfigured,  // no usable host endpoint or device key: no listener runs
  Stopped,       // the listener ended on a failure of its own and will not try again
};

std::string_view wire_name(HostListenerState state);

struct HostListenerStatus {
  HostListenerState state = HostListenerState::Unconfigured;
  std::string reason;                               // why it is not listening; empty when it is
  std::optional<std::uint64_t> retry_in_seconds{};  // Retrying: the wait before the next try
  // Listening during a pause after wrong passwords: until then (Unix seconds) only the devices
  // the host let in before get through.
  std::optional<std::uint64_t> paused_until{};
  bool operator==(const HostListenerStatus&) const = default;
};

// {"state", "reason" (string or null), "retryInSeconds" (number or null), "pausedUntil" (number or null)}
support::Json host_listener_status_json(const HostListenerStatus& status);

// Shared by the listener (the writer), the commands and set-up. Each change is published to
// every window; a value equal to the current one is not published again.
class HostListenerStatusBoard {
 public:
  explicit HostListenerStatusBoard(std::shared_ptr<remote_control::SessionEventSink> events,
                                   HostListenerStatus initial = {})
      : events_(std::move(events)), current_(std::move(initial)) {}
  HostListenerStatus current() const;
  void set(HostListenerStatus status);

 private:
  std::shared_ptr<remote_control::SessionEventSink> events_;
  mutable std::mutex mutex_;
  HostListenerStatus current_;
};

using SharedHostListenerStatus = std::shared_ptr<HostListenerStatusBoard>;

}  // namespace velmar::services
