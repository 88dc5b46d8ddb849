#include "remote_control/session/channel_tasks.hpp"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "testing/peer_transport_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using C = domain::RemoteCapability;
using S = SessionConnectionState;
constexpr std::int64_t kNow = 1'700'000'000;

// The test's wall clock, counting how often it is read: each read is a task that woke.
class CountingClock final : public support::WallClock {
 public:
  explicit CountingClock(const support::WallClock& inner) : inner_(inner) {}
  std::chrono::system_clock::time_point now() const override {
    ++reads;
    return inner_.now();
  }
  mutable std::atomic<std::uint64_t> reads{0};

 private:
  const support::WallClock& inner_;
};

// A runtime of either role on channels that never connect: the checks below run before any
// task is asked.
struct Runtime {
  Runtime(bool host, AuthorizationGrant grant, S state, std::vector<C> policy, std::size_t workers = 4) : rt(workers) {
    peer_ = rt.block_on(testing::make_peer(testing::loopback_config(), SignalingRole::Controller));
    const auto& channels = peer_->created_data_channels();
    ChannelRuntimeParts parts;
    parts.clipboard = make_clipboard_task_parts(policy, grant, "s", ClipboardDirection::HostToController, state,
                                                channels.at(1), nullptr);
    parts.local_policy = policy;
    parts.current_grant = grant;
    parts.initial_state = state;
    if (host)
      parts.role = HostControlContext{channels.at(0), NativeInputInjector({}, nullptr), nullptr, "s"};
    else
      parts.role = ControllerControlContext{channels.at(0), "s"};
    handle.emplace(start_channel_tasks(rt.executor(), std::move(parts), clock, std::nullopt, std::nullopt));
  }
  ~Runtime() {
    if (handle) rt.block_on(close_session_channels(std::move(*handle)));
    rt.block_on(peer_->close());
  }
  template <typename T>
  std::string text(support::Awaitable<std::expected<T, ChannelRuntimeError>> op) {
    auto r = rt.block_on(std::move(op));
    return r ? "ok" : display_message(r.error());
  }

  support::Runtime rt;
  support::ManualWallClock wall = support::ManualWallClock::at_unix_seconds(kNow);
  CountingClock counted{wall};
  SessionClockPtr clock = std::make_shared<SessionClock>(counted);
  std::shared_ptr<PeerTransport> peer_;
  std::optional<ChannelRuntimeHandle> handle;
};

const std::vector<C> kAll{C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite, C::DisplaySelect};

