/*
 * Drives controller_control_loop from both sides: the test queues commands and reads events in the
 * runtime's place, and sends and reads channel messages as the host. Harness wires up the channel,
 * the command and event queues and the two shared cells, then spawns the loop. Events come out in
 * order and are compared as diagnostic text, so a test reads the event first and only then looks
 * at a cell or moves virtual time. The tests tell apart what ends the loop from what it refuses
 * before going on.
 */
#include "remote_control/control/controller_control_loop.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_control/control/display_control.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/control/input_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "remote_control/handshake/handshake_transcript.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/async.hpp"
#include "testing/peer_transport_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
namespace ce = channel_event;
namespace cc = controller_command;
using C = domain::RemoteCapability;
using DK = DisplayControlChannelError::Kind;

// The manual clock starts and stays here, so expiry times can be compared exactly, such as kNow +
// 600 for a lifetime of 600.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kSession = "s-1";
const std::vector<C> kAll{C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite, C::DisplaySelect};

SessionAuthorizationKey session_key() {
  return SessionAuthorizationKey(support::SecretBuffer(std::vector<std::uint8_t>(32, 0x42)));
}

RemoteInputFrame text_input(std::uint64_t seq, std::string text = "x") {
  return RemoteInputFrame{kSession, 1, seq, input_event::Text{std::move(text)}};
}
// An INPUT whose JSON text is exactly `size` bytes.
RemoteInputFrame input_of_size(std::size_t size) {
  // The empty message gives the size of everything but the text, and each added 'a' takes one byte
  // in JSON. `size` must be at least that much, because the unsigned subtraction would wrap below
  // it.
  const auto bare = write_input_message(text_input(1, "")).value().size();
  return text_input(1, std::string(size - bare, 'a'));
}

// The current display is 1 while the primary one is 0, so a reader that confused the two would
// show up in the current id.
std::string display_info(std::uint64_t version, std::uint64_t revision, std::string session = kSession) {
  return write_display_info_message(DisplayInfoFrame{std::move(session),
                                                     version,
                                                     revision,
                                                     1,
                                                     {RemoteDisplayDescriptor{0, "DP-1", 1920, 1080, true},
                                                      RemoteDisplayDescriptor{1, "HDMI-1", 1280, 1024, false}}})
      .value();
}
std::string result(std::uint64_t seq, std::uint32_t display, std::optional<std::string> rejected = std::nullopt) {
  return write_display_switch_result_message(
             DisplaySwitchResultFrame{kSession, 1, seq, display,
                                      rejected ? DisplaySwitchStatus::Rejected : DisplaySwitchStatus::Committed,
                                      rejected})
      .value();
}

// A channel whose state and send outcome the test sets, for states a real channel passes
// through too quickly to be caught (closed before its close event is read) and for send
// errors a real channel does not produce.
class StubChannel final : public DataChannel {
 public:
  DataChannelState state = DataChannelState::Open;
  // While set, send_text() returns a copy of this error; the two other send methods do not look at
  // it.
  std::optional<TransportError> send_error;
  const std::string& label() const override { return label_; }
  std::uint64_t arrival_index() const override { return 0; }
  DataChannelState ready_state() const override { return state; }
  std::uint64_t buffered_amount() const override { return 0; }
  support::Awaitable<std::expected<void, TransportError>> send_text(std::string) override {
    if (send_error) co_return std::unexpected(*send_error);
    co_return std::expected<void, TransportError>{};
  }
  support::Awaitable<std::expected<void, TransportError>> send_secret_text(support::SecretBuffer) override {
    co_return std::expected<void, TransportError>{};
  }
  support::Awaitable<std::expected<void, TransportError>> send_binary(std::vector<std::uint8_t>) override {
    co_return std::expected<void, TransportError>{};
  }
  support::Awaitable<std::optional<DataChannelEvent>> next_event() override {  // silent until the loop ends
    (void)co_await never_.changed(never_.version());
    co_return std::nullopt;
  }
  support::Awaitable<bool> wait_open(support::SteadyClock::duration) override { co_return true; }
  void close() override {}

 private:
  std::string label_ = "remote-control";
  // Nothing sets this value, so waiting for a version after the current one keeps next_event()
  // pending, and the loop hears nothing from the stub.
  support::Watch<int> never_{0};
};

// Loopback negotiates two peers and waits until the channel is open; Connecting makes only the
// controller's peer, so its channel has no other end to open to; Stub uses no peer at all.
enum class Link { Loopback, Connecting, Stub };

