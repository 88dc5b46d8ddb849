#include "remote_control/control/host_control_loop.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote_control/control/display_control.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/async.hpp"
#include "testing/eventually.hpp"
#include "testing/link_child.hpp"
#include "testing/peer_transport_fixture.hpp"
#include "testing/recording_desktop.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using testing::must;
using velmar::testing::eventually;
namespace ce = channel_event;
using Seen = velmar::testing::SeenInput;
using SK = velmar::testing::SeenInput::Kind;
using C = domain::RemoteCapability;
namespace ie = input_event;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint64_t kExpiry = kNow + 1000;
constexpr const char* kSession = "s-1";

class Lock final : public platform::ScreenLockProbe {
 public:
  explicit Lock(std::shared_ptr<std::atomic<bool>> locked) : locked_(std::move(locked)) {}
  bool locked() override { return *locked_; }

 private:
  std::shared_ptr<std::atomic<bool>> locked_;
};

SessionAuthorizationKey session_key() {
  return SessionAuthorizationKey(support::SecretBuffer(std::vector<std::uint8_t>(32, 0x42)));
}

std::string input(std::uint64_t version, std::uint64_t seq, RemoteInputEvent event, std::string session = kSession) {
  return write_input_message(RemoteInputFrame{std::move(session), version, seq, std::move(event)}).value();
}
std::string switch_display(std::uint64_t version, std::uint64_t seq, std::uint32_t display,
                           std::string session = kSession) {
  return write_switch_display_message(DisplayControlFrame{std::move(session), version, seq, display}).value();
}

struct HarnessOptions {
  std::vector<domain::RemoteCapability> policy{C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite,
                                               C::DisplaySelect};
  bool with_key = true;
  bool negotiate = true;  // false: the channel stays connecting for ever
  bool file = false;      // the loop is given "remote-file" and a count of file requests
  // Across a delayed link: the controller's end at its first address, the host's at its second,
  // made on host_rt (whose threads live in the link's second namespace).
  const velmar::testing::DelayedLink* link = nullptr;
  support::Runtime* host_rt = nullptr;
};

// The host control loop with the XTest injector on a private display, a real loopback data
// channel whose controller end the test drives, and the test in the orchestrator's place.
class Harness {
 public:
  Harness(support::Runtime& rt, HarnessOptions options) : rt_(rt), locked_(std::make_shared<std::atomic<bool>>(false)) {
    const auto config = [&](const char* address) {
      auto c = testing::loopback_config();
      if (options.link) c.udp_bind_addresses = {std::string(address) + ":0"};
      return c;
    };
    controller_ = rt_.block_on(
        testing::make_peer(config(velmar::testing::DelayedLink::kFirstAddress), SignalingRole::Controller));
    DataChannelPtr host_end;
    if (options.negotiate) {
      host_ =
          (options.host_rt ? *options.host_rt : rt_)
              .block_on(testing::make_peer(config(velmar::testing::DelayedLink::kSecondAddress), SignalingRole::Host));
      rt_.block_on(testing::negotiate(controller_, host_));
      const auto host_ends = rt_.block_on(testing::host_channels(host_));
      host_end = host_ends.at(0);
      controller_end_ = controller_->created_data_channels().at(0);
      rt_.block_on(testing::wait_all_open({controller_end_}));
      if (options.file) {
        host_file_ = host_ends.at(2);
        controller_file_ = controller_->created_data_channels().at(2);
        rt_.block_on(testing::wait_all_open({controller_file_}));
        requests_ = std::make_shared<FileRequestsUnderWay>();
      }
    } else {
      host_end = controller_->created_data_channels().at(0);
    }
    auto injector = create_native_input_injector();
    if (!injector) throw std::runtime_error(display_message(injector.error()));
    cell_ =
        std::make_shared<AuthorizationCell>(SessionAuthorization{grant_, SessionConnectionState::ConnectedWithControl});
    auto [events_in, events_out] = make_channel_event_queue();
    events_ = std::move(events_out);
    auto [senders, receivers] = make_host_channel_queues(rt_.executor());
    senders_ = std::move(senders);
    HostControlLoopParts parts{HostControlContext{host_end, std::move(*injector),
                                                  platform::open_input_desktop_probe(std::make_unique<Lock>(locked_)),
                                                  kSession, host_file_, requests_},
                               options.policy,
                               grant_,
                               options.with_key ? std::optional<SessionAuthorizationKey>(session_key()) : std::nullopt,
                               std::move(receivers),
                               cell_,
                               closing_.reader(),
                               clock_,
                               std::move(events_in)};
    loop_ = support::spawn(rt_.executor(), host_control_loop(std::move(parts)));
  }
  ~Harness() { rt_.block_on(loop_.shutdown(10s)); }

  void send(std::string text) { rt_.block_on(testing::must_ok(controller_end_->send_text(std::move(text)))); }

