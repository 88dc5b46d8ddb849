// The session commands through the dispatcher, over set-up's hub with real orchestrators (their
// peers recorded), and the history rows of a real app.db.
#include "commands/remote_session.hpp"

#include <gtest/gtest.h>

#include "database/session_records.hpp"
#include "lib/session_hooks.hpp"
#include "testing/dispatcher_fixture.hpp"
#include "testing/session_stubs.hpp"

namespace velmar::commands {
namespace {

namespace rc = remote_control;
using services::ServiceStateKind;
using support::Json;

class SessionCommandsTest : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    hub_ = std::make_shared<lib::SessionServiceHub>(app_, services::unconfigured_controller_launcher());
    state_->session_service = hub_;
    state_->session_states = hub_->store();
    stubs_.store = hub_->store();
  }
  support::Runtime& rt() { return app_.runtime(); }
  services::SharedRemoteSessionService new_service() {
    return services::RemoteSessionService::create(services::unconfigured_controller_launcher(), rt().executor());
  }
  // Makes `service` Active with a stub session `id`.
  void activate(const services::SharedRemoteSessionService& service, const std::string& id,
                std::optional<std::string> refusal = std::nullopt,
                rc::RemoteSessionRole role = rc::RemoteSessionRole::Controller) {
    const auto attempt = rt().block_on(service->begin_session_start()).value();
    ASSERT_TRUE(rt().block_on(service->finish_session_start(attempt, stubs_.session(id, std::move(refusal), role))));
  }
  // A controller session as the start leaves it: registered, and its history row open.
  services::SharedRemoteSessionService controller(const std::string& id,
                                                  std::optional<std::string> refusal = std::nullopt) {
    auto service = new_service();
    activate(service, id, std::move(refusal));
    rt().block_on(hub_->table()->insert(id, service));
    state_->records->opened({id, "controller", "request_control", "connected", "123456789", "peer", "linux", 1000});
    return service;
  }
  std::vector<database::RemoteSessionRecord> rows() { return database::list_remote_session_records(*app_db_.db, {}).value(); }
  ServiceStateKind state(const services::SharedRemoteSessionService& s) { return rt().block_on(s->state_kind()); }

  static Json input_frame(const std::string& id, std::uint64_t seq, std::uint64_t grant = 1) {
    return {{"sessionId", id}, {"grantVersion", grant}, {"seq", seq}, {"event", {{"type", "mouse_move"}, {"displayId", 0}, {"x", 0.5}, {"y", 0.5}}}};
  }
  static Json display_frame(const std::string& id, const std::string& type = "SWITCH_DISPLAY") {
    return {{"type", type}, {"sessionId", id}, {"grantVersion", 1}, {"seq", 1}, {"displayId", 2}};
  }
  // The five control calls on the session `id`.
  static std::vector<std::pair<std::string, Json>> control_calls(const std::string& id) {
    return {{"send_remote_input", {{"frame", input_frame(id, 1)}}},
            {"sync_local_clipboard", {{"sessionId", id}}},
            {"send_remote_display_switch", {{"frame", display_frame(id)}}},
            {"approve_remote_control", {{"sessionId", id}, {"ttlSeconds", 3600}}},
            {"revoke_remote_control", {{"sessionId", id}}}};
  }
  static std::string payload(std::string_view code, std::string_view message) {
    return Json({{"code", code}, {"message", message}}).dump();
  }

  std::shared_ptr<lib::SessionServiceHub> hub_;
  testing::StubSessions stubs_{app_.runtime().executor()};
};

