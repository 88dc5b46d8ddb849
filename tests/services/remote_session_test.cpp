#include "services/remote_session.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/session_stubs.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using support::Awaitable;
using velmar::testing::eventually;
using K = RemoteSessionError::Kind;

using testing::Calls;

struct Fixture {
  // A real orchestrator over stubs: the session `id`, ended when its signaling stream ends;
  // with `refusal`, every command it gets is answered with that text.
  StartedRemoteSession session(const std::string& id, std::optional<std::string> refusal = std::nullopt) {
    return stubs.session(id, std::move(refusal));
  }
  SharedRemoteSessionService service() { return service_on(rt.executor()); }
  static SharedRemoteSessionService service_on(support::Executor background) {
    return RemoteSessionService::create(unconfigured_controller_launcher(), std::move(background));
  }
  ServiceStateKind state(const SharedRemoteSessionService& s) { return rt.block_on(s->state_kind()); }
  // Waits (10 s at most) until the service is in `kind`.
  bool reaches(const SharedRemoteSessionService& s, ServiceStateKind kind) {
    return eventually([&] { return state(s) == kind; }, 10s);
  }
  // Makes `s` Active with the session `id`.
  void activate(const SharedRemoteSessionService& s, const std::string& id,
                std::optional<std::string> input_failure = std::nullopt) {
    const auto attempt = rt.block_on(s->begin_session_start()).value();
    ASSERT_TRUE(rt.block_on(s->finish_session_start(attempt, session(id, std::move(input_failure)))).has_value());
  }
  static std::string text(const std::expected<void, RemoteSessionError>& r) {
    return r ? "ok" : display_message(r.error());
  }

  support::Runtime rt{4};
  testing::StubSessions stubs{rt.executor()};
  std::shared_ptr<Calls>& calls = stubs.calls;
  rc::RemoteSessionStateStore& store = stubs.store;
  std::vector<std::shared_ptr<testing::SignalingEvents>>& signaling_events = stubs.signaling_events;
};

TEST(RemoteSessionService, AdmitsOneSessionAtATime) {
  Fixture f;
  auto s = f.service();
  const auto first = f.rt.block_on(s->begin_session_start());
  ASSERT_EQ(first, 1u);
  EXPECT_EQ(display_message(f.rt.block_on(s->begin_session_start()).error()), "远程会话正在启动");
  auto snapshot = f.rt.block_on(s->finish_session_start(*first, f.session("s-1")));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->session_id, "s-1");
  EXPECT_EQ(f.state(s), ServiceStateKind::Active);
  EXPECT_EQ(display_message(f.rt.block_on(s->begin_session_start()).error()), "已有活动远程会话");
  // A stop of the active session reports the orchestrator's own stop.
  EXPECT_EQ(f.rt.block_on(s->stop_session()), true);
  EXPECT_EQ(f.state(s), ServiceStateKind::Idle);
  EXPECT_EQ(f.rt.block_on(s->stop_session()), false);  // idle: nothing to stop
  EXPECT_EQ(f.calls->get().back(), "shutdown user_requested");
}

