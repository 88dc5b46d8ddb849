/*
 * Checks the pieces that the session's channel tasks share: error texts and event numbers, the
 * queues between a caller and the host loop, and the authorization, closing and clock values those
 * tasks read. A command carries its own reply sender through the queue, so the caller learns the
 * outcome from the answer, from the reply being dropped, or from the queue refusing the command.
 * Much of the file is therefore about lifetime: which end is destroyed, at what moment, and what
 * the other end then sees. The authorization cell works differently: a reader keeps the version it
 * saw and waits for a later one. Time is passed in as a number or a manual clock, so expiry is
 * tested without waiting for it.
 */
#include "remote_control/control/channel_runtime.hpp"

#include <gtest/gtest.h>

#include "remote_control/control/channel_session.hpp"
#include "support/async.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using K = ChannelRuntimeError::Kind;

// The last field is the expiry in seconds, the same 1000 that the refusal test below sets its
// clock against. With ViewScreen alone, the grant stands for viewing without control.
AuthorizationGrant grant(std::uint64_t version) { return {{domain::RemoteCapability::ViewScreen}, version, 1000}; }

TEST(ChannelRuntimeError, DisplayTextsInVariantOrder) {
  const auto expired = AuthorizationGrantError(AuthorizationGrantError::Kind::Expired);
  const auto lifetime = AuthorizationDecisionError(AuthorizationDecisionError::Kind::LifetimeTooLong);
  // Plain kinds convert to an error implicitly, so they share the table with errors that wrap a
  // cause or carry a number.
  struct Case {
    ChannelRuntimeError error;
    const char* text;
  } cases[] = {
      {K::NotControllerForInput, "当前会话不是 Controller，不能发送输入"},
      {K::NotHostForDecision, "当前会话不是 Host，不能发送授权决策"},
      {K::NotControllerForDisplaySwitch, "当前会话不是 Controller，不能发送显示器切换请求"},
      {K::NotHostForDisplaySwitchResult, "当前会话不是 Host，不能提交显示器切换结果"},
      {K::NotHostForDisplayInfo, "当前会话不是 Host，不能发布显示器信息"},
      {K::SigningKeyUnavailable, "Host 会话授权签名密钥不可用"},
      {K::ControlTaskUnavailable, "控制通道后台任务不可用"},
      {K::ClipboardTaskUnavailable, "剪贴板通道后台任务不可用"},
      {K::DisplayInfoUnavailable, "被控端显示器信息通道不可用"},
      {K::DisplayInfoTimeout, "等待被控端显示器信息超时"},
      {ChannelRuntimeError::wrap(K::AuthorizationPolicy, expired), "授权策略错误: 授权已过期"},
      {ChannelRuntimeError::wrap(K::AuthorizationDecision, lifetime), "授权决策生成错误: 授权决策有效期超过允许上限"},
      {K::TaskNoResult, "后台任务未返回结果"},
      {ChannelRuntimeError::invalid_ttl(kMaxApproveTtlSeconds), "授权有效期必须为 1-3600 秒"},
      {K::DisplayInfoRevisionExhausted, "显示器信息修订号已耗尽"},
  };
  // A wrapped error prints its own prefix and then the text of its cause: the policy prefix
  // followed by the text for Expired. The TTL row takes its limit from the constant, so changing
  // that constant from 3600 fails the row.
  for (const auto& c : cases) EXPECT_EQ(display_message(c.error), c.text);
  // The diagnostic form uses kind names instead of the user's text, with the cause in parentheses
  // or the fields in braces.
  EXPECT_EQ(diagnostic_form(ChannelRuntimeError::wrap(K::AuthorizationPolicy, expired)),
            "AuthorizationPolicy(Expired)");
  EXPECT_EQ(diagnostic_form(ChannelRuntimeError::invalid_ttl(3600)), "InvalidTtl { max: 3600 }");
}

TEST(ChannelEvents, OrdinalsFollowTheKinds) {
  // These numbers are pinned by value, so reordering the kinds must not move them. Numbers that
  // are not listed, such as 2, are not checked here.
  EXPECT_EQ(event_ordinal(channel_event::InputInjected{5}), 1);
  EXPECT_EQ(event_ordinal(channel_event::DisplaySwitchRequested{1, 2}), 3);
  EXPECT_EQ(event_ordinal(channel_event::ControlChannelClosed{}), 9);
  EXPECT_EQ(event_ordinal(channel_event::Refused{"x"}), 11);
  EXPECT_EQ(event_ordinal(channel_event::ControlChannelFailed{"x"}), 13);
  EXPECT_EQ(event_ordinal(channel_event::AuthorizationRevoked{}), 15);
  EXPECT_EQ(event_ordinal(channel_event::ClipboardChannelFailed{"x"}), 16);
  // The state is printed as its number, so 7 here is ConnectedWithControl.
  EXPECT_EQ(diagnostic_form(
                SessionChannelEvent(channel_event::GrantInstalled{2, SessionConnectionState::ConnectedWithControl})),
            "GrantInstalled { version: 2, state: 7 }");
}

