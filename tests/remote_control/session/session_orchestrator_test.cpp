/*
 * Runs the session orchestrator against doubles of its signaling, channel, host video and
 * controller video runtimes. The doubles write the commands and shutdown calls they receive to one
 * shared log, so the order of calls across runtimes can be compared. A test pushes events into
 * queues it shares with the doubles, or issues commands through the handle, then reads the log,
 * the store or the recorded snapshots. The orchestrator works in the background, so the effect of
 * an event has to be waited for, while a command can be awaited directly. Teardown drops the
 * handle and waits for the session to end before the shared objects go away.
 */
#include "remote_control/session/session_orchestrator.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/unbounded_queue.hpp"
#include "testing/eventually.hpp"
#include "testing/session_stubs.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;
namespace ce = channel_event;
using support::Awaitable;

using velmar::testing::Calls;

// How a double's shutdown (or stop) ends.
enum class Closing { Ok, Fails, Hangs };

// The error text is used for Fails alone; Ok and Hangs ignore it.
Awaitable<RuntimeResult> close_as(Closing how, std::string error) {
  // A hang is a sleep far longer than the shutdown limit, not an endless wait. If nobody gave up
  // on it, it would fall through after the hour and report success.
  if (how == Closing::Hangs) (void)co_await support::sleep_for(std::chrono::hours(1));
  if (how == Closing::Fails) co_return std::unexpected(std::move(error));
  co_return RuntimeResult{};
}

// A gate an operation waits at until the test opens it.
struct Gate {
  // Nothing sets this back to false, so once opened the gate lets later callers through as well.
  support::Watch<bool> open{false};
  Awaitable<void> pass() {
    (void)co_await open.wait_for([](bool o) { return o; });
  }
};

// The event stream of a double. It is held by shared pointer on both sides, so a test can still
// push into it after the double itself has moved into the orchestrator.
template <typename E>
struct Events {
  // Tests close this queue to make the runtime's event stream end, which the orchestrator sees as
  // an empty result from next().
  support::UnboundedQueue<E> queue;
  Awaitable<std::optional<E>> next() { co_return co_await queue.receive(); }
};

class SignalingDouble final : public SignalingRuntime {
 public:
  SignalingDouble(std::shared_ptr<Calls> calls, Closing closing) : calls_(std::move(calls)), closing_(closing) {}
  Awaitable<std::optional<SignalingClientEvent>> next_event() override { co_return co_await events->next(); }
  Awaitable<RuntimeResult> shutdown(std::string reason) override {
    // Logged before the closing behaviour runs, so a shutdown that hangs or fails still leaves its
    // line.
    calls_->add("signaling.shutdown " + reason);
    co_return co_await close_as(closing_, "ws gone");
  }
  std::shared_ptr<Events<SignalingClientEvent>> events = std::make_shared<Events<SignalingClientEvent>>();

 private:
  std::shared_ptr<Calls> calls_;
  Closing closing_;
};

