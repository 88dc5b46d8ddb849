// Host sessions end to end: the host listener and start_host_session against the local
// rendezvous server and signaling hub on 127.0.0.1, a controller made of the real controller
// pieces (resolve, signaling, handshake, controller channel runtime, video runtime), real
// WebRTC pinned to loopback, capture and injection on the test's X display.

#include "services/host_session_start.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "database/app_config.hpp"
#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/session_grant.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/session/channel_tasks.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"
#include "services/authorization_status.hpp"
#include "services/connection_approval.hpp"
#include "services/host_listener.hpp"
#include "services/proof_failure_guard.hpp"
#include "support/base64url.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/child_process.hpp"
#include "testing/delegating_peer.hpp"
#include "testing/eventually.hpp"
#include "testing/heap_peak.hpp"
#include "testing/recording_app.hpp"
#include "testing/session_host.hpp"
#include "testing/test_server.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using velmar::testing::eventually;
using namespace velmar::testing;
using support::Awaitable;

constexpr std::string_view kSessionTarget = "velmar_lib::services::remote_session";

// The stage names of one start: from its session_start line to its session_runtimes_ready line.
std::vector<std::string> stages_of(const std::vector<std::string>& texts, const std::string& session_id) {
  std::vector<std::string> out;
  const std::string prefix = "远程连接阶段: role=host stage=";
  bool inside = false;
  for (const auto& t : texts) {
    if (!t.starts_with(prefix)) continue;
    const auto name = t.substr(prefix.size(), t.find(' ', prefix.size()) - prefix.size());
    if (t == prefix + "session_start session=" + session_id) inside = true;
    if (!inside) continue;
    out.push_back(name);
    if (t == prefix + "session_runtimes_ready session=" + session_id) break;
  }
  return out;
}

TEST(HostSessionEndToEnd, EachAccessModeRunsAndTheListenerServesTheNextTicket) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  Hosting h;
  HostListenerTask listener(h.rt.executor(), h.inputs());
  support::Runtime controller_rt{2};
  struct Run {
    Access access;
    domain::RemoteMode mode;
  };
  const Run runs[] = {{Access::OneTime, domain::RemoteMode::RequestControl},
                      {Access::Permanent, domain::RemoteMode::RequestControl},
                      {Access::Manual, domain::RemoteMode::RequestControl},
                      {Access::OneTime, domain::RemoteMode::View}};
  const std::vector<std::string> password_stages{
      "session_start",       "channel_setup_start",    "input_injector_ready",    "signaling_connected",
      "data_channels_ready", "handshake_start",        "channel_runtime_started", "handshake_complete",
      "video_setup_start",   "display_topology_ready", "video_runtime_started",   "session_runtimes_ready"};
  for (const auto& run : runs) {
    SCOPED_TRACE(static_cast<int>(run.access));
    auto outcome = controller_rt.block_on(
        run_controller(controller_rt, h.server->port(), h.device_code(), h.server->clock(), run.access, run.mode));
    ASSERT_EQ(outcome.failure, "") << h.capture.sink().lines(spdlog::level::info);
    EXPECT_GE(outcome.displays, 1u);
    EXPECT_GE(outcome.presented_frames, 1u);

    auto expected_stages = password_stages;
    if (run.access == Access::Manual) {
      const auto at = std::find(expected_stages.begin(), expected_stages.end(), "channel_runtime_started") + 1;
      expected_stages.insert(at, {"manual_approval_grant_start", "manual_approval_grant_complete"});
    }
    EXPECT_EQ(stages_of(h.capture.sink().texts(kSessionTarget), outcome.session_id), expected_stages);

    const auto first = h.events->first_of(outcome.session_id);
    ASSERT_TRUE(first.has_value());
    if (run.mode == domain::RemoteMode::View) {
      EXPECT_EQ((*first)["phase"], "connecting");
      EXPECT_EQ((*first)["controlAllowed"], false);
      EXPECT_EQ(outcome.authorization.state, rc::SessionConnectionState::ConnectedForViewing);
    } else {
      EXPECT_EQ((*first)["phase"], "connected");
      EXPECT_EQ((*first)["controlAllowed"], true);
      EXPECT_EQ((*first)["grantVersion"], 2);
      EXPECT_EQ((*first)["role"], "host");
      // The controller holds control too: at once for a password, by the host's DECISION after
      // a manual approval (which came after the first grant had expired).
      EXPECT_EQ(outcome.authorization.state, rc::SessionConnectionState::ConnectedWithControl);
      EXPECT_EQ(outcome.authorization.grant.version, 2u);
    }
    // The controller has left: the service returns to Idle and the listener listens again. The
    // service says so in its log just after it turns Idle, so both are waited for.
    const auto resumed_lines = [&h] {
      return std::ranges::count(h.capture.sink().texts(kSessionTarget),
                                std::string("远程会话后台任务已结束，Host 已恢复 rendezvous 在线登记"));
    };
    eventually([&] { return h.rt.block_on(h.service->state_kind()) == ServiceStateKind::Idle && resumed_lines() != 0; },
               10s);
    EXPECT_EQ(h.rt.block_on(h.service->state_kind()), ServiceStateKind::Idle);
    EXPECT_EQ(resumed_lines(), 1);
    h.capture.sink().clear();
  }
  EXPECT_EQ(h.approval->asked, 1);
  EXPECT_TRUE(h.rt.block_on(listener.stop(10s)));
}