  SessionChannelEvent next_event() {
    auto e = rt_.block_on(support::with_timeout(20s, events_.receive()));
    if (!e || !*e) throw std::runtime_error("no channel event");
    return std::move(**e);
  }
  support::Awaitable<std::optional<SessionChannelEvent>> next_event_async() { return events_.receive(); }
  template <typename E>
  E next() {
    auto e = next_event();
    if (!std::holds_alternative<E>(e)) throw std::runtime_error("unexpected event " + diagnostic_form(e));
    return std::get<E>(std::move(e));
  }
  std::string refused() { return next<ce::Refused>().text; }

  std::string next_message() {
    auto m = rt_.block_on(testing::next_message(controller_end_));
    return std::string(m.payload.begin(), m.payload.end());
  }
  // Whether a message reaches the controller's control end within `limit`.
  bool message_within(std::chrono::milliseconds limit) {
    const auto until = support::SteadyClock::now() + limit;
    for (auto now = support::SteadyClock::now(); now < until; now = support::SteadyClock::now()) {
      auto ev = rt_.block_on(support::with_timeout(until - now, controller_end_->next_event()));
      if (!ev || !*ev) return false;
      if ((*ev)->kind == DataChannelEvent::Kind::Message) return true;
    }
    return false;
  }
  // The file worker's part: a text on the host's file channel, read on the controller's.
  void send_file_text(std::string text) { rt_.block_on(testing::must_ok(host_file_->send_text(std::move(text)))); }
  void send_file_binary(std::vector<std::uint8_t> bytes) {
    rt_.block_on(testing::must_ok(host_file_->send_binary(std::move(bytes))));
  }
  std::uint64_t host_file_buffered() const { return host_file_->buffered_amount(); }
  const DataChannelPtr& controller_end() const { return controller_end_; }
  const DataChannelPtr& controller_file() const { return controller_file_; }
  // Whether the controller's file channel ends (its close) with no further message.
  bool file_ended() {
    for (;;) {
      auto ev = rt_.block_on(support::with_timeout(20s, controller_file_->next_event()));
      if (!ev) return false;
      if (!*ev || (*ev)->kind == DataChannelEvent::Kind::Close) return true;
      if ((*ev)->kind == DataChannelEvent::Kind::Message) return false;
    }
  }
  std::string next_file_message() {
    auto m = rt_.block_on(testing::next_message(controller_file_));
    return std::string(m.payload.begin(), m.payload.end());
  }

  template <typename Make>
  ChannelRuntimeReply command(Make make) {
    return rt_.block_on(call_host_loop(senders_.commands, std::move(make)));
  }
  ChannelRuntimeReply issue(AuthorizationGrant g) {
    return command([g](ChannelRuntimeReplySender r) { return host_command::IssueGrant{g, std::move(r)}; });
  }
  ChannelRuntimeReply revoke(std::optional<std::string> reason, std::uint64_t version) {
    return command([=](ChannelRuntimeReplySender r) { return host_command::Revoke{reason, version, std::move(r)}; });
  }
  ChannelRuntimeReply publish(DisplayTopology t) {
    return command([t](ChannelRuntimeReplySender r) { return host_command::PublishDisplayInfo{t, std::move(r)}; });
  }
  void submit(DisplaySwitchOutcome outcome) {
    ASSERT_TRUE(rt_.block_on(senders_.switch_results.send(std::move(outcome))));
  }

  bool loop_ended() {
    auto r = rt_.block_on(support::with_timeout(20s, loop_.join()));
    return r.has_value() && r->has_value();
  }

  AuthorizationGrant grant_{{C::ViewScreen, C::KeyboardMouse, C::DisplaySelect}, 1, kExpiry};
  support::ManualWallClock wall_ = support::ManualWallClock::at_unix_seconds(kNow);
  SessionClockPtr clock_ = std::make_shared<SessionClock>(wall_);
  AuthorizationCellPtr cell_;
  FileRequestsUnderWayPtr requests_;

  void set_now(std::int64_t seconds) {
    wall_.set(std::chrono::system_clock::time_point{std::chrono::seconds(seconds)});
  }
  void lock(bool on) { *locked_ = on; }

 private:
  support::Runtime& rt_;
  std::shared_ptr<std::atomic<bool>> locked_;
  std::shared_ptr<PeerTransport> controller_;
  std::shared_ptr<PeerTransport> host_;
  DataChannelPtr controller_end_;
  DataChannelPtr host_file_;
  DataChannelPtr controller_file_;
  ClosingSignalSender closing_;
  HostQueueSenders senders_;
  ChannelEventReceiver events_;
  support::Task<void> loop_;
};

class HostControlLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = velmar::testing::RecordingDesktop::start();
    if (!desktop_) GTEST_SKIP() << "needs an X server (Xvfb and DISPLAY)";
  }
  support::Runtime rt_{4};
  std::unique_ptr<velmar::testing::RecordingDesktop> desktop_;
};

