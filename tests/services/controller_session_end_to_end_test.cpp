// Two nodes over the local rendezvous server and signaling hub on 127.0.0.1, real WebRTC pinned
// to loopback, capture on the test's X display: node B listens as a host with its real
// password services and an approval double, node A starts controller sessions by B's device
// code through the launcher set-up chooses from the endpoint, and keeps their history rows.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "database/app_config.hpp"
#include "database/session_records.hpp"
#include "lib/session_hooks.hpp"
#include "remote/handlers/signaling/hub_endpoint.hpp"
#include "rendezvous_server/test_server.hpp"
#include "services/authorization_status.hpp"
#include "services/file_transfer/controller_transfers.hpp"
#include "services/host_listener.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using support::Awaitable;

bool has_display() { return std::getenv("DISPLAY") != nullptr; }
const support::MapEnvironment kLoopback{{"REMOTE_UDP_BIND_ADDRESSES", "127.0.0.1:0"}};
constexpr std::string_view kPermanent = "Perm-access-2048!";

class Approve final : public rc::ConnectionApprovalCallback {
 public:
  Awaitable<bool> request_approval(std::string, std::string, rc::RemoteMode, std::vector<rc::RemoteCapability>) override {
    ++asked;
    co_return true;
  }
  std::atomic<int> asked{0};
};

class NoEvents final : public rc::ApplicationHandle {
 public:
  std::expected<void, std::string> emit_to_all_windows(std::string_view, const support::Json&) override { return {}; }
};

// One machine: its app.db, key folder and identity.
struct Node {
  Node() {
    protector = platform::make_key_file_secret_protector(keys.path());
    rc::DeviceIdentitySources sources;
    sources.protector = protector.get();
    sources.environment = &kLoopback;
    identity = std::make_shared<const rc::DeviceIdentity>(rc::load_or_create_device_identity(*app.db, sources).value());
    EXPECT_TRUE(database::upsert_app_config(*app.db, kAuthorizationVersionKey, "1"));
    EXPECT_TRUE(database::upsert_app_config(*app.db, kAuthorizationAcceptedAtKey, "1700000000"));
  }
  std::string device_code() const { return rc::derive_device_code(identity->device_id).value(); }

  velmar::testing::TempDir keys;
  velmar::testing::AppDb app;
  std::unique_ptr<platform::SecretProtector> protector;
  rc::SharedDeviceIdentity identity;
};

