// The clipboard tasks of host and controller over a real loopback data channel, each side on
// its own private X server, with a second client per display standing for the person who
// copies and pastes there. A "scripted peer" writes raw messages on a side's channel.
#include "remote_control/clipboard/clipboard_dispatch.hpp"

#include <gtest/gtest.h>

#include "platform/system_clipboard.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/clock.hpp"
#include "testing/peer_transport_fixture.hpp"
#include "testing/xvfb.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using support::Awaitable;
using C = domain::RemoteCapability;
using D = ClipboardDirection;
namespace ce = channel_event;

constexpr std::int64_t kNow = 1'900'000'000;
constexpr std::uint64_t kExpiry = 1'900'003'600;
constexpr std::string_view kSession = "session-17";

std::string frame_json(std::uint64_t seq, D direction, std::string text, std::string session = std::string(kSession)) {
  return *write_clipboard_frame(ClipboardFrame{std::move(session), 1, seq, direction, std::move(text)});
}

std::string form(const SessionChannelEvent& e) { return diagnostic_form(e); }
std::string sent(std::uint64_t seq, D d) { return form(ce::ClipboardSent{seq, std::uint8_t(d)}); }
std::string applied(std::uint64_t seq, D d) { return form(ce::ClipboardApplied{seq, std::uint8_t(d)}); }
std::string error12(std::string text) { return form(ce::ClipboardError{std::move(text)}); }
std::string failed16(std::string text) { return form(ce::ClipboardChannelFailed{std::move(text)}); }
const std::string kEnded10 = form(ce::ClipboardChannelEnded{});

class ClipboardTasks : public ::testing::Test {
 protected:
  struct Side {
    std::optional<velmar::testing::PrivateXvfb> x;
    std::shared_ptr<platform::SystemClipboard> user;  // the person at that machine
    DataChannelPtr channel;
    AuthorizationCellPtr cell;
    std::optional<ChannelEventReceiver> events;
    ClipboardCommandSender commands;
    support::Task<void> task;
  };

  void SetUp() override {
    for (Side* s : {&host_, &controller_}) {
      auto x = velmar::testing::PrivateXvfb::start(320, 240);
      if (!x) GTEST_SKIP() << "Xvfb could not be started";
      s->x.emplace(std::move(*x));
      auto user = platform::open_system_clipboard(s->x->display(), {});
      ASSERT_TRUE(user.has_value());
      s->user = *user;
    }
  }
  void TearDown() override {
    for (Side* s : {&host_, &controller_}) {
      if (s->task.valid()) (void)rt_.block_on(s->task.shutdown(10s));
    }
    if (controller_peer_) rt_.block_on(controller_peer_->close());
    if (host_peer_) rt_.block_on(host_peer_->close());
  }

  // The two peers and their clipboard channels; `plain_answer` drops the answer's
  // a=max-message-size, so the controller may send the host no more than 65,536 bytes.
  void connect(bool plain_answer = false) {
    controller_peer_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Controller));
    host_peer_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Host));
    rt_.block_on(plain_answer ? negotiate(controller_peer_, host_peer_, without_message_size)
                              : negotiate(controller_peer_, host_peer_));
    host_.channel = rt_.block_on(host_channels(host_peer_))[1];
    controller_.channel = controller_peer_->created_data_channels()[1];
    rt_.block_on(wait_all_open({controller_.channel}));
  }

  // Starts a side's task with a grant of `capabilities` in `state`; the task's clipboard is the
  // process's helper for that side's display.
  void start(Side& s, D accepted, std::vector<C> capabilities,
             SessionConnectionState state = SessionConnectionState::ConnectedWithControl) {
    const AuthorizationGrant grant{std::move(capabilities), 1, kExpiry};
    s.cell = std::make_shared<AuthorizationCell>(SessionAuthorization{grant, state});
    auto [event_tx, event_rx] = make_channel_event_queue();
    s.events.emplace(std::move(event_rx));
    auto [command_tx, command_rx] = make_clipboard_queue(rt_.executor());
    s.commands = command_tx;
    auto parts = make_clipboard_task_parts(
        {C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite, C::DisplaySelect}, grant,
        std::string(kSession), accepted, state, s.channel, platform::system_clipboard(s.x->display()));
    s.task = support::spawn(rt_.executor(), clipboard_sync_task(std::move(parts), std::move(command_rx), s.cell, clock_,
                                                                std::move(event_tx)));
  }
  void start_both(std::vector<C> capabilities) {
    start(host_, D::ControllerToHost, capabilities);
    start(controller_, D::HostToController, capabilities);
  }

  std::string next_event(Side& s) {
    auto e = rt_.block_on(support::with_timeout(20s, s.events->receive()));
    if (!e) return "no event within 20 s";
    if (!*e) return "the event queue ended";
    return form(**e);
  }
  std::expected<ClipboardFrame, ChannelRuntimeError> sync(Side& s, std::uint64_t seq) {
    return rt_.block_on(request_clipboard_sync(s.commands, seq));
  }
  static std::string error_of(const std::expected<ClipboardFrame, ChannelRuntimeError>& r) {
    return r ? "sync succeeded with seq " + std::to_string(r->seq) : display_message(r.error());
  }
  void copy(Side& s, std::string text) {
    auto r = rt_.block_on(s.user->write_text(std::move(text)));
    ASSERT_TRUE(r.has_value()) << display_message(r.error());
  }
  std::string pasted(Side& s) {
    auto r = rt_.block_on(s.user->read_text());
    return r ? *r : display_message(r.error());
  }
  void script(Side& from, std::string message) {
    auto r = rt_.block_on(from.channel->send_text(std::move(message)));
    ASSERT_TRUE(r.has_value()) << display_message(r.error());
  }
  bool task_ends(Side& s) { return rt_.block_on(support::with_timeout(20s, s.task.join())).has_value(); }

  support::Runtime rt_{4};
  support::ManualWallClock wall_ = support::ManualWallClock::at_unix_seconds(kNow);
  SessionClockPtr clock_ = std::make_shared<SessionClock>(wall_);
  std::shared_ptr<PeerTransport> controller_peer_, host_peer_;
  Side host_, controller_;
};

