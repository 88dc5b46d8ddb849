#pragma once
// Two machines over the local rendezvous server and signaling hub on 127.0.0.1, real WebRTC
// pinned to loopback: node B listens as a host with its real password services and an
// approval double; node A has the session hub with the launcher set-up chooses for a
// configured endpoint, its history rows, its file registry and, when a test wants one, a host
// listener of its own and an AppState over its hub for the page's commands.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/shell_session_event_sink.hpp"
#include "database/app_config.hpp"
#include "database/session_records.hpp"
#include "domain/device_code.hpp"
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"
#include "services/authorization_status.hpp"
#include "services/file_transfer/controller_transfers.hpp"
#include "services/host_listener.hpp"
#include "services/session_service_hub.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/eventually.hpp"
#include "testing/recording_app.hpp"
#include "testing/session_host.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velmar::testing {

inline constexpr std::string_view kPermanent = "Perm-access-2048!";

inline support::SecretBuffer secret_of(std::string_view text) {
  return support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class Approve final : public rc::ConnectionApprovalCallback {
 public:
  Awaitable<bool> request_approval(std::string, std::string, domain::RemoteMode,
                                   std::vector<domain::RemoteCapability>) override {
    ++asked;
    ++waiting;
    struct Left {  // also when the host's start drops the wait
      std::atomic<int>& waiting;
      ~Left() { --waiting; }
    } left{waiting};
    if (auto held = open) (void)co_await held->wait_for([](bool is_open) { return is_open; });
    co_return true;
  }
  std::atomic<int> asked{0};
  // Requests being waited on now: a card up at the host.
  std::atomic<int> waiting{0};
  // When set, approvals wait until it turns true.
  std::shared_ptr<support::Watch<bool>> open;
};

class NoEvents final : public rc::SessionEventSink {
 public:
  std::expected<void, std::string> emit_to_all_windows(std::string_view, const support::Json&) override { return {}; }
};

// One machine: its app.db with the agreement, key folder, identity and signing key.
struct Node {
  Node() {
    protector = platform::make_key_file_secret_protector(keys.path());
    rc::DeviceIdentitySources sources;
    sources.protector = protector.get();
    sources.environment = &kLoopback;
    identity = std::make_shared<const rc::DeviceIdentity>(rc::load_or_create_device_identity(*app.db, sources).value());
    key = std::make_shared<domain::DeviceSigningKey>(rc::load_device_signing_key(*protector, *identity).value());
    EXPECT_TRUE(database::upsert_app_config(*app.db, services::kAuthorizationVersionKey, "1"));
    EXPECT_TRUE(database::upsert_app_config(*app.db, services::kAuthorizationAcceptedAtKey, "1700000000"));
  }
  std::string device_code() const { return domain::derive_device_code(identity->device_id).value(); }

  TempDir keys;
  AppDb app;
  std::unique_ptr<platform::SecretProtector> protector;
  rc::SharedDeviceIdentity identity;
  std::shared_ptr<domain::DeviceSigningKey> key;
};

struct TwoNodes {
  TwoNodes() {
    rendezvous_server::testing::TestServerOptions options;
    options.listen_wait = 10s;
    options.signaling_on_own_port = true;
    options.signaling =
        rendezvous_server::make_hub_signaling_endpoint(rendezvous_server::SignalingHub(hub_rt.executor()));
    server.emplace(options);

    // B: the host, with its one-time and permanent passwords.
    one_time = std::make_shared<services::OneTimePasswordService>(b.identity->device_id, server->clock());
    permanent = std::make_shared<services::PermanentAccessPasswordService>(b.identity->device_id);
    auto sealed = services::set_permanent_access_password_blocking(secret_of(kPermanent), *permanent, *b.protector);
    EXPECT_TRUE(sealed.has_value());
    if (auto guard = services::lock_access_password_state(*permanent); guard && sealed)
      **guard = std::move(sealed->key);

    // A: the hub with the launcher set-up picks for a configured controller endpoint.
    services::SessionServiceInputs inputs;
    inputs.runtime = &a_app.runtime();
    inputs.events = app::make_session_event_sink(a_app);
    inputs.identity = a.identity;
    auto url = domain::parse_rendezvous_endpoint(endpoint("/v1/rendezvous/resolve"), 10, 0);
    inputs.controller_client =
        rc::RendezvousClient{std::move(url.value()), rc::build_rendezvous_http_client(10, 0).value()};
    inputs.db = a.app.db;
    inputs.protector = a.protector.get();
    inputs.file_transfer.registry = registry;
    inputs.environment = &kLoopback;
    inputs.wall_clock = &server->clock();
    a_hub = services::make_session_service_hub(inputs);
  }
  std::string endpoint(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }

  // B's listener inputs: its own service, real passwords, the file worker.
  services::HostListenerInputs b_inputs() {
    auto in = listener_inputs(b, "节点B", b_rt);
    in.app = std::make_shared<NoEvents>();
    in.store = b_store;
    in.service = b_service;
    in.verifier = std::make_shared<services::HostSecretVerifier>(one_time, permanent);
    in.file_folders = platform::Folders(support::process_environment());
    return in;
  }
  // A's listener inputs: the hub's application service, the secrets of the test controller
  // (Access::OneTime admits it).
  services::HostListenerInputs a_inputs() {
    auto in = listener_inputs(a, "节点A", a_app.runtime());
    auto hub = a_hub->listener_inputs();
    in.app = hub.app;
    in.store = hub.store;
    in.service = hub.service;
    in.verifier = std::make_shared<TwoSecrets>();
    return in;
  }

  // A's state as set-up registers it: the hub is its session service, snapshots, pictures,
  // history and file transfers are the hub's, downloads go to `downloads`.
  std::shared_ptr<app::AppState> a_state() {
    auto state = std::make_shared<app::AppState>();
    state->db = a.app.db;
    state->identity = a.identity;
    state->protector = a.protector.get();
    state->session_service = a_hub;
    state->download_dir = downloads.path();
    state->file_transfer = services::file_transfer::FileTransferService{downloads.path().string(), registry,
                                                                        &a_app.runtime().blocking_pool()};
    state->add_stopper_source(
        [hub = a_hub] { return std::vector<app::SessionStopper>{[hub] { return hub->stop_every_session(); }}; });
    return state;
  }

  services::ControllerStartRequest request(services::ControllerCredential credential) {
    services::ControllerStartRequest r;
    r.credential = std::move(credential);
    r.device_code = b.device_code();
    r.mode = 1;
    return r;
  }

  // The X server now and then refuses the host's injector a connection (the host then fails
  // its start and backs off); a start that met it may try once more. The host start's own line
  // is read: it comes before the host's CLOSE, which ends the controller's start, while the
  // listener's comes only after the host's start has returned.
  bool host_refused() {
    return std::ranges::any_of(capture.sink().texts("velmar_lib::services::remote_session"),
                               [](const std::string& t) { return t.starts_with("Host 原生输入注入器不可用"); });
  }
  std::string logged() { return capture.sink().lines(spdlog::level::info); }

  // A listener's inputs for a further host `node` on its own service and run time (real
  // passwords of that node are not set: it admits by approval only).
  services::HostListenerInputs host_inputs(Node& node, const std::string& name, support::Runtime& runtime,
                                           services::SharedRemoteSessionService service,
                                           rc::RemoteSessionStateStore store) {
    auto in = listener_inputs(node, name, runtime);
    in.app = std::make_shared<NoEvents>();
    in.store = std::move(store);
    in.service = std::move(service);
    return in;
  }

  support::ScopedLogCapture capture;
  support::Runtime hub_rt{1};
  std::optional<rendezvous_server::testing::TestServer> server;
  Node a, b;
  TempDir downloads;
  support::Runtime b_rt{4};
  services::SharedOneTimePasswordService one_time;
  services::SharedPermanentAccessPasswordService permanent;
  rc::RemoteSessionStateStore b_store;
  services::SharedRemoteSessionService b_service =
      services::RemoteSessionService::create(services::unconfigured_controller_launcher(), b_rt.executor());
  std::shared_ptr<Approve> approval = std::make_shared<Approve>();
  RecordingApp a_app;
  std::shared_ptr<services::file_transfer::FileTransferSessionRegistry> registry =
      std::make_shared<services::file_transfer::FileTransferSessionRegistry>();
  services::SharedSessionServiceHub a_hub;

 private:
  services::HostListenerInputs listener_inputs(Node& node, const std::string& name, support::Runtime& runtime) {
    services::HostListenerInputs in;
    auto url = domain::parse_rendezvous_endpoint(endpoint("/v1/rendezvous/host/listen"), 25, 0);
    in.listen = rc::HostListenContext{
        rc::RendezvousClient{std::move(url.value()), rc::build_rendezvous_http_client(25, 0).value()},
        rc::HostListenIdentity{node.key.get(), node.identity->device_id, node.key->public_key_text(), name, "linux"},
        &server->clock()};
    in.signing_key = node.key;
    in.identity = node.identity;
    in.db = node.app.db;
    in.approval = approval;
    in.runtime = &runtime;
    in.wall_clock = &server->clock();
    in.environment = &kLoopback;
    return in;
  }
};

// The test controller admitted by the host of `device_code` with the one-time secret, its channel
// runtime running; the link keeps the session up.
inline std::expected<ControllerLink, std::string> admit_test_controller(support::Runtime& rt, unsigned short port,
                                                                        const std::string& device_code,
                                                                        const support::WallClock& clock) {
  auto ticket = rt.block_on(resolve_as_controller(port, device_code, clock, domain::RemoteMode::RequestControl));
  if (!ticket) return std::unexpected(ticket.error());
  auto link = rt.block_on(connect_as_controller(*ticket));
  if (!link) return std::unexpected(link.error());
  auto shaken = rt.block_on(controller_handshake(*ticket, link->signaling, *link->data.control, Access::OneTime));
  if (!shaken) return std::unexpected(shaken.error());
  link->channels.emplace(
      start_controller_channels(rt.executor(), *ticket, link->data, std::move(*shaken), Access::OneTime, clock));
  return std::move(*link);
}

}  // namespace velmar::testing