std::vector<Seen> typed(std::string_view letters) {
  std::vector<Seen> out;
  for (char c : letters) {
    out.push_back({SK::KeyDown, static_cast<unsigned long>(c)});
    out.push_back({SK::KeyUp, static_cast<unsigned long>(c)});
  }
  return out;
}

TEST_F(HostControlLoop, InputPassesEveryGateInOrderBeforeAnythingIsInjected) {
  Harness h(rt_, {});
  const auto refused_input = "输入调度失败: 输入策略拒绝: ";
  h.send(input(1, 1, ie::Text{"a"}));
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 1u);

  // Grant synchronisation: the cell holds an older grant than the guard adopted.
  auto older = h.grant_;
  older.version = 0;
  h.cell_->write({older, SessionConnectionState::ConnectedWithControl});
  h.send(input(1, 2, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), "控制消息授权同步失败: 授权版本过旧或不匹配");
  h.cell_->write({h.grant_, SessionConnectionState::ConnectedWithControl});

  // Expiry at the current second, before the state is looked at.
  h.set_now(kExpiry);
  h.cell_->write_state(SessionConnectionState::ConnectedForViewing);
  h.send(input(1, 2, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), std::string(refused_input) + "授权已过期");
  h.set_now(kNow);

  // State 6, before the desktop is asked.
  h.lock(true);
  h.send(input(1, 2, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), std::string(refused_input) + "当前会话不允许输入");
  h.cell_->write_state(SessionConnectionState::ConnectedWithControl);

  // A grant without keyboard_mouse (the guard adopts version 2).
  h.lock(false);
  h.cell_->write({{{C::ViewScreen, C::DisplaySelect}, 2, kExpiry}, SessionConnectionState::ConnectedWithControl});
  h.send(input(2, 2, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), std::string(refused_input) + "当前会话不允许输入");

  // The secure desktop, before the frame is checked (it carries a stale version here).
  h.cell_->write({{{C::ViewScreen, C::KeyboardMouse, C::DisplaySelect}, 3, kExpiry},
                  SessionConnectionState::ConnectedWithControl});
  h.lock(true);
  h.send(input(1, 2, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), std::string(refused_input) + "安全桌面不允许远程输入");
  h.lock(false);

  // Then the frame checks: the guard has already adopted version 3.
  h.send(input(1, 2, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), "输入调度失败: 输入帧校验失败: 输入帧授权版本不匹配");
  h.send(input(3, 5, ie::Text{"c"}));
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 5u);
  h.send(input(3, 5, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), "输入调度失败: 输入帧校验失败: 输入帧序号必须严格递增");
  h.send(input(3, 7, ie::Text{"d"}));
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 7u);

  // A failed injection keeps its seq free.
  h.send(input(3, 8, ie::Key{"Semicolon", InputAction::Down, {}}));
  EXPECT_EQ(h.refused(), "输入调度失败: 原生输入注入失败: 键码 Semicolon 不受支持");
  h.send(input(3, 8, ie::Text{"e"}));
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 8u);

  EXPECT_EQ(desktop_->record(8), typed("acde"));
  EXPECT_TRUE(desktop_->record(1, 200ms).empty());  // nothing refused was typed

  // A message the decoder cannot read ends the loop.
  h.send("{}");
  EXPECT_EQ(h.next<ce::ControlChannelFailed>().text, "控制通道消息缺少有效的 type 标签");
  EXPECT_TRUE(h.loop_ended());
}