TEST(ChannelEvents, QueueEndsOnceEverySenderHasGoneAndTheRestIsRead) {
  support::Runtime rt(2);
  auto [sender, receiver] = make_channel_event_queue();
  {
    // The copy dies at the end of this block while the original lives on. The send after the block
    // shows that losing one sender does not end the queue.
    auto copy = sender;
    EXPECT_TRUE(copy.send(channel_event::InputInjected{1}));
  }
  EXPECT_TRUE(sender.send(channel_event::InputInjected{2}));
  // Releases the last sender. Without this the third receive below would wait for an event that
  // nobody sends.
  sender = {};
  auto first = rt.block_on(receiver.receive());
  auto second = rt.block_on(receiver.receive());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<channel_event::InputInjected>(*first).seq, 1u);
  EXPECT_EQ(std::get<channel_event::InputInjected>(*second).seq, 2u);
  // Both queued events were delivered first. Only then does receive report the end, and it keeps
  // doing so instead of blocking.
  EXPECT_FALSE(rt.block_on(receiver.receive()).has_value());
  EXPECT_FALSE(rt.block_on(receiver.receive()).has_value());  // and again

  // Moving the receiver into a block-local variable destroys it at the closing brace, which lets
  // send report the loss by returning false.
  auto [orphan, gone] = make_channel_event_queue();
  { auto drop = std::move(gone); }
  EXPECT_FALSE(orphan.send(channel_event::ControlChannelClosed{}));
}

TEST(HostQueues, CallsAnsweredRefusedAndDropped) {
  support::Runtime rt(2);
  // A function rather than a finished command, because the command has to contain the reply sender
  // that is created for that one call.
  auto issue = [](ChannelRuntimeReplySender reply) { return host_command::IssueGrant{grant(2), std::move(reply)}; };

  {  // answered by the loop's end of the queue
    auto [senders, receivers] = make_host_channel_queues(rt.executor());
    // The receivers are a by-value parameter, so the coroutine owns them and they live until it
    // ends. The lambda captures nothing, so the coroutine does not depend on the temporary lambda
    // object.
    auto loop = support::spawn(rt.executor(), [](HostQueueReceivers r) -> support::Awaitable<void> {
      auto cmd = co_await r.commands.receive();
      auto& g = std::get<host_command::IssueGrant>(*cmd);
      // Success is sent only if version 2 arrived, so the caller's result also proves that the
      // grant crossed the queue intact.
      g.reply.send(g.grant.version == 2 ? ChannelRuntimeReply{}
                                        : std::unexpected(ChannelRuntimeError(K::TaskNoResult)));
    }(std::move(receivers)));
    EXPECT_TRUE(rt.block_on(call_host_loop(senders.commands, issue)).has_value());
  }
  {  // the loop took the command and dropped its reply
    auto [senders, receivers] = make_host_channel_queues(rt.executor());
    auto loop = support::spawn(rt.executor(), [](HostQueueReceivers r) -> support::Awaitable<void> {
      auto cmd = co_await r.commands.receive();
    }(std::move(receivers)));
    // TaskNoResult means the command was accepted but its reply sender died unused. The next case
    // gets ControlTaskUnavailable instead, because there the command was never taken.
    EXPECT_EQ(rt.block_on(call_host_loop(senders.commands, issue)).error().kind(), K::TaskNoResult);
  }
  {  // the loop has gone: the queue refuses at once
    auto [senders, receivers] = make_host_channel_queues(rt.executor());
    { auto gone = std::move(receivers); }
    EXPECT_EQ(rt.block_on(call_host_loop(senders.commands, issue)).error().kind(), K::ControlTaskUnavailable);
  }
  {  // the loop went with a command still queued: its reply goes with it
    auto [senders, receivers] = make_host_channel_queues(rt.executor());
    // The reply pair is made by hand so that the test can hold the answering end itself while the
    // command sits unread in the queue.
    auto [reply, answer] = support::OneShot<ChannelRuntimeReply>::make(rt.executor());
    ASSERT_TRUE(senders.commands.try_send(issue(std::move(reply))));
    { auto gone = std::move(receivers); }
    // Destroying the receivers must also destroy the queued command and the reply sender in it;
    // otherwise this receive would wait forever.
    EXPECT_FALSE(rt.block_on(answer.receive()).has_value());
  }
}

TEST(HostQueues, ReceiverEndsWhenTheHandleDropsItsSenders) {
  support::Runtime rt(2);
  auto [senders, receivers] = make_host_channel_queues(rt.executor());
  EXPECT_TRUE(senders.switch_results.try_send(DisplaySwitchOutcome{}));
  EXPECT_FALSE(senders.switch_results.try_send(DisplaySwitchOutcome{}));  // one slot
  // Drops the senders of all the host queues at once. The outcome already queued is still
  // delivered before its queue ends.
  senders = {};
  EXPECT_TRUE(rt.block_on(receivers.switch_results.receive()).has_value());
  EXPECT_FALSE(rt.block_on(receivers.switch_results.receive()).has_value());
  EXPECT_FALSE(rt.block_on(receivers.commands.receive()).has_value());
}

