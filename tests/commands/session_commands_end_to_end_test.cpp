// The session and file commands through the dispatcher on real sessions: A's hub is the
// state's session service, B a real host over the loopback pair (tests/testing/two_nodes.hpp).

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/authorization.hpp"
#include "testing/two_node_dispatcher.hpp"

namespace velmar::commands {
namespace {

using namespace velmar::testing;

class SessionCommandsEndToEnd : public TwoNodeDispatcherFixture {
 protected:
  void SetUp() override {
    TwoNodeDispatcherFixture::SetUp();
    if (!has_display()) GTEST_SKIP() << "needs an X display";
    start_nodes();
  }
};

TEST_F(SessionCommandsEndToEnd, StartsStopsAndServesFilesOfRealSessions) {
  // A wrong one-time password is B's refusal, and leaves no row.
  const std::string right = one_time_password();
  const std::string wrong = right == "000000" ? "111111" : "000000";
  auto refused = call("start_remote_session", start_args(n_->b.device_code(), wrong));
  ASSERT_TRUE(refused && !refused->ok);
  EXPECT_EQ(code_of(*refused), "REMOTE_PASSWORD_INVALID") << refused->value.dump() << "\n" << n_->logged();
  EXPECT_EQ(n_->a.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");

  // Two starts to B issued together, the first held at B's approval: the second runs at once
  // and reaches the server while the first is held (B is busy then, so it fails there); it is
  // neither queued behind the first nor refused locally for the first being under way.
  n_->approval->open = std::make_shared<support::Watch<bool>>(false);
  auto issue = [&] {
    support::Json args = start_args(n_->b.device_code(), "");
    args["input"]["accessPasswordKind"] = "manual_approval";
    return call("start_remote_session", std::move(args)).value_or(DispatcherAnswer{});
  };
  auto logged_at = [&](std::string_view text) {
    std::vector<std::size_t> at;
    auto records = n_->capture.sink().records();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].text.find(text) != std::string::npos) at.push_back(i);
    return at;
  };
  auto first = std::async(std::launch::async, issue);
  ASSERT_TRUE(eventually([&] { return n_->approval->asked == 1; }));
  n_->capture.sink().clear();  // the first start's resolves are behind it now
  auto second = std::async(std::launch::async, issue);
  EXPECT_TRUE(eventually([&] { return !logged_at("resolve_received").empty(); }))
      << "the second start did not reach the server while the first was held\n"
      << n_->logged();
  EXPECT_EQ(n_->approval->waiting, 1);
  n_->approval->open->set(true);
  auto one = first.get(), two = second.get();
  ASSERT_TRUE(one.ok) << one.value.dump() << "\n" << n_->logged();
  ASSERT_FALSE(two.ok) << two.value.dump();
  EXPECT_NE(code_of(two), "SESSION_BUSY") << two.value.dump();
  EXPECT_EQ(n_->approval->asked, 1);

  // The answer is the snapshot; one "started" row.
  const support::Json& snapshot = one.value;
  const std::string id = snapshot["sessionId"].get<std::string>();
  EXPECT_EQ(snapshot["role"], "controller");
  EXPECT_EQ(snapshot["phase"], "connected");
  EXPECT_EQ(snapshot["deviceCode"], n_->b.device_code());
  EXPECT_EQ(n_->a.app.scalar("SELECT COUNT(*) || '/' || MAX(session_id) FROM remote_session_records"), "1/" + id);
  EXPECT_EQ(row(id), "connected/started");
  EXPECT_EQ(n_->a_app.runtime().block_on(n_->a_hub->table()->services()).size(), 1u);

  // stop_remote_session closes it and its row; a session ended as its user ends it logs no
  // error on either side, its video's end among them.
  n_->capture.sink().clear();
  EXPECT_EQ(ok("stop_remote_session").value, true);
  EXPECT_TRUE(eventually([&] { return row(id) == "closed/completed"; })) << row(id);
  EXPECT_TRUE(eventually([&] { return n_->a_app.runtime().block_on(n_->a_hub->table()->services()).empty(); }));
  EXPECT_EQ(n_->capture.sink().lines(spdlog::level::err), "");

  // The next one has control: the file commands. Then B ends it from its side, and A's row
  // closes by itself.
  auto next = start_to_b();
  ASSERT_TRUE(next.ok);
  const std::string ended = next.value["sessionId"].get<std::string>();
  // Files: a second registration keeps the entry with the session's channel, the listing shows
  // B's marker, a download without a folder lands in the default one.
  std::ofstream(n_->b.keys / "marker.txt") << "marked";
  const support::Json session{{"sessionId", ended}, {"direction", "download"}};
  EXPECT_EQ(ok("register_file_transfer_session", session).value, nullptr);
  EXPECT_EQ(ok("register_file_transfer_session", session).value, nullptr);
  auto listed = ok("list_remote_directory", {{"sessionId", ended}, {"path", n_->b.keys.path().string()}});
  ASSERT_TRUE(listed.value.is_array()) << listed.value.dump();
  EXPECT_TRUE(std::ranges::any_of(listed.value, [](const support::Json& e) { return e["name"] == "marker.txt"; }))
      << listed.value.dump();
  for (bool null_folder : {false, true}) {
    support::Json args{{"sessionId", ended}, {"remotePath", (n_->b.keys / "marker.txt").string()}};
    if (null_folder) args["localDirectory"] = nullptr;
    auto saved = ok("download_remote_file", args);
    ASSERT_TRUE(saved.value.is_string()) << saved.value.dump();
    const std::filesystem::path path = saved.value.get<std::string>();
    EXPECT_EQ(path.parent_path(), n_->downloads.path());
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "marked");
    std::filesystem::remove(path);
  }