std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST_F(ClipboardTasks, TextCrossesInBothDirectionsTheGrantAllows) {
  connect();
  start_both({C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite});
  const struct {
    const char* name;
    Side* from;
    Side* to;
    D direction;
    std::string text;
  } rows[] = {
      {"host to controller under clipboard_read", &host_, &controller_, D::HostToController, "主机上复制的文本 🌏"},
      {"controller to host under clipboard_write", &controller_, &host_, D::ControllerToHost, "控制端文本\r\n\t第二行"},
      // 65,536 bytes each: CJK, and quotes that double in the frame's JSON (over 131,000 bytes).
      {"65,536-byte text to the controller", &host_, &controller_, D::HostToController, repeated("界", 21845) + "a"},
      {"65,536 quotes to the host", &controller_, &host_, D::ControllerToHost, std::string(65536, '"')},
  };
  std::uint64_t seq = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.text.size() > 60000, row.text.size() == 65536);
    copy(*row.from, row.text);
    auto frame = sync(*row.from, ++seq);
    ASSERT_TRUE(frame.has_value()) << display_message(frame.error());
    EXPECT_EQ(frame->seq, seq);
    EXPECT_EQ(frame->direction, row.direction);
    EXPECT_EQ(frame->text, row.text);
    EXPECT_EQ(next_event(*row.from), sent(seq, row.direction));
    EXPECT_EQ(next_event(*row.to), applied(seq, row.direction));
    EXPECT_EQ(pasted(*row.to), row.text);
  }
}