TEST(AuthorizationCell, ReplacementsRaiseTheVersionAndWakeReaders) {
  support::Runtime rt(2);
  auto cell =
      std::make_shared<AuthorizationCell>(SessionAuthorization{grant(1), SessionConnectionState::ConnectedForViewing});
  // The cell's version counts writes and is separate from the grant's own version, which is part
  // of the stored value.
  auto [first, v1] = cell->read_versioned();
  EXPECT_EQ(first.grant.version, 1u);
  auto waiter = support::spawn(rt.executor(), cell->changed(v1));
  // Gives the waiter time to run, so that a wait that wrongly returns at once is noticed. A slow
  // start cannot fail the check, since the waiter is then unfinished too.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.finished());
  cell->write({grant(2), SessionConnectionState::ConnectedWithControl});
  auto woke = rt.block_on(waiter.join());
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(woke->first.grant.version, 2u);
  EXPECT_EQ(woke->second, v1 + 1);
  // Replaces the state and keeps the grant at version 2. It still counts as a write, so the cell's
  // version has risen by two since the first read.
  cell->write_state(SessionConnectionState::Closing);
  EXPECT_EQ(cell->read(), (SessionAuthorization{grant(2), SessionConnectionState::Closing}));
  EXPECT_EQ(cell->version(), v1 + 2);

  // A cancelled wait leaves no waiter behind and a later one still wakes.
  EXPECT_FALSE(rt.block_on(support::with_timeout(5ms, cell->changed(cell->version()))).has_value());
  // The version is read before the write below, so the wait is measured from the older value even
  // if the task starts late.
  auto later = support::spawn(rt.executor(), cell->changed(cell->version()));
  cell->write_state(SessionConnectionState::ConnectedWithControl);
  EXPECT_TRUE(rt.block_on(later.join()).has_value());
}

TEST(SessionState, GrantsWithKeyboardMouseMeanControl) {
  EXPECT_EQ(state_for_grant(grant(1)), SessionConnectionState::ConnectedForViewing);
  EXPECT_EQ(state_for_grant({{domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse}, 2, 5}),
            SessionConnectionState::ConnectedWithControl);
  // The byte value is pinned because states are also reported as numbers, as in the GrantInstalled
  // text above.
  EXPECT_EQ(to_byte(SessionConnectionState::Closing), 9);
}

// One order for every check of what control allows: the expiry first, then the state.
TEST(SessionState, ControlRefusalNamesTheExpiryBeforeTheState) {
  using GE = AuthorizationGrantError::Kind;
  using S = SessionConnectionState;
  const AuthorizationGrant control{
      {domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse}, 2, 1000};
  struct Case {
    SessionAuthorization authorization;
    std::uint64_t now;
    std::optional<GE> refusal;
  } cases[] = {
      {{control, S::ConnectedWithControl}, 999, std::nullopt},
      {{control, S::ConnectedWithControl}, 1000, GE::Expired},
      {{control, S::ConnectedForViewing}, 999, GE::InputNotAllowed},
      {{control, S::ConnectedForViewing}, 1000, GE::Expired},
      {{grant(2), S::ConnectedWithControl}, 999, GE::InputNotAllowed},
      {{grant(2), S::AwaitingApproval}, 5000, GE::Expired},
  };
  for (const auto& c : cases) {
    // The expiry second itself is already too late: 999 passes and 1000 is refused. The state
    // alone is not enough either, since a view-only grant in ConnectedWithControl is refused with
    // InputNotAllowed.
    const auto refused = control_refusal(c.authorization, c.now);
    EXPECT_EQ(refused ? std::optional(refused->kind()) : std::nullopt, c.refusal) << c.now;
  }
}

TEST(ClosingSignal, StaysZeroAndTellsWhenItsSenderWent) {
  // Held by pointer so that the test can destroy the sender at a chosen point while the reader
  // lives on.
  auto sender = std::make_unique<ClosingSignalSender>();
  auto reader = sender->reader();
  EXPECT_EQ(reader.value(), 0);
  EXPECT_FALSE(reader.sender_gone());
  sender.reset();
  // The value does not change when the sender goes, so a reader has to ask sender_gone to notice
  // it.
  EXPECT_EQ(reader.value(), 0);
  EXPECT_TRUE(reader.sender_gone());
}

TEST(SessionClock, WholeSecondsAndZeroBeforeTheEpoch) {
  auto wall =
      support::ManualWallClock(std::chrono::system_clock::time_point{std::chrono::milliseconds(1'700'000'000'999)});
  // The clock stands at 1,700,000,000.999 seconds; the fraction is cut off, not rounded up.
  EXPECT_EQ(SessionClock(wall).now_unix_seconds(), 1'700'000'000u);
  auto early = support::ManualWallClock::at_unix_seconds(-5);
  // The result is unsigned, so five seconds before the epoch must become 0 rather than wrap to a
  // huge time.
  EXPECT_EQ(SessionClock(early).now_unix_seconds(), 0u);
}

}  // namespace
}  // namespace velmar::remote_control
