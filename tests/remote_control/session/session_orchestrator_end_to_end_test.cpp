// Both orchestrators of one session over the real parts: node A's hub starts controller
// sessions, node B listens as a host (tests/testing/two_nodes.hpp), both through the local
// rendezvous server over the real loopback WebRTC pair, the host capturing and injecting into a
// private X server with two monitors. Each side's snapshots are recorded through the shell's
// event handle; why a side ended is the reason its orchestrator logs and hands to signaling.

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell_session_event_sink.hpp"
#include "remote_control/handshake/session_grant.hpp"
#include "remote_control/session/session_orchestrator.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "testing/delegating_peer.hpp"
#include "testing/recording_desktop.hpp"
#include "testing/two_nodes.hpp"

namespace velmar::remote_control {
namespace {

using namespace velmar::testing;
using services::ServiceStateKind;

constexpr std::string_view kOrchestratorTarget = "velmar_lib::remote_control::session_orchestrator";

// What the test reaches of the host's peer: the data channels it received, and a gate its close
// waits for while one is set.
struct HostPeerControl {
  std::mutex mutex;
  std::vector<DataChannelPtr> channels;
  std::shared_ptr<support::Watch<bool>> close_gate;

  DataChannelPtr channel(std::string_view label) {
    std::lock_guard lock(mutex);
    for (const auto& c : channels)
      if (c->label() == label) return c;
    return nullptr;
  }
  void reset(std::shared_ptr<support::Watch<bool>> gate) {
    std::lock_guard lock(mutex);
    channels.clear();
    close_gate = std::move(gate);
  }
};

class HostPeer final : public DelegatingPeer {
 public:
  HostPeer(SignalingPeerPtr peer, std::shared_ptr<HostPeerControl> control)
      : DelegatingPeer(std::move(peer)), control_(std::move(control)) {}
  Awaitable<std::optional<DataChannelPtr>> next_incoming_data_channel() override {
    auto next = peer_->next_incoming_data_channel();
    auto channel = co_await std::move(next);
    if (channel && *channel) {
      std::lock_guard lock(control_->mutex);
      control_->channels.push_back(*channel);
    }
    co_return channel;
  }
  Awaitable<std::expected<void, TransportError>> close() override {
    std::shared_ptr<support::Watch<bool>> gate;
    {
      std::lock_guard lock(control_->mutex);
      gate = control_->close_gate;
    }
    if (gate) (void)co_await gate->wait_for([](bool open) { return open; });
    auto closing = peer_->close();
    co_return co_await std::move(closing);
  }

 private:
  std::shared_ptr<HostPeerControl> control_;
};

// A controller's real peer whose close leaves the connection and its channels up until the
// test closes it: its signaling's end then reaches the orchestrator before the channels' end.
// The test holds it too, since releasing the last hold of a connection stops it, and the
// signaling task lets go of its peer as it ends.
class LingeringController final : public DelegatingPeer {
 public:
  using DelegatingPeer::DelegatingPeer;
  Awaitable<std::expected<void, TransportError>> close() override { co_return std::expected<void, TransportError>{}; }
  Awaitable<std::expected<void, TransportError>> close_for_real() { return peer_->close(); }
};

// One side's recorded snapshots of a session.
struct Seen {
  std::vector<support::Json> snapshots;
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& s : snapshots) {
      std::string p = s["phase"].get<std::string>();
      if (out.empty() || out.back() != p) out.push_back(std::move(p));
    }
    return out;
  }
  std::string last_phase() const {
    return snapshots.empty() ? std::string("none") : snapshots.back()["phase"].get<std::string>();
  }
};