TEST_F(HostControlLoop, DisplaySwitchesWaitForTheOwnerAndAreAlwaysAnswered) {
  Harness h(rt_, {});
  // Accepted: the owner is asked; input arriving meanwhile waits and runs afterwards in order.
  h.send(switch_display(1, 1, 1));
  auto asked = h.next<ce::DisplaySwitchRequested>();
  EXPECT_EQ(asked.seq, 1u);
  EXPECT_EQ(asked.display_id, 1u);
  h.send(input(1, 1, ie::Text{"f"}));
  h.send(input(1, 2, ie::Text{"g"}));
  EXPECT_TRUE(desktop_->record(1, 300ms).empty());
  h.submit({});
  EXPECT_EQ(
      h.next_message(),
      R"({"type":"DISPLAY_SWITCH_RESULT","sessionId":"s-1","grantVersion":1,"seq":1,"displayId":1,"status":"COMMITTED"})");
  auto committed = h.next<ce::DisplaySwitchCommitted>();
  EXPECT_EQ(committed.display_id, 1u);
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 1u);
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 2u);
  EXPECT_EQ(desktop_->record(4), typed("fg"));

  // A failure with an empty text.
  h.send(switch_display(1, 2, 0));
  EXPECT_EQ(h.next<ce::DisplaySwitchRequested>().seq, 2u);
  h.submit(std::unexpected(std::string()));
  EXPECT_EQ(parse_display_switch_result_message(h.next_message()).value(),
            (DisplaySwitchResultFrame{kSession, 1, 2, 0, DisplaySwitchStatus::Rejected, "显示器切换失败"}));
  auto rejected = h.next<ce::DisplaySwitchRejected>();
  EXPECT_EQ(rejected.message, "显示器切换失败");
  EXPECT_EQ(rejected.seq, 2u);

  // The failed seq was not kept; the repeated committed one is refused, and answered.
  h.send(switch_display(1, 1, 0));
  EXPECT_EQ(h.refused(), "显示器控制校验失败: 显示器控制策略拒绝: 消息序号必须严格递增");
  EXPECT_EQ(parse_display_switch_result_message(h.next_message())->message, "显示器控制策略拒绝: 消息序号必须严格递增");
  EXPECT_EQ(h.next<ce::DisplaySwitchRejected>().seq, 1u);

  // Refused at the current second of the expiry.
  h.set_now(kExpiry);
  h.send(switch_display(1, 3, 0));
  EXPECT_EQ(h.refused(), "显示器控制校验失败: 显示器控制策略拒绝: 授权已过期");
  EXPECT_EQ(
      parse_display_switch_result_message(h.next_message()).value(),
      (DisplaySwitchResultFrame{kSession, 1, 3, 0, DisplaySwitchStatus::Rejected, "显示器控制策略拒绝: 授权已过期"}));
  EXPECT_EQ(h.next<ce::DisplaySwitchRejected>().message, "显示器控制策略拒绝: 授权已过期");
  h.set_now(kNow);

  // Without a session id no answer can be valid: none is sent.
  h.send(switch_display(1, 4, 0, ""));
  EXPECT_EQ(h.refused(), "显示器控制校验失败: 显示器控制帧的会话标识不能为空");
  h.send(switch_display(1, 0, 0));  // seq 0: refused, unanswerable too
  EXPECT_EQ(h.refused(), "显示器控制校验失败: 显示器控制策略拒绝: 消息序号必须严格递增");
  h.send(switch_display(1, 4, 1, "s-2"));
  EXPECT_EQ(h.refused(), "显示器控制校验失败: 显示器控制策略拒绝: 消息属于其他会话");
  EXPECT_EQ(parse_display_switch_result_message(h.next_message())->session_id, "s-2");  // the first answer since
  h.next<ce::DisplaySwitchRejected>();

  // A switch the owner could not carry out, with a long text: cut, and the request still open.
  h.send(switch_display(1, 4, 1));
  h.next<ce::DisplaySwitchRequested>();
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "败";
  h.submit(std::unexpected(long_text));
  EXPECT_EQ(parse_display_switch_result_message(h.next_message())->message->size(), 510u);
  h.next<ce::DisplaySwitchRejected>();
}

TEST_F(HostControlLoop, GrantsAndRevocationsAreSignedSentAndInstalled) {
  Harness h(rt_, {});
  const auto key = session_key();
  const auto decision = [&](const std::string& text) {
    auto parsed = parse_session_handshake_message(text);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    EXPECT_TRUE(verify_authorization_decision(key, *parsed).has_value()) << text;
    return std::get<Decision>(*parsed);
  };

  const AuthorizationGrant control{{C::ViewScreen, C::KeyboardMouse, C::DisplaySelect}, 2, kNow + 3600};
  ASSERT_TRUE(h.issue(control).has_value());
  auto d = decision(h.next_message());
  EXPECT_TRUE(d.approved);
  EXPECT_EQ(d.grant_version, 2u);
  EXPECT_EQ(d.expires_in_seconds, 3600u);
  EXPECT_EQ(d.granted_capabilities, control.capabilities);
  EXPECT_EQ(d.seq, 1u);
  auto installed = h.next<ce::GrantInstalled>();
  EXPECT_EQ(installed.version, 2u);
  EXPECT_EQ(installed.state, SessionConnectionState::ConnectedWithControl);
  EXPECT_EQ(h.cell_->read(), (SessionAuthorization{control, SessionConnectionState::ConnectedWithControl}));

  // 3601 seconds ahead is refused and the loop goes on.
  auto too_long = h.issue({{C::ViewScreen}, 3, kNow + 3601});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(display_message(too_long.error()), "授权决策生成错误: 授权决策有效期超过允许上限");
  EXPECT_EQ(h.refused(), "授权决策有效期超过允许上限");

  const AuthorizationGrant view{{C::ViewScreen}, 3, kNow + 60};
  ASSERT_TRUE(h.issue(view).has_value());
  EXPECT_EQ(decision(h.next_message()).grant_version, 3u);
  installed = h.next<ce::GrantInstalled>();
  EXPECT_EQ(installed.state, SessionConnectionState::ConnectedForViewing);

  ASSERT_TRUE(h.revoke("user_revoked", 4).has_value());
  d = decision(h.next_message());
  EXPECT_FALSE(d.approved);
  EXPECT_EQ(d.grant_version, 4u);
  EXPECT_EQ(d.reason_code, "user_revoked");
  EXPECT_TRUE(d.granted_capabilities.empty());
  auto revoked = h.next<ce::AuthorizationRevoked>();
  EXPECT_EQ(revoked.reason_code, "user_revoked");
  EXPECT_EQ(revoked.version, 4u);
  EXPECT_EQ(h.cell_->read(), (SessionAuthorization{view, SessionConnectionState::Closing}));
}