// The controller control loop over a real loopback data channel whose host end the test
// drives (or over an unconnected or stub channel), with the test in the runtime's place.
class Harness {
 public:
  Harness(support::Runtime& rt, Link link = Link::Loopback) : rt_(rt) {
    DataChannelPtr controller_end;
    const auto config = testing::loopback_config();
    if (link == Link::Stub) {
      stub_ = std::make_shared<StubChannel>();
      controller_end = stub_;
    } else {
      controller_ = rt_.block_on(testing::make_peer(config, SignalingRole::Controller));
      controller_end = controller_->created_data_channels().at(0);
      if (link == Link::Loopback) {
        host_ = rt_.block_on(testing::make_peer(config, SignalingRole::Host));
        rt_.block_on(testing::negotiate(controller_, host_));
        host_end_ = rt_.block_on(testing::host_channels(host_)).at(0);
        rt_.block_on(testing::wait_all_open({controller_end}));
      }
    }
    cell_ =
        std::make_shared<AuthorizationCell>(SessionAuthorization{grant_, SessionConnectionState::ConnectedWithControl});
    auto [events_in, events_out] = make_channel_event_queue();
    events_ = std::move(events_out);
    auto [sender, receiver] =
        support::make_bounded_channel<ControllerChannelCommand>(rt_.executor(), kControllerCommandQueueCapacity);
    // The local `sender` dies with the constructor, which leaves requests_ as the one lasting
    // sender; drop_requests() relies on that to close the queue.
    requests_ = sender;
    ControllerControlLoopParts parts{controller_end, kSession, kAll,   session_key(),       std::move(receiver),
                                     cell_,          info_,    clock_, std::move(events_in)};
    loop_ = support::spawn(rt_.executor(), controller_control_loop(std::move(parts)));
  }
  // The loop stops before the peers close, so it does not meet a channel closing under it. Stub
  // has neither peer and Connecting has no host, hence the null checks.
  ~Harness() {
    rt_.block_on(loop_.shutdown(10s));
    if (controller_) rt_.block_on(controller_->close());
    if (host_) rt_.block_on(host_->close());
  }

  // Needs Link::Loopback, as host_end_ is null for the other links; the same holds for
  // host_reads().
  void host_sends(std::string text) { rt_.block_on(testing::must_ok(host_end_->send_text(std::move(text)))); }
  std::string host_reads() {
    auto m = rt_.block_on(testing::next_message(host_end_));
    return std::string(m.payload.begin(), m.payload.end());
  }

  // The outer optional is empty on a timeout and the inner one when the queue has ended; either
  // becomes a sentence that fails the comparison with its reason in place of a hang.
  std::string next_event() {
    auto e = rt_.block_on(support::with_timeout(20s, events_.receive()));
    if (!e) return "no event within 20 s";
    if (!*e) return "the event queue ended";
    return diagnostic_form(**e);
  }
  bool loop_ended() { return rt_.block_on(support::with_timeout(20s, loop_.join())).has_value(); }

  // Sends an input request and waits for its reply; the display text of a refusal. The
  // request's message is the frame's own unless given.
  std::string input(RemoteInputFrame frame, std::optional<std::string> written = std::nullopt) {
    auto r = rt_.block_on([](support::BoundedSender<ControllerChannelCommand> q, RemoteInputFrame f,
                             std::optional<std::string> w) -> support::Awaitable<std::string> {
      auto [reply, answer] = support::OneShot<InputSendReply>::make(co_await support::asio::this_coro::executor);
      // The message is made before the frame is moved into the command, as write_input_message()
      // reads the frame.
      std::expected<std::string, InputChannelError> message = w ? std::move(*w) : write_input_message(f);
      ControllerChannelCommand command(cc::SendInput{{std::move(f), std::move(message)}, std::move(reply)});
      if (!co_await q.send(std::move(command))) co_return "queue closed";
      auto a = co_await answer.receive();
      if (!a) co_return "reply dropped";
      co_return *a ? "ok" : display_message(a->error());
    }(requests_, std::move(frame), std::move(written)));
    return r;
  }
  // Queues a switch request; the reply is read later with `answer`.
  support::OneShot<DisplaySwitchReply>::Receiver switch_to(std::uint64_t seq, std::uint32_t display) {
    // Does not wait for the loop, so a test can hold several unanswered switches. try_send() needs
    // room in the queue; if there is none the expectation fails and the receiver is still
    // returned.
    auto [reply, answer] = support::OneShot<DisplaySwitchReply>::make(rt_.executor());
    ControllerChannelCommand command(
        cc::SwitchDisplay{DisplayControlFrame{kSession, 1, seq, display}, std::move(reply)});
    EXPECT_TRUE(requests_.try_send(std::move(command)));
    return std::move(answer);
  }
  std::string answer(support::OneShot<DisplaySwitchReply>::Receiver& r) {
    auto a = rt_.block_on(support::with_timeout(20s, r.receive()));
    if (!a) return "no answer within 20 s";
    if (!*a) return "reply dropped";
    return **a ? "ok" : display_message((*a)->error());
  }
  // True as well when the reply was dropped, because receive() then finishes without a value.
  // Tests use it to show that a switch is still waiting.
  bool answered(support::OneShot<DisplaySwitchReply>::Receiver& r) {
    return rt_.block_on(support::with_timeout(200ms, r.receive())).has_value();
  }
  void drop_requests() { requests_ = {}; }