Seen seen_of(const RecordingApp& app, const std::string& session_id) {
  Seen seen;
  for (const auto& [event, payload] : app.events())
    if (event == kSnapshotEvent && payload["sessionId"] == session_id) seen.snapshots.push_back(payload);
  return seen;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

class OrchestratedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = RecordingDesktop::start();
    if (!desktop_) GTEST_SKIP() << "needs an X server";
    n_.emplace();
    auto in = n_->b_inputs();
    in.app = app::make_session_event_sink(b_app_);
    in.verifier = std::make_shared<TwoSecrets>();
    in.start = [peers = peers_](services::HostSessionInputs start) {
      start.signaling_seams.peer_factory =
          [peers](WebRtcTransportConfig config,
                  SignalingRole role) -> Awaitable<std::expected<SignalingPeerPtr, TransportError>> {
        auto creating = create_webrtc_signaling_peer(std::move(config), role);
        auto made = co_await std::move(creating);
        if (!made) co_return made;
        co_return std::make_shared<HostPeer>(std::move(*made), peers);
      };
      return services::start_host_session(std::move(start));
    };
    listener_.emplace(n_->b_rt.executor(), std::move(in));
  }
  void TearDown() override {
    if (!n_) return;
    EXPECT_TRUE(n_->a_app.runtime().block_on(n_->a_hub->stop_every_session()).has_value());
    EXPECT_TRUE(n_->b_rt.block_on(n_->b_service->stop_session()).has_value());
    if (listener_) {
      EXPECT_TRUE(n_->b_rt.block_on(listener_->stop(10s)));
    }
  }

  services::ControllerStartRequest request() {
    const std::string_view s = TwoSecrets::kOneTime;
    return n_->request(services::ControllerCredential::one_time_code(
        support::SecretBuffer(std::vector<std::uint8_t>(s.begin(), s.end()))));
  }
  // A's hub starts a controller session to B; once more after the X server refused B's injector.
  std::optional<RemoteSessionSnapshot> start_by_hub() {
    auto started = n_->a_app.runtime().block_on(n_->a_hub->start_controller_session(request()));
    if (!started && n_->host_refused()) {
      n_->capture.sink().clear();
      started = n_->a_app.runtime().block_on(n_->a_hub->start_controller_session(request()));
    }
    EXPECT_TRUE(started.has_value()) << display_message(started.error()) << "\n" << n_->logged();
    if (!started) return std::nullopt;
    return *started;
  }
  // The controller start the hub's launcher runs, its handle kept by the test.
  std::optional<services::StartedRemoteSession> start_by_launcher() {
    std::string failure;
    auto started = n_->a_app.runtime().block_on(
        [](std::shared_ptr<services::ControllerSessionLauncher> launcher, services::ControllerStartRequest r,
           std::string& failure) -> Awaitable<std::optional<services::StartedRemoteSession>> {
          auto launching = launcher->launch(std::move(r));
          auto result = co_await std::move(launching);
          if (!result) {
            failure = display_message(result.error());
            co_return std::nullopt;
          }
          co_return std::move(*result);
        }(n_->a_hub->service()->launcher(), request(), failure));
    EXPECT_TRUE(started.has_value()) << failure << "\n" << n_->logged();
    return started;
  }

  // The controller start as the hub's launcher runs it, over a controller peer whose close lingers.
  std::optional<services::StartedRemoteSession> start_lingering() {
    auto url = domain::parse_rendezvous_endpoint(n_->endpoint("/v1/rendezvous/resolve"), 10, 0);
    own_context_.emplace(RendezvousClient{std::move(url.value()), build_rendezvous_http_client(10, 0).value()});
    auto& c = *own_context_;
    c.app = n_->a_hub->events();
    c.store = n_->a_hub->store();
    c.identity = n_->a.identity;
    c.protector = n_->a.protector.get();
    c.frames = n_->a_hub->frames();
    c.runtime = &n_->a_app.runtime();
    c.environment = &kLoopback;
    c.wall_clock = &n_->server->clock();
    c.signaling_seams.peer_factory =
        [lingering = lingering_](WebRtcTransportConfig config,
                                 SignalingRole role) -> Awaitable<std::expected<SignalingPeerPtr, TransportError>> {
      auto creating = create_webrtc_signaling_peer(std::move(config), role);
      auto made = co_await std::move(creating);
      if (!made) co_return made;
      auto peer = std::make_shared<LingeringController>(std::move(*made));
      lingering->set(peer);
      co_return peer;
    };
    std::string failure;
    auto started = n_->a_app.runtime().block_on(
        [](services::ControllerStartRequest r, const services::ControllerLauncherContext& c,
           std::string& failure) -> Awaitable<std::optional<services::StartedRemoteSession>> {
          auto starting = services::start_controller_session(std::move(r), c);
          auto result = co_await std::move(starting);
          if (!result) {
            failure = display_message(result.error());
            co_return std::nullopt;
          }
          co_return std::move(*result);
        }(request(), c, failure));
    EXPECT_TRUE(started.has_value()) << failure << "\n" << n_->logged();
    return started;
  }

  ServiceStateKind b_state() { return n_->b_rt.block_on(n_->b_service->state_kind()); }
  Seen a_seen(const std::string& id) { return seen_of(n_->a_app, id); }
  Seen b_seen(const std::string& id) { return seen_of(b_app_, id); }

  // The reason each side's orchestrator ended with, from its log line.
  std::optional<std::string> end_reason(std::string_view role, const std::string& id) {
    const std::string prefix = "远程会话结束: role=" + std::string(role) + " session=" + id + " reason=";
    for (const auto& t : n_->capture.sink().texts(std::string(kOrchestratorTarget)))
      if (t.starts_with(prefix)) return t.substr(prefix.size());
    return std::nullopt;
  }
  bool logged(std::string_view target, std::string_view text) {
    const auto texts = n_->capture.sink().texts(std::string(target));
    return std::ranges::find(texts, text) != texts.end();
  }
  // No runtime of either side was abandoned at its limit or failed to close (a signaling that
  // failed by itself is the signaling_ended run's cause, not a shutdown fault).
  void expect_clean_shutdowns() {
    for (const auto& r : n_->capture.sink().records()) {
      EXPECT_EQ(r.text.find("关闭超时"), std::string::npos) << r.text;
      EXPECT_EQ(r.text.find("远程会话运行时关闭失败"), std::string::npos) << r.text;
    }
  }

  // The running session as each side shows it: the host connecting, then connected; the
  // controller connected from its first snapshot (its start returns only once the channels are
  // up; what signaling reported meanwhile may follow that snapshot, so only the first is fixed);
  // both with control and the same grant; the controller lists the host's two monitors.
  void expect_connected(const std::string& id) {
    ASSERT_TRUE(eventually([&] {
      return a_seen(id).last_phase() == "connected" && !a_seen(id).snapshots.back()["displays"].empty();
    })) << joined(a_seen(id).phases());
    ASSERT_TRUE(eventually([&] { return b_seen(id).last_phase() == "connected"; })) << joined(b_seen(id).phases());
    EXPECT_EQ(a_seen(id).phases().front(), "connected") << joined(a_seen(id).phases());
    const auto host_phases = b_seen(id).phases();
    const auto connecting = std::ranges::find(host_phases, "connecting");
    EXPECT_NE(connecting, host_phases.end()) << joined(host_phases);
    EXPECT_NE(std::find(connecting, host_phases.end(), "connected"), host_phases.end()) << joined(host_phases);
    const auto a = a_seen(id).snapshots.back(), b = b_seen(id).snapshots.back();
    EXPECT_EQ(a["role"], "controller");
    EXPECT_EQ(b["role"], "host");
    EXPECT_EQ(a["controlAllowed"], true);
    EXPECT_EQ(b["controlAllowed"], true);
    EXPECT_GT(a["grantVersion"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(a["grantVersion"], b["grantVersion"]);
    std::vector<std::string> sizes;
    for (const auto& d : a["displays"])
      sizes.push_back(std::to_string(d["width"].get<int>()) + "x" + std::to_string(d["height"].get<int>()));
    EXPECT_EQ(sizes, (std::vector<std::string>{"640x480", "640x480"}));
  }

  // The display id the controller sees for the right monitor ("B") or the left one.
  std::uint32_t display_of(const std::string& id, bool right) {
    const support::Json last = a_seen(id).snapshots.back();
    for (const auto& d : last["displays"])
      if ((d["name"].get<std::string>() == "B") == right) return d["id"].get<std::uint32_t>();
    ADD_FAILURE() << "no such display in " << last.dump();
    return 0;
  }
  // A pointer move sent through A's session reaches B's X server; then a switch to `display`
  // is committed on both sides.
  void expect_input_and_switch(const std::string& id, bool to_right) {
    const std::uint64_t grant = a_seen(id).snapshots.back()["grantVersion"].get<std::uint64_t>();
    const std::uint32_t target = display_of(id, to_right);
    RemoteInputFrame frame{id, grant, ++input_seq_, input_event::MouseMove{display_of(id, false), 0.25, 0.5}};
    auto sent = n_->a_app.runtime().block_on(n_->a_hub->table()->session_send_input(frame));
    ASSERT_TRUE(sent.has_value()) << display_message(sent.error());
    EXPECT_EQ(desktop_->pointer_after_move({160, 240}), std::make_pair(160, 240));
    frame.seq = ++input_seq_;
    frame.event = input_event::MouseMove{display_of(id, true), 0.5, 0.25};
    sent = n_->a_app.runtime().block_on(n_->a_hub->table()->session_send_input(frame));
    ASSERT_TRUE(sent.has_value()) << display_message(sent.error());
    EXPECT_EQ(desktop_->pointer_after_move({960, 120}), std::make_pair(960, 120));

    auto switched = n_->a_app.runtime().block_on(
        n_->a_hub->table()->session_send_display_switch(DisplayControlFrame{id, grant, ++switch_seq_, target}));
    ASSERT_TRUE(switched.has_value()) << display_message(switched.error());
    auto current = [](const Seen& s) { return s.snapshots.back()["currentDisplayId"]; };
    EXPECT_TRUE(eventually([&] { return current(a_seen(id)) == target && current(b_seen(id)) == target; }))
        << a_seen(id).snapshots.back().dump() << "\n"
        << b_seen(id).snapshots.back().dump();
  }

  std::unique_ptr<RecordingDesktop> desktop_;
  std::optional<TwoNodes> n_;
  RecordingApp b_app_;
  std::shared_ptr<HostPeerControl> peers_ = std::make_shared<HostPeerControl>();
  std::optional<services::HostListenerTask> listener_;
  std::optional<services::ControllerLauncherContext> own_context_;
  // The lingering controller's peer, until the test closes it.
  std::shared_ptr<support::Watch<std::shared_ptr<LingeringController>>> lingering_ =
      std::make_shared<support::Watch<std::shared_ptr<LingeringController>>>(nullptr);
  std::uint64_t input_seq_ = 0, switch_seq_ = 0;
};

// How a run's end is caused.
enum class Cause {
  ControllerStops,           // A's hub stops its session
  HostStopsBothLinger,       // B stops; neither side's transport goes before A's signaling has ended
  HostClosesControlChannel,  // B's "remote-control" channel closes, signaling stays up
  HostRevokes,               // B's revoke_control without a reason code
  ControllerHandleDropped,   // A's handle is dropped
};

TEST_F(OrchestratedSession, EachEndReasonOnBothSides) {
  // Either is the peer's reason when the other side closes its signaling and its transport
  // together: whichever of its CLOSE and the channels' end reaches the peer first.
  const std::vector<std::string> either = {"remote_session_closed", "remote_control_channel_closed"};
  struct Row {
    const char* name;
    Cause cause;
    std::vector<std::string> controller_reasons;
    std::string controller_phase;
    std::vector<std::string> host_reasons;
    std::string host_phase = "closed";
  };
  const Row rows[] = {
      {"user_requested", Cause::ControllerStops, {"user_requested"}, "closed", either},
      {"remote_control_channel_closed",
       Cause::HostClosesControlChannel,
       {"remote_control_channel_closed"},
       "closed",
       {"remote_control_channel_closed"}},
      {"remote_session_closed", Cause::HostStopsBothLinger, {"remote_session_closed"}, "closed", {"user_requested"}},
      {"remote_authorization_revoked",
       Cause::HostRevokes,
       {"remote_authorization_revoked"},
       "closed",
       {"remote_authorization_revoked"}},
      {"orchestrator_handle_dropped",
       Cause::ControllerHandleDropped,
       {"orchestrator_handle_dropped"},
       "closed",
       either},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    n_->capture.sink().clear();
    n_->a_app.clear();
    b_app_.clear();
    auto gate = row.cause == Cause::HostStopsBothLinger ? std::make_shared<support::Watch<bool>>(false) : nullptr;
    peers_->reset(gate);

    std::string id;
    std::optional<services::StartedRemoteSession> held;  // a controller start the test keeps
    if (row.cause == Cause::HostStopsBothLinger) {
      held = start_lingering();
      ASSERT_TRUE(held);
      id = held->snapshot.session_id;
    } else if (row.cause == Cause::ControllerHandleDropped) {
      held = start_by_launcher();
      ASSERT_TRUE(held);
      id = held->snapshot.session_id;
    } else {
      auto started = start_by_hub();
      ASSERT_TRUE(started);
      id = started->session_id;
    }
    ASSERT_TRUE(eventually([&] { return b_state() == ServiceStateKind::Active; }));
    expect_connected(id);
    if (row.cause == Cause::ControllerStops) expect_input_and_switch(id, false);

    switch (row.cause) {
      case Cause::ControllerStops: {
        auto stopped = n_->a_app.runtime().block_on(n_->a_hub->table()->stop_session_by_id(id));
        ASSERT_TRUE(stopped.has_value()) << display_message(stopped.error());
        EXPECT_TRUE(*stopped);
        break;
      }
      case Cause::HostStopsBothLinger: {
        auto stopping = n_->b_service->stop_session();
        auto stopped = std::async(std::launch::async, [&] { return n_->b_rt.block_on(std::move(stopping)); });
        // A has ended before B's transport goes.
        EXPECT_TRUE(eventually([&] { return a_seen(id).last_phase() == row.controller_phase; }));
        gate->set(true);
        auto result = stopped.get();
        ASSERT_TRUE(result.has_value()) << display_message(result.error());
        EXPECT_TRUE(*result);
        break;
      }
      case Cause::HostClosesControlChannel: {
        auto control = peers_->channel("remote-control");
        ASSERT_TRUE(control);
        control->close();
        break;
      }
      case Cause::HostRevokes: {
        auto revoked = n_->b_rt.block_on([](services::SharedRemoteSessionService s) -> Awaitable<std::string> {
          auto finding = s->command_handle(services::RemoteSessionError::Kind::StartFailed, "no session");
          auto handle = co_await std::move(finding);
          if (!handle) co_return display_message(handle.error());
          auto revoking = handle->revoke_control(std::nullopt);
          auto r = co_await std::move(revoking);
          co_return r ? std::string("ok") : display_message(r.error());
        }(n_->b_service));
        EXPECT_EQ(revoked, "ok");
        break;
      }
      case Cause::ControllerHandleDropped:
        held.reset();
        break;
    }

    // Both sides reach their final phase, and B's service is free again.
    EXPECT_TRUE(eventually([&] { return a_seen(id).last_phase() == row.controller_phase; }))
        << joined(a_seen(id).phases());
    EXPECT_TRUE(eventually([&] { return b_seen(id).last_phase() == row.host_phase; })) << joined(b_seen(id).phases());
    EXPECT_TRUE(eventually([&] { return b_state() == ServiceStateKind::Idle; }));
    EXPECT_TRUE(eventually([&] { return n_->a_app.runtime().block_on(n_->a_hub->table()->services()).empty(); }));
    const auto a_reason = end_reason("controller", id), b_reason = end_reason("host", id);
    ASSERT_TRUE(a_reason && b_reason) << n_->logged();
    EXPECT_NE(std::ranges::find(row.controller_reasons, *a_reason), row.controller_reasons.end()) << *a_reason << "\n"
                                                                                                  << n_->logged();
    EXPECT_NE(std::ranges::find(row.host_reasons, *b_reason), row.host_reasons.end()) << *b_reason << "\n"
                                                                                      << n_->logged();
    if (held) {
      // A's own start ended by itself, every runtime closed within its limit.
      auto stopping = held->handle.stop("test_done");
      auto result = n_->a_app.runtime().block_on(std::move(stopping));
      EXPECT_TRUE(result.has_value()) << display_message(result.error());
    }
    if (auto peer = lingering_->get()) {
      (void)n_->a_app.runtime().block_on(peer->close_for_real());
      lingering_->set(nullptr);
    }
    expect_clean_shutdowns();
  }
}

TEST_F(OrchestratedSession, AClosedClipboardChannelLeavesTheSessionRunning) {
  auto started = start_by_hub();
  ASSERT_TRUE(started);
  const std::string id = started->session_id;
  ASSERT_TRUE(eventually([&] { return b_state() == ServiceStateKind::Active; }));
  expect_connected(id);
  auto clipboard = peers_->channel("remote-clipboard");
  ASSERT_TRUE(clipboard);
  clipboard->close();
  // Its end is no failure: the clipboard tasks end, and nothing else does.
  EXPECT_TRUE(eventually([&] { return clipboard->ready_state() == DataChannelState::Closed; }));
  // Both sides go on: input reaches B's X server, a switch is committed, nothing ended.
  expect_input_and_switch(id, true);
  EXPECT_EQ(a_seen(id).last_phase(), "connected");
  EXPECT_EQ(b_seen(id).last_phase(), "connected");
  EXPECT_FALSE(end_reason("controller", id));
  EXPECT_FALSE(end_reason("host", id));
  auto ended = n_->a_app.runtime().block_on(n_->a_hub->table()->stop_session_by_id(id));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(end_reason("controller", id), "user_requested");
}

// The host's command to its running session (approve, restrict), through B's service; "ok" or
// the failure's text.
template <typename Op>
std::string host_command(TwoNodes& n, Op op) {
  return n.b_rt.block_on([](services::SharedRemoteSessionService s, Op op) -> Awaitable<std::string> {
    auto finding = s->command_handle(services::RemoteSessionError::Kind::StartFailed, "no session");
    auto handle = co_await std::move(finding);
    if (!handle) co_return display_message(handle.error());
    auto running = op(*handle);
    auto r = co_await std::move(running);
    co_return r ? std::string("ok") : display_message(r.error());
  }(n.b_service, std::move(op)));
}

// Control ends with its grant on both sides and the session stays, view only, until the person
// at the host approves again; the host's restriction to viewing ("协作" off) keeps the session
// too, and its approval gives control back.
TEST_F(OrchestratedSession, ControlEndsWithItsGrantAndOnlyTheHostGivesItBack) {
  auto started = start_by_hub();
  ASSERT_TRUE(started);
  const std::string id = started->session_id;
  ASSERT_TRUE(eventually([&] { return b_state() == ServiceStateKind::Active; }));
  expect_connected(id);
  const auto control = [&](const Seen& s) { return s.snapshots.back()["controlAllowed"].get<bool>(); };
  const auto mode = [&](const Seen& s) { return s.snapshots.back()["mode"].get<std::string>(); };
  const auto send_move = [&](double x) {
    const std::uint64_t grant = a_seen(id).snapshots.back()["grantVersion"].get<std::uint64_t>();
    RemoteInputFrame frame{id, grant, ++input_seq_, input_event::MouseMove{display_of(id, false), x, 0.5}};
    return n_->a_app.runtime().block_on(n_->a_hub->table()->session_send_input(frame));
  };

  // The grant's lifetime passes on the clock both sides read.
  n_->server->clock().advance(std::chrono::seconds(kHandshakeControlSeconds));
  EXPECT_TRUE(eventually([&] { return !control(a_seen(id)) && !control(b_seen(id)); }))
      << a_seen(id).snapshots.back().dump() << "\n"
      << b_seen(id).snapshots.back().dump();
  EXPECT_EQ(mode(a_seen(id)), "view");
  EXPECT_EQ(mode(b_seen(id)), "view");
  EXPECT_EQ(a_seen(id).last_phase(), "connected");
  EXPECT_EQ(b_seen(id).last_phase(), "connected");
  EXPECT_FALSE(send_move(0.25).has_value());  // input is not sent any more
  EXPECT_TRUE(logged(kOrchestratorTarget,
                     "远程控制授权已到期，会话转为仅观看: role=controller session=" + id + " grant_version=" +
                         std::to_string(a_seen(id).snapshots.back()["grantVersion"].get<std::uint64_t>())))
      << n_->logged();

  // The host's approval: control again on both sides, and input reaches B's X server.
  EXPECT_EQ(host_command(*n_, [](SessionOrchestratorHandle& h) { return h.approve_control(60); }), "ok");
  EXPECT_TRUE(eventually([&] { return control(a_seen(id)) && control(b_seen(id)); }));
  auto sent = send_move(0.25);
  ASSERT_TRUE(sent.has_value()) << display_message(sent.error());
  EXPECT_EQ(desktop_->pointer_after_move({160, 240}), std::make_pair(160, 240));

  // Restricted to viewing: a granting DECISION without keyboard and mouse; nothing ends.
  EXPECT_EQ(host_command(*n_, [](SessionOrchestratorHandle& h) { return h.restrict_to_viewing(); }), "ok");
  EXPECT_TRUE(eventually([&] { return !control(a_seen(id)) && !control(b_seen(id)); }));
  EXPECT_FALSE(send_move(0.5).has_value());
  EXPECT_EQ(host_command(*n_, [](SessionOrchestratorHandle& h) { return h.approve_control(60); }), "ok");
  EXPECT_TRUE(eventually([&] { return control(a_seen(id)) && control(b_seen(id)); }));
  sent = send_move(0.125);
  ASSERT_TRUE(sent.has_value()) << display_message(sent.error());
  EXPECT_EQ(desktop_->pointer_after_move({80, 240}), std::make_pair(80, 240));
  EXPECT_EQ(a_seen(id).last_phase(), "connected");
  EXPECT_EQ(b_seen(id).last_phase(), "connected");
  EXPECT_FALSE(end_reason("controller", id));
  EXPECT_FALSE(end_reason("host", id));
}

// A restriction to viewing holds as long as the session runs: its grant is renewed before it
// runs out, on both sides, and the session stays connected and view only.
TEST_F(OrchestratedSession, ARestrictionToViewingOutlivesItsGrant) {
  auto started = start_by_hub();
  ASSERT_TRUE(started);
  const std::string id = started->session_id;
  ASSERT_TRUE(eventually([&] { return b_state() == ServiceStateKind::Active; }));
  expect_connected(id);
  const auto control = [&](const Seen& s) { return s.snapshots.back()["controlAllowed"].get<bool>(); };
  const auto version = [&](const Seen& s) { return s.snapshots.back()["grantVersion"].get<std::uint64_t>(); };
  EXPECT_EQ(host_command(*n_, [](SessionOrchestratorHandle& h) { return h.restrict_to_viewing(); }), "ok");
  ASSERT_TRUE(eventually([&] { return !control(a_seen(id)) && !control(b_seen(id)); }));
  ASSERT_TRUE(eventually([&] { return version(a_seen(id)) == version(b_seen(id)); }));
  for (int hour = 1; hour <= 2; ++hour) {
    SCOPED_TRACE(hour);
    const std::uint64_t before = version(b_seen(id));
    n_->server->clock().advance(std::chrono::seconds(kMaxApproveTtlSeconds - kViewingRenewalLeadSeconds + 1));
    EXPECT_TRUE(eventually([&] { return version(a_seen(id)) > before && version(b_seen(id)) > before; }))
        << a_seen(id).snapshots.back().dump() << "\n"
        << b_seen(id).snapshots.back().dump();
    EXPECT_FALSE(control(a_seen(id)));
    EXPECT_FALSE(control(b_seen(id)));
  }
  EXPECT_EQ(a_seen(id).last_phase(), "connected");
  EXPECT_EQ(b_seen(id).last_phase(), "connected");
  // The host gives control back as before.
  EXPECT_EQ(host_command(*n_, [](SessionOrchestratorHandle& h) { return h.approve_control(60); }), "ok");
  EXPECT_TRUE(eventually([&] { return control(a_seen(id)) && control(b_seen(id)); }));
  EXPECT_FALSE(end_reason("controller", id));
  EXPECT_FALSE(end_reason("host", id));
}

}  // namespace
}  // namespace velmar::remote_control
