/*
 * Checks how connection states and video events change a stored session snapshot, and how the
 * result is sent to the windows. The apply functions answer in two layers: an error when the store
 * cannot be used, an empty value when nothing changed, and otherwise a copy of the new snapshot.
 * The emitter then sends that snapshot, followed by the list of active sessions if the list
 * differs from the one last delivered for the store. Video rates depend on elapsed time, so their
 * tests run step by step on a virtual clock.
 */
#include "remote_control/session/session_publication.hpp"

#include <mutex>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;

// Records events in the order they are delivered and can refuse one event by name.
class EventLog final : public SessionEventSink {
 public:
  std::expected<void, std::string> emit_to_all_windows(std::string_view event, const support::Json& payload) override {
    std::lock_guard lock(mutex_);
    // The refusal comes before the recording, so the list holds delivered events alone.
    if (fail_on == event) return std::unexpected("window gone");
    events.emplace_back(std::string(event), payload);
    return {};
  }
  std::string fail_on;
  std::mutex mutex_;
  std::vector<std::pair<std::string, support::Json>> events;
};

struct Store {
  RemoteSessionStateStore store;
  // Built from the store above, which therefore has to be declared first.
  SessionStateContext context{"s", store};

  explicit Store(RemoteSessionSnapshot first = {}) {
    // Whatever snapshot is passed in, its id is made to match the key and the context, so lookups
    // through the context find it.
    first.session_id = "s";
    (**store.snapshots().lock())["s"] = StoredSnapshot{first, {}};
  }
  // Unwraps both the store result and the optional entry without a check, so the entry must exist.
  RemoteSessionSnapshot stored() const { return **snapshot_store_get(store, "s"); }
};

TEST(SessionPublication, ConnectionPhases) {
  struct Case {
    std::uint8_t state;
    RemoteSessionPhase phase;
    domain::RemoteMode mode;
    bool control;
  };
  // Only 6 and 7 touch the mode and control; the others keep what the snapshot had.
  const std::vector<Case> cases = {
      {0, RemoteSessionPhase::Idle, domain::RemoteMode::Collaboration, true},
      {1, RemoteSessionPhase::Connecting, domain::RemoteMode::Collaboration, true},
      {2, RemoteSessionPhase::Connecting, domain::RemoteMode::Collaboration, true},
      {3, RemoteSessionPhase::Connecting, domain::RemoteMode::Collaboration, true},
      {4, RemoteSessionPhase::Connecting, domain::RemoteMode::Collaboration, true},
      {5, RemoteSessionPhase::AwaitingApproval, domain::RemoteMode::Collaboration, true},
      {6, RemoteSessionPhase::Connected, domain::RemoteMode::View, false},
      {7, RemoteSessionPhase::Connected, domain::RemoteMode::RequestControl, true},
      {8, RemoteSessionPhase::Reconnecting, domain::RemoteMode::Collaboration, true},
      {9, RemoteSessionPhase::Closing, domain::RemoteMode::Collaboration, true},
      {10, RemoteSessionPhase::Closed, domain::RemoteMode::Collaboration, true},
      {11, RemoteSessionPhase::Failed, domain::RemoteMode::Collaboration, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.state));
    RemoteSessionSnapshot first;
    // Collaboration with control allowed differs from the mode that states 6 and 7 set, and from
    // the control flag of 6, so a write to these fields shows.
    first.mode = domain::RemoteMode::Collaboration;
    first.control_allowed = true;
    // The start must differ from the expected phase, or an unchanged snapshot would give an empty
    // answer. Idle is therefore approached from Connecting, and the other phases from Idle.
    first.phase = c.phase == RemoteSessionPhase::Idle ? RemoteSessionPhase::Connecting : RemoteSessionPhase::Idle;
    Store s(first);
    auto changed = apply_connection_phase(s.context, static_cast<SessionConnectionState>(c.state));
    ASSERT_TRUE(changed && changed->has_value());
    EXPECT_EQ((*changed)->phase, c.phase);
    EXPECT_EQ((*changed)->mode, c.mode);
    EXPECT_EQ((*changed)->control_allowed, c.control);
    EXPECT_EQ(**changed, s.stored()) << "the answer is a copy of what the store now holds";
  }
}

