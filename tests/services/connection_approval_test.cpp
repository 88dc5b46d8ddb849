// The approval queue: over a real loopback pair the host handshake asks the service and the test
// answers through the dispatcher as the page would; the queue's limits on the service itself.
#include "services/connection_approval.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "database/peer_identities.hpp"
#include "domain/device_code.hpp"
#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/session_binding.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/eventually.hpp"
#include "testing/peer_transport_fixture.hpp"
#include "testing/recording_app.hpp"

namespace velmar::services {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;
using namespace remote_control;

constexpr std::string_view kTarget = "velmar_lib::services::connection_approval";
constexpr std::string_view kVisibleLine = "远程连接阶段: role=host stage=approval_request_visible";

domain::DeviceSigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return domain::DeviceSigningKey::from_seed(seed).value();
}

class ApprovalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->approval_service = service_;
    dispatcher_.serve(state_);
  }
  // Calls the dispatcher as the page does; the JSON answer ({"ok":..} or {"err":..}).
  support::Json page(const std::string& name, support::Json args = support::Json::object()) {
    std::promise<support::Json> p;
    auto f = p.get_future();
    shell::CommandCall c{name, std::move(args), shell::CommandContext{"connection-approval", &app_},
                         shell::CommandResponder(
                             [&p](bool ok, support::Json v) {
                               p.set_value({{ok ? "ok" : "err", v}});
                             },
                             name)};
    EXPECT_TRUE(dispatcher_.handle_invoke(c));
    return f.get();
  }
  std::size_t waiting() { return page("get_connection_approval_requests")["ok"].size(); }
  bool wait_until(const std::function<bool()>& pred) { return eventually(pred, 10s); }

  support::Runtime& rt() { return app_.runtime(); }
  velmar::testing::RecordingApp app_;
  std::shared_ptr<ConnectionApprovalService> service_ =
      std::make_shared<ConnectionApprovalService>(app_, &app_.runtime().blocking_pool());
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  app::CommandDispatcher dispatcher_{app::DispatcherOptions{}};
  domain::DeviceSigningKey controller_key_ = key_of(1);
};

class ApprovalOverLoopback : public ApprovalFixture {
 protected:
  void SetUp() override {
    ApprovalFixture::SetUp();
    using namespace remote_control::testing;
    controller_peer_ = rt().block_on(make_peer(loopback_config(), SignalingRole::Controller));
    host_peer_ = rt().block_on(make_peer(loopback_config(), SignalingRole::Host));
    rt().block_on(negotiate(controller_peer_, host_peer_));
    host_channels_ = rt().block_on(host_channels(host_peer_));
    rt().block_on(wait_all_open(controller_peer_->created_data_channels()));
  }
  void TearDown() override {
    if (controller_peer_) rt().block_on(controller_peer_->close());
    if (host_peer_) rt().block_on(host_peer_->close());
  }

  struct Both {
    std::expected<HostHandshakeOutcome, HostHandshakeError> host;
    std::expected<SessionAuthorizationKey, ControllerHandshakeError> controller;
  };
  // Runs both halves with manual approval; `answer` runs once the request waits.
  // Both handshakes run with `limit`, or by default each with its own for an approval.
  // Without `card`, the request is not to reach the person at all.
  Both run(const std::function<void()>& answer, std::optional<std::chrono::seconds> limit = std::nullopt) {
    auto caps = domain::default_capabilities(domain::RemoteMode::RequestControl, false);
    auto one_time = std::make_shared<OneTimePasswordService>(host_key_.device_id());
    auto permanent = std::make_shared<PermanentAccessPasswordService>(host_key_.device_id());
    HostHandshakeConfig host{"sess-1",
                             controller_key_.device_id(),
                             host_key_.device_id(),
                             caps,
                             fresh_host_nonce(),
                             host_key_.clone(),
                             std::make_shared<HostSecretVerifier>(one_time, permanent),
                             service_,
                             domain::RemoteMode::RequestControl,
                             services::session_dtls_binding(*host_peer_).value()};
    ControllerHandshakeConfig controller{"sess-1",
                                         controller_key_.clone(),
                                         controller_key_.device_id(),
                                         host_key_.device_id(),
                                         host_key_.device_public_key(),
                                         support::SecretBuffer(std::vector<std::uint8_t>(24, 0xC1)),
                                         manual_approval_secret(),
                                         caps,
                                         domain::RemoteMode::RequestControl,
                                         true,
                                         limit.value_or(controller_handshake_time_limit(true)),
                                         services::session_dtls_binding(*controller_peer_).value()};
    auto host_task =
        support::spawn(rt().executor(), run_host_handshake(std::move(host), limit.value_or(kHostHandshakeTimeout),
                                                           *host_channels_[0], rt().blocking_pool()));
    auto controller_task =
        support::spawn(rt().executor(),
                       run_controller_handshake(std::move(controller), *controller_peer_->created_data_channels()[0]));
    EXPECT_TRUE(wait_until([&] { return waiting() == 1; }));
    answer();
    auto h = rt().block_on(host_task.join());
    auto c = rt().block_on(controller_task.join());
    return Both{std::move(h.value()), std::move(c.value())};
  }