// "协作" off: a request for control that the host accepts (by password or by the person at
// the host) is kept to viewing from its first DECISION on; the host never shows control, and
// the picture goes on.
TEST(HostSessionEndToEnd, WithCollaborationOffAnAcceptedSessionNeverHasControl) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  Hosting h;
  auto inputs = h.inputs();
  inputs.collaboration = std::make_shared<HostCollaboration>();
  inputs.collaboration->set_enabled(false);
  const auto collaboration = inputs.collaboration;
  HostListenerTask listener(h.rt.executor(), std::move(inputs));
  support::Runtime controller_rt{2};
  for (const Access access : {Access::Manual, Access::OneTime}) {
    SCOPED_TRACE(static_cast<int>(access));
    auto outcome =
        controller_rt.block_on(run_controller(controller_rt, h.server->port(), h.device_code(), h.server->clock(),
                                              access, domain::RemoteMode::RequestControl, true));
    ASSERT_EQ(outcome.failure, "");
    EXPECT_GE(outcome.presented_frames, 1u);
    ASSERT_TRUE(outcome.first_decision.has_value());
    EXPECT_EQ(*outcome.first_decision, rc::SessionConnectionState::ConnectedForViewing);
    const auto holds = [&outcome](domain::RemoteCapability c) {
      return std::ranges::find(outcome.first_decision_grant.capabilities, c) !=
             outcome.first_decision_grant.capabilities.end();
    };
    for (const auto c : {domain::RemoteCapability::KeyboardMouse, domain::RemoteCapability::ClipboardRead,
                         domain::RemoteCapability::ClipboardWrite})
      EXPECT_FALSE(holds(c)) << domain::wire_name(c);
    EXPECT_TRUE(holds(domain::RemoteCapability::ViewScreen));
    // A password's control was raised at the handshake on both sides (version 2): the host's
    // DECISION is the next one. After a manual approval the DECISION is the first raise.
    EXPECT_EQ(outcome.first_decision_grant.version, access == Access::Manual ? 2u : 3u);
    EXPECT_EQ(outcome.authorization.state, rc::SessionConnectionState::ConnectedForViewing);
    const auto snapshots = h.events->all_of(outcome.session_id);
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(snapshots.front()["phase"], "connected");
    for (const auto& s : snapshots) EXPECT_EQ(s["controlAllowed"], false) << s.dump();
    // Turned on, the switch gives control back to what it kept to viewing: the start marked it.
    EXPECT_TRUE(collaboration->take_kept(outcome.session_id));
    eventually([&] { return h.rt.block_on(h.service->state_kind()) == ServiceStateKind::Idle; }, 10s);
    h.capture.sink().clear();
  }
  EXPECT_TRUE(h.rt.block_on(listener.stop(10s)));
}

// The controller of KilledControllerEndsTheHostsSession, in a process of its own: it joins the
// session, says so, and then waits to be killed.
TEST(HostSessionEndToEnd, DISABLED_ControllerToBeKilled) {
  const char* port = std::getenv("VELMAR_KILLED_CONTROLLER_PORT");
  const char* code = std::getenv("VELMAR_KILLED_CONTROLLER_CODE");
  const char* now = std::getenv("VELMAR_KILLED_CONTROLLER_NOW");
  if (!port || !code || !now) GTEST_SKIP() << "run by KilledControllerEndsTheHostsSession";
  // With VELMAR_KILLED_CONTROLLER_ASKS it asks the person at the host and is killed while it waits.
  const bool asks = std::getenv("VELMAR_KILLED_CONTROLLER_ASKS") != nullptr;
  support::Runtime rt{2};
  const auto clock = support::ManualWallClock::at_unix_seconds(std::atoll(now));
  auto joined = rt.block_on([](support::Runtime& rt, unsigned short port, std::string code,
                               const support::WallClock& clock, bool asks) -> Awaitable<std::string> {
    // Each operation named before its await (see run_controller).
    auto resolving = resolve_as_controller(port, std::move(code), clock, domain::RemoteMode::RequestControl);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return resolved.error();
    auto linking = connect_as_controller(*resolved);
    auto linked = co_await std::move(linking);
    if (!linked) co_return linked.error();
    if (asks) {
      std::printf("asking %s\n", resolved->session_id.c_str());
      std::fflush(stdout);
    }
    auto shaking = controller_handshake(*resolved, linked->signaling, *linked->data.control,
                                        asks ? Access::Manual : Access::OneTime);
    auto shaken = co_await std::move(shaking);
    if (!shaken) co_return shaken.error();
    auto runtime =
        start_controller_channels(rt.executor(), *resolved, linked->data, std::move(*shaken), Access::OneTime, clock);
    auto waiting = runtime.wait_for_display_info(20s);
    auto info = co_await std::move(waiting);
    if (!info) co_return "display info: " + rc::display_message(info.error());
    std::printf("in session %s\n", resolved->session_id.c_str());
    std::fflush(stdout);
    // Receives the host's video without decoding it, until the kill.
    for (;;) (void)co_await support::sleep_for(1s);
  }(rt, static_cast<unsigned short>(std::atoi(port)), code, clock, asks));
  std::printf("failed: %s\n", joined.c_str());
  std::fflush(stdout);
}

