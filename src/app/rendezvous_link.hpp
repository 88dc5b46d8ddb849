#pragma once
// The rendezvous service as this process uses it. Set-up applies the configured endpoints, and
// each saved pair is applied at once: the controller's next start resolves at the new
// controller endpoint, and the host listener listens at the new host endpoint from its next
// listen (a running one is moved there, and one is started when none runs). An endpoint on the
// build's placeholder host names no service: that side is not configured, and nothing asks the
// network about it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "database/remote_service_config.hpp"
#include "services/controller_launcher_switch.hpp"

namespace velmar::app {

inline constexpr std::uint64_t kControllerTimeoutSeconds = 10;
inline constexpr std::uint64_t kHostTimeoutSeconds = 25;

// Why an endpoint gives no client: the placeholder (not configured), or the check's or the TLS
// set-up's text.
struct EndpointRefusal {
  bool placeholder = false;
  std::string text;
};

// The warning that no controller starts are possible, and why.
void log_controller_refusal(const EndpointRefusal& refusal);

// The client of `endpoint` with a limit of `seconds`, or why there is none.
std::expected<remote_control::RendezvousClient, EndpointRefusal> rendezvous_client_for(
    const std::string& endpoint, std::uint64_t seconds, const std::optional<std::string>& anchors);

class RendezvousLink : public std::enable_shared_from_this<RendezvousLink> {
 public:
  struct Parts {
    shell::RunningShell* app = nullptr;
    std::optional<std::string> trust_anchors_pem;
    // Starts a listener (set-up's hook); empty: none is ever started.
    std::function<std::unique_ptr<HostListenerControl>(ListenerHookInputs)> start_listener;
    // What a listener is started with, around its context.
    std::function<ListenerHookInputs(remote_control::HostListenContext)> listener_inputs;
    // The key that signs the listen requests, and the identity they name; no key: key_failure
    // says why no listener can run.
    std::shared_ptr<domain::DeviceSigningKey> signing_key;
    remote_control::SharedDeviceIdentity identity;
    std::string key_failure;
    services::SharedHostListenerStatus status;
    // The application service's launcher, and the launcher over a controller client (absent:
    // the one that refuses every start as not configured). Absent: the controller side stays.
    std::shared_ptr<services::SwitchableControllerLauncher> controller;
    std::function<std::shared_ptr<services::ControllerSessionLauncher>(std::optional<remote_control::RendezvousClient>)>
        launcher_for;
  };
  explicit RendezvousLink(Parts parts);
  ~RendezvousLink();

  // Both sides; unusable endpoints (their text) leave both not configured.
  void apply(const std::expected<database::EffectiveEndpoints, std::string>& endpoints);
  // The host side alone: set-up's hub was made with its controller client already.
  void use_host_endpoint(const std::expected<std::string, std::string>& endpoint);
  // A back-off of the listener ends at once.
  void retry_now();
  // Ends the listener, waiting at most `limit`, and starts none afterwards; false when it did
  // not end in time.
  support::Awaitable<bool> stop_listener(std::chrono::steady_clock::duration limit);

 private:
  void use_controller_endpoint(const std::expected<std::string, std::string>& endpoint);
  void not_configured(std::string reason);

  Parts parts_;
  std::mutex mutex_;
  std::unique_ptr<HostListenerControl> listener_;
  bool closed_ = false;
  std::uint64_t generation_ = 0;  // counts the listeners started and stopped
};

}  // namespace velmar::app