  domain::DeviceSigningKey host_key_ = key_of(2);
  std::shared_ptr<PeerTransport> controller_peer_, host_peer_;
  std::vector<DataChannelPtr> host_channels_;
};

TEST_F(ApprovalOverLoopback, TheHostAdmitsOrRefusesThroughThePage) {
  support::ScopedLogCapture capture;
  const std::string code = domain::derive_device_code(controller_key_.device_id()).value();
  {
    auto r = run([&] {
      auto request = page("get_connection_approval_request")["ok"];
      EXPECT_EQ(request.dump(), R"({"sessionId":"sess-1","controllerDeviceId":")" + controller_key_.device_id() +
                                    R"(","controllerDeviceCode":")" + code +
                                    R"(","mode":"request_control","requestedCapabilities":["view_screen",)"
                                    R"("display_select","keyboard_mouse"],"expiresInSeconds":60,"firstContact":false,)"
                                    R"("identityChanged":false})");
      EXPECT_EQ(page("respond_connection_approval", {{"sessionId", "sess-1"}, {"approved", true}}).dump(),
                R"({"ok":null})");
    });
    ASSERT_TRUE(r.host) << display_message(r.host.error());
    EXPECT_TRUE(r.host->manual_approval());
    EXPECT_TRUE(r.controller);
    EXPECT_EQ(app_.ops(),
              (std::vector<std::string>{"unminimize connection-approval", "show connection-approval",
                                        "emit remote-session://connection-request",
                                        // No history here: nothing is said of the device's past.
                                        "notify Corvane 远程连接请求 | 设备 " + code +
                                            " 发起请求（请求控制屏幕、键盘和鼠标），打开 Corvane 选择接收或拒绝。"}));
    EXPECT_EQ(app_.events().at(0).second["sessionId"], "sess-1");
    EXPECT_EQ(capture.sink().texts(kTarget),
              std::vector<std::string>{"远程连接阶段: role=host stage=approval_request_visible"});
  }
  app_.clear();
  {
    auto r = run([&] { page("respond_connection_approval", {{"sessionId", "sess-1"}, {"approved", false}}); });
    ASSERT_FALSE(r.host);
    EXPECT_EQ(r.host.error(), HostHandshakeError(HostHandshakeError::Kind::ConnectionApprovalRejected));
    EXPECT_EQ(r.controller.error(), ControllerHandshakeError(ControllerHandshakeError::Kind::RemoteApprovalRejected));
    EXPECT_EQ(app_.ops().back(), "hide connection-approval");  // nothing else waits
    EXPECT_EQ(waiting(), 0u);
  }
}