// One step of a video event sequence and the fields it leaves behind. Virtual time moves in
// steps of 100 s, so the real time that passes between two steps cannot move a rounded rate.
struct VideoStep {
  std::string what;
  std::chrono::seconds advance;
  // The alternative held here decides whether the host or the controller function handles the
  // step.
  std::variant<HostVideoEvent, ControllerVideoEvent> event;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> width;
  std::optional<std::string> error;
  bool publishes = true;  // an event that leaves the snapshot as it was sends nothing
};

HostVideoEvent sent(std::uint64_t frames, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  FrameSentEvent e;
  e.frame_number = frames;
  e.width = w;
  e.height = h;
  return e;
}

ControllerVideoEvent presented(std::uint64_t frames, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  ControllerVideoFramePresented e;
  e.presented_frames = frames;
  e.width = w;
  e.height = h;
  return e;
}

// The packet count is fixed, so two reports with the same presented_frames are equal and the
// second one changes nothing.
ControllerVideoEvent metrics(std::uint64_t presented_frames) {
  ControllerVideoMetrics m;
  m.rtp_packets = 1000;
  m.presented_frames = presented_frames;
  return m;
}

// The steps share one store and one clock, so each builds on the sample, rate and error left by
// those before it.
void run_steps(const std::vector<VideoStep>& steps) {
  support::VirtualTime vt;
  Store s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Time moves before the event is applied: a step with 0 s happens at virtually the same moment
    // as the one before.
    vt.advance(step.advance);
    auto changed = std::visit(
        [&](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, HostVideoEvent>)
            return apply_host_video_event(s.context, e);
          else
            return apply_controller_video_event(s.context, e);
        },
        step.event);
    ASSERT_TRUE(changed);
    // Stops at the first mismatch, since the later steps depend on this one.
    ASSERT_EQ(changed->has_value(), step.publishes);
    const auto now = s.stored();
    if (step.publishes) {
      EXPECT_EQ(**changed, now);
    }
    EXPECT_EQ(now.fps, step.fps);
    EXPECT_EQ(now.width, step.width);
    EXPECT_EQ(now.video_error, step.error);
  }
}

