// The session commands through the dispatcher, over set-up's hub with real orchestrators (their
// peers recorded), and the history rows of a real app.db.
#include "commands/remote_session.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "app/shell_session_event_sink.hpp"
#include "database/app_config.hpp"
#include "database/session_records.hpp"
#include "services/session_service_hub.hpp"
#include "testing/dispatcher_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/session_stubs.hpp"

namespace velmar::commands {
namespace {

namespace rc = remote_control;
using services::ServiceStateKind;
using support::Json;
using velmar::testing::eventually;
using namespace std::chrono_literals;

// Records what each start asked for and starts a stub session for it, or refuses it.
class RecordingLauncher final : public services::ControllerSessionLauncher {
 public:
  explicit RecordingLauncher(testing::StubSessions& stubs) : stubs_(stubs) {}
  support::Awaitable<services::StartResult> launch(services::ControllerStartRequest request) override {
    using Kind = services::ControllerCredential::Kind;
    const auto kind = request.credential.kind;
    std::string asked = kind == Kind::OneTimeCode         ? "code"
                        : kind == Kind::OneTimePassword   ? "otp"
                        : kind == Kind::PermanentPassword ? "permanent"
                                                          : "manual";
    asked +=
        " " + std::string(request.credential.bytes.view().size() == 16 ? "16 bytes" : request.credential.bytes.view());
    asked += " " + request.device_code + " mode " + std::to_string(request.mode) + " clip " +
             std::to_string(request.clipboard_requested);
    stubs_.calls->add("launch " + asked);
    if (refusal) co_return std::unexpected(*refusal);
    co_return stubs_.session("started-" + std::to_string(++starts_));
  }
  std::optional<services::RemoteSessionError> refusal;

 private:
  testing::StubSessions& stubs_;
  int starts_ = 0;
};

class SessionCommandsTest : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    launcher_ = std::make_shared<RecordingLauncher>(stubs_);
    hub_ = std::make_shared<services::SessionServiceHub>(
        app_.runtime(), app::make_session_event_sink(app_),
        [this](const services::SessionServiceHub&) { return launcher_; }, app_db_.db);
    state_->session_service = hub_;
    stubs_.store = hub_->store();
  }
  // The sessions end while the run time they were spawned on still runs: the app's run time
  // goes before the state that holds the hub.
  void TearDown() override {
    rt().block_on(hub_->stop_every_session());
    state_->session_service.reset();
    hub_.reset();
    DispatcherFixture::TearDown();
  }
  void accept_agreement() {
    ASSERT_TRUE(database::upsert_app_config(*app_db_.db, "legal.authorization.version", "1"));
    ASSERT_TRUE(database::upsert_app_config(*app_db_.db, "legal.authorization.accepted_at", "1700000000"));
  }
  static Json start_input(Json password, std::string kind = "", std::string code = "123 456-789",
                          std::string mode = "request_control") {
    Json in = {
        {"deviceCode", code}, {"accessPassword", std::move(password)}, {"mode", mode}, {"clipboardRequested", true}};
    if (!kind.empty()) in["accessPasswordKind"] = kind;
    return {{"input", in}};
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
    state_->records()->opened({id, "controller", "request_control", "connected", "123456789", "peer", "linux", 1000});
    return service;
  }
  std::vector<database::RemoteSessionRecord> rows() {
    return database::list_remote_session_records(*app_db_.db, {}).value();
  }
  ServiceStateKind state(const services::SharedRemoteSessionService& s) { return rt().block_on(s->state_kind()); }