  support::Runtime& rt_;
  AuthorizationGrant grant_{kAll, 1, kNow + 1000};
  support::ManualWallClock wall_ = support::ManualWallClock::at_unix_seconds(kNow);
  SessionClockPtr clock_ = std::make_shared<SessionClock>(wall_);
  AuthorizationCellPtr cell_;
  // Shared with the loop: tests read the last accepted frame here, and loop_ended once the loop is
  // over.
  std::shared_ptr<DisplayInfoCell> info_ = std::make_shared<DisplayInfoCell>(DisplayInfoState{});
  std::shared_ptr<StubChannel> stub_;
  std::shared_ptr<PeerTransport> controller_, host_;
  DataChannelPtr host_end_;
  ChannelEventReceiver events_;
  support::BoundedSender<ControllerChannelCommand> requests_;
  support::Task<void> loop_;
};

// ControlChannelFailed goes with the end of the loop in these tests, while Refused reports
// something that was turned away with the loop still running.
std::string failed(std::string text) { return diagnostic_form(ce::ControlChannelFailed{std::move(text)}); }
std::string refused(std::string text) { return diagnostic_form(ce::Refused{std::move(text)}); }

// The limit is inclusive: 8192 bytes reach the host whole, while 8193 is refused to the caller and
// reported as an event in the same words, and the loop ends.
TEST(ControllerControlLoop, InputUpToTheLimitThenTooLargeEndsTheLoop) {
  support::Runtime rt(4);
  Harness h(rt);
  EXPECT_EQ(h.input(input_of_size(8192)), "ok");
  EXPECT_EQ(h.host_reads().size(), 8192u);
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::InputInjected{1}));
  EXPECT_EQ(h.input(input_of_size(8193)), "输入通道消息超过 8192 字节: 8193");
  EXPECT_EQ(h.next_event(), failed("输入通道消息超过 8192 字节: 8193"));
  EXPECT_TRUE(h.loop_ended());
}

// The session's task writes a frame's INPUT message once, as it checks the frame; the loop sends
// that message as it was handed over, and writes nothing of its own (it wrote the frame again).
TEST(ControllerControlLoop, InputGoesAsTheMessageItWasHanded) {
  support::Runtime rt(4);
  Harness h(rt);
  // The message says "handed" and the frame says "frame", so what the host reads tells which of
  // the two was sent.
  const std::string written = write_input_message(text_input(1, "handed")).value();
  EXPECT_EQ(h.input(text_input(1, "frame"), written), "ok");
  EXPECT_EQ(h.host_reads(), written);
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::InputInjected{1}));
}

TEST(ControllerControlLoop, InputOnAnUnusableChannelEndsTheLoop) {
  support::Runtime rt(4);
  {
    Harness h(rt, Link::Connecting);
    EXPECT_EQ(h.input(text_input(1)), "输入 DataChannel 不可用");
    EXPECT_EQ(h.next_event(), failed("输入 DataChannel 不可用"));
    EXPECT_TRUE(h.loop_ended());
  }
  {
    Harness h(rt, Link::Stub);
    h.stub_->state = DataChannelState::Closed;
    EXPECT_EQ(h.input(text_input(1)), "输入 DataChannel 已关闭，请重新连接");
    EXPECT_TRUE(h.loop_ended());
  }
  {
    Harness h(rt, Link::Stub);
    // A send error that tells of a closed data channel gets the same text as a closed state,
    // without the transport's wording.
    h.stub_->send_error = TransportError::web_rtc("SCTP: Data Channel Closed by peer");
    EXPECT_EQ(h.input(text_input(1)), "输入 DataChannel 已关闭，请重新连接");
    EXPECT_EQ(h.next_event(), failed("输入 DataChannel 已关闭，请重新连接"));
    EXPECT_TRUE(h.loop_ended());
  }
  {
    Harness h(rt, Link::Stub);
    h.stub_->send_error = TransportError::web_rtc("buffer full");
    const std::string text = "输入 DataChannel 发送失败: " + display_message(*h.stub_->send_error);
    EXPECT_EQ(h.input(text_input(1)), text);
    EXPECT_TRUE(h.loop_ended());
  }
}