// The host's rate is the growth of its frame counter divided by the time since the last sample. It
// takes two samples, is not renewed within a second of the last one, and starts over after a
// failure.
TEST(SessionPublication, HostFrameRate) {
  const std::optional<std::uint32_t> none;
  const std::optional<std::string> no_error;
  // From 10 to 3010 in 100 s gives 30. The lower counter 5 keeps that rate but becomes the new
  // base, so 12005 after 200 s gives 12000 / 200 = 60. The early 12010 is not taken as a sample,
  // and 15005 is measured from 12005. After the failure 20000 is a first sample again, and 21000
  // gives 10. A stop adds its own text only when no failure is already recorded.
  run_steps({
      {"the first sample sets only the size", 0s, sent(10, 1280, 720), none, 1280, no_error},
      {"the second gives the rate", 100s, sent(3010), 30, 1920, no_error},
      {"a counter not higher keeps the rate", 100s, sent(3010), 30, 1920, no_error, false},
      {"a lower counter keeps the rate", 100s, sent(5), 30, 1920, no_error, false},
      {"measured from the last sample", 200s, sent(12005), 60, 1920, no_error},
      {"frames within a second of the sample wait for it", 0s, sent(12010), 60, 1920, no_error, false},
      {"and count once it is over", 100s, sent(12005 + 100 * 30), 30, 1920, no_error},
      {"a size change within the second shows at once", 0s, sent(15010, 1280, 720), 30, 1280, no_error},
      {"back", 100s, sent(18005), 30, 1920, no_error},
      {"feedback changes nothing", 100s, FeedbackEvent{}, 30, 1920, no_error, false},
      {"a failure clears the rate", 0s, FailedEvent{"屏幕采集失败", WorkerStage::Capture}, none, 1920, "屏幕采集失败"},
      {"the first sample after a failure clears the error", 100s, sent(20000), none, 1920, no_error},
      {"the second sets the rate again", 100s, sent(21000), 10, 1920, no_error},
      {"a rate beyond u32 is held at its top", 100s, sent(21000 + 100 * 10'000'000'000ull), 4294967295u, 1920,
       no_error},
      {"stopped without a failure", 0s, StoppedEvent{}, none, 1920, "Host 视频运行时已停止"},
      {"failed, then stopped", 0s, FailedEvent{"编码失败", WorkerStage::Encode}, none, 1920, "编码失败"},
      {"stopped keeps the failure", 0s, StoppedEvent{}, none, 1920, "编码失败", false},
  });
}

// Controller video differs from the host in two ways: metrics reports can bring the rate down to 0
// when no frame has been shown, and a stop replaces an earlier failure text.
TEST(SessionPublication, ControllerVideo) {
  const std::optional<std::uint32_t> none;
  const std::optional<std::string> no_error;
  // From 1 to 501 in 100 s gives 5. The two reports that still say 501 set 0 and move the sample
  // time along. The report of 600 leaves the sample alone, so 701 is measured from 501 over the
  // 100 s since the second of them: 200 / 100 = 2. After the stop, a frame counts as a first
  // sample and leaves the rate empty.
  run_steps({
      {"first frame", 0s, presented(1), none, 1920, no_error},
      {"second frame", 100s, presented(501, 800, 600), 5, 800, no_error},
      {"metrics leave the rate alone", 0s, ControllerVideoMetrics{77, 1, 2, 3, 4, 5}, 5, 800, no_error},
      {"metrics a second on with no frame shown since: nothing reaches the screen", 100s, metrics(501), 0u, 800,
       no_error},
      {"and again: the snapshot stays as it is", 100s, metrics(501), 0u, 800, no_error, false},
      {"frames counted by a metrics report wait for their own events", 100s, metrics(600), 0u, 800, no_error},
      {"which give the rate from the last sample", 0s, presented(701, 800, 600), 2, 800, no_error},
      {"a failure names its stage", 0s, ControllerVideoFailed{ControllerVideoStage::Decode, "坏帧"}, none, 800,
       "Decode: 坏帧"},
      {"stopped replaces the failure", 0s, ControllerVideoStopped{}, none, 800, "远程画面运行时已停止"},
      {"a frame after the stop clears it", 100s, presented(600), none, 1920, no_error},
  });

  // A new store, so that the copied metrics can be compared without traces of the sequence above.
  Store s;
  ControllerVideoMetrics m;
  m.rtp_packets = 9;
  m.presented_frames = 3;
  auto changed = apply_controller_video_event(s.context, m);
  ASSERT_TRUE(changed && changed->has_value());
  // The missing timestamp stays empty instead of becoming 0; the next report shows it carried over
  // when present.
  EXPECT_EQ((*changed)->video_metrics, (RemoteVideoMetrics{9, 0, 0, 0, 3, std::nullopt}));
  m.last_rtp_timestamp = 90000;
  changed = apply_controller_video_event(s.context, m);
  EXPECT_EQ((*changed)->video_metrics->last_packet_timestamp, 90000u);
}

TEST(SessionPublication, MissingEntryAndPoisonedStore) {
  Store s;
  SessionStateContext other{"elsewhere", s.store};
  auto before = s.stored();
  auto changed = apply_connection_phase(other, SessionConnectionState::Failed);
  ASSERT_TRUE(changed);
  // An unknown session is not an error: the call succeeds with an empty answer and creates no
  // entry.
  EXPECT_FALSE(changed->has_value());
  changed = apply_host_video_event(other, StoppedEvent{});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->has_value());
  EXPECT_EQ(s.stored(), before);

  // Without a fixed id the store's active session is the one changed.
  **s.store.active_session_id().lock() = "s";
  SessionStateContext active{std::nullopt, s.store};
  changed = apply_connection_phase(active, SessionConnectionState::Closing);
  ASSERT_TRUE(changed && changed->has_value());
  EXPECT_EQ(s.stored().phase, RemoteSessionPhase::Closing);

  s.store.snapshots().poison_for_test();
  changed = apply_connection_phase(s.context, SessionConnectionState::Closed);
  // A poisoned store gives a real error, unlike the empty answer for a missing entry.
  ASSERT_FALSE(changed);
  EXPECT_EQ(state_store_error_message(changed.error()), "远程会话状态暂时不可用");
}