// The person at the host takes their time, and the host says nothing meanwhile (peers built to
// the protocol take only CHALLENGE or REJECT after their PROVE); a controller that goes away
// while its card is up takes the card down with it, the host says so, and an answer given then
// says it came too late.
TEST_F(ApprovalOverLoopback, TheCardWaitsForThePersonAndGoesWithTheController) {
  support::ScopedLogCapture capture;
  {
    auto r = run([&] {
      std::this_thread::sleep_for(6s);
      EXPECT_EQ(page("respond_connection_approval", {{"sessionId", "sess-1"}, {"approved", true}}).dump(),
                R"({"ok":null})");
    });
    ASSERT_TRUE(r.host) << display_message(r.host.error());
    ASSERT_TRUE(r.controller) << display_message(r.controller.error());
    EXPECT_EQ(std::ranges::count(capture.sink().texts("velmar_lib::remote_control::controller_handshake"),
                                 "Controller 握手阶段: 被控端正在等待确认"),
              0)
        << "the host sent APPROVAL_PENDING";
  }
  {
    // The controller gone: the host's signaling ends its peer connection (a relayed CLOSE, or the
    // quiet connection), and with it the control channel.
    auto r = run([&] {
      rt().block_on(host_peer_->close());
      EXPECT_TRUE(wait_until([&] { return waiting() == 0; }));
      EXPECT_EQ(page("respond_connection_approval", {{"sessionId", "sess-1"}, {"approved", true}}).dump(),
                R"({"err":{"code":"INTERNAL","message":"连接申请响应已失效"}})");
      rt().block_on(controller_peer_->close());  // its own handshake ends with it
    });
    ASSERT_FALSE(r.host);
    EXPECT_EQ(r.host.error(), HostHandshakeError(HostHandshakeError::Kind::ControllerLeft));
    EXPECT_EQ(app_.ops().back(), "hide connection-approval");
    const auto host_lines = capture.sink().texts("velmar_lib::remote_control::host_handshake");
    EXPECT_EQ(std::ranges::count(host_lines, "Host 握手拒绝: reason_code=authentication_failed detail=controller_left"),
              1);
    EXPECT_EQ(std::ranges::count(host_lines, "Host 握手拒绝: reason_code=authentication_failed"), 0);
  }
}

// A card nobody answers: after its 60 s the controller learns that the request timed out, not
// that it was refused, for the card ends inside the 75 s that each handshake gives an approval.
// Both run with their own limits. Virtual time (which also runs with the real clock) jumps to
// just before the card's end, where nothing may have ended yet, and then past it, which leaves
// the real 15 s between the limits for the host's answer to arrive. The card's time runs from the
// moment it waits, though showing it takes a while (a slow notification server).
TEST_F(ApprovalOverLoopback, AnUnansweredCardTellsTheControllerItTimedOut) {
  support::VirtualTime time;
  app_.while_notifying = [] { std::this_thread::sleep_for(500ms); };
  auto r = run([&] {
    time.advance(kApprovalDeadline - 1s);
    std::this_thread::sleep_for(300ms);  // a limit shorter than the card's has ended by now
    EXPECT_EQ(waiting(), 1u) << "the request ended before its card's time";
    time.advance(2s);
  });
  ASSERT_FALSE(r.host);
  EXPECT_EQ(r.host.error(), HostHandshakeError(HostHandshakeError::Kind::ConnectionApprovalTimedOut));
  ASSERT_FALSE(r.controller);
  EXPECT_EQ(r.controller.error(), ControllerHandshakeError(ControllerHandshakeError::Kind::RemoteApprovalTimedOut));
  EXPECT_EQ(display_message(r.controller.error()), "被控端未在规定时间内确认连接申请");
}

TEST_F(ApprovalFixture, WithoutTheApprovalWindowTheMainWindowIsFocused) {
  velmar::testing::RecordingApp main_only({"main"});
  auto service = std::make_shared<ConnectionApprovalService>(main_only);
  auto task = support::spawn(rt().executor(),
                             service->request_approval("s", controller_key_.device_id(), domain::RemoteMode::View,
                                                       {domain::RemoteCapability::ViewScreen}));
  ASSERT_TRUE(wait_until([&] { return service->pending_requests()->size() == 1; }));
  ASSERT_TRUE(service->respond("s", false));
  EXPECT_EQ(rt().block_on(task.join()).value(), false);
  auto ops = main_only.ops();
  ASSERT_GE(ops.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(ops.begin(), ops.begin() + 4)),
            (std::vector<std::string>{"unminimize main", "show main", "focus main",
                                      "emit remote-session://connection-request"}));
  EXPECT_NE(ops[4].find("（仅查看屏幕）"), std::string::npos) << ops[4];
  EXPECT_EQ(ops.back().find("hide"), std::string::npos);  // the main window is never hidden
}

