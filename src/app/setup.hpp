#pragma once
// setup_app: what lives for the whole process, built once on the GTK thread before the event
// loop runs: app.db, the device identity, the password services and the access-secret
// verifier, the checked rendezvous configuration, the remote session service and the host
// listener (through hooks that the session service fills), the registered state and the tray.
// All of it is held by the returned AppState, whose shut_down both quit paths and the end of
// the process share.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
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

namespace velmar::app {

// How set-up builds the services: velmar's main fills every hook (install_dispatcher,
// install_session_hooks); tests fill only those they need. Each absent hook leaves its feature
// off.
struct SetupHooks {
  std::function<std::shared_ptr<services::ConnectionApprovalService>(shell::RunningShell&)> make_approval_service;
  std::function<services::SharedSessionServiceHub(const services::SessionServiceInputs&)> make_session_service;
  std::function<std::unique_ptr<HostListenerControl>(ListenerHookInputs)> start_host_listener;
  // Given the state once the services and the listener run, before it is registered and the
  // tray is built: velmar's command dispatcher serves it.
  std::function<void(shell::RunningShell&, const std::shared_ptr<AppState>&)> use_state;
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

std::expected<std::shared_ptr<AppState>, SetupError> setup_app(shell::RunningShell& app, const SetupOptions& options,
                                                               const SetupHooks& hooks = {});

}  // namespace velmar::app