struct TwoNodes {
  TwoNodes() {
    rendezvous_server::testing::TestServerOptions options;
    options.listen_wait = 10s;
    options.signaling_on_own_port = true;
    options.signaling =
        remote::handlers::signaling::make_hub_signaling_endpoint(remote::signaling::SignalingHub(hub_rt.executor()));
    server.emplace(options);

    // B: the host, with its one-time and permanent passwords.
    one_time = std::make_shared<OneTimePasswordService>(b.identity->device_id, server->clock());
    permanent = std::make_shared<PermanentAccessPasswordService>(b.identity->device_id);
    auto sealed = set_permanent_access_password_blocking(
        support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(kPermanent.data()), kPermanent.size())),
        *permanent, *b.protector);
    EXPECT_TRUE(sealed.has_value());
    if (auto guard = lock_access_password_state(*permanent); guard && sealed) **guard = std::move(sealed->key);
    b_key = std::make_shared<rc::DeviceSigningKey>(rc::load_device_signing_key(*b.protector, *b.identity).value());

    // A: the hub with the launcher set-up picks for a configured controller endpoint.
    lib::SessionServiceInputs inputs;
    inputs.app = &a_app;
    inputs.identity = a.identity;
    auto url = rc::parse_rendezvous_endpoint(endpoint("/v1/rendezvous/resolve"), 10, 0);
    inputs.controller_client = rc::RendezvousClient{std::move(url.value()), rc::build_rendezvous_http_client(10, 0).value()};
    inputs.db = a.app.db;
    inputs.protector = a.protector.get();
    inputs.file_transfer.registry = registry;
    inputs.environment = &kLoopback;
    inputs.wall_clock = &server->clock();
    a_hub = std::make_shared<lib::SessionServiceHub>(
        a_app,
        [&inputs](const lib::SessionServiceHub& hub) { return lib::controller_launcher_for(inputs, hub); },
        a.app.db);
  }
  std::string endpoint(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path); }

  HostListenerInputs b_inputs() {
    HostListenerInputs in;
    auto url = rc::parse_rendezvous_endpoint(endpoint("/v1/rendezvous/host/listen"), 25, 0);
    in.listen = rc::HostListenContext{
        rc::RendezvousClient{std::move(url.value()), rc::build_rendezvous_http_client(25, 0).value()},
        rc::HostListenIdentity{b_key.get(), b.identity->device_id, b_key->public_key_text(), "节点B", "linux"},
        &server->clock()};
    in.signing_key = b_key;
    in.identity = b.identity;
    in.db = b.app.db;
    in.app = std::make_shared<NoEvents>();
    in.store = b_store;
    in.service = b_service;
    in.verifier = std::make_shared<HostSecretVerifier>(one_time, permanent);
    in.approval = approval;
    in.runtime = &b_rt;
    in.wall_clock = &server->clock();
    in.environment = &kLoopback;
    in.file_worker = lib::host_file_worker_hook(b_rt, nullptr);
    return in;
  }

  ControllerStartRequest request(ControllerCredential credential) {
    ControllerStartRequest r;
    r.credential = std::move(credential);
    r.device_code = b.device_code();
    r.mode = 1;
    return r;
  }

  bool host_refused() {
    return std::ranges::any_of(capture.sink().texts("velmar_lib::services::host_listener"), [](const std::string& t) {
      return t.find("创建 Host 原生输入注入器失败") != std::string::npos;
    });
  }

  support::ScopedLogCapture capture;
  support::Runtime hub_rt{1};
  std::optional<rendezvous_server::testing::TestServer> server;
  Node a, b;
  support::Runtime b_rt{4};
  SharedOneTimePasswordService one_time;
  SharedPermanentAccessPasswordService permanent;
  std::shared_ptr<rc::DeviceSigningKey> b_key;
  rc::RemoteSessionStateStore b_store;
  SharedRemoteSessionService b_service = RemoteSessionService::create(unconfigured_controller_launcher(), b_rt.executor());
  std::shared_ptr<Approve> approval = std::make_shared<Approve>();
  velmar::testing::RecordingApp a_app;
  std::shared_ptr<file_transfer::FileTransferSessionRegistry> registry =
      std::make_shared<file_transfer::FileTransferSessionRegistry>();
  std::shared_ptr<lib::SessionServiceHub> a_hub;
};

// Waits (at most ~20 s) for two stored pictures of the session with rising sequences.
std::vector<rc::VideoFrameTrailer> two_frames(rc::VideoFrameStore& frames, const std::string& session_id) {
  std::vector<rc::VideoFrameTrailer> seen;
  std::uint64_t after = 0;
  for (int i = 0; i < 4000 && seen.size() < 2; ++i) {
    auto record = frames.latest_video_record(session_id, after);
    if (record && *record) {
      const auto& bytes = **record;
      auto trailer = rc::read_video_frame_trailer(bytes);
      EXPECT_TRUE(trailer.has_value());
      EXPECT_TRUE(bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) << "not a JPEG record";
      if (!trailer) break;
      seen.push_back(*trailer);
      after = trailer->sequence;
    }
    std::this_thread::sleep_for(5ms);
  }
  return seen;
}