// The controller of DISABLED_ControllerToBeKilled for h's host, started in a process of its own,
// once it is in its session (or, asking for approval, once it asks), with the session's id; no
// process and what it said instead when it failed.
std::pair<std::unique_ptr<velmar::testing::ChildProcess>, std::string> controller_to_kill(Hosting& h, bool asks) {
  ::setenv("VELMAR_KILLED_CONTROLLER_PORT", std::to_string(h.server->port()).c_str(), 1);
  ::setenv("VELMAR_KILLED_CONTROLLER_CODE", h.device_code().c_str(), 1);
  ::setenv("VELMAR_KILLED_CONTROLLER_NOW",
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(h.server->clock().now().time_since_epoch()).count())
               .c_str(),
           1);
  if (asks)
    ::setenv("VELMAR_KILLED_CONTROLLER_ASKS", "1", 1);
  else
    ::unsetenv("VELMAR_KILLED_CONTROLLER_ASKS");
  ::setenv("REMOTE_UDP_BIND_ADDRESSES", "127.0.0.1:0", 1);
  auto child = velmar::testing::ChildProcess::spawn(
      std::filesystem::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=HostSessionEndToEnd.DISABLED_ControllerToBeKilled", "--gtest_also_run_disabled_tests"});
  ::unsetenv("VELMAR_KILLED_CONTROLLER_ASKS");
  if (!child) return {nullptr, "the controller could not be started"};
  const std::string said = asks ? "asking " : "in session ";
  std::optional<std::string> line;
  for (int i = 0; i < 200 && !(line && (line->starts_with(said) || line->starts_with("failed: "))); ++i)
    line = child->read_line(60s);
  if (!line || !line->starts_with(said)) return {nullptr, line.value_or("no line") + child->read_rest(1s)};
  return {std::move(child), line->substr(said.size())};
}

// A controller that dies without a word (kill -9) leaves nothing that closes the session: the
// host ends it once the peer connection brings nothing more, stops sending video and listens
// again for the next controller.
TEST(HostSessionEndToEnd, KilledControllerEndsTheHostsSession) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  Hosting h;
  HostListenerTask listener(h.rt.executor(), h.inputs());
  auto [child, session_id] = controller_to_kill(h, false);
  ASSERT_TRUE(child) << session_id;

  const auto sent_frames = [&h] {
    std::size_t n = 0;
    for (const auto& t : h.capture.sink().texts("velmar_lib::remote_control::video_runtime"))
      if (t.find("stage=frame_send_progress") != std::string::npos) ++n;
    return n;
  };
  // A still screen sends a few frames a second, and every 30th is logged.
  eventually([&] { return sent_frames() >= 2; }, 60s);
  ASSERT_GE(sent_frames(), 2u);
  ASSERT_EQ(h.rt.block_on(h.service->state_kind()), ServiceStateKind::Active);

  child->kill_and_wait();
  const auto closed = [&] {
    auto last = h.events->last_of(session_id);
    return last && (*last)["phase"] == "closed" && h.rt.block_on(h.service->state_kind()) == ServiceStateKind::Idle;
  };
  ASSERT_TRUE(eventually(closed, 15s)) << h.capture.sink().lines(spdlog::level::info);
  // The host video runtime has stopped: no frame goes out any more.
  const auto frames_at_end = sent_frames();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sent_frames(), frames_at_end);

  // The listener listens again: the next controller gets its session.
  support::Runtime controller_rt{2};
  auto next = controller_rt.block_on(run_controller(controller_rt, h.server->port(), h.device_code(), h.server->clock(),
                                                    Access::OneTime, domain::RemoteMode::RequestControl));
  EXPECT_EQ(next.failure, "");
  EXPECT_GE(next.presented_frames, 1u);
  EXPECT_TRUE(h.rt.block_on(listener.stop(10s)));
}