// Beyond logging, this double can hold an input, fail or skip ahead in a clipboard sync, and make
// an approval depend on a display switch. The switches for that are the public fields below.
class ChannelDouble final : public SessionChannelRuntime {
 public:
  explicit ChannelDouble(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Awaitable<std::optional<SessionChannelEvent>> next_channel_event() override { co_return co_await events->next(); }
  Awaitable<RuntimeResult> send_input(WrittenInputFrame input) override {
    calls_->add("channel.send_input " + std::to_string(input.frame.seq));
    EXPECT_EQ(input.message, write_input_message(input.frame));  // written once, before
    // The call is already in the log here, so a test can tell that the command is under way before
    // it opens the gate.
    if (input_gate) co_await input_gate->pass();
    // Sequence number 666 selects the throwing path. The exception leaves through the co_await of
    // whoever called send_input, instead of coming back as an error result.
    if (input.frame.seq == 666) throw std::runtime_error("injector exploded");
    co_return RuntimeResult{};
  }
  Awaitable<std::expected<std::uint64_t, std::string>> sync_clipboard(std::uint64_t seq) override {
    calls_->add("channel.sync_clipboard " + std::to_string(seq));
    if (sync_fails) co_return std::unexpected(std::string("剪贴板通道后台任务不可用"));
    // The answer is the number the sync really went out under: asked for 1 with sync_skips at 3,
    // it reports 4.
    co_return seq + sync_skips;
  }
  Awaitable<RuntimeResult> request_display_switch(DisplayControlFrame frame) override {
    calls_->add("channel.request_display_switch " + std::to_string(frame.display_id));
    co_return RuntimeResult{};
  }
  Awaitable<RuntimeResult> submit_display_switch_result(DisplaySwitchOutcome outcome) override {
    calls_->add(std::string("channel.submit ") + (outcome ? "ok" : outcome.error()));
    // Raised after the log line, so an approval released by it finds the submit line already
    // logged.
    submitted.set(submitted.get() + 1);
    co_return RuntimeResult{};
  }
  // Like the host loop: an approval queued behind a switch waits until the switch is answered.
  Awaitable<RuntimeResult> approve_control(std::uint64_t ttl) override {
    calls_->add("channel.approve_control " + std::to_string(ttl));
    // The count does not go down, so a switch answered earlier also satisfies this wait.
    if (approve_waits_for_switch) (void)co_await submitted.wait_for([](int n) { return n > 0; });
    co_return RuntimeResult{};
  }
  Awaitable<RuntimeResult> revoke_control(std::optional<std::string> reason) override {
    calls_->add("channel.revoke_control " + reason.value_or("-"));
    // Fails whatever the reason is, which gives the tests a channel error to follow through the
    // handle.
    co_return std::unexpected(std::string("当前会话不是 Host，不能发送授权决策"));
  }
  RuntimeResult apply_grant_update(SessionConnectionState state, AuthorizationGrant grant) override {
    calls_->add("channel.apply_grant_update " + std::to_string(to_byte(state)) + " " + std::to_string(grant.version));
    return {};
  }
  Awaitable<void> close() override {
    calls_->add("channel.close");
    co_return;
  }
  std::shared_ptr<Events<SessionChannelEvent>> events = std::make_shared<Events<SessionChannelEvent>>();
  // This and the next three fields are plain values read on the runtime's threads. Tests change
  // them while no command that reads them is running.
  std::shared_ptr<Gate> input_gate;
  bool sync_fails = false;
  std::uint64_t sync_skips = 0;
  bool approve_waits_for_switch = false;
  support::Watch<int> submitted{0};

 private:
  std::shared_ptr<Calls> calls_;
};

class HostVideoDouble final : public HostVideoRuntimeSlot {
 public:
  HostVideoDouble(std::shared_ptr<Calls> calls, Closing closing) : calls_(std::move(calls)), closing_(closing) {}
  Awaitable<std::optional<HostVideoEvent>> next_event() override { co_return co_await events->next(); }
  Awaitable<RuntimeResult> select_display(std::uint32_t id) override {
    calls_->add("host_video.select_display " + std::to_string(id));
    co_return RuntimeResult{};
  }
  Awaitable<RuntimeResult> stop() override {
    calls_->add("host_video.stop");
    // As with signaling, the call is logged first and then ends the way the test chose.
    co_return co_await close_as(closing_, "join failed");
  }
  std::shared_ptr<Events<HostVideoEvent>> events = std::make_shared<Events<HostVideoEvent>>();

 private:
  std::shared_ptr<Calls> calls_;
  Closing closing_;
};

class ControllerVideoDouble final : public ControllerVideoRuntimeSlot {
 public:
  ControllerVideoDouble(std::shared_ptr<Calls> calls, Closing closing) : calls_(std::move(calls)), closing_(closing) {}
  Awaitable<std::optional<ControllerVideoEvent>> next_event() override { co_return co_await events->next(); }
  Awaitable<RuntimeResult> stop() override {
    calls_->add("controller_video.stop");
    co_return co_await close_as(closing_, "decoder thread lost");
  }
  std::shared_ptr<Events<ControllerVideoEvent>> events = std::make_shared<Events<ControllerVideoEvent>>();