TEST_F(ApprovalFixture, ExpiryCancellationAndTheLimitOfEight) {
  support::VirtualTime time;
  auto ask = [&](std::string session) {
    return support::spawn(rt().executor(), service_->request_connection_approval(
                                               std::move(session), controller_key_.device_id(),
                                               domain::RemoteMode::View, {domain::RemoteCapability::ViewScreen}));
  };
  // No answer within 60 s.
  auto expiring = ask("late");
  ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
  time.advance(61s);
  auto expired = rt().block_on(expiring.join()).value();
  ASSERT_FALSE(expired);
  EXPECT_EQ(display_message(expired.error()), "连接申请已超时");
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(app_.ops().back(), "hide connection-approval");
  time.advance(61s);  // past the rest that follows an expiry

  // A waiting operation that is dropped (its controller went away) ends as cancelled and takes
  // its entry with it. An answer that comes after a request ended says how it ended; one for a
  // request never seen finds nothing.
  {
    auto dropped = ask("dropped");
    ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
    ASSERT_TRUE(rt().block_on(dropped.shutdown(5s)));
    auto ended = rt().block_on(dropped.join());
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, support::TaskFailure::Kind::Cancelled) << diagnostic_form(ended.error());
  }
  EXPECT_TRUE(wait_until([&] { return waiting() == 0; }));
  time.advance(61s);  // past the rest that follows a request whose controller went away
  for (const bool approved : {true, false}) {
    EXPECT_EQ(page("respond_connection_approval", {{"sessionId", "dropped"}, {"approved", approved}}).dump(),
              R"({"err":{"code":"INTERNAL","message":"连接申请响应已失效"}})");
    EXPECT_EQ(page("respond_connection_approval", {{"sessionId", "late"}, {"approved", approved}}).dump(),
              R"({"err":{"code":"INTERNAL","message":"连接申请已超时"}})");
  }
  EXPECT_EQ(page("respond_connection_approval", {{"sessionId", "never"}, {"approved", true}}).dump(),
            R"({"err":{"code":"INTERNAL","message":"找不到对应的连接申请"}})");

  // Eight wait; a ninth shows, emits and logs nothing.
  std::vector<support::Task<std::expected<void, ConnectionApprovalFailure>>> eight;
  support::ScopedLogCapture capture;
  for (std::size_t i = 0; i < 8; ++i) {  // one at a time, so that the queue order is known
    eight.push_back(ask("s" + std::to_string(i)));
    // A request is queued before it shows its window and logs: wait for its last step, or the
    // eighth one's work would land after the clear below.
    ASSERT_TRUE(wait_until([&] {
      return waiting() == i + 1 &&
             std::ranges::count(capture.sink().texts(kTarget), kVisibleLine) == std::ptrdiff_t(i + 1);
    }));
  }
  app_.clear();
  capture.sink().clear();
  auto ninth = rt().block_on(service_->request_connection_approval(
      "s8", controller_key_.device_id(), domain::RemoteMode::View, {domain::RemoteCapability::ViewScreen}));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(display_message(ninth.error()), "待处理的连接申请过多");
  EXPECT_TRUE(app_.ops().empty());
  EXPECT_TRUE(capture.sink().texts(kTarget).empty());
  EXPECT_EQ(page("get_connection_approval_request")["ok"]["sessionId"], "s0");
  EXPECT_EQ(page("get_connection_approval_requests")["ok"][7]["expiresInSeconds"], 60);

  auto bad = rt().block_on(service_->request_connection_approval(" id", "", domain::RemoteMode::View, {}));
  EXPECT_EQ(display_message(bad.error()), "控制端设备身份无效");
  for (auto& t : eight) rt().block_on(t.shutdown(5s));
  EXPECT_TRUE(wait_until([&] { return waiting() == 0; }));
  service_->poison_for_test();
  EXPECT_EQ(page("get_connection_approval_request").dump(),
            R"({"err":{"code":"INTERNAL","message":"审批状态暂时不可用"}})");
}

