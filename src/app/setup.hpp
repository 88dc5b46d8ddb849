#pragma once
// setup_app: what lives for the whole process, built once on the GTK thread before the event
// loop runs: app.db, the device identity, the password services and the access-secret
// verifier, the checked rendezvous configuration, the remote session service and the host
// listener (through hooks that the session service fills), the registered state and the tray.
// And its one shutdown, shared by both quit paths and the end of the process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "platform/folders.hpp"
#include "platform/secret_protector.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "services/connection_approval.hpp"
#include "services/file_transfer/file_channel_registry.hpp"
#include "services/host_listener_status.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/managed_state.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"
#include "services/session_service_hub.hpp"
#include "shell/running_shell.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"

namespace velmar::shell {
class Tray;
}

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
};

// What the host listener is started with.
struct HostListenerInputs {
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

class AppCore;

// How set-up builds the services: velmar's main fills every hook (install_dispatcher,
// install_session_hooks); tests fill only those they need. Each absent hook leaves its feature
// off.
struct SetupHooks {
  std::function<std::shared_ptr<services::ConnectionApprovalService>(shell::RunningShell&)> make_approval_service;
  std::function<services::SharedSessionServiceHub(const services::SessionServiceInputs&)> make_session_service;
  std::function<std::unique_ptr<HostListenerControl>(HostListenerInputs)> start_host_listener;
  // The command dispatcher's AppState: built from the core and registered instead of it.
  std::function<std::shared_ptr<services::ManagedState>(shell::RunningShell&, const std::shared_ptr<AppCore>&)>
      make_app_state;
};

struct SetupOptions {
  platform::Folders folders;
  const platform::SecretProtector* protector = nullptr;  // nullptr: the key file in the key folder
  const support::Environment* environment = nullptr;     // nullptr: the process environment
  std::optional<std::string> tray_image_png{};           // nullptr: the embedded picture
  std::optional<std::string> trust_anchors_pem{};        // tests' own authority for the rendezvous clients
  bool build_tray = true;
};

enum class SetupStep { Database, Identity, Tray };
struct SetupError {
  SetupStep step;
  std::string message;
};

// Owns what setup_app built. Members are released in reverse order of declaration, but the
// running parts are ended by shut_down first, in the order that keeps the database usable to
// the last.
class AppCore final : public services::ManagedState, public std::enable_shared_from_this<AppCore> {
 public:
  ~AppCore() override;
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override;

  // Listener stopped and awaited (bounded), every session stopped (bounded), the database last.
  // Idempotent; runs on the run time.
  support::Awaitable<void> shut_down();

  std::shared_ptr<database::Database> db;  // closed by shut_down, after everything that uses it
  remote_control::SharedDeviceIdentity identity;
  services::SharedOneTimePasswordService one_time_password_service;
  services::SharedPermanentAccessPasswordService permanent_password_service;
  remote_control::SharedSecretVerifier verifier;
  services::SharedProofFailureGuard proof_guard;  // the verifier's count of failed proofs
  std::filesystem::path download_dir;
  // The controller's file transfers: download_dir as their default folder, the one registry.
  services::file_transfer::FileTransferService file_transfer;
  std::shared_ptr<services::ConnectionApprovalService> approval_service;
  services::SharedSessionServiceHub session_service;
  std::unique_ptr<HostListenerControl> listener;
  // What the listener last found, or why none runs; read by the page at load.
  services::SharedHostListenerStatus listener_status;
  std::unique_ptr<shell::Tray> tray;
  // The protector of the key file, when setup made its own.
  std::unique_ptr<platform::SecretProtector> own_protector;
  // The protector in use: the options' or own_protector.
  const platform::SecretProtector* protector = nullptr;

 private:
  friend std::expected<std::shared_ptr<AppCore>, SetupError> setup_app(shell::RunningShell&, const SetupOptions&,
                                                                       const SetupHooks&);
  bool shut_down_ = false;
};

std::expected<std::shared_ptr<AppCore>, SetupError> setup_app(shell::RunningShell& app, const SetupOptions& options,
                                                              const SetupHooks& hooks = {});

}  // namespace velmar::app