 private:
  std::shared_ptr<Calls> calls_;
  Closing closing_;
};

// Stands in for the application's windows. Emits come from the runtime's threads while the test
// reads, hence the mutex around the list.
class RecordingApp final : public SessionEventSink {
 public:
  std::expected<void, std::string> emit_to_all_windows(std::string_view event, const support::Json& payload) override {
    std::lock_guard lock(mutex_);
    // Other events are accepted but dropped, so counting the recorded entries counts snapshot
    // events alone.
    if (event == kSnapshotEvent) snapshots_.push_back(payload);
    return {};
  }
  std::vector<support::Json> snapshots() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can walk the list without holding the lock against further emits.
    return snapshots_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (auto& s : snapshots()) out.push_back(s["phase"].get<std::string>());
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<support::Json> snapshots_;
};

// By default the session has a channel and host video but no controller video, and its runtimes
// shut down cleanly.
struct Options {
  bool channel = true;
  bool host_video = true;
  bool controller_video = false;
  Closing signaling = Closing::Ok;
  Closing host_video_stop = Closing::Ok;
  Closing controller_video_stop = Closing::Ok;
};

// An orchestrator over doubles of its four runtimes, a real state store and a recording
// application handle.
struct Fixture {
  explicit Fixture(Options o = {}) {
    SessionRuntimes runtimes;
    auto signaling = std::make_unique<SignalingDouble>(calls, o.signaling);
    // The event queues are taken before the move, because the double is out of reach once the
    // orchestrator owns it.
    signaling_events = signaling->events;
    runtimes.signaling = std::move(signaling);
    if (o.channel) {
      auto c = std::make_unique<ChannelDouble>(calls);
      // A borrowed pointer: ownership passes to the orchestrator, so it may be used only while the
      // orchestrator keeps the runtime.
      channel = c.get();
      runtimes.channel = std::move(c);
    }
    if (o.host_video) {
      auto v = std::make_unique<HostVideoDouble>(calls, o.host_video_stop);
      host_video_events = v->events;
      runtimes.host_video = std::move(v);
    }
    if (o.controller_video) {
      auto v = std::make_unique<ControllerVideoDouble>(calls, o.controller_video_stop);
      controller_video_events = v->events;
      runtimes.controller_video = std::move(v);
    }
    RemoteSessionSnapshot first;
    first.session_id = "s-1";
    first.role = RemoteSessionRole::Host;
    first.phase = RemoteSessionPhase::Connected;
    first.device_name = "peer";
    first.platform = "linux";
    // Input frames in the tests must carry this grant version until a GrantInstalled event raises
    // it.
    first.grant_version = 1;
    auto emitter = std::make_shared<SessionEventEmitter>(app, store);
    handle.emplace(spawn_session_orchestrator(rt.executor(), SessionStateContext{"s-1", store}, emitter, first,
                                              std::move(runtimes))
                       .value());
    // Kept apart from the handle, so that the end can still be awaited after the handle is gone.
    finished = handle->finished();
  }
  // Dropping the handle asks a running session to end. Waiting for it afterwards keeps the store,
  // the log and the sink alive until the orchestrator has reported that it is done.
  ~Fixture() {
    handle.reset();
    rt.block_on(finished->wait_for([](bool f) { return f; }));
  }