// The person at the host learns whether the asking device is new under its code, or is another
// device than the one that reached this host under it before (a code can be ground out of a key
// made for it).
TEST_F(ApprovalFixture, TheRequestMarksAFirstContactAndAChangedIdentity) {
  support::VirtualTime time;
  velmar::testing::AppDb db;
  service_->set_identity_history(db.db);
  const auto code = domain::derive_device_code(controller_key_.device_id()).value();
  struct Row {
    const char* name;
    std::optional<std::string> remembered;
    bool first_contact;
    bool identity_changed;
    std::string notice;  // the notification carries the card's mark too
  };
  const std::string asks = "notify Corvane 远程连接请求 | ";
  const std::vector<Row> rows{
      {"never seen under the code", std::nullopt, true, false,
       asks + "首次连接：设备 " + code +
           " 发起请求（仅查看屏幕），此前没有设备以该设备码连接过本机，打开 Corvane 选择接收或拒绝。"},
      {"the same device as before", controller_key_.device_id(), false, false,
       asks + "设备 " + code + " 发起请求（仅查看屏幕），打开 Corvane 选择接收或拒绝。"},
      {"another device under the code", "ed25519-sha256:another-device", false, true,
       asks + "注意：设备 " + code +
           " 发起请求（仅查看屏幕），该设备码对应的设备身份与上次不同，可能有人冒充，打开 Corvane 选择接收或拒绝。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(database::forget_peer_id(*db.db, database::PeerRole::Controller, code));
    if (row.remembered) {
      ASSERT_TRUE(database::remember_peer_id(*db.db, database::PeerRole::Controller, code, *row.remembered, 5));
    }
    const std::string session = std::string("marks-") + row.name;
    app_.clear();
    auto asking = support::spawn(rt().executor(), service_->request_connection_approval(
                                                      session, controller_key_.device_id(), domain::RemoteMode::View,
                                                      {domain::RemoteCapability::ViewScreen}));
    ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
    const auto request = page("get_connection_approval_request")["ok"];
    EXPECT_EQ(request["firstContact"], row.first_contact);
    EXPECT_EQ(request["identityChanged"], row.identity_changed);
    EXPECT_TRUE(wait_until([&] { return std::ranges::count(app_.ops(), row.notice) == 1; })) << app_.ops().back();
    EXPECT_EQ(page("respond_connection_approval", {{"sessionId", session}, {"approved", false}}).dump(),
              R"({"ok":null})");
    auto answered = rt().block_on(asking.join()).value();
    EXPECT_FALSE(answered);
    time.advance(61s);  // past the rest that follows a refusal
  }
  // A history that cannot be read tells nothing about the device: no mark either way.
  db.exec("DROP TABLE peer_identities");
  app_.clear();
  auto asking = support::spawn(rt().executor(), service_->request_connection_approval(
                                                    "unread", controller_key_.device_id(), domain::RemoteMode::View,
                                                    {domain::RemoteCapability::ViewScreen}));
  ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
  const auto request = page("get_connection_approval_request")["ok"];
  EXPECT_EQ(request["firstContact"], false);
  EXPECT_EQ(request["identityChanged"], false);
  EXPECT_TRUE(wait_until([&] { return !app_.ops().empty() && app_.ops().back().starts_with("notify"); }));
  EXPECT_EQ(app_.ops().back().find("首次连接"), std::string::npos) << app_.ops().back();
  EXPECT_TRUE(service_->respond("unread", false));
  EXPECT_FALSE(rt().block_on(asking.join()).value());
}

// A request whose event cannot reach the pages fails with the publishing text and leaves no
// entry; a notification that cannot be shown is logged and the request still waits.
TEST_F(ApprovalFixture, AFailedEmitFailsTheRequestAndAFailedNotificationIsLogged) {
  support::ScopedLogCapture capture;
  app_.notify_failure = "通知服务不可用";
  auto task = support::spawn(
      rt().executor(), service_->request_connection_approval("n", controller_key_.device_id(), domain::RemoteMode::View,
                                                             {domain::RemoteCapability::ViewScreen}));
  ASSERT_TRUE(wait_until([&] { return waiting() == 1; }));
  EXPECT_TRUE(wait_until([&] {
    return std::ranges::count(capture.sink().texts(kTarget), "发送远程连接系统通知失败: 通知服务不可用") == 1;
  }));
  ASSERT_TRUE(service_->respond("n", true));
  EXPECT_TRUE(rt().block_on(task.join()).value());

  app_.emit_failure = "应用窗口已关闭，事件无法送达";
  auto refused = rt().block_on(service_->request_connection_approval(
      "e", controller_key_.device_id(), domain::RemoteMode::View, {domain::RemoteCapability::ViewScreen}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_message(refused.error()), "发布连接申请失败: 应用窗口已关闭，事件无法送达");
  EXPECT_EQ(waiting(), 0u);
}

}  // namespace
}  // namespace velmar::services