// A text the channel refuses (one with U+0000; see the host's loop) is refused like a message
// that does not decode, and the loop goes on.
TEST(ControllerControlLoop, ARefusedTextIsRefusedAndTheLoopGoesOn) {
  support::Runtime rt(4);
  Harness h(rt);
  h.host_sends(std::string(sctp::kTextWithNulMarker));
  EXPECT_EQ(h.next_event(), refused(std::string(kTextWithNulText)));
  EXPECT_EQ(h.input(text_input(1)), "ok");
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::InputInjected{1}));
}

TEST(ControllerControlLoop, DisplaySwitchesWaitForTheirOwnResult) {
  support::Runtime rt(4);
  Harness h(rt);
  // One switch can wait at a time, and a result must match both its sequence number and its
  // display.
  auto first = h.switch_to(1, 1);
  EXPECT_EQ(h.host_reads(), write_switch_display_message(DisplayControlFrame{kSession, 1, 1, 1}).value());
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchSent{1, 1}));
  // A second request is refused at once; the first keeps waiting.
  auto second = h.switch_to(2, 0);
  EXPECT_EQ(h.answer(second), "已有显示器切换请求正在等待被控端确认");
  // The right seq for another display does not answer it.
  h.host_sends(result(1, 0));
  EXPECT_EQ(h.next_event(), refused("显示器切换回执与当前请求不匹配"));
  EXPECT_FALSE(h.answered(first));
  h.host_sends(result(1, 1));
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchCommitted{1, 1}));
  EXPECT_EQ(h.answer(first), "ok");
  // Nothing waits now.
  h.host_sends(result(1, 1));
  // The result that was accepted a moment ago is now refused as having no request, since its first
  // arrival emptied the slot.
  EXPECT_EQ(h.next_event(), refused("收到没有对应请求的显示器切换回执"));

  auto third = h.switch_to(3, 0);
  (void)h.host_reads();
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchSent{3, 0}));
  h.host_sends(result(3, 0, "显示器已断开"));
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchRejected{"显示器已断开", 3, 0}));
  // The host's reason reaches the caller behind a fixed prefix, while the event carries it bare.
  EXPECT_EQ(h.answer(third), "被控端拒绝显示器切换: 显示器已断开");

  // The loop's end answers a waiting switch.
  auto fourth = h.switch_to(4, 1);
  (void)h.host_reads();
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchSent{4, 1}));
  // With the last sender gone the queue closes and the loop ends. The waiting caller gets an error
  // text and not a dropped reply, so the loop must answer its pending switch on the way out.
  h.drop_requests();
  EXPECT_EQ(h.answer(fourth), "显示器控制 DataChannel 不可用");
  EXPECT_TRUE(h.loop_ended());
}

TEST(ControllerControlLoop, SilentHostFreesTheSwitchAfterTenSeconds) {
  support::VirtualTime vt;
  support::Runtime rt(4);
  Harness h(rt);
  auto first = h.switch_to(1, 1);
  (void)h.host_reads();
  // The Sent event is awaited before the clock moves, so that the ten seconds are counted from a
  // request already sent.
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchSent{1, 1}));
  vt.advance(9s);
  EXPECT_FALSE(h.answered(first));
  // 9 s plus 1 s: the wait is still on at nine and over at exactly ten.
  vt.advance(1s);
  EXPECT_EQ(h.answer(first), "等待被控端显示器切换结果超时");
  EXPECT_EQ(h.next_event(), refused("等待被控端显示器切换结果超时"));
  // The slot is free again. A late result for another display answers nothing; the late
  // COMMITTED of the request still makes its display the current one, once.
  h.host_sends(result(1, 0));
  EXPECT_EQ(h.next_event(), refused("收到没有对应请求的显示器切换回执"));
  h.host_sends(result(1, 1));
  // The caller was already told of the timeout, but the result says the display did change, so the
  // event still goes out; the repeat below finds nothing left to match.
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchCommitted{1, 1}));
  h.host_sends(result(1, 1));
  EXPECT_EQ(h.next_event(), refused("收到没有对应请求的显示器切换回执"));
  auto second = h.switch_to(2, 0);
  (void)h.host_reads();
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchSent{2, 0}));
  h.host_sends(result(2, 0));
  EXPECT_EQ(h.answer(second), "ok");
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchCommitted{2, 0}));

  // Only the last request counts: once another has been sent, an older late result is nothing.
  auto third = h.switch_to(3, 1);
  (void)h.host_reads();
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchSent{3, 1}));
  vt.advance(10s);
  EXPECT_EQ(h.answer(third), "等待被控端显示器切换结果超时");
  EXPECT_EQ(h.next_event(), refused("等待被控端显示器切换结果超时"));
  auto fourth = h.switch_to(4, 0);
  (void)h.host_reads();
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplaySwitchSent{4, 0}));
  // Seq 3 stayed matchable after its timeout only until seq 4 went out. Now seq 4 waits, so the
  // late result counts as a mismatch, and seq 4 still gets its own answer below.
  h.host_sends(result(3, 1));
  EXPECT_EQ(h.next_event(), refused("显示器切换回执与当前请求不匹配"));
  h.host_sends(result(4, 0));
  EXPECT_EQ(h.answer(fourth), "ok");
}