template <typename Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(ControllerSessionEndToEnd, AStartsByBsCodeWithEachCredentialAndItsRowClosesAtTheEnd) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  TwoNodes n;
  HostListenerTask listener(n.b_rt.executor(), n.b_inputs());
  auto code = current_one_time_password_blocking(*n.one_time);
  ASSERT_TRUE(code.has_value());
  std::string digits(code->code());

  struct Run {
    std::string name;
    std::function<ControllerCredential()> credential;
  };
  const std::vector<Run> runs{
      {"one-time password",
       [&digits] { return ControllerCredential::one_time_password(support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()))); }},
      {"permanent password",
       [] { return ControllerCredential::permanent_password(support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(kPermanent.data()), kPermanent.size()))); }},
      {"manual approval", [] { return ControllerCredential::manual_approval(); }},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(run.credential())));
    // The X server now and then refuses the host's injector a connection (the host then fails
    // its start and backs off; A waits out its data channel limit): A tries once more.
    if (!started && n.host_refused()) {
      n.capture.sink().clear();
      started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(run.credential())));
    }
    ASSERT_TRUE(started.has_value()) << display_message(started.error()) << [&] {
      std::string all;
      for (auto& r : n.capture.sink().records())
        if (r.level >= spdlog::level::info) all += r.target + " " + r.text + "\n";
      return all;
    }();
    const std::string id = started->session_id;
    EXPECT_EQ(started->role, rc::RemoteSessionRole::Controller);
    EXPECT_EQ(started->phase, rc::RemoteSessionPhase::Connected);
    EXPECT_EQ(started->device_code, n.b.device_code());
    const bool manual = run.name == "manual approval";
    EXPECT_EQ(started->control_allowed, !manual);
    EXPECT_EQ(started->grant_version, manual ? 1u : 2u);

    // The session's file channel is in the registry the page's file commands read.
    auto lease = n.a_app.runtime().block_on([](std::shared_ptr<file_transfer::FileTransferSessionRegistry> r, std::string id) -> Awaitable<std::string> {
      auto found = co_await r->find_file_transfer_session(std::move(id));
      co_return found ? std::string("found") : found.error().display();
    }(n.registry, id));
    EXPECT_EQ(lease, "found");
    if (!manual) {
      // With control, B's file worker answers A's listing of one of B's folders.
      const std::string folder = n.b.keys.path().string();
      std::ofstream(n.b.keys / "marker.txt") << "x";
      file_transfer::FileTransferService files{".", n.registry, &n.a_app.runtime().blocking_pool()};
      auto listed = n.a_app.runtime().block_on(file_transfer::list_remote_directory(files, id, folder));
      ASSERT_TRUE(listed.has_value()) << listed.error().display();
      EXPECT_TRUE(std::ranges::any_of(*listed, [](const rc::FileEntryView& e) { return e.name == "marker.txt"; }));
    }

    // A's pictures: JPEG records with their trailers, sequences rising.
    auto frames = two_frames(*n.a_hub->frames(), id);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_LT(frames[0].sequence, frames[1].sequence);
    EXPECT_GT(frames[0].width, 0u);

    // A's row is open while the session runs.
    EXPECT_EQ(n.a.app.scalar("SELECT role || '/' || mode || '/' || device_code || '/' || result FROM "
                             "remote_session_records WHERE session_id = '" + id + "'"),
              "controller/request_control/" + n.b.device_code() + "/started");
    if (run.name == "one-time password") {
      // While A→B runs, B refuses another start and A's second start to B fails; the first
      // session goes on.
      auto busy = n.b_rt.block_on([](SharedRemoteSessionService s) -> Awaitable<std::string> {
        auto begun = co_await s->begin_session_start();
        co_return begun ? std::string("began") : std::string(begun.error().code()) + " " + display_message(begun.error());
      }(n.b_service));
      EXPECT_EQ(busy, "SESSION_BUSY 已有活动远程会话");
      auto second = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(run.credential())));
      EXPECT_FALSE(second.has_value());
      EXPECT_EQ(n.a_app.runtime().block_on(n.a_hub->table()->services()).size(), 1u);
      EXPECT_EQ(two_frames(*n.a_hub->frames(), id).size(), 2u);
    }
    if (run.name == "permanent password") {
      // B stops its side: A's session ends with it and its row closes the same way.
      auto stopped = n.b_rt.block_on(n.b_service->stop_session());
      ASSERT_TRUE(stopped.has_value());
      EXPECT_TRUE(*stopped);
    } else {
      // A stops it: the end watcher closes the row from the final phase.
      auto stopped = n.a_app.runtime().block_on(n.a_hub->table()->stop_session_by_id(id));
      ASSERT_TRUE(stopped.has_value());
      EXPECT_TRUE(*stopped);
    }
    EXPECT_TRUE(eventually([&] {
      return n.a.app.scalar("SELECT phase || '/' || result FROM remote_session_records WHERE session_id = '" + id + "'") ==
             "closed/completed";
    }));
    EXPECT_NE(n.a.app.scalar("SELECT ended_at_ms FROM remote_session_records WHERE session_id = '" + id + "'"), "<null>");
    // B is idle again and keeps no row.
    EXPECT_TRUE(eventually([&] { return n.b_rt.block_on(n.b_service->state_kind()) == ServiceStateKind::Idle; }));
    EXPECT_EQ(n.b.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");
    n.capture.sink().clear();
  }
  // A wrong one-time password: B's REJECT is the password error.
  const std::string wrong = digits == "000000" ? "111111" : "000000";
  auto rejected = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(
      ControllerCredential::one_time_password(support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size()))))));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().code(), "REMOTE_PASSWORD_INVALID");
  EXPECT_EQ(n.approval->asked, 1);
  EXPECT_EQ(n.a.app.scalar("SELECT COUNT(*) FROM remote_session_records WHERE result = 'completed'"), "3");
  EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
}

}  // namespace
}  // namespace velmar::services
