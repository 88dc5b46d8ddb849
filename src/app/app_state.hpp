#pragma once
// AppState: the one application state of the process, built and registered with the shell by
// setup_app; commands, tray and window handlers borrow it, and its shut_down ends the process's
// running parts. Tests build a bare one and fill what they need.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/schema/migrations.hpp"
#include "database/session_records.hpp"
#include "platform/secret_protector.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "services/connection_approval.hpp"
#include "services/file_transfer/file_channel_registry.hpp"
#include "services/host_listener_status.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/managed_state.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"
#include "services/session_service_hub.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"

namespace velmar::shell {
class RunningShell;
class Tray;
}  // namespace velmar::shell

namespace velmar::app {

// The listener is asked to stop and awaited this long; past it the shutdown goes on.
inline constexpr std::chrono::seconds kListenerStopLimit{5};
// Every session stop together gets this long before the database is closed anyway.
inline constexpr std::chrono::seconds kSessionStopLimit{10};

// The running host listener as setup and the shutdown see it.
class HostListenerControl {
 public:
  virtual ~HostListenerControl() = default;
  // Asks the listener to end and waits for it, at most `limit`; true when it ended.
  virtual support::Awaitable<bool> stop(std::chrono::steady_clock::duration limit) = 0;
  // From its next listen on, the listener listens at `context`; a listen open at the old
  // service ends at once.
  virtual void listen_at(remote_control::HostListenContext context) { (void)context; }
  // A back-off wait of the listener ends at once.
  virtual void retry_now() {}
};

// What set-up hands the listener hook; the hook makes the services' HostListenerInputs of it
// and the session service's part.
struct ListenerHookInputs {
  shell::RunningShell* app = nullptr;
  remote_control::SharedDeviceIdentity identity;
  remote_control::SharedSecretVerifier verifier;
  services::SharedSessionServiceHub session_service;
  std::shared_ptr<services::ConnectionApprovalService> approval;  // absent: manual approval is refused
  remote_control::HostListenContext context;                      // the host's client (25 s) and its signed identity
  std::shared_ptr<domain::DeviceSigningKey> signing_key;          // the context borrows it
  std::shared_ptr<database::Database> db;                         // the user agreement's state
  services::SharedProofFailureGuard proof_guard;                  // pauses listening after wrong passwords
  services::SharedHostListenerStatus status;                      // the listener tells it what it finds
};

class RendezvousLink;

// One session to stop; its failure is the display text.
using SessionStopper = std::function<support::Awaitable<std::expected<void, std::string>>()>;
// Gives the stoppers of what runs now (a service's current session, each registered controller
// session); AppState asks each of its sources in turn.
using SessionStopperSource = std::function<std::vector<SessionStopper>()>;

// Runs every stopper at once, all within one `limit`; the failure texts, in stopper order.
support::Awaitable<std::vector<std::string>> stop_all_sessions(std::vector<SessionStopper> stoppers,
                                                               std::chrono::steady_clock::duration limit);

// Which controller session each session window shows: when the window goes, however it goes,
// its session is stopped.
class SessionWindows {
 public:
  void bind(std::string label, std::string session_id) {
    std::lock_guard lock(mutex_);
    by_label_[std::move(label)] = std::move(session_id);
  }
  // The session of the window, which is then no longer bound.
  std::optional<std::string> take(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = by_label_.find(label);
    if (it == by_label_.end()) return std::nullopt;
    std::string id = std::move(it->second);
    by_label_.erase(it);
    return id;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> by_label_;
};

// Members are released in reverse order of declaration, but the running parts are ended by
// shut_down first, while the database is still open.
class AppState final : public services::ManagedState {
 public:
  AppState();
  ~AppState() override;

  std::shared_ptr<database::Database> db;  // closed with the state, after everything that uses it
  remote_control::SharedDeviceIdentity identity;
  services::SharedOneTimePasswordService one_time_password_service;
  services::SharedPermanentAccessPasswordService permanent_password_service;
  remote_control::SharedSecretVerifier verifier;
  services::SharedProofFailureGuard proof_guard;  // the verifier's count of failed proofs
  std::filesystem::path download_dir;             // the file transfers' default folder
  // The controller's file transfers: download_dir as their default folder, the one registry.
  services::file_transfer::FileTransferService file_transfer;
  std::shared_ptr<services::ConnectionApprovalService> approval_service;
  services::SharedSessionServiceHub session_service;
  // take_remote_video_frame calls so far; thins out its diagnostics.
  std::atomic<std::uint64_t> video_frame_fetches{0};
  const support::Environment* environment = &support::process_environment();
  // The agreement's acceptance time.
  const support::WallClock* clock = &support::system_wall_clock();
  SessionWindows session_windows;
  // The rendezvous endpoints in use, the host listener among them; a saved pair is applied at once.
  std::shared_ptr<RendezvousLink> rendezvous;
  // What the listener last found, or why none runs; read by the page at load.
  services::SharedHostListenerStatus listener_status;
  std::unique_ptr<shell::Tray> tray;
  // The protector of the key file, when setup made its own.
  std::unique_ptr<platform::SecretProtector> own_protector;
  // The protector in use (the key file's, or one given to set-up); opens the favourites' codes.
  const platform::SecretProtector* protector = nullptr;

  // The sessions' snapshots, the latest picture of each controller session (written by its
  // decoder, read by the page) and the connection history: the hub's. Without a hub, stores of
  // the state's own that stay empty, and no history.
  const remote_control::RemoteSessionStateStore& session_states() const {
    return session_service ? session_service->store() : own_states_;
  }
  remote_control::VideoFrameStore& frame_store() const {
    return session_service ? *session_service->frames() : *own_frames_;
  }
  std::shared_ptr<database::SessionRecordsKeeper> records() const {
    return session_service ? session_service->records() : nullptr;
  }

  void add_stopper_source(SessionStopperSource source);
  // Every running session at once, each within kSessionStopLimit; the failures joined by "; ".
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override;
  std::optional<std::vector<std::uint8_t>> controller_frame_record(std::string_view session_id,
                                                                   std::uint64_t after_sequence) override;
  bool controller_frame_may_be_newer(std::uint64_t after_sequence) override {
    return frame_store().may_hold_newer(after_sequence);
  }

  // Listener stopped and awaited (bounded), then every session stopped (bounded); the database
  // closes when the state is released. Idempotent; runs on the run time.
  support::Awaitable<void> shut_down();

 private:
  remote_control::RemoteSessionStateStore own_states_;
  std::shared_ptr<remote_control::VideoFrameStore> own_frames_ = std::make_shared<remote_control::VideoFrameStore>();
  std::mutex sources_mutex_;
  std::vector<SessionStopperSource> sources_;
  bool shut_down_ = false;
};

}  // namespace velmar::app