// The person at the host takes the time the card gives them: an approval given after most of
// its 60 s (a real wait: the quiet-peer limit counts real time) still gives the session and its
// picture. A controller that goes away while its card is up, whether its start is abandoned (its
// window closed) or its process is killed, takes the card down and leaves the host idle; an
// answer given then says it came too late and starts nothing.
TEST(HostSessionEndToEnd, AnApprovalWaitsForThePersonAndGoesWithTheController) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  Hosting h;
  RecordingApp shell;
  auto approvals = std::make_shared<ConnectionApprovalService>(shell, &h.rt.blocking_pool());
  auto inputs = h.inputs();
  inputs.approval = approvals;
  // A device's requests rest a second, not a minute, after its card ends unapproved.
  inputs.approval_rest = 1s;
  HostListenerTask listener(h.rt.executor(), std::move(inputs));
  const auto waiting = [&] { return approvals->pending_requests().value(); };
  const auto idle = [&] { return h.rt.block_on(h.service->state_kind()) == ServiceStateKind::Idle; };
  const auto answer_late = [&](const std::string& session_id) {
    auto answered = approvals->respond(session_id, true);
    ASSERT_FALSE(answered);
    EXPECT_EQ(display_message(answered.error()), "连接申请响应已失效");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(idle());
    // The pages learn only that the session failed.
    const auto snapshots = h.events->all_of(session_id);
    ASSERT_FALSE(snapshots.empty()) << "no snapshot of the session";
    for (const auto& snapshot : snapshots) EXPECT_EQ(snapshot["phase"], "failed");
  };
  support::Runtime controller_rt{2};

  // Accepted after 50 s.
  {
    auto controller = std::async(std::launch::async, [&] {
      return controller_rt.block_on(run_controller(controller_rt, h.server->port(), h.device_code(), h.server->clock(),
                                                   Access::Manual, domain::RemoteMode::RequestControl));
    });
    ASSERT_TRUE(eventually([&] { return waiting().size() == 1; }, 30s)) << h.capture.sink().lines(spdlog::level::info);
    const std::string session_id = waiting().front().session_id;
    std::this_thread::sleep_for(50s);
    ASSERT_EQ(waiting().size(), 1u) << h.capture.sink().lines(spdlog::level::info);
    ASSERT_TRUE(approvals->respond(session_id, true));
    const auto outcome = controller.get();
    ASSERT_EQ(outcome.failure, "") << h.capture.sink().lines(spdlog::level::info);
    EXPECT_EQ(outcome.session_id, session_id);
    EXPECT_GE(outcome.presented_frames, 1u);
    EXPECT_EQ(outcome.authorization.state, rc::SessionConnectionState::ConnectedWithControl);
    ASSERT_TRUE(eventually(idle, 20s));
  }

  // The controller's start abandoned while its card is up, as when its window is closed.
  {
    auto controller = support::spawn(controller_rt.executor(),
                                     run_controller(controller_rt, h.server->port(), h.device_code(), h.server->clock(),
                                                    Access::Manual, domain::RemoteMode::RequestControl));
    ASSERT_TRUE(eventually([&] { return waiting().size() == 1; }, 30s)) << h.capture.sink().lines(spdlog::level::info);
    const std::string session_id = waiting().front().session_id;
    controller_rt.block_on(controller.shutdown(5s));
    EXPECT_TRUE(eventually([&] { return waiting().empty() && idle(); }, 30s))
        << h.capture.sink().lines(spdlog::level::info);
    answer_late(session_id);
    std::this_thread::sleep_for(1500ms);  // past the rest that ending unapproved started
  }

  // The controller killed while its card is up.
  {
    auto [child, session_id] = controller_to_kill(h, true);
    ASSERT_TRUE(child) << session_id;
    ASSERT_TRUE(eventually([&] { return waiting().size() == 1; }, 30s)) << h.capture.sink().lines(spdlog::level::info);
    std::this_thread::sleep_for(3s);  // the card has been read a while
    child->kill_and_wait();
    // Well before the card's own 60 s.
    EXPECT_TRUE(eventually([&] { return waiting().empty() && idle(); }, 30s))
        << h.capture.sink().lines(spdlog::level::info);
    answer_late(session_id);
  }
  // The host tells what ended the two: the controller went, no authentication failed.
  const auto host_lines = h.capture.sink().texts("velmar_lib::remote_control::host_handshake");
  EXPECT_EQ(std::ranges::count(host_lines, "Host 握手拒绝: reason_code=authentication_failed detail=controller_left"),
            2);
  EXPECT_EQ(std::ranges::count(host_lines, "Host 握手拒绝: reason_code=authentication_failed"), 0);
  EXPECT_TRUE(h.rt.block_on(listener.stop(10s)));
}