TEST_F(SessionCommandsTest, ControlCommandsFindTheirSessionAndNestTheirTexts) {
  // An id nobody registered.
  for (const auto& [name, args] : control_calls("nobody")) {
    EXPECT_EQ(failure(name, args), payload("SESSION_START_FAILED", "启动远程会话失败: 远程会话不存在")) << name;
  }
  // A registered service that is idle: each command's own idle text.
  rt().block_on(hub_->table()->insert("idle-1", new_service()));
  const std::vector<std::string> idle = {
      payload("INPUT_REJECTED", "发送远程输入失败: 当前没有活动远程会话"),
      payload("CLIPBOARD_SYNC_REJECTED", "同步本机剪贴板失败: 当前没有活动远程会话"),
      payload("DISPLAY_SWITCH_REJECTED", "发送显示器切换请求失败: 当前没有活动远程会话"),
      payload("AUTHORIZATION_REJECTED", "authorization operation failed: no active remote session"),
      payload("AUTHORIZATION_REJECTED", "authorization operation failed: no active remote session")};
  const auto idle_calls = control_calls("idle-1");
  for (std::size_t i = 0; i < idle_calls.size(); ++i) {
    EXPECT_EQ(failure(idle_calls[i].first, idle_calls[i].second), idle[i]) << idle_calls[i].first;
  }

  // A running session takes each command and answers null.
  controller("c-1");
  for (const auto& [name, args] : control_calls("c-1")) EXPECT_EQ(ok(name, args).value, nullptr) << name;
  EXPECT_EQ(ok("revoke_remote_control", {{"sessionId", "c-1"}, {"reasonCode", ""}}).value, nullptr);
  EXPECT_EQ(stubs_.calls->get(), (std::vector<std::string>{"input 1", "clipboard", "display 2", "approve 3600",
                                                           "revoke -", "revoke "}));

  // Refused before the session sees it: seq 0 and grant 0; another frame type is an argument error.
  EXPECT_EQ(Json::parse(failure("send_remote_input", {{"frame", input_frame("c-1", 0)}}))["code"], "INPUT_REJECTED");
  EXPECT_EQ(Json::parse(failure("send_remote_input", {{"frame", input_frame("c-1", 2, 0)}}))["code"], "INPUT_REJECTED");
  EXPECT_EQ(stubs_.calls->starting_with("input").size(), 1u);
  auto other = call("send_remote_display_switch", {{"frame", display_frame("c-1", "DISPLAY_INFO")}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ok);
  EXPECT_TRUE(other->value.is_string()) << other->value.dump();

  // The session's refusal, inside both templates; a closed data channel picks its own code.
  controller("c-2", "DataChannel 已关闭");
  EXPECT_EQ(failure("send_remote_input", {{"frame", input_frame("c-2", 1)}}),
            payload("INPUT_CHANNEL_CLOSED", "发送远程输入失败: 远程输入发送失败: DataChannel 已关闭"));
  EXPECT_EQ(failure("approve_remote_control", {{"sessionId", "c-2"}, {"ttlSeconds", 0}}),
            payload("AUTHORIZATION_REJECTED", "authorization operation failed: 远程输入发送失败: DataChannel 已关闭"));
  EXPECT_EQ(failure("sync_local_clipboard", {{"sessionId", "c-2"}}),
            payload("CLIPBOARD_SYNC_REJECTED", "同步本机剪贴板失败: 剪贴板同步失败: DataChannel 已关闭"));
}

TEST_F(SessionCommandsTest, SnapshotReadsTheCurrentOrTheNamedSession) {
  EXPECT_EQ(ok("get_remote_session_snapshot").value, nullptr);
  controller("c-1");
  EXPECT_EQ(ok("get_remote_session_snapshot").value["sessionId"], "c-1");
  EXPECT_EQ(ok("get_remote_session_snapshot", {{"sessionId", nullptr}}).value["sessionId"], "c-1");
  EXPECT_EQ(ok("get_remote_session_snapshot", {{"sessionId", "c-1"}}).value["role"], "controller");
  EXPECT_EQ(ok("get_remote_session_snapshot", {{"sessionId", "other"}}).value, nullptr);
}

TEST_F(SessionCommandsTest, StopsCloseTheirRowsAndNeverReachAnotherSession) {
  // Nothing shown: the application's idle service has nothing to stop.
  EXPECT_EQ(ok("stop_remote_session").value, false);
  EXPECT_TRUE(rows().empty());

  // The current controller session: stopped, unregistered, its row closed.
  auto c1 = controller("c-1");
  EXPECT_EQ(ok("stop_remote_session").value, true);
  EXPECT_EQ(state(c1), ServiceStateKind::Idle);
  EXPECT_EQ(Json::parse(failure("sync_local_clipboard", {{"sessionId", "c-1"}}))["code"], "SESSION_START_FAILED");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::pair(r[0].phase, r[0].result), std::pair(std::string("closed"), std::string("completed")));
  EXPECT_TRUE(r[0].ended_at_ms.has_value());

  // A host session on the application's service, and a controller session by id beside it.
  const auto& host = hub_->service();
  activate(host, "h-1", std::nullopt, rc::RemoteSessionRole::Host);
  auto c2 = controller("c-2");
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", "c-2"}}).value, true);
  EXPECT_EQ(state(c2), ServiceStateKind::Idle);
  EXPECT_EQ(state(host), ServiceStateKind::Active);
  // Its row closes too; stopping it again, or the first session's stale id, reaches nothing,
  // and the host session streams on.
  r = rows();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& row : r) EXPECT_EQ(row.result, "completed") << row.session_id;
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", "c-2"}}).value, false);
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", "c-1"}}).value, false);
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", "unknown"}}).value, false);
  EXPECT_EQ(state(host), ServiceStateKind::Active);
  // The host session by its own id; approve reaches it the same way.
  EXPECT_EQ(ok("approve_remote_control", {{"sessionId", "h-1"}, {"ttlSeconds", 60}}).value, nullptr);
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", "h-1"}}).value, true);
  EXPECT_EQ(state(host), ServiceStateKind::Idle);
  EXPECT_EQ(rows().size(), 2u);  // a host session has no row
}

}  // namespace
}  // namespace velmar::commands