TEST_F(ClipboardTasks, WithoutTheCapabilityNothingIsSentAndAScriptedFrameIsRefused) {
  connect();
  start_both({C::ViewScreen, C::KeyboardMouse});
  copy(host_, "host secret");
  copy(controller_, "controller secret");
  const struct {
    const char* name;
    Side* from;
    Side* to;
    D direction;
    const char* capability;
  } rows[] = {
      {"host to controller", &host_, &controller_, D::HostToController, "ClipboardRead"},
      {"controller to host", &controller_, &host_, D::ControllerToHost, "ClipboardWrite"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string refusal = std::string("剪贴板策略拒绝: 当前会话不允许剪贴板能力: ") + row.capability;
    const std::string before = pasted(*row.to);
    EXPECT_EQ(error_of(sync(*row.from, 1)), "剪贴板调度错误: " + refusal);
    EXPECT_EQ(next_event(*row.from), error12(refusal));
    // A peer that sends anyway is refused; the empty message behind it shows that the failed
    // sync put nothing on the channel before it.
    script(*row.from, frame_json(1, row.direction, "sent anyway"));
    script(*row.from, "");
    EXPECT_EQ(next_event(*row.to), error12(refusal));
    EXPECT_EQ(next_event(*row.to), error12("剪贴板通道消息不能为空"));
    EXPECT_EQ(pasted(*row.to), before);
  }
}

TEST_F(ClipboardTasks, BadArrivalsAreReportedAndTheTaskGoesOn) {
  connect();
  start_both({C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite});
  copy(host_, "unchanged");
  // A valid frame padded by a member of another name to 133,121 bytes: refused for its size
  // before it is read.
  std::string oversized = frame_json(1, D::ControllerToHost, "x");
  oversized.insert(oversized.size() - 1, ",\"pad\":\"" + std::string(133121 - oversized.size() - 9, 'p') + "\"");
  ASSERT_EQ(oversized.size(), 133121u);
  const struct {
    const char* name;
    std::string message;
    std::string event;
  } rows[] = {
      {"wrong direction", frame_json(1, D::HostToController, "x"),
       error12("剪贴板帧方向错误，期望 ControllerToHost，实际 HostToController")},
      {"empty", "", error12("剪贴板通道消息不能为空")},
      {"broken", "{\"sessionId\":\"session-17\",", error12("剪贴板通道消息不是有效剪贴板帧")},
      {"133,121 bytes", oversized, error12("剪贴板通道消息超过 133120 字节: 133121")},
      {"another session", frame_json(1, D::ControllerToHost, "x", "session-other"),
       error12("剪贴板帧校验失败: 剪贴板帧属于其他会话")},
      {"a form feed", frame_json(1, D::ControllerToHost, "a\fb"),
       error12("剪贴板帧校验失败: 剪贴板文本包含禁止的控制字符")},
      // What the channel puts in the place of a text with U+0000, which our end cannot send.
      {"a text the channel refuses", std::string(sctp::kTextWithNulMarker), error12(std::string(kTextWithNulText))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    script(controller_, row.message);
    EXPECT_EQ(next_event(host_), row.event);
  }
  EXPECT_EQ(pasted(host_), "unchanged");
  script(controller_, frame_json(1, D::ControllerToHost, "终于"));
  EXPECT_EQ(next_event(host_), applied(1, D::ControllerToHost));
  EXPECT_EQ(pasted(host_), "终于");
  // Sequence 1 is used up now.
  script(controller_, frame_json(1, D::ControllerToHost, "again"));
  EXPECT_EQ(next_event(host_), error12("剪贴板帧校验失败: 剪贴板帧序号必须严格递增"));
}

// One guard counts what a side sent and applied. After the host applied controller frame 3,
// the orchestrator's next host sync still asks for 1: the frame goes out as 4, the controller
// applies it, and applying sends nothing back.
TEST_F(ClipboardTasks, ASyncAfterAnAppliedFrameTakesTheNextFreeSequenceAndNothingEchoes) {
  connect();
  start_both({C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite});
  copy(controller_, "c3");
  auto third = sync(controller_, 3);
  ASSERT_TRUE(third.has_value()) << display_message(third.error());
  EXPECT_EQ(third->seq, 3u);
  EXPECT_EQ(next_event(host_), applied(3, D::ControllerToHost));

  copy(host_, "h4");
  auto fourth = sync(host_, 1);
  ASSERT_TRUE(fourth.has_value()) << display_message(fourth.error());
  EXPECT_EQ(fourth->seq, 4u);
  EXPECT_EQ(fourth->text, "h4");
  EXPECT_EQ(next_event(host_), sent(4, D::HostToController));
  // The controller saw its own send and then frame 4; no frame came back for frame 3.
  EXPECT_EQ(next_event(controller_), sent(3, D::ControllerToHost));
  EXPECT_EQ(next_event(controller_), applied(4, D::HostToController));
  EXPECT_EQ(pasted(controller_), "h4");
  EXPECT_EQ(pasted(host_), "h4");  // the host's own copy, not the controller's "c3" coming back
}

TEST_F(ClipboardTasks, ClosingTheChannelEndsBothTasksWithEvent10) {
  connect();
  start_both({C::ViewScreen, C::ClipboardRead});
  controller_.channel->close();
  EXPECT_EQ(next_event(host_), kEnded10);
  EXPECT_EQ(next_event(controller_), kEnded10);
  EXPECT_TRUE(task_ends(host_));
  EXPECT_TRUE(task_ends(controller_));
  EXPECT_EQ(error_of(sync(host_, 1)), "剪贴板通道后台任务不可用");
}

// The host answered without a=max-message-size, so the controller's transport refuses a frame
// above 65,536 bytes: the sync fails with the stack's text, event 16 ends the task.
TEST_F(ClipboardTasks, ASendTheStackRefusesEndsTheTaskWithEvent16) {
  connect(/*plain_answer=*/true);
  start_both({C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite});
  copy(controller_, std::string(65536, '"'));
  auto r = sync(controller_, 1);
  ASSERT_FALSE(r.has_value());
  const std::string text = display_message(r.error());
  EXPECT_TRUE(text.starts_with("剪贴板调度错误: 剪贴板通道错误: 剪贴板 DataChannel 发送失败: 数据通道消息过大: "))
      << text;
  EXPECT_TRUE(text.ends_with("字节，上限 65536 字节")) << text;
  EXPECT_EQ(next_event(controller_), failed16(text.substr(std::string("剪贴板调度错误: ").size())));
  EXPECT_TRUE(task_ends(controller_));
  EXPECT_EQ(error_of(sync(controller_, 1)), "剪贴板通道后台任务不可用");
  // The host's task is untouched and still takes frames.
  script(controller_, frame_json(1, D::ControllerToHost, "small"));
  EXPECT_EQ(next_event(host_), applied(1, D::ControllerToHost));
}

}  // namespace
}  // namespace velmar::remote_control