// Follows the two events the emitter sends. Idle, closed and failed sessions stay out of the
// active list, so six of the nine remain, in the order of their ids.
TEST(SessionPublication, EventsAndActiveList) {
  RemoteSessionStateStore store;
  const std::vector<std::pair<std::string, RemoteSessionPhase>> sessions = {
      {"a-idle", RemoteSessionPhase::Idle},           {"b-connecting", RemoteSessionPhase::Connecting},
      {"c-closed", RemoteSessionPhase::Closed},       {"d-awaiting", RemoteSessionPhase::AwaitingApproval},
      {"e-failed", RemoteSessionPhase::Failed},       {"f-relay", RemoteSessionPhase::RelayPending},
      {"g-connected", RemoteSessionPhase::Connected}, {"h-reconnecting", RemoteSessionPhase::Reconnecting},
      {"i-closing", RemoteSessionPhase::Closing},
  };
  for (const auto& [id, phase] : sessions) {
    RemoteSessionSnapshot snap;
    snap.session_id = id;
    snap.phase = phase;
    (**store.snapshots().lock())[id] = StoredSnapshot{snap, {}};
  }
  auto app = std::make_shared<EventLog>();
  SessionEventEmitter emitter(app, store);
  // A closed session's own snapshot is still sent, although the list leaves it out.
  const auto one = **snapshot_store_get(store, "c-closed");
  ASSERT_TRUE(emitter.emit_session_events(one));
  ASSERT_EQ(app->events.size(), 2u);
  EXPECT_EQ(app->events[0].first, "remote-session://snapshot");
  EXPECT_EQ(app->events[0].second.dump(), serialize_remote_session_snapshot(one));
  EXPECT_EQ(app->events[1].first, "remote-session://active-sessions");
  std::vector<std::string> ids;
  for (const auto& s : app->events[1].second) ids.push_back(s["sessionId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-connecting", "d-awaiting", "f-relay", "g-connected", "h-reconnecting",
                                           "i-closing"}));

  // The same list again is not sent, by this emitter or any other of the store; a changed one is.
  app->events.clear();
  SessionEventEmitter other(app, store);
  ASSERT_TRUE(emitter.emit_session_events(one));
  ASSERT_TRUE(other.emit_session_events(one));
  // Two calls add two snapshot events and no list. The second emitter stays silent as well, so the
  // memory of the last list belongs to the store.
  ASSERT_EQ(app->events.size(), 2u);
  EXPECT_EQ(app->events[1].first, "remote-session://snapshot");
  (**store.snapshots().lock())["g-connected"].snapshot.fps = 25;
  ASSERT_TRUE(other.emit_session_events(one));
  ASSERT_EQ(app->events.size(), 4u);
  EXPECT_EQ(app->events[3].first, "remote-session://active-sessions");
  // Index 3 is g-connected, after b, d and f.
  EXPECT_EQ(app->events[3].second[3]["fps"], 25);

  // A failed snapshot event skips the list; a failed publish only logs, the store keeps its entry.
  app->events.clear();
  app->fail_on = "remote-session://snapshot";
  auto failed = emitter.emit_session_events(one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "window gone");
  EXPECT_TRUE(app->events.empty());
  // Meets the same refusal as the call above but hands no error back.
  publish_snapshot_event(emitter, one);
  app->fail_on = "remote-session://active-sessions";
  (**store.snapshots().lock())["g-connected"].snapshot.fps = 26;
  EXPECT_FALSE(emitter.emit_session_events(one));
  // The one entry is the snapshot, which went out before the list was refused.
  EXPECT_EQ(app->events.size(), 1u);
  // A list that did not go out is sent with the next event.
  app->fail_on.clear();
  ASSERT_TRUE(emitter.emit_session_events(one));
  // The earlier snapshot, the new one and the list make three. The list did not change since the
  // refused attempt, so it counts as sent only after delivery succeeds.
  ASSERT_EQ(app->events.size(), 3u);
  EXPECT_EQ(app->events[2].first, "remote-session://active-sessions");
  EXPECT_TRUE(snapshot_store_get(store, "c-closed")->has_value());
}

}  // namespace
}  // namespace velmar::remote_control
