// A controller start that waits at its host (the card up there) and what the person does
// meanwhile, through the dispatcher on real nodes (tests/testing/two_nodes.hpp): cancel it from
// its window, stop another session, start another one, quit.

#include <future>

#include <gtest/gtest.h>

#include "app/command_dispatcher.hpp"
#include "services/connection_approval.hpp"
#include "testing/two_node_dispatcher.hpp"

namespace velmar::commands {
namespace {

using namespace velmar::testing;

class PendingStartEndToEnd : public TwoNodeDispatcherFixture {
 protected:
  void SetUp() override {
    TwoNodeDispatcherFixture::SetUp();
    if (!has_display()) GTEST_SKIP() << "needs an X display";
  }
  void TearDown() override {
    if (c_listener_) {
      EXPECT_TRUE(c_rt_.block_on(c_listener_->stop(10s)));
    }
    if (c_approval_->open) c_approval_->open->set(true);
    TwoNodeDispatcherFixture::TearDown();
  }

  // A request for the person at the host of `device_code`, from the window of `pending_id`.
  static support::Json asking(const std::string& device_code, const std::string& pending_id) {
    support::Json args = start_args(device_code, "");
    args["input"]["accessPasswordKind"] = "manual_approval";
    args["input"]["pendingId"] = pending_id;
    return args;
  }
  std::future<DispatcherAnswer> issue(support::Json args) {
    return std::async(std::launch::async, [this, args = std::move(args)] {
      return call("start_remote_session", args).value_or(DispatcherAnswer{});
    });
  }
  DispatcherAnswer answer_of(std::future<DispatcherAnswer>& f) {
    if (f.wait_for(answer_wait_) != std::future_status::ready) return DispatcherAnswer{false, "no answer"};
    return f.get();
  }
  bool host_logged(std::string_view text) {
    const auto lines = n_->capture.sink().texts("velmar_lib::remote_control::signaling_client");
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // A second host, C, that admits by approval only; its approvals wait until the test opens them.
  void host_c() {
    c_approval_->open = std::make_shared<support::Watch<bool>>(false);
    auto in = n_->host_inputs(c_, "节点C", c_rt_, c_service_, c_store_);
    in.approval = c_approval_;
    c_listener_.emplace(c_rt_.executor(), std::move(in));
  }

  Node c_;
  support::Runtime c_rt_{4};
  rc::RemoteSessionStateStore c_store_;
  services::SharedRemoteSessionService c_service_ =
      services::RemoteSessionService::create(services::unconfigured_controller_launcher(), c_rt_.executor());
  std::shared_ptr<Approve> c_approval_ = std::make_shared<Approve>();
  std::optional<services::HostListenerTask> c_listener_;
};

TEST_F(PendingStartEndToEnd, ACancelWhileTheCardIsUpEndsTheStartTheCardAndALateAcceptance) {
  // B asks its person through the real approval queue.
  RecordingApp b_shell;
  auto cards = std::make_shared<services::ConnectionApprovalService>(b_shell);
  start_nodes(cards);
  const auto up = [&] {
    return cards->pending_requests().value_or(std::vector<services::ConnectionApprovalRequest>{}).size();
  };

  auto start = issue(asking(n_->b.device_code(), "pend-1"));
  ASSERT_TRUE(eventually([&] { return up() == 1; }, 60s)) << n_->logged();
  const std::string at_b = cards->pending_requests()->front().session_id;

  // The window's cancel: its start ends at once as cancelled, and the host is told.
  auto cancelled = call("stop_remote_session", {{"pendingId", "pend-1"}});
  ASSERT_TRUE(cancelled && cancelled->ok) << (cancelled ? cancelled->value.dump() : "");
  EXPECT_EQ(cancelled->value, false);
  auto answered = answer_of(start);
  ASSERT_FALSE(answered.ok);
  EXPECT_EQ(answered.value, support::Json({{"code", "SESSION_CANCELLED"}, {"message", "远程连接请求已取消"}}));
  EXPECT_TRUE(eventually([&] { return up() == 0; })) << n_->logged();
  EXPECT_TRUE(eventually([&] { return host_logged("远端信令发送 CLOSE: reason=client_handle_dropped"); }))
      << n_->logged();
  EXPECT_TRUE(eventually([&] { return state_of(n_->b_service) == ServiceStateKind::Idle; }));

  // 接受 on the card that went: nothing reaches a start, no session runs on either side.
  EXPECT_FALSE(cards->respond(at_b, true).has_value());
  EXPECT_EQ(state_of(n_->b_service), ServiceStateKind::Idle);
  EXPECT_TRUE(n_->a_app.runtime().block_on(n_->a_hub->table()->services()).empty());
  EXPECT_EQ(n_->a.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");

  // A new start right after the cancel is not queued behind it.
  auto next = start_to_b();
  ASSERT_TRUE(next.ok);
  const std::string id = next.value["sessionId"].get<std::string>();
  // A cancel from a window whose start is over stops nothing else: not the current session.
  EXPECT_EQ(ok("stop_remote_session", {{"pendingId", "pend-1"}}).value, false);
  EXPECT_EQ(ok("stop_remote_session", {{"pendingId", "never-started"}}).value, false);
  EXPECT_EQ(state_of(n_->b_service), ServiceStateKind::Active);
  EXPECT_EQ(row(id), "connected/started");

  // A window whose start has come up, but that was never bound to it, stops that session.
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", id}}).value, true);
  support::Json args = start_args(n_->b.device_code(), one_time_password());
  args["input"]["pendingId"] = "pend-2";
  auto unbound = call("start_remote_session", args);
  ASSERT_TRUE(unbound && unbound->ok) << (unbound ? unbound->value.dump() : "") << n_->logged();
  const std::string unbound_id = unbound->value["sessionId"].get<std::string>();
  EXPECT_EQ(ok("stop_remote_session", {{"pendingId", "pend-2"}}).value, true);
  EXPECT_EQ(row(unbound_id), "closed/completed");
  EXPECT_TRUE(eventually([&] { return n_->a_app.runtime().block_on(n_->a_hub->table()->services()).empty(); }));
  EXPECT_EQ(ok("stop_remote_session", {{"pendingId", "pend-2"}}).value, false);
}

TEST_F(PendingStartEndToEnd, AStopOrAStartIsNotQueuedBehindAStartWaitingAtAnotherHost) {
  start_nodes();
  host_c();
  auto first = start_to_b();
  ASSERT_TRUE(first.ok);
  const std::string id = first.value["sessionId"].get<std::string>();

  auto waiting = issue(asking(c_.device_code(), "pend-c"));
  ASSERT_TRUE(eventually([&] { return c_approval_->waiting == 1; }, 60s)) << n_->logged();

  // 确认断开 of the session with B: it ends while C's request still waits, B runs nothing.
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", id}}).value, true);
  EXPECT_EQ(c_approval_->waiting, 1) << "the stop waited for the start at C";
  EXPECT_TRUE(eventually([&] { return state_of(n_->b_service) == ServiceStateKind::Idle; }));
  EXPECT_EQ(row(id), "closed/completed");

  // Another start meanwhile runs at once, and is stopped the same way.
  auto second = start_to_b();
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(c_approval_->waiting, 1) << "the second start waited for the start at C";
  EXPECT_EQ(ok("stop_remote_session_by_id", {{"sessionId", second.value["sessionId"]}}).value, true);

  // The window of the start at C cancels it; C's card goes.
  EXPECT_EQ(ok("stop_remote_session", {{"pendingId", "pend-c"}}).value, false);
  auto cancelled = answer_of(waiting);
  EXPECT_EQ(code_of(cancelled), "SESSION_CANCELLED") << cancelled.value.dump();
  EXPECT_TRUE(eventually([&] { return c_approval_->waiting == 0; })) << n_->logged();
  EXPECT_TRUE(eventually([&] { return c_rt_.block_on(c_service_->state_kind()) == ServiceStateKind::Idle; }));
}

// A pending window that goes without its page's cancel (a page that died, a window closed
// before its page took over the close) takes its start along.
TEST_F(PendingStartEndToEnd, AWindowThatGoesWithoutItsPageTakesItsStart) {
  start_nodes();
  app::stop_sessions_with_their_windows(n_->a_app, a_state_);
  n_->approval->open = std::make_shared<support::Watch<bool>>(false);
  auto waiting = issue(asking(n_->b.device_code(), "pend-w"));
  ASSERT_TRUE(eventually([&] { return n_->approval->waiting == 1; }, 60s)) << n_->logged();
  n_->a_app.destroy_window("remote-session-pending-other");  // another window's: nothing
  n_->a_app.destroy_window("remote-session-pending-pend-w");
  EXPECT_EQ(code_of(answer_of(waiting)), "SESSION_CANCELLED");
  EXPECT_TRUE(eventually([&] { return n_->approval->waiting == 0; })) << n_->logged();
  n_->approval->open->set(true);
}

TEST_F(PendingStartEndToEnd, AQuitWhileAStartWaitsTellsTheHost) {
  start_nodes();
  n_->approval->open = std::make_shared<support::Watch<bool>>(false);
  auto waiting = issue(asking(n_->b.device_code(), "pend-q"));
  ASSERT_TRUE(eventually([&] { return n_->approval->waiting == 1; }, 60s)) << n_->logged();

  auto quit = n_->a_app.runtime().block_on(n_->a_hub->stop_every_session());
  EXPECT_TRUE(quit.has_value()) << quit.error();
  EXPECT_EQ(code_of(answer_of(waiting)), "SESSION_CANCELLED");
  EXPECT_TRUE(eventually([&] { return n_->approval->waiting == 0; })) << n_->logged();
  EXPECT_TRUE(eventually([&] { return host_logged("远端信令发送 CLOSE: reason=client_handle_dropped"); }))
      << n_->logged();
  n_->approval->open->set(true);
}

}  // namespace
}  // namespace velmar::commands