  EXPECT_TRUE(n_->b_rt.block_on(n_->b_service->stop_session()).has_value());
  EXPECT_TRUE(eventually([&] { return row(ended) == "closed/completed"; })) << row(ended);
  EXPECT_TRUE(eventually([&] { return n_->a_app.runtime().block_on(n_->a_hub->table()->services()).empty(); }));

  // With a host session running on A, a stop by the ended controller session's id stops nothing.
  host_on_a();
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", ended}}).value, false);
  EXPECT_EQ(a_host_state(), ServiceStateKind::Active);
  EXPECT_EQ(row(ended), "closed/completed");
}

TEST_F(SessionCommandsEndToEnd, ApprovalOfARealHostSessionKeepsTheTtlLimitsAndReachesTheController) {
  host_on_a();
  const std::string id = n_->a_app.runtime().block_on(n_->a_hub->service()->active_session_id()).value_or("");
  ASSERT_FALSE(id.empty());
  const rc::ChannelRuntimeHandle& controller = *a_controller_->channels;
  const auto before = controller.authorization();
  ASSERT_EQ(before.state, rc::SessionConnectionState::ConnectedWithControl);

  // The host session's channel runtime refuses a lifetime outside 1..3600 seconds.
  const std::string refused =
      support::Json({{"code", "AUTHORIZATION_REJECTED"},
                     {"message", "authorization operation failed: 远程输入发送失败: 授权有效期必须为 1-3600 秒"}})
          .dump();
  for (std::uint64_t ttl : {0ull, 3601ull}) {
    EXPECT_EQ(failure("approve_remote_control", {{"sessionId", id}, {"ttlSeconds", ttl}}), refused) << ttl;
  }

  // 3600 is granted: the host signs one DECISION, the controller verifies and installs it.
  EXPECT_EQ(ok("approve_remote_control", {{"sessionId", id}, {"ttlSeconds", 3600}}).value, nullptr);
  const std::uint64_t now = rc::SessionClock(n_->server->clock()).now_unix_seconds();
  ASSERT_TRUE(eventually([&] { return controller.authorization().grant.version > before.grant.version; }));
  const auto after = controller.authorization();
  EXPECT_EQ(after.grant.version, before.grant.version + 1);
  EXPECT_EQ(after.grant.expires_at, now + 3600);
  EXPECT_EQ(after.state, rc::SessionConnectionState::ConnectedWithControl);
  EXPECT_TRUE(std::ranges::count(after.grant.capabilities, domain::RemoteCapability::KeyboardMouse));
  EXPECT_TRUE(eventually([&] {
    return ok("get_remote_session_snapshot", {{"sessionId", id}}).value["grantVersion"] == after.grant.version;
  }));
  EXPECT_EQ(a_host_state(), ServiceStateKind::Active);
}

TEST_F(SessionCommandsEndToEnd, RevokeStopsTheHostAndTheControllerSessionBeforeItAnswers) {
  host_on_a();
  auto started = start_to_b();
  ASSERT_TRUE(started.ok);
  const std::string id = started.value["sessionId"].get<std::string>();
  auto controllers = n_->a_app.runtime().block_on(n_->a_hub->table()->services());
  ASSERT_EQ(controllers.size(), 1u);
  n_->a_app.clear();

  auto revoked = ok("revoke_authorization");
  EXPECT_EQ(revoked.value["authorized"], false) << revoked.value.dump();
  EXPECT_EQ(a_host_state(), ServiceStateKind::Idle);
  EXPECT_EQ(state_of(controllers.front()), ServiceStateKind::Idle);
  auto events = n_->a_app.events();
  EXPECT_TRUE(std::ranges::any_of(
      events, [](const auto& e) { return e.first == kAuthorizationChangedEvent && e.second["authorized"] == false; }));
  EXPECT_TRUE(eventually([&] { return row(id) == "closed/completed"; })) << row(id);

  auto later = call("start_remote_session", start_args(n_->b.device_code(), one_time_password()));
  ASSERT_TRUE(later && !later->ok);
  EXPECT_EQ(code_of(*later), "AUTHORIZATION_REQUIRED");
}

}  // namespace
}  // namespace velmar::commands
