#pragma once
// The host listener: one long-lived task that keeps this installation reachable as a host. It
// holds a long-poll listen request open at the rendezvous service, refreshes the host's
// presence with heartbeats every 3 s, and turns each ticket into a host start of its own that
// runs beside it while it listens again at once: whatever one start waits for (its controller,
// its proof, the person at the host), the next ticket is served, and the host's door decides
// which start takes the session (host_door.hpp). Failed listens wait 1, 2, 4, 8, 16, then 30 s.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "database/schema/migrations.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "services/host_door.hpp"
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

// What the application asks of a running listener: to try again now (the person came back to
// the page while the listener waits out a back-off), or to listen at another service from now
// on (a saved configuration). The application writes it, the listener reads it.
class HostListenerNudge {
 public:
  // Ends a back-off wait at once; the back-off goes on doubling. The pause after wrong
  // passwords is not cut short.
  void retry_now();
  // The next listen goes to `context` and the back-off starts over; a listen request open at
  // the old service is dropped at once. A session starting or running keeps its heartbeats
  // where it began.
  void listen_at(remote_control::HostListenContext context);

  // The listener's side: the pokes so far, the latest target (absent until listen_at) with its
  // version, and waits for a poke or a new target after the ones seen.
  std::uint64_t pokes() const { return pokes_.version(); }
  std::pair<std::shared_ptr<const remote_control::HostListenContext>, std::uint64_t> target() const;
  support::Awaitable<void> poked(std::uint64_t seen);
  support::Awaitable<void> moved(std::uint64_t seen_target);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const remote_control::HostListenContext> target_;
  std::uint64_t target_version_ = 0;
  support::Watch<bool> pokes_{false};
};
using SharedHostListenerNudge = std::shared_ptr<HostListenerNudge>;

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
  // Retries and new targets from the application; absent: none.
  SharedHostListenerNudge nudge;
  // How long a device's requests for approval rest after its card ended unapproved.
  std::chrono::seconds approval_rest = kApprovalCooldown;
};

// One ticket: the agreement, the first grant, then the start through the host's door (without a
// door the service is claimed at once), raced against its cancellation and committed through the
// service.
support::Awaitable<std::expected<void, RemoteSessionError>> handle_host_ticket(
    remote_control::ValidatedRendezvousTicket ticket, const HostListenerInputs& inputs, SharedHostDoor door = nullptr);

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