  std::string stop(std::string reason) {
    auto r = rt.block_on(handle->stop(std::move(reason)));
    return r ? "ok" : display_message(r.error());
  }
  // Runs `op` while advancing virtual time in steps until it is done.
  template <typename T>
  T while_time_runs(support::VirtualTime& vt, Awaitable<T> op) {
    auto task = support::spawn(rt.executor(), std::move(op));
    EXPECT_TRUE(eventually([&] {
      // Each poll adds half a second, so a five-second limit takes ten polls. Small steps matter
      // because the limit for a later runtime starts only when the one before it has run out.
      vt.advance(500ms);
      return task.finished();
    })) << "the operation did not end in virtual time";
    return rt.block_on(task.join()).value();
  }
  void send_channel(SessionChannelEvent e) { channel->events->queue.push(std::move(e)); }
  // Throws if the store cannot be read or has no entry for the session.
  RemoteSessionSnapshot snapshot() { return snapshot_store_get(store, "s-1").value().value(); }
  // Waits (10 s at most) until the stored snapshot satisfies `pred`.
  template <typename Pred>
  RemoteSessionSnapshot snapshot_when(Pred pred) {
    // A timeout is not reported here. The last snapshot is returned as it is, and the caller's own
    // expectations then show what is missing.
    eventually([&] { return pred(snapshot()); }, 10s);
    return snapshot();
  }
  bool ends() {
    // False means that ten seconds went by without the session ending.
    return rt.block_on(support::with_timeout(10s, finished->wait_for([](bool f) { return f; }))).has_value();
  }

  // Declared first and therefore destroyed last, after the handle and the queues that its tasks
  // use.
  support::Runtime rt{4};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  RemoteSessionStateStore store;
  ChannelDouble* channel = nullptr;
  std::shared_ptr<Events<SignalingClientEvent>> signaling_events;
  std::shared_ptr<Events<HostVideoEvent>> host_video_events;
  std::shared_ptr<Events<ControllerVideoEvent>> controller_video_events;
  std::optional<SessionOrchestratorHandle> handle;
  std::shared_ptr<support::Watch<bool>> finished;
};

// A stop closes signaling first, then the channel, then controller video and host video. The given
// reason reaches the signaling runtime unchanged.
TEST(SessionOrchestrator, StopShutsTheRuntimesDownInOrder) {
  Fixture f(Options{.controller_video = true});
  EXPECT_EQ(f.stop("user_requested"), "ok");
  EXPECT_EQ(f.calls->get(), (std::vector<std::string>{"signaling.shutdown user_requested", "channel.close",
                                                      "controller_video.stop", "host_video.stop"}));
  // The opening snapshot is published too, so the list starts with the phase the session was
  // created in.
  EXPECT_EQ(f.app->phases(), (std::vector<std::string>{"connected", "closing", "closed"}));
  EXPECT_TRUE(f.finished->get());
  // Ending the session leaves it as the store's active one.
  EXPECT_EQ(f.store.active_session_id().lock().value()->value(), "s-1");
}

// A runtime that hangs or fails must not keep the later ones from being stopped. The first block
// checks how such failures are collected, the second which error wins when the session had already
// failed.
TEST(SessionOrchestrator, HungRuntimesAreAbandonedAfterFiveSeconds) {
  support::VirtualTime vt;
  {
    Fixture f(Options{.controller_video = true,
                      .signaling = Closing::Hangs,
                      .host_video_stop = Closing::Fails,
                      .controller_video_stop = Closing::Hangs});
    auto r = f.while_time_runs(vt, f.handle->stop("user_requested"));
    ASSERT_FALSE(r.has_value());
    // The entries follow the shutdown order. Signaling and controller video each use up their own
    // limit, while host video answers in time with its own error text.
    EXPECT_EQ(
        display_message(r.error()),
        R"(远程会话运行时关闭失败: ["signaling: 关闭超时（>5s）", "controller_video: 关闭超时（>5s）", "host_video: join failed"])");
    // The last runtime is still asked to stop after two others have timed out.
    EXPECT_EQ(f.calls->get().back(), "host_video.stop");
  }
  {
    // Without a channel runtime the end of signaling is a failure of its own.
    Fixture f(Options{.channel = false, .host_video_stop = Closing::Hangs});
    f.signaling_events->queue.close();
    auto r = f.while_time_runs(vt, [](Fixture& f) -> Awaitable<OrchestratorResult> {
      // Waiting for the end first means that the stop below meets a finished session and merely
      // collects its result; its reason is not used.
      co_await f.finished->wait_for([](bool v) { return v; });
      co_return co_await f.handle->stop("ignored");
    }(f));
    ASSERT_FALSE(r.has_value());
    // The cause of the end is reported, not the host video timeout that followed during shutdown.
    EXPECT_EQ(display_message(r.error()), "信令运行时意外结束");
    EXPECT_EQ(f.calls->get().front(), "signaling.shutdown signaling_ended");
    EXPECT_EQ(f.app->phases().back(), "failed");
  }
}

// Maps what ends a session to the reason passed to signaling and to the last phase. Orderly ends
// finish as closed: signaling ending while a channel exists, the control channel closing, a
// revocation. A failed control channel or a lost channel event stream finishes as failed, with the
// error text as the reason. A revocation without a reason of its own gets a default one.
TEST(SessionOrchestrator, EndReasons) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> cause;
    const char* reason;
    const char* final_phase;
  } cases[] = {
      {"signaling ends", [](Fixture& f) { f.signaling_events->queue.close(); }, "remote_session_closed", "closed"},
      {"control channel closed", [](Fixture& f) { f.send_channel(ce::ControlChannelClosed{}); },
       "remote_control_channel_closed", "closed"},
      {"control channel failed", [](Fixture& f) { f.send_channel(ce::ControlChannelFailed{"x"}); },
       "远程控制通道失败: x", "failed"},
      {"channel events end", [](Fixture& f) { f.channel->events->queue.close(); }, "远程数据通道运行时已结束",
       "failed"},
      {"revoked",
       [](Fixture& f) {
         f.send_channel(ce::AuthorizationRevoked{std::nullopt, 2});
       },
       "remote_authorization_revoked", "closed"},
      {"revoked with a reason",
       [](Fixture& f) {
         f.send_channel(ce::AuthorizationRevoked{"host_left", 2});
       },
       "host_left", "closed"},
  };
  for (const auto& c : cases) {
    // A fresh session per case, since each cause is final.
    Fixture f;
    c.cause(f);
    ASSERT_TRUE(f.ends()) << c.name;
    // Signaling is shut down first, so the front of the log carries the reason.
    EXPECT_EQ(f.calls->get().front(), std::string("signaling.shutdown ") + c.reason) << c.name;
    EXPECT_EQ(f.app->phases().back(), c.final_phase) << c.name;
  }
}