TEST(ControllerControlLoop, DisplayInfoChecks) {
  support::Runtime rt(4);
  Harness h(rt);
  h.host_sends(display_info(1, 1, "other"));
  EXPECT_EQ(h.next_event(), refused("显示器信息帧绑定了其他会话"));
  h.host_sends(display_info(2, 1));
  EXPECT_EQ(h.next_event(), refused("显示器信息帧授权版本不匹配，期望 1，实际 2"));
  // A binary message is read like a text.
  const std::string info = display_info(1, 1);
  rt.block_on(testing::must_ok(h.host_end_->send_binary(std::vector<std::uint8_t>(info.begin(), info.end()))));
  const std::vector<RemoteDisplayDescriptor> displays{{0, "DP-1", 1920, 1080, true}, {1, "HDMI-1", 1280, 1024, false}};
  // Revision 1 is accepted here although both refused frames carried it, so a refused frame must
  // not move the last revision.
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::DisplayInfoReceived{displays, 1}));
  EXPECT_EQ(h.info_->get().frame->current_display_id, 1u);
  h.host_sends(display_info(1, 1));
  EXPECT_EQ(h.next_event(), refused("显示器信息帧修订号不是递增值，上次 1，收到 1"));
  h.host_sends(R"({"type":"DISPLAY_INFO"})");
  EXPECT_EQ(h.next_event(), refused("显示器信息消息无效: 显示器信息消息不是有效信息帧"));
  h.host_sends(R"({"type":"FILE_RESPONSE","request_id":"r","ok":true})");
  EXPECT_EQ(h.next_event(), refused("文件传输暂不支持"));
  // A close ends the loop, and with it the display-info cell.
  h.host_end_->close();
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::ControlChannelClosed{}));
  EXPECT_TRUE(h.loop_ended());
  EXPECT_TRUE(h.info_->get().loop_ended);
}

TEST(ControllerControlLoop, DecisionsReplaceTheGrant) {
  support::Runtime rt(4);
  Harness h(rt);
  // Signs with the same key bytes the loop was given and keeps the result in its serialized secret
  // form; the callers copy its view into a string to send it.
  auto sign = [](Decision d) {
    return serialize_handshake_message(
               sign_authorization_decision(session_key(), SessionHandshakeMessage(std::move(d))).value())
        .value();
  };
  // Without KeyboardMouse the state drops from control to viewing, and the lifetime of 600 becomes
  // the expiry kNow + 600.
  h.host_sends(std::string(sign(Decision{kSession, 1, true, {C::ViewScreen}, 2, 600, std::nullopt, {}}).view()));
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::GrantInstalled{2, SessionConnectionState::ConnectedForViewing}));
  EXPECT_EQ(h.cell_->read().grant, (AuthorizationGrant{{C::ViewScreen}, 2, kNow + 600}));
  // Version 3 would be an advance, but sequence number 1 has been used, and that alone refuses it.
  h.host_sends(std::string(sign(Decision{kSession, 1, true, {C::ViewScreen}, 3, 600, std::nullopt, {}}).view()));
  EXPECT_EQ(h.next_event(), refused("授权决策序号必须严格递增"));
  // Not approved and with no capability, this is a revocation. It can use version 3 because the
  // refused decision before it did not take that version.
  h.host_sends(std::string(sign(Decision{kSession, 2, false, {}, 3, 0, "bye", {}}).view()));
  EXPECT_EQ(h.next_event(), diagnostic_form(ce::AuthorizationRevoked{"bye", 3}));
  EXPECT_EQ(h.cell_->read().state, SessionConnectionState::Closing);
}

}  // namespace
}  // namespace velmar::remote_control