TEST(HostSessionStart, BindingAndSignalingFailures) {
  Hosting h;
  auto make_ticket = [&h](std::string host_id, std::string endpoint) {
    rc::ValidatedRendezvousTicket t;
    t.session_id = "ses_x";
    t.controller_device_id = "ed25519-sha256:controller";
    t.host_device_id = std::move(host_id);
    t.host_public_key = h.key->public_key_text();
    t.host_platform = "linux";
    t.capabilities = {domain::RemoteCapability::ViewScreen};
    t.signaling_endpoint = std::move(endpoint);
    t.bearer_token = std::string(43, 't');
    return t;
  };
  auto start = [&h](rc::ValidatedRendezvousTicket t, HostStartLimits limits) {
    HostSessionInputs in;
    in.app = h.events;
    in.store = h.store;
    in.ticket = std::move(t);
    in.identity = h.identity;
    in.signing_key = h.key;
    in.verifier = std::make_shared<TwoSecrets>();
    in.clock = std::make_shared<rc::SessionClock>(h.server->clock());
    in.runtime = &h.rt;
    in.limits = limits;
    in.environment = &kLoopback;
    return h.rt.block_on([](HostSessionInputs in) -> Awaitable<std::string> {
      auto r = co_await start_host_session(std::move(in));
      co_return r ? std::string("started") : display_message(r.error());
    }(std::move(in)));
  };
  // A ticket for another host fails before any network step.
  EXPECT_EQ(start(make_ticket("ed25519-sha256:someone-else", "ws://127.0.0.1:9/v1/signaling/ws"), {}),
            "启动远程会话失败: rendezvous 票据绑定的 Host 身份不匹配");
  if (!has_display()) GTEST_SKIP() << "the later steps need an X display";
  // A signaling service that never answers: the connection limit names its label.
  boost::asio::io_context silent_io;
  boost::asio::ip::tcp::acceptor silent(silent_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = silent.local_endpoint().port();
  const std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent_port) + "/v1/signaling/ws";
  auto expired = start(make_ticket(h.key->device_id(), silent_url), HostStartLimits{300ms, 40s});
  EXPECT_EQ(expired, "启动远程会话失败: 被控端 信令 WebSocket 连接 超时，已取消本次请求并恢复在线监听");

  // A real ticket whose controller never comes: the data channel limit names its label.
  auto in = h.inputs();
  auto listening = std::async(std::launch::async, [&] { return h.rt.block_on(rc::host_listen_once(*in.listen)); });
  auto url = domain::parse_rendezvous_endpoint(
      "http://127.0.0.1:" + std::to_string(h.server->port()) + "/v1/rendezvous/resolve", 10, 0);
  const rc::RendezvousClient resolver{std::move(url.value()),
                                      std::move(rc::build_rendezvous_http_client(10, 0).value())};
  rc::RendezvousResolveRequest request;
  request.device_code = h.device_code();
  request.controller_device_id = "ed25519-sha256:absent-controller";
  request.mode = domain::RemoteMode::View;
  request.requested_capabilities = domain::default_capabilities(domain::RemoteMode::View, false);
  request.protocol_version = 1;
  ASSERT_TRUE(
      h.rt.block_on(rc::resolve_rendezvous_ticket_with_retry(resolver, request, h.server->clock())).has_value());
  auto outcome = listening.get();
  ASSERT_TRUE(std::holds_alternative<rc::ValidatedRendezvousTicket>(outcome));
  auto no_channels = start(std::move(std::get<rc::ValidatedRendezvousTicket>(outcome)), HostStartLimits{20s, 500ms});
  EXPECT_EQ(no_channels, "启动远程会话失败: 被控端 WebRTC DataChannel 就绪 超时，已取消本次请求并恢复在线监听");
}

// A host whose start fails before it has signaling (here its display cannot be opened, so it
// has no input injector) tells the waiting controller at once, through signaling, with the
// reason of a host that could not start; the controller does not wait its limit.
TEST(HostSessionStart, AStartThatFailsBeforeSignalingTellsTheController) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  Hosting h;
  support::Runtime controller_rt{2};
  auto in = h.inputs();
  auto listening = std::async(std::launch::async, [&] { return h.rt.block_on(rc::host_listen_once(*in.listen)); });
  auto resolved = controller_rt.block_on(
      resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(), domain::RemoteMode::View));
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  auto outcome = listening.get();
  ASSERT_TRUE(std::holds_alternative<rc::ValidatedRendezvousTicket>(outcome));
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4711", 1);  // no X server there
  auto hosting = std::async(std::launch::async,
                            [&h, &in, ticket = std::move(std::get<rc::ValidatedRendezvousTicket>(outcome))]() mutable {
                              auto r = h.rt.block_on(handle_host_ticket(std::move(ticket), in));
                              return r ? std::string("started") : display_message(r.error());
                            });
  // The controller's side: signaling, then the wait for the channels, bounded well below the
  // host's own data-channel limit.
  const std::string seen = controller_rt.block_on([](rc::ValidatedRendezvousTicket ticket) -> Awaitable<std::string> {
    auto connecting = rc::connect_signaling(rc::signaling_connect_options(ticket.signaling_endpoint, ticket.session_id,
                                                                          rc::SignalingRole::Controller,
                                                                          ticket.bearer_token, ticket.transport));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return "signaling: " + display_message(connected.error());
    auto taking = support::with_timeout(15s, connected->take_data_channels());
    auto channels = co_await std::move(taking);
    if (!channels) co_return std::string("still waiting for the channels");
    if (*channels) co_return std::string("channels");
    co_return display_message(channels->error());
  }(std::move(*resolved)));
  const std::string start_text = hosting.get();
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(start_text.starts_with("启动远程会话失败: 创建 Host 原生输入注入器失败: ")) << start_text;
  EXPECT_EQ(seen, "远控数据通道不可用: 远端信令 CLOSE: host_start_failed")
      << h.capture.sink().lines(spdlog::level::info);
  EXPECT_EQ(h.rt.block_on(h.service->state_kind()), ServiceStateKind::Idle);
}