// Losing host video or the clipboard channel, or a signaling report that the session closed, must
// not end a session whose control channel still works.
TEST(SessionOrchestrator, LostVideoAndClipboardKeepTheSession) {
  Fixture f;
  f.host_video_events->queue.push(FailedEvent{"capture lost", WorkerStage::Capture});
  f.send_channel(ce::ClipboardChannelFailed{"gone"});
  f.signaling_events->queue.push(SessionStateEvent{TransportPath::Relay, SignalingSessionState::Closed});
  f.send_channel(ce::DisplayInfoReceived{{RemoteDisplayDescriptor{0, "DP-1", 800, 600, true}}, 0});
  f.send_channel(ce::GrantInstalled{3, SessionConnectionState::ConnectedWithControl});
  f.send_channel(ce::GrantInstalled{2, SessionConnectionState::ConnectedForViewing});  // older: no change
  EXPECT_EQ(f.rt.block_on(f.handle->switch_display(DisplayControlFrame{"s-1", 3, 1, 0})), OrchestratorResult{});
  // The video error and the grant arrive on separate queues with no order between them, so both
  // have to be awaited.
  const auto s = f.snapshot_when([](const RemoteSessionSnapshot& s) { return s.video_error && s.grant_version == 3; });
  EXPECT_EQ(s.video_error, "capture lost");
  EXPECT_EQ(s.phase, RemoteSessionPhase::Connected);
  EXPECT_EQ(s.grant_version, 3u);
  EXPECT_TRUE(s.control_allowed);
  EXPECT_EQ(s.current_display_id, 0u);
  EXPECT_FALSE(f.finished->get());
  EXPECT_EQ(f.stop("user_requested"), "ok");
}