TEST(ChannelTasks, OperationChecks) {
  const RemoteInputFrame frame{"s", 1, 1, input_event::Text{"x"}};
  const WrittenInputFrame input{frame, write_input_message(frame)};
  const DisplayControlFrame sw{"s", 1, 1, 0};
  {
    Runtime host(true, AuthorizationGrant{kAll, 1, kNow + 60}, S::ConnectedForViewing, kAll);
    EXPECT_EQ(host.text(host.handle->approve_control(0)), "授权有效期必须为 1-3600 秒");
    EXPECT_EQ(host.text(host.handle->approve_control(3601)), "授权有效期必须为 1-3600 秒");
    EXPECT_EQ(host.text(host.handle->send_input(input)), "当前会话不是 Controller，不能发送输入");
    EXPECT_EQ(host.text(host.handle->request_display_switch(sw)), "当前会话不是 Controller，不能发送显示器切换请求");
    EXPECT_EQ(host.text(host.handle->wait_for_display_info(1s)), "被控端显示器信息通道不可用");
    // An update that does not raise the version keeps its state byte anyway.
    EXPECT_FALSE(
        host.handle->apply_grant_update(S::ConnectedWithControl, AuthorizationGrant{kAll, 1, kNow + 60}).has_value());
    EXPECT_EQ(host.handle->authorization().state, S::ConnectedWithControl);
    EXPECT_TRUE(
        host.handle->apply_grant_update(S::ConnectedForViewing, AuthorizationGrant{{C::ViewScreen}, 2, kNow + 60})
            .has_value());
    auto event = host.rt.block_on(host.handle->next_channel_event());
    EXPECT_EQ(diagnostic_form(*event), diagnostic_form(channel_event::GrantInstalled{2, S::ConnectedForViewing}));
  }
  {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    Runtime host(true, AuthorizationGrant{kAll, kMax, kNow + 60}, S::ConnectedForViewing, kAll);
    EXPECT_EQ(host.text(host.handle->approve_control(60)), "授权版本已耗尽");
    EXPECT_EQ(host.text(host.handle->revoke_control(std::nullopt)), "授权版本已耗尽");
  }
  {
    Runtime controller(false, AuthorizationGrant{kAll, 1, kNow + 60}, S::ConnectedForViewing, kAll);
    EXPECT_EQ(controller.text(controller.handle->approve_control(60)), "当前会话不是 Host，不能发送授权决策");
    EXPECT_EQ(controller.text(controller.handle->revoke_control(std::nullopt)), "当前会话不是 Host，不能发送授权决策");
    EXPECT_EQ(controller.text(controller.handle->submit_display_switch_result({})),
              "当前会话不是 Host，不能提交显示器切换结果");
    EXPECT_EQ(controller.text(controller.handle->publish_display_info({})), "当前会话不是 Host，不能发布显示器信息");
    EXPECT_EQ(controller.text(controller.handle->send_input(input)), "授权策略错误: 当前会话不允许输入");
    EXPECT_EQ(controller.text(controller.handle->wait_for_display_info(50ms)), "等待被控端显示器信息超时");
  }
  {
    // State 7, but the grant ends at the current second: control ends at once, the owner is
    // told, and input is refused from then on by the expiry, which comes before the state.
    Runtime controller(false, AuthorizationGrant{kAll, 1, kNow}, S::ConnectedWithControl, kAll);
    auto event = controller.rt.block_on(controller.handle->next_channel_event());
    ASSERT_TRUE(event && std::holds_alternative<channel_event::ControlExpired>(*event));
    EXPECT_EQ(std::get<channel_event::ControlExpired>(*event).version, 1u);
    EXPECT_EQ(controller.handle->authorization().state, S::ConnectedForViewing);
    EXPECT_EQ(controller.text(controller.handle->send_input(input)), "授权策略错误: 授权已过期");
    EXPECT_EQ(controller.text(controller.handle->request_display_switch(sw)), "授权策略错误: 授权已过期");
  }
  {
    // The grant holds display_select, the local policy does not.
    Runtime controller(false, AuthorizationGrant{kAll, 1, kNow + 60}, S::ConnectedWithControl,
                       {C::ViewScreen, C::KeyboardMouse});
    EXPECT_EQ(controller.text(controller.handle->request_display_switch(sw)),
              "授权策略错误: 请求能力未被本机策略允许: DisplaySelect");
  }
}

// Returns once every timer of the run time that is due now has had its turn: a timer due now
// fires behind them, and on a single worker their handlers have run by then, however late a
// starved machine lets them run.
void let_due_timers_run(support::Runtime& rt) {
  rt.block_on(
      []() -> support::Awaitable<void> { co_await support::sleep_for(support::SteadyClock::duration::zero()); }());
}

// A host session that nobody kept to viewing has no renewal to look after, nor a grant whose
// control could end: over minutes no task of its runtime wakes to read the clock. The same run
// with control does read it (its grant ends), so a read would be seen.
TEST(ChannelTasks, AnIdleHostSessionReadsNoClock) {
  support::VirtualTime vt;
  for (const S state : {S::ConnectedForViewing, S::AwaitingApproval, S::ConnectedWithControl}) {
    SCOPED_TRACE(static_cast<int>(state));
    Runtime host(true, AuthorizationGrant{kAll, 1, kNow + 60}, state, kAll, 1);
    let_due_timers_run(host.rt);
    const std::uint64_t before = host.counted.reads.load();
    for (int second = 0; second < 120; ++second) {
      vt.advance(1s);
      host.wall.advance(1s);
      let_due_timers_run(host.rt);
    }
    if (state == S::ConnectedWithControl)
      EXPECT_GT(host.counted.reads.load(), before);
    else
      EXPECT_EQ(host.counted.reads.load(), before);
  }
}

TEST(ChannelTasks, ClosingEndsTheEventsAndTheDisplayInfoWait) {
  Runtime controller(false, AuthorizationGrant{kAll, 1, kNow + 60}, S::ConnectedWithControl, kAll);
  auto handle = std::move(*controller.handle);
  controller.handle.reset();
  // The control loop on a channel that never opens ends only when it is closed.
  auto wait = support::spawn(controller.rt.executor(), handle.wait_for_display_info(20s));
  controller.rt.block_on(close_session_channels(std::move(handle)));
  auto r = controller.rt.block_on(wait.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(display_message(r->error()), "被控端显示器信息通道不可用");
}

}  // namespace
}  // namespace velmar::remote_control