TEST(RemoteSessionService, StopDuringAStartCancelsItAndStopsWhatItProduced) {
  Fixture f;
  auto s = f.service();
  // Raced: the stop wins at once and the start is dropped.
  support::Watch<bool> never(false);
  auto start = [&never]() -> Awaitable<StartResult> {
    (void)co_await never.wait_for([](bool v) { return v; });
    co_return std::unexpected(RemoteSessionError::start_failed("unreachable"));
  };
  auto run = support::spawn(f.rt.executor(), s->run_session_start(start()));
  ASSERT_TRUE(f.reaches(s, ServiceStateKind::Starting));
  EXPECT_EQ(f.rt.block_on(s->stop_session()), false);
  EXPECT_EQ(f.state(s), ServiceStateKind::Idle);
  auto ended = f.rt.block_on(run.join()).value();
  EXPECT_EQ(display_message(ended.error()), "远程连接请求已取消");
  EXPECT_EQ(ended.error().code(), "SESSION_CANCELLED");

  // A session that came up after the stop is stopped "user_cancelled"; a stale attempt's
  // finish leaves the newer start alone.
  const auto stale = f.rt.block_on(s->begin_session_start()).value();
  EXPECT_EQ(f.rt.block_on(s->stop_session()), false);
  const auto newer = f.rt.block_on(s->begin_session_start()).value();
  EXPECT_GT(newer, stale);
  auto lost = f.rt.block_on(s->finish_session_start(stale, f.session("late")));
  EXPECT_EQ(lost.error().kind(), K::Cancelled);
  EXPECT_EQ(f.calls->get().back(), "shutdown user_cancelled");
  EXPECT_EQ(f.state(s), ServiceStateKind::Starting);
  EXPECT_EQ(
      f.rt.block_on(s->finish_session_start(newer, std::unexpected(RemoteSessionError::start_failed("x")))).error(),
      RemoteSessionError::start_failed("x"));
  EXPECT_EQ(f.state(s), ServiceStateKind::Idle);
}

TEST(RemoteSessionService, ReturnsToIdleOnlyWhenTheSessionHasEnded) {
  Fixture f;
  auto s = f.service();
  f.activate(s, "s-1");
  auto end_flag = f.rt.block_on(s->active_end_flag());
  end_flag->set(false);  // a change that leaves it false is waited past
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.state(s), ServiceStateKind::Active);
  f.signaling_events[0]->close();  // signaling ends: the orchestrator ends the session
  EXPECT_TRUE(f.reaches(s, ServiceStateKind::Idle));
  EXPECT_TRUE(f.rt.block_on(s->begin_session_start()).has_value());
}

TEST(ActiveSessionTable, SameInstanceRuleForStopByIdAndAutoEnd) {
  Fixture f;
  auto table = std::make_shared<ActiveSessionTable>(f.service());
  EXPECT_EQ(f.rt.block_on(table->stop_session_by_id("none")), false);

  auto old_service = f.service();
  f.activate(old_service, "s");
  f.rt.block_on(table->insert("s", old_service));
  auto old_end = f.rt.block_on(old_service->active_end_flag());
  auto auto_end = support::spawn(f.rt.executor(), session_auto_end_task("s", old_end, table, old_service));
  // A new session under the same id replaces the entry; the old one's end must not remove it.
  auto new_service = f.service();
  f.activate(new_service, "s");
  f.rt.block_on(table->insert("s", new_service));
  f.signaling_events[0]->close();
  ASSERT_TRUE(f.rt.block_on(auto_end.join()).has_value());
  EXPECT_EQ(f.rt.block_on(table->find_active_session("s")).value(), new_service);

  EXPECT_EQ(f.rt.block_on(table->stop_session_by_id("s")), true);
  EXPECT_EQ(display_message(f.rt.block_on(table->find_active_session("s")).error()),
            "启动远程会话失败: 远程会话不存在");
  EXPECT_EQ(f.rt.block_on(table->find_active_session("s")).error().code(), "SESSION_START_FAILED");
}