// A stopped video runtime is recorded as an error text in the snapshot, and a later stop of the
// other one replaces that text. The second event is pushed only after the first has shown up,
// because the two queues have no common order.
TEST(SessionOrchestrator, StoppedVideoRuntimesShowTheirTextAndKeepTheSession) {
  Fixture f(Options{.controller_video = true});
  f.host_video_events->queue.push(StoppedEvent{});
  auto s = f.snapshot_when([](const RemoteSessionSnapshot& s) { return s.video_error.has_value(); });
  EXPECT_EQ(s.video_error, "Host 视频运行时已停止");
  f.controller_video_events->queue.push(ControllerVideoStopped{});
  s = f.snapshot_when([](const RemoteSessionSnapshot& s) { return s.video_error != "Host 视频运行时已停止"; });
  EXPECT_EQ(s.video_error, "远程画面运行时已停止");
  EXPECT_EQ(f.rt.block_on(f.handle->switch_display(DisplayControlFrame{"s-1", 1, 1, 0})), OrchestratorResult{});
  EXPECT_FALSE(f.finished->get());
  EXPECT_EQ(f.stop("user_requested"), "ok");
}

// Follows command errors back to the caller, where a prefix for the kind of command is put before
// the cause.
TEST(SessionOrchestrator, CommandFailuresAndClipboardNumbers) {
  Fixture f;
  auto text = [](const OrchestratorResult& r) { return r ? std::string("ok") : display_message(r.error()); };
  // The frame is checked before it is sent: its session, and the grant the session holds now.
  EXPECT_EQ(text(f.rt.block_on(f.handle->send_input(RemoteInputFrame{"other", 1, 1, input_event::Text{"x"}}))),
            "远程输入发送失败: 输入帧属于其他会话");
  // The version must match exactly: 2 is refused while the session holds 1, and 1 is refused below
  // once it holds 2.
  EXPECT_EQ(text(f.rt.block_on(f.handle->send_input(RemoteInputFrame{"s-1", 2, 1, input_event::Text{"x"}}))),
            "远程输入发送失败: 输入帧授权版本不匹配");
  f.send_channel(ce::GrantInstalled{2, SessionConnectionState::ConnectedWithControl});
  // Without this wait the next frame could be checked against the old grant, since events and
  // commands travel separately.
  f.snapshot_when([](const RemoteSessionSnapshot& s) { return s.grant_version == 2; });
  EXPECT_EQ(text(f.rt.block_on(f.handle->send_input(RemoteInputFrame{"s-1", 1, 2, input_event::Text{"x"}}))),
            "远程输入发送失败: 输入帧授权版本不匹配");
  EXPECT_EQ(text(f.rt.block_on(f.handle->send_input(RemoteInputFrame{"s-1", 2, 3, input_event::Text{"x"}}))), "ok");
  // Of the four frames only number 3 reached the channel; refused ones stop before it.
  EXPECT_EQ(f.calls->starting_with("channel.send_input"), (std::vector<std::string>{"channel.send_input 3"}));
  // A failed revocation comes back under the same prefix as a failed input.
  EXPECT_EQ(text(f.rt.block_on(f.handle->revoke_control(std::nullopt))),
            "远程输入发送失败: 当前会话不是 Host，不能发送授权决策");
  // A failed sync reuses its number; a sync the task sent under a later number counts on from it.
  f.channel->sync_fails = true;
  EXPECT_EQ(text(f.rt.block_on(f.handle->sync_clipboard())), "剪贴板同步失败: 剪贴板通道后台任务不可用");
  f.channel->sync_fails = false;
  f.channel->sync_skips = 3;
  EXPECT_EQ(text(f.rt.block_on(f.handle->sync_clipboard())), "ok");
  f.channel->sync_skips = 0;
  EXPECT_EQ(text(f.rt.block_on(f.handle->sync_clipboard())), "ok");
  // The first sync fails as 1, so 1 is tried again. With three numbers skipped that one is
  // answered with 4, and the next sync asks for 5.
  EXPECT_EQ(
      f.calls->starting_with("channel.sync_clipboard"),
      (std::vector<std::string>{"channel.sync_clipboard 1", "channel.sync_clipboard 1", "channel.sync_clipboard 5"}));
  EXPECT_EQ(f.stop("user_requested"), "ok");
  // After the end a command is answered with an error instead of waiting for an orchestrator that
  // is gone.
  EXPECT_EQ(text(f.rt.block_on(f.handle->sync_clipboard())), "剪贴板同步失败: 远程会话命令通道不可用");
}