  static Json input_frame(const std::string& id, std::uint64_t seq, std::uint64_t grant = 1) {
    return {{"sessionId", id},
            {"grantVersion", grant},
            {"seq", seq},
            {"event", {{"type", "mouse_move"}, {"displayId", 0}, {"x", 0.5}, {"y", 0.5}}}};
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

  testing::StubSessions stubs_{app_.runtime().executor()};
  std::shared_ptr<RecordingLauncher> launcher_;
  services::SharedSessionServiceHub hub_;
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
  EXPECT_EQ(stubs_.calls->get(),
            (std::vector<std::string>{"input 1", "clipboard", "display 2", "approve 3600", "revoke -", "revoke "}));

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

TEST_F(SessionCommandsTest, AReplyLostWithTheSessionNestsItsTextInBothTemplates) {
  // Each session's runtime throws inside the command: the session's task ends under it and the
  // command's reply is dropped unanswered.
  stubs_.panics = true;
  const std::vector<std::string> lost = {
      payload("INPUT_REJECTED", "发送远程输入失败: 远程输入发送失败: 远程会话已关闭，请重新连接"),
      payload("CLIPBOARD_SYNC_REJECTED", "同步本机剪贴板失败: 剪贴板同步失败: 剪贴板同步响应已丢失"),
      payload("DISPLAY_SWITCH_REJECTED", "发送显示器切换请求失败: Host 显示器切换失败: 显示器切换发送响应已丢失"),
      payload("AUTHORIZATION_REJECTED", "authorization operation failed: 远程输入发送失败: 授权响应已丢失"),
      payload("AUTHORIZATION_REJECTED", "authorization operation failed: 远程输入发送失败: 授权响应已丢失")};
  for (std::size_t i = 0; i < lost.size(); ++i) {
    const std::string id = "lost-" + std::to_string(i);
    controller(id);
    const auto [name, args] = control_calls(id)[i];
    EXPECT_EQ(failure(name, args), lost[i]) << name;
  }
  EXPECT_EQ(stubs_.calls->get().size(), lost.size());
}

TEST_F(SessionCommandsTest, SnapshotReadsTheCurrentOrTheNamedSession) {
  EXPECT_EQ(ok("get_remote_session_snapshot").value, nullptr);
  controller("c-1");
  EXPECT_EQ(ok("get_remote_session_snapshot").value["sessionId"], "c-1");
  EXPECT_EQ(ok("get_remote_session_snapshot", {{"sessionId", nullptr}}).value["sessionId"], "c-1");
  EXPECT_EQ(ok("get_remote_session_snapshot", {{"sessionId", "c-1"}}).value["role"], "controller");
  EXPECT_EQ(ok("get_remote_session_snapshot", {{"sessionId", "other"}}).value, nullptr);
}

// "协作" follows only what took effect: a running host session that cannot be kept to viewing
// keeps its control, the command fails and the switch stays on; with no session it just turns.
TEST_F(SessionCommandsTest, CollaborationTurnsOffOnlyOnceTheRunningSessionFollows) {
  EXPECT_EQ(ok("get_remote_collaboration").value, true);
  activate(hub_->table()->app_service(), "h-1", std::nullopt, rc::RemoteSessionRole::Host);
  // The stub session's channels refuse the restriction ("远程控制通道不可用").
  const auto refused = Json::parse(failure("set_remote_collaboration", {{"enabled", false}}));
  EXPECT_NE(refused["message"].get<std::string>().find("远程控制通道不可用"), std::string::npos) << refused.dump();
  EXPECT_EQ(ok("get_remote_collaboration").value, true);
  rt().block_on(hub_->table()->app_service()->stop_session());
  EXPECT_EQ(ok("set_remote_collaboration", {{"enabled", false}}).value, false);
  EXPECT_EQ(ok("get_remote_collaboration").value, false);
  EXPECT_EQ(ok("set_remote_collaboration", {{"enabled", true}}).value, true);
  EXPECT_EQ(ok("get_remote_collaboration").value, true);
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

// A user's stop that goes away midway (the page's request abandoned, a quit under way) hands the
// row back to the session's own end, which closes it: no row stays "started".
TEST_F(SessionCommandsTest, ACancelledStopLeavesNoRowOpen) {
  accept_agreement();
  stubs_.shutdown_gate = std::make_shared<testing::SignalingEvents>();
  ASSERT_TRUE(call("start_remote_session", start_input("123456"))->ok);
  ASSERT_EQ(rows().size(), 1u);
  const std::string id = rows()[0].session_id;
  auto stopping = support::spawn(
      rt().executor(), stop_remote_session(SessionCommandTargets{hub_->table(), hub_->store(), state_->records()}));
  // The stop is under way, held in the session's shutdown; then the request goes away.
  ASSERT_TRUE(eventually([&] { return !stubs_.calls->starting_with("shutdown").empty(); }, 10s));
  // The abandoned stop lets go of its handle of the session, which then ends; that end closes the
  // row as the session's (closed, completed), not as a failed stop.
  stopping.abort();
  stubs_.shutdown_gate->close();
  const auto closed = [&] { return rows()[0].ended_at_ms.has_value(); };
  ASSERT_TRUE(eventually(closed, 10s));
  EXPECT_EQ(rows()[0].session_id, id);
  EXPECT_EQ(rows()[0].phase, "closed");
  EXPECT_EQ(rows()[0].result, "completed");
}

TEST_F(SessionCommandsTest, StartReadsItsInputChecksInOrderAndOpensTheRow) {
  // Before the agreement nothing else is looked at, not even a bad code.
  EXPECT_EQ(failure("start_remote_session", start_input("x", "", "12")),
            payload("AUTHORIZATION_REQUIRED", "请先同意用户服务协议与隐私保护政策"));
  accept_agreement();

  const std::string bad_password = payload("INVALID_INPUT", "访问密码格式无效");
  const std::string bad_code = payload("INVALID_INPUT", "设备代码必须是 9 位数字");
  const std::string bad_mode = payload("INVALID_INPUT", "当前连接入口只支持仅观看或请求控制模式");
  struct Refused {
    Json args;
    std::string answer;
  };
  const std::vector<Refused> refused = {
      {start_input("12345a"), bad_password},                // neither six digits nor a code
      {start_input("x", "manual_approval"), bad_password},  // before the device code is looked at
      {start_input("short", "permanent"), bad_password},
      {start_input("", "", "12345678"), bad_code},
      {start_input("", "", "1234567890"), bad_code},
      {start_input("", "", "123.456.789"), bad_code},
      {start_input("", "", "１23456789"), bad_code},  // a full-width digit
      {start_input("12345a", "", "12", "full_control"), bad_password},
      {start_input("", "", "12", "full_control"), bad_code},
      {start_input("", "", "123456789", "collaboration"), bad_mode},
  };
  for (const auto& r : refused) EXPECT_EQ(failure("start_remote_session", r.args), r.answer) << r.args.dump();
  EXPECT_TRUE(stubs_.calls->starting_with("launch").empty());

  // Unreadable inputs are argument errors: both password keys, an unknown kind, a missing key.
  Json both = start_input("123456");
  both["input"]["oneTimePassword"] = "654321";
  Json unknown_kind = start_input("123456", "otp");
  Json missing = start_input("123456");
  missing["input"].erase("clipboardRequested");
  for (const auto& args : {both, unknown_kind, missing}) {
    auto a = call("start_remote_session", args);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_TRUE(a->value.is_string()) << a->value.dump();
  }

  // Each kind's credential, the alias and the array form.
  Json alias = start_input("123456");
  alias["input"].erase("accessPassword");
  alias["input"]["oneTimePassword"] = "123456";
  const std::vector<Json> starts = {start_input("123456"),
                                    alias,
                                    start_input(""),
                                    start_input("", "manual_approval"),
                                    start_input("correct horse 9", "permanent"),
                                    {{"input", {"123456789", "123456", nullptr, "view", false}}}};
  for (const auto& args : starts) {
    auto snapshot = ok("start_remote_session", args).value;
    EXPECT_EQ(snapshot["role"], "controller") << args.dump();
  }
  EXPECT_EQ(
      stubs_.calls->starting_with("launch"),
      (std::vector<std::string>{
          "launch otp 123456 123456789 mode 1 clip 1", "launch otp 123456 123456789 mode 1 clip 1",
          "launch manual  123456789 mode 1 clip 1", "launch manual  123456789 mode 1 clip 1",
          "launch permanent correct horse 9 123456789 mode 1 clip 1", "launch otp 123456 123456789 mode 0 clip 0"}));
  // One open row per start, closed by the current stop.
  auto r = rows();
  ASSERT_EQ(r.size(), starts.size());
  for (const auto& row : r)
    EXPECT_EQ(std::pair(row.role, row.result), std::pair(std::string("controller"), std::string("started")));
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", "started-1"}}).value, true);
  EXPECT_EQ(rows().back().result, "completed");

  // The launcher's refusal reaches the page with its code.
  launcher_->refusal = services::RemoteSessionError(services::RemoteSessionError::Kind::RemotePasswordRejected);
  EXPECT_EQ(Json::parse(failure("start_remote_session", start_input("000000")))["code"], "REMOTE_PASSWORD_INVALID");
}

}  // namespace
}  // namespace velmar::commands