// The host's real WebRTC peer, wrapped in `Peer`: a peer factory for a start.
template <typename Peer>
Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> wrapped_peer(rc::WebRtcTransportConfig config,
                                                                                rc::SignalingRole role) {
  auto made = co_await rc::create_webrtc_signaling_peer(std::move(config), role);
  if (!made) co_return made;
  co_return std::make_shared<Peer>(std::move(*made));
}

// The host's real WebRTC peer, only without its video track: a start over it reaches
// video_setup_start with nothing to send frames on.
class WithoutVideoTrack final : public DelegatingPeer {
 public:
  using DelegatingPeer::DelegatingPeer;
  std::optional<rc::HostVideoTrackInfo> local_video_track() const override { return std::nullopt; }
  std::shared_ptr<rc::RtpPacketWriter> video_writer() const override { return nullptr; }
  std::shared_ptr<rc::VideoFeedback> video_feedback() const override { return nullptr; }
};

// The host's real WebRTC peer, taking an offer whose certificate fingerprint is not the one the
// controller's connection shows: the DTLS connection comes up (the stack takes any certificate),
// and only the host's binding sees that it is not the connection the description names.
class ForeignCertificateInOffer final : public DelegatingPeer {
 public:
  using DelegatingPeer::DelegatingPeer;
  Awaitable<std::expected<void, SignalingError>> apply_remote_offer(std::string sdp) override {
    std::string other = "a=fingerprint:sha-256 ";
    for (int i = 0; i < 32; ++i) other += i ? ":AB" : "AB";
    for (std::size_t at = sdp.find("a=fingerprint:"); at != std::string::npos; at = sdp.find("a=fingerprint:", at + 1))
      sdp.replace(at, sdp.find_first_of("\r\n", at) - at, other);
    return peer_->apply_remote_offer(std::move(sdp));
  }
};

// A PROVE sent as the first message, before any HELLO.
std::string early_prove(const rc::ValidatedRendezvousTicket& ticket) {
  const auto key = controller_key();
  rc::Prove prove;
  prove.session_id = ticket.session_id;
  std::string secret = "c2VjcmV0";
  prove.one_time_secret = support::SecretBuffer::take_string(secret);
  prove.requested_mode = ticket.mode;
  prove.requested_capabilities = ticket.capabilities;
  prove.controller_public_key = key.public_key_text();
  prove.controller_fingerprint = key.device_id();
  prove.signature = "c2lnbmF0dXJl";
  return std::string(rc::serialize_handshake_message(rc::SessionHandshakeMessage(std::move(prove))).value().view());
}

// What the controller saw of a failed host start: the first text on the control channel
// after its script.
struct ControllerView {
  std::string failure;
  std::string control_text;
};

enum class Script { ProveFirst, PasswordHandshake, FloodFile, FloodClipboard };

Awaitable<ControllerView> controller_until_closed(rc::ValidatedRendezvousTicket ticket, Script script) {
  ControllerView view;
  auto linking = connect_as_controller(ticket);
  auto linked = co_await std::move(linking);
  if (!linked) {
    view.failure = std::move(linked.error());
    co_return view;
  }
  if (script == Script::ProveFirst) {
    auto sending = linked->data.control->send_text(early_prove(ticket));
    (void)co_await std::move(sending);
    for (;;) {
      auto reading = support::with_timeout(15s, linked->data.control->next_event());
      auto event = co_await std::move(reading);
      if (!event || !*event) break;
      if ((*event)->kind == rc::DataChannelEvent::Kind::Message) {
        view.control_text.assign((*event)->payload.begin(), (*event)->payload.end());
        break;
      }
    }
  } else if (script == Script::FloodFile || script == Script::FloodClipboard) {
    // 64 MiB where nobody reads before the handshake, no HELLO first.
    auto& channel = script == Script::FloodFile ? linked->data.file : linked->data.clipboard;
    const std::vector<std::uint8_t> mib(1 << 20, 0x42);
    for (int i = 0; i < 64; ++i) {
      // Once the host has gone, a send would wait for its buffer to drain for good.
      auto sending = support::with_timeout(5s, channel->send_binary(mib));
      auto sent = co_await std::move(sending);
      if (!sent || !*sent) break;
    }
    // What the host did is the test's to check (its start's text). This side stays until the
    // host has closed, as a flooding peer may: leaving at once would close the channels under a
    // host that, on a busy machine, had not yet come to read them, and its start would end on
    // the closed control channel instead of on the flood.
    auto closed = support::with_timeout(20s, linked->signaling.await_signaling_task());
    (void)co_await std::move(closed);
    auto leaving =
        support::with_timeout(20s, rc::shutdown_signaling_client(std::move(linked->signaling), "controller_left"));
    (void)co_await std::move(leaving);
    co_return view;
  } else {
    auto shaking = controller_handshake(ticket, linked->signaling, *linked->data.control, Access::OneTime);
    auto shaken = co_await std::move(shaking);
    if (!shaken) view.failure = std::move(shaken.error());
  }
  // The host closes signaling; the hub passes the reason on and the controller's task ends.
  auto ending = support::with_timeout(20s, linked->signaling.await_signaling_task());
  if (!co_await std::move(ending)) view.failure = "the host never closed signaling";
  co_return view;
}