TEST(ActiveSessionTable, CommandsReachTheirSession) {
  Fixture f;
  auto host = f.service();
  auto table = std::make_shared<ActiveSessionTable>(host);
  auto controller = f.service();
  f.activate(controller, "c-1");
  f.rt.block_on(table->insert("c-1", controller));

  rc::RemoteInputFrame frame;
  frame.session_id = "c-1";
  frame.grant_version = 1;
  frame.seq = 0;
  frame.event = rc::input_event::MouseMove{0, 0.5, 0.5};
  auto refused = f.rt.block_on(table->session_send_input(frame));
  EXPECT_EQ(refused.error().kind(), K::InputRejected);
  EXPECT_TRUE(display_message(refused.error()).starts_with("发送远程输入失败: 远程输入发送失败: "))
      << display_message(refused.error());
  frame.seq = 1;
  frame.grant_version = 0;
  EXPECT_EQ(f.rt.block_on(table->session_send_input(frame)).error().kind(), K::InputRejected);
  frame.grant_version = 1;
  EXPECT_EQ(Fixture::text(f.rt.block_on(table->session_send_input(frame))), "ok");
  EXPECT_EQ(f.calls->get(), std::vector<std::string>{"input 1"});  // the refused frames never went out

  // Approve and revoke reach the application service's host session by its id, not another.
  EXPECT_EQ(Fixture::text(f.rt.block_on(table->session_approve_control("h-1", 60))),
            "启动远程会话失败: 远程会话不存在");
  f.activate(host, "h-1");
  EXPECT_EQ(Fixture::text(f.rt.block_on(table->session_approve_control("h-1", 60))), "ok");
  EXPECT_EQ(Fixture::text(f.rt.block_on(table->session_revoke_control("h-1", "user"))), "ok");
  EXPECT_EQ(Fixture::text(f.rt.block_on(table->session_sync_clipboard("h-1"))), "启动远程会话失败: 远程会话不存在");
  EXPECT_EQ(f.calls->get().back(), "revoke user");

  // An idle service refuses with the operation's own variant.
  EXPECT_EQ(f.rt.block_on(controller->stop_session()), true);
  EXPECT_EQ(Fixture::text(f.rt.block_on(table->session_sync_clipboard("c-1"))),
            "同步本机剪贴板失败: 当前没有活动远程会话");
  EXPECT_EQ(Fixture::text(f.rt.block_on(table->session_approve_control("c-1", 5))),
            "authorization operation failed: no active remote session");
  EXPECT_EQ(f.rt.block_on(host->stop_session()), true);
}

TEST(ActiveSessionTable, AnInputFailureKeepsItsTextAndTellsAClosedChannelApart) {
  Fixture f;
  // Runs the services' background tasks only when the test says so: a session that has ended
  // leaves its service Active over a closed command queue until then.
  boost::asio::io_context parked;
  auto table = std::make_shared<ActiveSessionTable>(f.service());
  struct Row {
    const char* name;
    std::optional<std::string> runtime_failure;  // nothing: the session has ended
    std::string text;
    std::string code;
  };
  const Row rows[] = {
      {"closed queue", std::nullopt, "发送远程输入失败: 远程输入发送失败: 远程会话已关闭", "INPUT_REJECTED"},
      {"closed data channel", "输入 DataChannel 已关闭，请重新连接",
       "发送远程输入失败: 远程输入发送失败: 输入 DataChannel 已关闭，请重新连接", "INPUT_CHANNEL_CLOSED"},
      {"refused by the runtime", "授权已过期", "发送远程输入失败: 远程输入发送失败: 授权已过期", "INPUT_REJECTED"},
  };
  std::vector<SharedRemoteSessionService> services;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = std::string("c-") + row.name;
    auto service = Fixture::service_on(parked.get_executor());
    services.push_back(service);
    f.activate(service, id, row.runtime_failure);
    f.rt.block_on(table->insert(id, service));
    if (!row.runtime_failure) {
      auto end_flag = f.rt.block_on(service->active_end_flag());
      f.signaling_events.back()->close();
      f.rt.block_on(end_flag->wait_for([](bool ended) { return ended; }));
      ASSERT_EQ(f.state(service), ServiceStateKind::Active);
    }
    rc::RemoteInputFrame frame;
    frame.session_id = id;
    frame.grant_version = 1;
    frame.seq = 1;
    frame.event = rc::input_event::MouseMove{0, 0.5, 0.5};
    auto sent = f.rt.block_on(table->session_send_input(frame));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(display_message(sent.error()), row.text);
    EXPECT_EQ(sent.error().code(), row.code);
  }
  for (std::size_t i = 1; i < services.size(); ++i) EXPECT_EQ(f.rt.block_on(services[i]->stop_session()), true);
  // The ended session's service returns to Idle once its background task runs.
  EXPECT_EQ(f.state(services[0]), ServiceStateKind::Active);
  parked.run();
  EXPECT_EQ(f.state(services[0]), ServiceStateKind::Idle);
}

}  // namespace
}  // namespace velmar::services