// The approval cannot finish until the switch is answered, and the switch arrives as an event. The
// orchestrator must therefore serve switch requests while a command is pending, or both would wait
// for each other.
TEST(SessionOrchestrator, ApprovalDuringAPendingSwitchCompletes) {
  Fixture f;
  f.channel->approve_waits_for_switch = true;
  // The host loop reports the switch request, then the approval command waits behind it.
  auto approve = support::spawn(f.rt.executor(), f.handle->approve_control(1800));
  // The events may go out only once the approval is inside the channel, otherwise they could be
  // handled before it and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return !f.calls->starting_with("channel.approve_control").empty(); }));
  f.send_channel(ce::GrantInstalled{5, SessionConnectionState::ConnectedWithControl});
  f.send_channel(ce::DisplaySwitchRequested{1, 1});
  // The time limit turns a deadlock into a failed assertion.
  auto r = f.rt.block_on(support::with_timeout(10s, approve.join()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, OrchestratorResult{});
  EXPECT_EQ(f.calls->get(), (std::vector<std::string>{"channel.approve_control 1800", "host_video.select_display 1",
                                                      "channel.submit ok"}));
  // The event that came meanwhile is handled afterwards.
  f.send_channel(ce::DisplaySwitchCommitted{1, 1});
  // The commit was queued after the grant, so once display 1 shows, version 5 must be there too.
  // This proves that the grant set aside during the approval was not lost.
  EXPECT_EQ(f.snapshot_when([](const RemoteSessionSnapshot& s) { return s.current_display_id == 1u; }).grant_version,
            5u);
  EXPECT_EQ(f.stop("user_requested"), "ok");
}

TEST(SessionOrchestrator, QueueOfFourAndADroppedHandle) {
  Fixture f;
  f.channel->input_gate = std::make_shared<Gate>();
  auto input = [&](std::uint64_t seq) {
    return support::spawn(f.rt.executor(),
                          f.handle->send_input(RemoteInputFrame{"s-1", 1, seq, input_event::Text{"x"}}));
  };
  auto busy = input(1);
  // Once input 1 is inside the channel it no longer takes a place in the queue, so 2 to 5 fill it
  // and 6 finds no room.
  ASSERT_TRUE(eventually([&] { return !f.calls->get().empty(); }));
  std::vector<support::Task<OrchestratorResult>> queued;
  for (std::uint64_t seq = 2; seq <= 5; ++seq) queued.push_back(input(seq));
  queued.push_back(input(6));  // waits for room
  std::this_thread::sleep_for(50ms);
  // Input 1 is held at the gate, so none of the later ones can have an answer yet.
  for (auto& q : queued) EXPECT_FALSE(q.finished());
  // Four are in the queue; the drop cannot add Stop, yet the session still ends once the
  // queue has drained.
  f.handle.reset();
  f.rt.block_on([](std::shared_ptr<Gate> g) -> Awaitable<void> {
    g->open.set(true);
    co_return;
  }(f.channel->input_gate));
  ASSERT_TRUE(f.ends());
  EXPECT_EQ(f.calls->get().back(), "host_video.stop");
  EXPECT_EQ(f.calls->starting_with("signaling.shutdown"),
            (std::vector<std::string>{"signaling.shutdown orchestrator_handle_dropped"}));
  // Six includes the input that was still waiting for room when the handle was dropped.
  EXPECT_EQ(f.calls->starting_with("channel.send_input").size(), 6u);
  for (auto& q : queued) EXPECT_EQ(f.rt.block_on(q.join()).value(), OrchestratorResult{});
}

// An exception in a runtime ends the session, but not the process. The waiting caller just learns
// that the session is closed, while the exception's text comes out of the later stop.
TEST(SessionOrchestrator, AThrowingBodyIsContained) {
  Fixture f;
  auto r = f.rt.block_on(f.handle->send_input(RemoteInputFrame{"s-1", 1, 666, input_event::Text{"x"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_message(r.error()), "远程输入发送失败: 远程会话已关闭，请重新连接");
  ASSERT_TRUE(f.ends());
  EXPECT_EQ(f.stop("user_requested"), "等待远程会话编排任务失败: injector exploded");
}

// Four threads push events while this one issues commands. Nothing may be lost, and each source
// must keep its own order; the order between sources is left open.
TEST(SessionOrchestrator, StressLosesNoEvent) {
  Fixture f(Options{.controller_video = true});
  constexpr int kEach = 200;
  std::thread signaling([&] {
    // Each event changes the snapshot (a change is what is published): the phase goes back and
    // forth, the host's picture size grows, the controller's counter rises.
    for (int i = 0; i < kEach; ++i)
      f.signaling_events->queue.push(SessionStateEvent{
          TransportPath::Direct, i % 2 == 0 ? SignalingSessionState::RelayPending : SignalingSessionState::Connected});
  });
  std::thread channel([&] {
    for (int i = 0; i < kEach; ++i)
      f.send_channel(ce::DisplaySwitchRequested{std::uint64_t(i + 1), std::uint32_t(1000 + i)});
  });
  std::thread host([&] {
    for (int i = 0; i < kEach; ++i) {
      FrameSentEvent sent;
      sent.frame_number = std::uint64_t(i + 1);
      sent.width = std::uint32_t(2 * (i + 1));
      sent.height = 2;
      f.host_video_events->queue.push(sent);
    }
  });
  std::thread controller([&] {
    for (int i = 0; i < kEach; ++i)
      f.controller_video_events->queue.push(ControllerVideoMetrics{std::nullopt, std::uint64_t(i)});
  });
  std::vector<support::Task<OrchestratorResult>> commands;
  for (int i = 0; i < kEach; ++i) {
    // Each command is awaited before the next is issued, which fixes the order expected for the
    // display switches.
    auto r = f.rt.block_on([](Fixture& f, int i) -> Awaitable<OrchestratorResult> {
      auto op = f.handle->switch_display(DisplayControlFrame{"s-1", 1, std::uint64_t(i + 1), std::uint32_t(i)});
      co_return co_await std::move(op);
    }(f, i));
    EXPECT_TRUE(r.has_value());
  }
  for (auto* t : {&signaling, &channel, &host, &controller}) t->join();
  // With 200 events per source this is 1 + 600 = 601. Display switch requests publish no snapshot,
  // which is why the wait below counts their submits separately.
  const std::size_t expected_snapshots = 1 + 3 * kEach;  // the first, then one per signaling and video event
  eventually(
      [&] {
        return f.app->snapshots().size() >= expected_snapshots &&
               f.calls->starting_with("channel.submit").size() >= std::size_t(kEach);
      },
      5s);
  // The wait ends at this number or above, so the exact comparison also catches a surplus
  // snapshot.
  EXPECT_EQ(f.app->snapshots().size(), expected_snapshots);
  std::vector<std::string> selects, switches;
  for (int i = 0; i < kEach; ++i) {
    selects.push_back("host_video.select_display " + std::to_string(1000 + i));
    switches.push_back("channel.request_display_switch " + std::to_string(i));
  }
  EXPECT_EQ(f.calls->starting_with("host_video.select_display"), selects);
  EXPECT_EQ(f.calls->starting_with("channel.request_display_switch"), switches);
  // The counter runs from 0 to 199, so 199 shows that the last metrics event was the last one
  // applied.
  EXPECT_EQ(f.snapshot().video_metrics->rtp_packets, std::uint64_t(kEach - 1));
  EXPECT_EQ(f.stop("user_requested"), "ok");
}

}  // namespace
}  // namespace velmar::remote_control
