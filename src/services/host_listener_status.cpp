/*
 * Keeps the latest status under a mutex and turns it into the JSON that windows receive. A changed
 * status is stored before it is emitted, so a page that reads on the event finds that status or a
 * later one.
 */
#include "services/host_listener_status.hpp"

#include "support/log.hpp"

namespace velmar::services {

std::string_view wire_name(HostListenerState state) {
  switch (state) {
    case HostListenerState::Connecting:
      return "connecting";
    case HostListenerState::Listening:
      return "listening";
    case HostListenerState::Retrying:
      return "retrying";
    case HostListenerState::Unconfigured:
      return "unconfigured";
    case HostListenerState::Stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unconfigured";
}

support::Json host_listener_status_json(const HostListenerStatus& status) {
  support::Json out = support::Json::object();
  out["state"] = std::string(wire_name(status.state));
  out["reason"] = status.reason.empty() ? support::Json(nullptr) : support::Json(status.reason);
  // Tests presence, not value: a wait of 0 goes out as 0, not null.
  out["retryInSeconds"] = status.retry_in_seconds ? support::Json(*status.retry_in_seconds) : support::Json(nullptr);
  out["pausedUntil"] = status.paused_until ? support::Json(*status.paused_until) : support::Json(nullptr);
  return out;
}

HostListenerStatus HostListenerStatusBoard::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void HostListenerStatusBoard::set(HostListenerStatus status) {
  {
    // Released before the emit, so a sink that calls current() on this thread cannot deadlock.
    std::lock_guard lock(mutex_);
    if (current_ == status) return;
    // Copied, not moved: the JSON below is still built from status.
    current_ = status;
  }
  if (!events_) return;
  // A page that missed the event reads the state again when it loads.
  if (auto sent = events_->emit_to_all_windows(kHostListenerStatusEvent, host_listener_status_json(status)); !sent)
    support::logger("velmar_lib::services::host_listener")->warn("Host 监听状态通知失败: {}", sent.error());
}

}  // namespace velmar::services