// Before the handshake nothing reads the clipboard and file channels: a controller that fills
// them instead of saying HELLO ends the start as a failed handshake, and the host does not keep
// what it sent.
TEST(HostSessionStart, MessagesBeforeTheHandshakeEndItAndAreNotKept) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  struct Row {
    const char* name;
    Script script;
    std::string label;
  };
  const Row rows[] = {{"remote-file", Script::FloodFile, "remote-file"},
                      {"remote-clipboard", Script::FloodClipboard, "remote-clipboard"}};
  Hosting h;
  support::Runtime controller_rt{2};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = h.inputs();
    auto listening = std::async(std::launch::async, [&] { return h.rt.block_on(rc::host_listen_once(*in.listen)); });
    auto resolved = controller_rt.block_on(resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(),
                                                                 domain::RemoteMode::RequestControl));
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    auto outcome = listening.get();
    ASSERT_TRUE(std::holds_alternative<rc::ValidatedRendezvousTicket>(outcome));
    PeakHeap heap;
    auto hosting = std::async(
        std::launch::async, [&h, &in, ticket = std::move(std::get<rc::ValidatedRendezvousTicket>(outcome))]() mutable {
          auto r = h.rt.block_on(handle_host_ticket(std::move(ticket), in));
          return r ? std::string("started") : display_message(r.error());
        });
    const auto view = controller_rt.block_on(controller_until_closed(std::move(*resolved), row.script));
    const std::string start_text = hosting.get();
    heap.stop();
    EXPECT_EQ(start_text, "启动远程会话失败: " + rc::early_message_text(row.label));
    EXPECT_EQ(view.failure, "");
    EXPECT_EQ(h.rt.block_on(h.service->state_kind()), ServiceStateKind::Idle);
    // Both ends live in this process: the sender's buffers count too, and still it is far below
    // the 64 MiB that went out.
    EXPECT_LT(heap.growth(), std::size_t{32} << 20) << heap.growth();
  }
}

TEST(HostSessionStart, HandshakeAndVideoFailuresCloseSignalingWithTheirReason) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  struct Row {
    const char* name;
    Script script;
    std::string start_text;
    std::string close_reason;
    std::string reject_reason;  // of the REJECT on the control channel; empty: none expected
    std::string controller_failure = "";
    rc::SignalingPeerFactory peer = nullptr;  // the host's, when not the real one
  };
  const Row rows[] = {
      {"PROVE before HELLO", Script::ProveFirst, "启动远程会话失败: Host 等待 HELLO 时收到错误的消息类型",
       "host_handshake_failed", "authentication_failed"},
      {"no video track", Script::PasswordHandshake, "启动远程会话失败: Host 视频轨道不可用",
       "host_video_track_unavailable", "", "", &wrapped_peer<WithoutVideoTrack>},
      // Refused like every other handshake: the controller reads the REJECT's reason at once.
      {"a certificate other than the offer names", Script::PasswordHandshake,
       "启动远程会话失败: DTLS 连接校验失败: WebRTC 操作失败: 对端 DTLS 证书与会话描述不符", "host_handshake_failed",
       "", "handshake: 远端拒绝了握手认证", &wrapped_peer<ForeignCertificateInOffer>},
  };
  Hosting h;
  support::Runtime controller_rt{2};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = h.inputs();
    if (row.peer)
      in.start = [peer = row.peer](HostSessionInputs start) -> Awaitable<StartResult> {
        start.signaling_seams.peer_factory = peer;
        auto starting = start_host_session(std::move(start));
        co_return co_await std::move(starting);
      };
    auto listening = std::async(std::launch::async, [&] { return h.rt.block_on(rc::host_listen_once(*in.listen)); });
    auto resolved = controller_rt.block_on(resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(),
                                                                 domain::RemoteMode::RequestControl));
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    auto outcome = listening.get();
    ASSERT_TRUE(std::holds_alternative<rc::ValidatedRendezvousTicket>(outcome));
    auto hosting = std::async(
        std::launch::async, [&h, &in, ticket = std::move(std::get<rc::ValidatedRendezvousTicket>(outcome))]() mutable {
          auto r = h.rt.block_on(handle_host_ticket(std::move(ticket), in));
          return r ? std::string("started") : display_message(r.error());
        });
    h.capture.sink().clear();
    const auto view = controller_rt.block_on(controller_until_closed(std::move(*resolved), row.script));
    const std::string start_text = hosting.get();
    EXPECT_EQ(start_text, row.start_text);
    EXPECT_EQ(view.failure, row.controller_failure);
    if (!row.reject_reason.empty()) {
      auto reject = rc::parse_session_handshake_message(view.control_text);
      ASSERT_TRUE(reject.has_value()) << view.control_text;
      ASSERT_TRUE(std::holds_alternative<rc::Reject>(*reject));
      EXPECT_EQ(std::get<rc::Reject>(*reject).reason_code, row.reject_reason);
    }
    // The reason as the hub passed it on to the controller: the host's one CLOSE.
    std::vector<std::string> closes;
    for (const auto& t : h.capture.sink().texts("velmar_lib::remote_control::signaling_client"))
      if (t.starts_with("远端信令发送 CLOSE")) closes.push_back(t);
    EXPECT_EQ(closes, std::vector<std::string>{"远端信令发送 CLOSE: reason=" + row.close_reason});
    EXPECT_EQ(h.rt.block_on(h.service->state_kind()), ServiceStateKind::Idle);
  }
}

