#pragma once
// The host listener: one long-lived task that keeps this installation reachable as a host. It
// holds a long-poll listen request open at the rendezvous service, refreshes the host's
// presence with heartbeats every 3 s while it listens, while a session starts and while it
// runs, turns each ticket into a host session on the application's session service, and
// listens again once the service is idle. Failures wait 1, 2, 4, 8, 16, then 30 s.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "database/schema/migrations.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "services/host_listener_status.hpp"
#include "services/host_session_start.hpp"
#include "services/remote_session.hpp"
#include "support/async.hpp"

namespace velmar::services {

inline constexpr std::chrono::milliseconds kListenSettleDelay{250};
inline constexpr std::chrono::seconds kHeartbeatPeriod{3};
inline constexpr std::chrono::seconds kHeartbeatLimit{5};
inline constexpr std::chrono::seconds kInitialBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};

// The host video settings of every host session.
remote_control::HostVideoConfig host_session_video_config();

// A host start as the listener runs it; tests put a fake in.
using HostStart = std::function<support::Awaitable<StartResult>(HostSessionInputs)>;

// Moved into the listener task; the setting goes to every start (the proof guard also pauses
// listening after wrong passwords, and the signing key is the one the listen context borrows).
struct HostListenerInputs : HostStartSetting {
  std::optional<remote_control::HostListenContext> listen;  // the host's client and its signed identity
  SharedRemoteSessionService service;
  const support::WallClock* wall_clock = &support::system_wall_clock();
  HostStart start;  // empty: start_host_session
  // Any change of the value stops the listener.
  std::shared_ptr<support::Watch<bool>> stop;
  // What the listener last found of the rendezvous service; absent: not told.
  SharedHostListenerStatus status;
};

// One ticket: the agreement, the first grant, then the start on the service, raced against
// the start's cancellation and committed through the service.
support::Awaitable<std::expected<void, RemoteSessionError>> handle_host_ticket(
    remote_control::ValidatedRendezvousTicket ticket, const HostListenerInputs& inputs);

// The heartbeat: a freshly signed listen body posted to ".../heartbeat".
support::Awaitable<std::expected<void, std::string>> send_host_heartbeat(
    const remote_control::HostListenContext& context);

// Runs until the stop signal changes; a failure of the loop itself ends only the listener.
support::Awaitable<void> host_listener_loop(HostListenerInputs inputs);

// The spawned listener: stop() signals it and waits for its end, at most `limit`.
class HostListenerTask {
 public:
  HostListenerTask(support::Executor ex, HostListenerInputs inputs);
  support::Awaitable<bool> stop(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<support::Watch<bool>> stop_;
  support::Task<void> task_;
};

}  // namespace velmar::services
