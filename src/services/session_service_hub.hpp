#pragma once
// The remote session service as set-up builds it: the application's service with the table of
// active sessions, the snapshot store, the controller sessions' pictures and the connection
// history, the launcher over the controller's client, and the inputs of the host listener that
// starts host sessions on it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "database/session_records.hpp"
#include "platform/secret_protector.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/session/session_publication.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "services/controller_launcher_switch.hpp"
#include "services/controller_session_start.hpp"
#include "services/file_transfer/file_channel_registry.hpp"
#include "services/host_listener.hpp"
#include "services/remote_session.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"

namespace velmar::services {

// How long a cancelled start may take to close its signaling before its answer goes.
inline constexpr std::chrono::seconds kStartRemnantsLimit{5};

// What the controller-session launcher is built from; `controller_client` is absent when the
// controller endpoint is unusable (the service then refuses every controller start as not
// configured).
struct SessionServiceInputs {
  support::Runtime* runtime = nullptr;                       // channel tasks, video, orchestrator
  std::shared_ptr<remote_control::SessionEventSink> events;  // the sessions' snapshot events
  remote_control::SharedDeviceIdentity identity;
  std::optional<remote_control::RendezvousClient> controller_client;
  std::filesystem::path download_dir;
  std::shared_ptr<database::Database> db;                                     // the connection history
  file_transfer::FileTransferService file_transfer;                           // receives each session's file channel
  const platform::SecretProtector* protector = nullptr;                       // opens the identity's signing key
  const support::Environment* environment = &support::process_environment();  // REMOTE_UDP_BIND_ADDRESSES
  const support::WallClock* wall_clock = &support::system_wall_clock();       // the ticket checks and grants
  // Set: the application service's launcher goes through it, so that a saved configuration
  // can replace the launcher while the process runs.
  std::shared_ptr<SwitchableControllerLauncher> controller_switch{};
};

// What the session commands reach: the application's service (host sessions), the table of
// controller sessions, the snapshot store, the controller sessions' pictures and the
// connection history. Its stop_every_session stops them all.
class SessionServiceHub final {
 public:
  // The launcher is made from the hub's own events, store and pictures.
  using LauncherFactory = std::function<std::shared_ptr<ControllerSessionLauncher>(const SessionServiceHub&)>;
  // The sessions' events go to `events`; their tasks run on `runtime`, which outlives the hub.
  SessionServiceHub(support::Runtime& runtime, std::shared_ptr<remote_control::SessionEventSink> events,
                    const LauncherFactory& make_launcher, database::SharedDatabase db = nullptr);

  const SharedRemoteSessionService& service() const { return table_->app_service(); }
  const std::shared_ptr<ActiveSessionTable>& table() const { return table_; }
  const remote_control::RemoteSessionStateStore& store() const { return store_; }
  const std::shared_ptr<remote_control::SessionEventSink>& events() const { return events_; }
  const std::shared_ptr<remote_control::VideoFrameStore>& frames() const { return frames_; }
  // Absent without a database.
  const std::shared_ptr<database::SessionRecordsKeeper>& records() const { return records_; }

  // A controller session of its own service: started through the application service's
  // launcher, reachable under the window's `pending_id` while it starts (a stop there cancels
  // it), entered in the table (and removed when it ends), its history row opened and closed at
  // its end. The snapshot, or the start's error; a start that failed or was cancelled has
  // closed its signaling (within kStartRemnantsLimit) before it answers.
  support::Awaitable<std::expected<remote_control::RemoteSessionSnapshot, RemoteSessionError>> start_controller_session(
      ControllerStartRequest request, std::string pending_id = {});

  // The application service's session and every controller session, each stopped with
  // "user_requested", and every start still running, cancelled (its host told); the failures
  // joined by "; ".
  support::Awaitable<std::expected<void, std::string>> stop_every_session();

  // A host listener's inputs that start host sessions on the application service, publish
  // them through the hub and run them on its run time.
  HostListenerInputs listener_inputs() const;

 private:
  support::Runtime* runtime_;
  std::shared_ptr<remote_control::SessionEventSink> events_;
  remote_control::RemoteSessionStateStore store_;
  std::shared_ptr<remote_control::VideoFrameStore> frames_ = std::make_shared<remote_control::VideoFrameStore>();
  std::shared_ptr<database::SessionRecordsKeeper> records_;
  std::shared_ptr<ActiveSessionTable> table_;
  std::atomic<std::uint64_t> unnamed_starts_{1};
};
using SharedSessionServiceHub = std::shared_ptr<SessionServiceHub>;

// The controller launcher of the inputs: the configured one over the controller client, else
// the unconfigured one.
std::shared_ptr<ControllerSessionLauncher> controller_launcher_for(const SessionServiceInputs& inputs,
                                                                   const SessionServiceHub& hub);

// The hub of the inputs, with the launcher above.
SharedSessionServiceHub make_session_service_hub(const SessionServiceInputs& inputs);

}  // namespace velmar::services