// Every start that a ticket begins and that ends before its proof is judged held the host's one
// start for that time, whoever asked: it counts as half a wrong proof. A start whose proof was
// judged is no unfinished one (a wrong proof counts as such, by the verifier).
TEST(HostSessionStart, StartsThatEndBeforeTheirProofIsJudgedCountAsUnfinished) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  enum class Controller { NeverConnects, LeavesAfterHello, WrongPassword };
  struct Row {
    const char* name;
    Controller controller;
    std::uint64_t unfinished;  // the count after the row
  };
  const Row rows[] = {
      {"a ticket nobody uses", Controller::NeverConnects, 1},
      {"a controller that leaves after its HELLO", Controller::LeavesAfterHello, 2},
      {"a wrong password", Controller::WrongPassword, 2},
  };
  Hosting h;
  support::ManualWallClock wall = support::ManualWallClock::at_unix_seconds(1'700'000'000);
  auto guard = std::make_shared<ProofFailureGuard>(h.app.db, wall, nullptr);
  auto door = std::make_shared<HostDoor>(h.service, guard, h.app.db);
  support::Runtime controller_rt{2};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = h.inputs();
    in.proof_guard = guard;
    in.limits.data_channels = 3s;  // the ticket nobody uses holds the host this long
    auto listening = std::async(std::launch::async, [&] { return h.rt.block_on(rc::host_listen_once(*in.listen)); });
    auto resolved = controller_rt.block_on(resolve_as_controller(h.server->port(), h.device_code(), h.server->clock(),
                                                                 domain::RemoteMode::RequestControl));
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    auto outcome = listening.get();
    ASSERT_TRUE(std::holds_alternative<rc::ValidatedRendezvousTicket>(outcome));
    auto hosting =
        std::async(std::launch::async,
                   [&h, &in, &door, ticket = std::move(std::get<rc::ValidatedRendezvousTicket>(outcome))]() mutable {
                     auto r = h.rt.block_on(handle_host_ticket(std::move(ticket), in, door));
                     return r ? std::string("started") : display_message(r.error());
                   });
    if (row.controller != Controller::NeverConnects) {
      auto linked = controller_rt.block_on(connect_as_controller(*resolved));
      ASSERT_TRUE(linked.has_value()) << linked.error();
      if (row.controller == Controller::LeavesAfterHello) {
        const std::vector<std::uint8_t> nonce(24, 0x11);
        const rc::SessionHandshakeMessage hello(
            rc::Hello{1, resolved->session_id, 1, support::encode_base64url(nonce), controller_key().device_id()});
        auto text = rc::serialize_handshake_message(hello).value();
        ASSERT_TRUE(controller_rt.block_on(linked->data.control->send_text(std::string(text.view()))));
      } else {
        const auto key = controller_key();
        const std::string wrong = "not-a-secret-this-host-knows-000";
        rc::ControllerHandshakeConfig config{
            resolved->session_id,
            key.clone(),
            key.device_id(),
            resolved->host_device_id,
            domain::parse_device_public_key(resolved->host_public_key).value(),
            resolved->nonce.clone(),
            support::SecretBuffer(std::vector<std::uint8_t>(wrong.begin(), wrong.end())),
            resolved->capabilities,
            resolved->mode,
            false,
            rc::controller_handshake_time_limit(false),
            services::session_dtls_binding(linked->signaling, false).value()};
        auto shaken = controller_rt.block_on(rc::run_controller_handshake(std::move(config), *linked->data.control));
        ASSERT_FALSE(shaken);
        EXPECT_EQ(shaken.error().kind(), rc::ControllerHandshakeError::Kind::RemoteOneTimePasswordRejected);
      }
      (void)controller_rt.block_on(
          support::with_timeout(20s, rc::shutdown_signaling_client(std::move(linked->signaling), "controller_left")));
    }
    EXPECT_NE(hosting.get(), "started");
    EXPECT_EQ(guard->status().unfinished_starts, row.unfinished);
    EXPECT_EQ(h.rt.block_on(h.service->state_kind()), ServiceStateKind::Idle);
  }
  // Two halves and no wrong proof (the verifier here counts nothing): no pause yet.
  EXPECT_FALSE(guard->pause_left());
  EXPECT_EQ(h.app.scalar("SELECT unfinished_starts || ',' || weight FROM host_proof_failures"), "2,2");
}

}  // namespace
}  // namespace velmar::services
