#pragma once
// The remote session service and the host listener as set-up builds them: the application's
// service with the table of active sessions and the snapshot store, and the listener task on
// the shell's run time, both behind set-up's hooks.

#include <functional>
#include <memory>

#include "app/setup.hpp"
#include "database/session_records.hpp"
#include "remote_control/session/session_publication.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "services/controller_session_start.hpp"
#include "services/host_session_start.hpp"
#include "services/remote_session.hpp"
#include "shell/running_shell.hpp"

namespace velmar::app {

// What the session commands reach: the application's service (host sessions), the table of
// controller sessions, the snapshot store, the controller sessions' pictures and the
// connection history. Its stop_every_session stops them all.
class SessionServiceHub final : public SessionServiceControl {
 public:
  // The launcher is made from the hub's own events, store and pictures.
  using LauncherFactory = std::function<std::shared_ptr<services::ControllerSessionLauncher>(const SessionServiceHub&)>;
  SessionServiceHub(shell::RunningShell& app, const LauncherFactory& make_launcher,
                    database::SharedDatabase db = nullptr);

  const services::SharedRemoteSessionService& service() const { return table_->app_service(); }
  const std::shared_ptr<services::ActiveSessionTable>& table() const { return table_; }
  const remote_control::RemoteSessionStateStore& store() const { return store_; }
  const std::shared_ptr<remote_control::SessionEventSink>& events() const { return events_; }
  const std::shared_ptr<remote_control::VideoFrameStore>& frames() const { return frames_; }
  // Absent without a database.
  const std::shared_ptr<database::SessionRecordsKeeper>& records() const { return records_; }

  // A controller session of its own service: started through the application service's
  // launcher under the table's start gate, entered in the table (and removed when it ends),
  // its history row opened and closed at its end. The snapshot, or the start's error.
  support::Awaitable<std::expected<remote_control::RemoteSessionSnapshot, services::RemoteSessionError>>
  start_controller_session(services::ControllerStartRequest request);

  // The application service's session and every controller session, each stopped with
  // "user_requested"; the failures joined by "; ".
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override;

 private:
  support::Executor executor_;
  std::shared_ptr<remote_control::SessionEventSink> events_;
  remote_control::RemoteSessionStateStore store_;
  std::shared_ptr<remote_control::VideoFrameStore> frames_ = std::make_shared<remote_control::VideoFrameStore>();
  std::shared_ptr<database::SessionRecordsKeeper> records_;
  std::shared_ptr<services::ActiveSessionTable> table_;
};

// The controller launcher of set-up's inputs: the configured one over the controller client,
// else the unconfigured one.
std::shared_ptr<services::ControllerSessionLauncher> controller_launcher_for(const SessionServiceInputs& inputs,
                                                                             const SessionServiceHub& hub);

// Starts the host's file worker of each host session on `runtime`, with the session's live
// grant; `clipboard` takes pasted files (may be absent). `env` outlives every worker.
services::HostFileWorkerHook host_file_worker_hook(support::Runtime& runtime,
                                                   std::shared_ptr<platform::SystemClipboard> clipboard,
                                                   const support::Environment& env = support::process_environment());

// Fills make_session_service and start_host_listener.
void install_session_hooks(SetupHooks& hooks);

}  // namespace velmar::app