// A revocation ends the session, and the file channel with it: the file request under way
// stops at its next chunk and sends its refusal, and the DECISION waits for that, however long
// the request takes to come to its next chunk on a busy machine or a slow link, though not for
// ever (a request that never stops); the file channel is closed, behind what was sent on it,
// before the DECISION goes.
TEST_F(HostControlLoop, ARevocationLetsTheFileRequestUnderWayAnswerBeforeItsDecision) {
  HarnessOptions options;
  options.file = true;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> answers_after;
  };
  for (const Case& c : {Case{"the request answers", 0ms}, Case{"the request answers after 3 s", 3000ms},
                        Case{"the request never stops", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Harness h(rt_, options);
    auto held = std::make_unique<FileRequestsUnderWay::Hold>(h.requests_.get());
    auto revoking = std::async(std::launch::async, [&h] { return h.revoke("host_took_control_back", 2); });
    eventually([&] { return h.cell_->read().state == SessionConnectionState::Closing; }, 10s);
    ASSERT_EQ(h.cell_->read().state, SessionConnectionState::Closing);
    // Control has ended for the worker, but its request is still under way: no DECISION yet.
    EXPECT_FALSE(h.message_within(std::max<std::chrono::milliseconds>(300ms, c.answers_after.value_or(0ms))));
    if (c.answers_after) {
      h.send_file_text("refusal");
      held.reset();
    }
    ASSERT_EQ(revoking.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(revoking.get().has_value());
    if (c.answers_after) {
      EXPECT_EQ(h.next_file_message(), "refusal");
    }
    EXPECT_TRUE(h.file_ended());
    auto d = parse_session_handshake_message(h.next_message());
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(std::get<Decision>(*d).approved);
    EXPECT_EQ(std::get<Decision>(*d).grant_version, 2u);
    EXPECT_EQ(h.next<ce::AuthorizationRevoked>().version, 2u);
  }
}

// Across a slow, lossy link (40 ms round trip, 1 % loss, 768 KiB/s each way) the file channel
// holds, when control ends, more than the link carries in 10 s (SCTP's send buffer full and
// 2 MiB in the channel's queue behind it): the DECISION still arrives behind every chunk sent before it
// and behind the request's refusal, so that the controller reads the host's reason rather than
// a stream cut short.
TEST_F(HostControlLoop, ARevocationArrivesBehindAFullFileChannelAcrossASlowLossyLink) {
  if (!velmar::testing::in_link_child()) return velmar::testing::run_in_link_child();
  velmar::testing::DelayedLink link;
  velmar::testing::make_delayed_link(link, 40, 1, 768 * 1024);
  ASSERT_TRUE(link.error.empty()) << link.error;
  ASSERT_TRUE(link.enter(link.second));
  support::Runtime host_rt{4};
  ASSERT_TRUE(link.enter(link.first));
  support::Runtime rt{4};
  HarnessOptions options;
  options.file = true;
  options.link = &link;
  options.host_rt = &host_rt;
  Harness h(rt, options);

  // What reaches the controller on either channel, in the order it arrives: 'b' a chunk, 'r'
  // the refusal, 'D' the revoking DECISION.
  std::mutex mutex;
  std::string order;
  auto read = [&](DataChannelPtr channel, bool file) -> support::Awaitable<void> {
    for (;;) {
      auto ev = co_await channel->next_event();
      if (!ev || ev->kind == DataChannelEvent::Kind::Close) co_return;
      if (ev->kind != DataChannelEvent::Kind::Message) continue;
      std::lock_guard lock(mutex);
      if (file) {
        order += ev->is_text ? 'r' : 'b';
      } else if (ev->text().find("DECISION") != std::string_view::npos) {
        order += 'D';
        co_return;
      }
    }
  };
  auto file_reading = support::spawn(rt.executor(), read(h.controller_file(), true));
  auto control_reading = support::spawn(rt.executor(), read(h.controller_end(), false));

  // The request fills SCTP's send buffer (8 MiB) and the channel's queue up to 2 MiB.
  auto held = std::make_unique<FileRequestsUnderWay::Hold>(h.requests_.get());
  std::size_t chunks = 0;
  for (; h.host_file_buffered() < (2u << 20); ++chunks)
    h.send_file_binary(std::vector<std::uint8_t>(65536, std::uint8_t(chunks)));
  auto revoking = std::async(std::launch::async, [&h] { return h.revoke("host_took_control_back", 2); });
  eventually([&] { return h.cell_->read().state == SessionConnectionState::Closing; }, 10s);
  ASSERT_EQ(h.cell_->read().state, SessionConnectionState::Closing);
  // The request comes to its next chunk and refuses it.
  h.send_file_text("refusal");
  held.reset();

  ASSERT_EQ(revoking.wait_for(180s), std::future_status::ready);
  EXPECT_TRUE(revoking.get().has_value());
  EXPECT_TRUE(rt.block_on(support::with_timeout(60s, control_reading.join())).has_value());
  EXPECT_TRUE(rt.block_on(support::with_timeout(60s, file_reading.join())).has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, std::string(chunks, 'b') + "rD") << chunks << " chunks sent";
  EXPECT_GT(link.dropped(), 0u) << "the loss rule never applied";
}

// A 4 KiB input-method commit, with far more distinct characters than spare keycodes, is typed
// in rounds with the loop free between them: a pointer move sent behind it goes in long before
// the text is through, and a revocation stops the text at its next round.
TEST_F(HostControlLoop, ALongTextIsTypedInRoundsThatLetOtherInputAndRevocationsThrough) {
  Harness h(rt_, {});
  std::string text;
  std::vector<Seen> expected;
  for (char32_t c = 0x4E00; text.size() + 3 <= 4096; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
    expected.push_back(Seen{SK::KeyDown, 0x1000000ul + c});
    expected.push_back(Seen{SK::KeyUp, 0x1000000ul + c});
  }
  h.send(input(1, 1, ie::Text{text}));
  h.send(input(1, 2, ie::MouseMove{1, 0.25, 0.75}));
  // The move is handled while the text still waits for its rounds: its report comes first.
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 2u);
  EXPECT_EQ(desktop_->pointer_after_move({160, 359}), (std::pair<int, int>{160, 359}));

  ASSERT_TRUE(h.revoke("user_revoked", 2).has_value());
  EXPECT_EQ(h.next<ce::AuthorizationRevoked>().version, 2u);
  // The text's next round finds control withdrawn: the rest is dropped, and said so.
  EXPECT_EQ(h.refused(), "输入调度失败: 输入策略拒绝: 当前会话不允许输入");
  const auto typed_before = desktop_->record(expected.size(), 2s);
  EXPECT_LT(typed_before.size(), expected.size());
  EXPECT_TRUE(std::equal(typed_before.begin(), typed_before.end(), expected.begin()));  // in order, a prefix
  EXPECT_TRUE(desktop_->record(1, 500ms).empty());                                      // nothing after the revocation
  // The text was never reported as injected.
  EXPECT_FALSE(rt_.block_on(support::with_timeout(300ms, h.next_event_async())).has_value());
}

// What waits to be typed is bounded: texts are taken while no more than the bound waits (four
// full frames of characters typed in rounds), the next that arrives while more waits is refused
// (its seq not recorded), and other input still goes through.
TEST_F(HostControlLoop, TextsAreRefusedWhileMoreThanTheBoundWaitsToBeTyped) {
  Harness h(rt_, {});
  std::string text;  // 1,365 characters, two key records each
  for (char32_t c = 0x4E00; text.size() + 3 <= 4096; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  const std::size_t records = 2 * (text.size() / 3);
  ASSERT_LE(3 * records, std::size_t{kMaxWaitingTextRecords});
  ASSERT_GT(4 * records, std::size_t{kMaxWaitingTextRecords});
  for (std::uint64_t seq = 1; seq <= 5; ++seq) h.send(input(1, seq, ie::Text{text}));
  const std::string refusal = "输入调度失败: 原生输入注入失败: 待输入的文本超过 8192 个按键事件，已拒绝新的文本输入";
  EXPECT_EQ(h.refused(), refusal);
  // The refused frame's seq was not taken: it may come again (and is refused again).
  h.send(input(1, 5, ie::Text{"b"}));
  EXPECT_EQ(h.refused(), refusal);
  h.send(input(1, 6, ie::MouseMove{1, 0.25, 0.75}));
  EXPECT_EQ(h.next<ce::InputInjected>().seq, 6u);
  ASSERT_TRUE(h.revoke("user_revoked", 2).has_value());
  EXPECT_EQ(h.next<ce::AuthorizationRevoked>().version, 2u);
}

// What the host injects, as the control loop injects it: the XTest injector behind frames that
// came over the data channel, each reported injected before the next is sent.
class InjectedInput : public HostControlLoop {
 protected:
  void SetUp() override {
    HostControlLoop::SetUp();
    if (desktop_) keymap_before_ = desktop_->keyboard_mapping();
  }
  void inject(Harness& h, RemoteInputEvent event) {
    ++seq_;
    h.send(input(1, seq_, std::move(event)));
    EXPECT_EQ(h.next<ce::InputInjected>().seq, seq_);
  }

  std::vector<unsigned long> keymap_before_;
  std::uint64_t seq_ = 0;
};

// Keysyms as X numbers them.
constexpr unsigned long kShiftL = 0xFFE1, kControlL = 0xFFE3, kPrior = 0xFF55, kLetterA = 0x61;

TEST_F(InjectedInput, MovesLandOnTheRootPixelOfEachDisplay) {
  Harness h(rt_, {});
  struct Case {
    std::uint32_t display;
    double x, y;
    std::pair<int, int> pixel;
  } cases[] = {
      // RandR lists the primary first: display 0 is "B" at x 640, display 1 is "A" at x 0.
      {0, 0.0, 0.0, {640, 0}}, {0, 0.5, 0.5, {960, 240}},   {0, 1.0, 1.0, {1279, 479}},
      {1, 0.0, 0.0, {0, 0}},   {1, 0.25, 0.75, {160, 359}}, {1, 1.0, 1.0, {639, 479}},
  };
  for (const auto& c : cases) {
    inject(h, ie::MouseMove{c.display, c.x, c.y});
    EXPECT_EQ(desktop_->pointer_after_move(c.pixel), c.pixel)
        << "display " << c.display << " at " << c.x << ", " << c.y;
  }
}

TEST_F(InjectedInput, KeysButtonsWheelAndTextReachTheWindow) {
  {
    Harness h(rt_, {});
    const KeyModifiers shift{false, false, false, true};
    inject(h, ie::Key{"KeyA", InputAction::Down, shift});
    inject(h, ie::Key{"KeyA", InputAction::Up, shift});
    inject(h, ie::Key{"PageUp", InputAction::Down, {}});
    inject(h, ie::Key{"PageUp", InputAction::Up, {}});
    inject(h, ie::MouseMove{1, 0.5, 0.5});
    for (auto b :
         {MouseButton::Left, MouseButton::Middle, MouseButton::Right, MouseButton::Back, MouseButton::Forward}) {
      inject(h, ie::MouseButtonEvent{b, InputAction::Down});
      inject(h, ie::MouseButtonEvent{b, InputAction::Up});
    }
    inject(h, ie::MouseWheel{0, 240});   // two notches up
    inject(h, ie::MouseWheel{0, -60});   // half a notch down: kept
    inject(h, ie::MouseWheel{0, -60});   // the other half: one notch
    inject(h, ie::MouseWheel{120, 0});   // right
    inject(h, ie::MouseWheel{-120, 0});  // left
    inject(h, ie::Text{"aé你😀a\t"});

    const auto press = [](unsigned long d) { return Seen{SK::KeyDown, d}; };
    const auto release = [](unsigned long d) { return Seen{SK::KeyUp, d}; };
    const auto click = [](unsigned long b) { return std::vector<Seen>{{SK::ButtonDown, b}, {SK::ButtonUp, b}}; };
    std::vector<Seen> expected{press(kShiftL),   press(kLetterA), release(kLetterA),
                               release(kShiftL), press(kPrior),   release(kPrior)};
    for (unsigned long b : {1, 2, 3, 8, 9, 4, 4, 5, 7, 6}) {
      auto c = click(b);
      expected.insert(expected.end(), c.begin(), c.end());
    }
    for (unsigned long sym : {0x61ul, 0xE9ul, 0x1004F60ul, 0x101F600ul, 0x61ul, 0xFF09ul}) {
      expected.push_back(press(sym));
      expected.push_back(release(sym));
    }
    EXPECT_EQ(desktop_->record(expected.size()), expected);
  }
  // The session's injector, released with its loop, has put every spare keycode back.
  EXPECT_EQ(desktop_->keyboard_mapping(), keymap_before_);
}

// A long input-method commit: many more distinct characters than spare keycodes in one text,
// so each keycode carries many characters in turn while the window reads the keys as they come.
TEST_F(InjectedInput, ATextWithManyMoreCharactersThanSpareKeycodesArrivesExactly) {
  std::string text;
  std::vector<Seen> expected;
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
    expected.push_back(Seen{SK::KeyDown, 0x1000000ul + c});
    expected.push_back(Seen{SK::KeyUp, 0x1000000ul + c});
  }
  {
    Harness h(rt_, {});
    inject(h, ie::Text{text});
    EXPECT_EQ(desktop_->record(expected.size(), std::chrono::seconds(60)), expected);
  }
  EXPECT_EQ(desktop_->keyboard_mapping(), keymap_before_);
}

// The session's end releases what its controller left held.
TEST_F(InjectedInput, TheEndOfTheLoopLetsGoOfWhatItHolds) {
  {
    Harness h(rt_, {});
    inject(h, ie::MouseMove{0, 0.5, 0.5});
    inject(h, ie::Key{"KeyQ", InputAction::Down, {false, true, false, false}});
    inject(h, ie::MouseButtonEvent{MouseButton::Left, InputAction::Down});
    EXPECT_TRUE(velmar::testing::eventually([&] { return desktop_->keys_down() == 2; })) << desktop_->keys_down();
    EXPECT_TRUE(velmar::testing::eventually([&] { return (desktop_->pointer_mask() & (1u << 8)) != 0; }));
  }
  EXPECT_EQ(desktop_->keys_down(), 0);
  EXPECT_EQ(desktop_->pointer_mask() & 0x1FFFu, 0u);  // no button, no modifier
  const std::vector<Seen> expected{{SK::KeyDown, kControlL}, {SK::KeyDown, 0x71},    {SK::ButtonDown, 1},
                                   {SK::KeyUp, 0x71},        {SK::KeyUp, kControlL}, {SK::ButtonUp, 1}};
  auto seen = desktop_->record(expected.size());
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_EQ(std::vector<Seen>(seen.begin(), seen.begin() + 3),
            std::vector<Seen>(expected.begin(), expected.begin() + 3));
  EXPECT_THAT(std::vector<Seen>(seen.begin() + 3, seen.end()),
              ::testing::UnorderedElementsAreArray(expected.begin() + 3, expected.end()));
}

TEST_F(HostControlLoop, DisplayInfoIsNumberedFromOne) {
  Harness h(rt_, {});
  const DisplayTopology topology{1, {{0, "A", 640, 480, false}, {1, "B", 640, 480, true}}};
  auto refused = h.publish(DisplayTopology{0, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_message(refused.error()), "显示器信息通道错误: 显示器信息帧校验失败: Host 没有可用显示器");
  ASSERT_TRUE(h.publish(topology).has_value());
  EXPECT_EQ(parse_display_info_message(h.next_message()).value(),
            (DisplayInfoFrame{kSession, 1, 1, 1, topology.displays}));
  h.cell_->write({{{C::ViewScreen}, 5, kExpiry}, SessionConnectionState::ConnectedForViewing});
  ASSERT_TRUE(h.publish(topology).has_value());
  const auto second = parse_display_info_message(h.next_message()).value();
  EXPECT_EQ(second.revision, 2u);
  EXPECT_EQ(second.grant_version, 5u);
}

TEST_F(HostControlLoop, WithoutKeyOrPolicyNothingIsGrantedAndFileRequestsEndTheLoop) {
  Harness h(rt_, {.policy = {C::ViewScreen, C::DisplaySelect}, .with_key = false});
  h.send(input(1, 1, ie::Text{"r"}));
  EXPECT_EQ(h.refused(), "输入调度失败: 输入策略拒绝: 当前会话不允许输入");
  auto grant = h.issue({{C::ViewScreen, C::KeyboardMouse}, 2, kNow + 60});
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(display_message(grant.error()), "Host 会话授权签名密钥不可用");
  EXPECT_EQ(h.refused(), "Host 会话授权签名密钥不可用");
  EXPECT_EQ(h.revoke(std::nullopt, 2).error().kind(), ChannelRuntimeError::Kind::SigningKeyUnavailable);
  EXPECT_EQ(h.refused(), "Host 会话授权签名密钥不可用");
  h.send(R"({"type":"FILE_LIST_REQUEST","request_id":"list-1","path":"/"})");
  EXPECT_EQ(h.next<ce::ControlChannelFailed>().text, "控制通道消息类型不受支持: FILE");
  EXPECT_TRUE(h.loop_ended());
  EXPECT_TRUE(desktop_->record(1, 200ms).empty());
}

// A text the channel refuses (one with U+0000: our own end sends none, so the controller sends
// what the receive path puts in such a text's place) is an unreadable message like any other:
// the loop ends naming it, while the channel is open.
TEST_F(HostControlLoop, ARefusedTextEndsTheLoopAsAnUnreadableMessage) {
  Harness h(rt_, {});
  h.send(std::string(sctp::kTextWithNulMarker));
  EXPECT_EQ(h.next<ce::ControlChannelFailed>().text, kTextWithNulText);
  EXPECT_TRUE(h.loop_ended());
}

TEST_F(HostControlLoop, AChannelThatNeverOpensFailsThePublication) {
  Harness h(rt_, {.negotiate = false});
  auto r = h.publish(DisplayTopology{0, {{0, "A", 640, 480, true}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_message(r.error()),
            "显示器信息通道错误: 显示器信息 DataChannel 发送失败: display info data channel did not open");
  EXPECT_EQ(h.next<ce::ControlChannelFailed>().text,
            "显示器信息 DataChannel 发送失败: display info data channel did not open");
  EXPECT_TRUE(h.loop_ended());
}

}  // namespace
}  // namespace velmar::remote_control
