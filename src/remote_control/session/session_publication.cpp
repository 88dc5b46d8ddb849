/*
 * Turns connection states and video events into changes of the stored session snapshot, and sends
 * snapshots to the windows. The apply functions hand change_snapshot a lambda that edits one
 * stored entry; they publish nothing themselves and return its SnapshotChange. Frame rates come
 * from a sample kept beside the snapshot, which the host and controller paths share through the
 * same helpers. Publishing sends the given snapshot first, then the list of active sessions if its
 * text differs from the one last sent.
 */
#include "remote_control/session/session_publication.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

using Phase = RemoteSessionPhase;
constexpr const char* kLogTarget = "velmar_lib::remote_control::session_orchestrator";

bool is_active(Phase p) { return p != Phase::Idle && p != Phase::Closed && p != Phase::Failed; }

// Samples closer together than this leave the rate as it is: the rate is counted over at least
// a second, so a snapshot changes at most about once a second for it.
constexpr auto kFrameRateWindow = std::chrono::seconds(1);

// One frame-rate step: from the second sample on, frames per second between the two.
void take_frame_sample(StoredSnapshot& entry, std::uint64_t frames, std::uint32_t width, std::uint32_t height) {
  // Size and error are updated before the window check, so a frame clears an old video error even
  // when it comes too soon to count for the rate. Example: samples of 100 frames at 0 s, 130 at
  // 0.5 s and 160 at 2 s skip the middle one and give (160 - 100) / 2 = 30 fps.
  const auto now = support::SteadyClock::now();
  auto& sample = entry.sample;
  entry.snapshot.width = width;
  entry.snapshot.height = height;
  entry.snapshot.video_error.reset();
  if (sample.taken_at && now >= *sample.taken_at && now - *sample.taken_at < kFrameRateWindow) return;
  if (sample.taken_at && sample.frames < frames && now > *sample.taken_at) {
    const double seconds = std::chrono::duration<double>(now - *sample.taken_at).count();
    const double fps = std::round(static_cast<double>(frames - sample.frames) / seconds);
    // Converting a double beyond the uint32 range is undefined behaviour, so the rate is capped
    // before the cast.
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    entry.snapshot.fps = static_cast<std::uint32_t>(fps > kMax ? kMax : fps);
  }
  // The baseline moves even when no rate was computed. A counter that restarts, say from 500 to
  // 20, keeps the old fps for now and is measured from 20 on.
  sample = FrameRateSample{frames, now};
}

// The controller's counter as its metrics report it, about once a second: a second or more in
// which no frame reached the screen is a rate of 0, not the last rate seen.
void take_presented_sample(StoredSnapshot& entry, std::uint64_t frames) {
  const auto now = support::SteadyClock::now();
  auto& sample = entry.sample;
  // Metrics never create the first baseline; only a presented frame does, so fps stays empty
  // rather than 0 until a picture has been shown.
  if (!sample.taken_at || now < *sample.taken_at || now - *sample.taken_at < kFrameRateWindow) return;
  if (frames != sample.frames) return;  // frames the presented events count themselves
  entry.snapshot.fps = 0u;
  sample = FrameRateSample{frames, now};
}

// Rate and baseline go together: with the old baseline kept, the next frame would be averaged over
// the whole gap. Afterwards fps stays empty until a second sample at least a second after the
// first.
void clear_frame_rate(StoredSnapshot& entry) {
  entry.snapshot.fps.reset();
  entry.sample = FrameRateSample{};
}

}  // namespace

// If sending either event fails, the error is returned and the recorded list text stays as it was,
// so a later call compares against the last list that was really sent.
std::expected<void, std::string> SessionEventEmitter::emit_session_events(const RemoteSessionSnapshot& snapshot) const {
  if (auto sent = app_->emit_to_all_windows(kSnapshotEvent, snapshot_json(snapshot)); !sent) return sent;
  const auto unavailable = [] {
    return std::unexpected(state_store_error_message(RemoteSessionStateStoreError::Kind::Unavailable));
  };
  // Held from reading the list to recording it: two emitters cannot send their lists in the
  // other order than they read them.
  auto published = store_.published_active_list().lock();
  if (!published) return unavailable();
  support::Json active = support::Json::array();
  {
    // Taken inside the published-list lock and released at the end of this block, so the snapshot
    // map is not locked during serialising and sending.
    auto map = store_.snapshots().lock();
    if (!map) return unavailable();
    for (const auto& [id, entry] : **map)
      if (is_active(entry.snapshot.phase)) active.push_back(snapshot_json(entry.snapshot));
  }
  // With the replace handler, invalid UTF-8 in a snapshot string becomes a replacement character;
  // the default handler would throw here.
  std::string text = active.dump(-1, ' ', false, support::Json::error_handler_t::replace);
  if (**published == text) return {};
  if (auto sent = app_->emit_to_all_windows(kActiveSessionsEvent, active); !sent) return sent;
  **published = std::move(text);
  return {};
}

void publish_snapshot_event(const SessionEventEmitter& emitter, const RemoteSessionSnapshot& snapshot) {
  if (auto sent = emitter.emit_session_events(snapshot); !sent)
    support::logger(kLogTarget)
        ->warn("发布远程会话状态事件失败，快照仍保存在核心状态中: session_id={}", snapshot.session_id);
}

// Byte 0 is idle and 1 to 4 all show as connecting; later states are matched by name, and one that
// matches nothing leaves the phase alone. Only the two connected states write mode and
// control_allowed, so the other phases keep the values set before.
SnapshotChange apply_connection_phase(const SessionStateContext& context, SessionConnectionState state) {
  return change_snapshot(context, [state](StoredSnapshot& entry) {
    auto& s = entry.snapshot;
    const auto byte = to_byte(state);
    if (byte == 0)
      s.phase = Phase::Idle;
    else if (byte <= 4)
      s.phase = Phase::Connecting;
    else if (state == SessionConnectionState::AwaitingApproval)
      s.phase = Phase::AwaitingApproval;
    else if (state == SessionConnectionState::ConnectedForViewing ||
             state == SessionConnectionState::ConnectedWithControl) {
      const bool control = state == SessionConnectionState::ConnectedWithControl;
      s.phase = Phase::Connected;
      s.mode = control ? domain::RemoteMode::RequestControl : domain::RemoteMode::View;
      s.control_allowed = control;
    } else if (state == SessionConnectionState::Reconnecting)
      s.phase = Phase::Reconnecting;
    else if (state == SessionConnectionState::Closing)
      s.phase = Phase::Closing;
    else if (state == SessionConnectionState::Closed)
      s.phase = Phase::Closed;
    else if (state == SessionConnectionState::Failed)
      s.phase = Phase::Failed;
  });
}

SnapshotChange apply_host_video_event(const SessionStateContext& context, const HostVideoEvent& event) {
  return change_snapshot(context, [&event](StoredSnapshot& entry) {
    if (const auto* sent = std::get_if<FrameSentEvent>(&event)) {
      take_frame_sample(entry, sent->frame_number, sent->width, sent->height);
    } else if (const auto* failed = std::get_if<FailedEvent>(&event)) {
      entry.snapshot.video_error = failed->text;
      clear_frame_rate(entry);
    } else if (std::holds_alternative<StoppedEvent>(event)) {
      // A stop that follows a failure keeps the failure's text, which says more than the general
      // stop message.
      if (!entry.snapshot.video_error) entry.snapshot.video_error = "Host 视频运行时已停止";
      clear_frame_rate(entry);
    }
  });
}

SnapshotChange apply_controller_video_event(const SessionStateContext& context, const ControllerVideoEvent& event) {
  return change_snapshot(context, [&event](StoredSnapshot& entry) {
    if (const auto* m = std::get_if<ControllerVideoMetrics>(&event)) {
      entry.snapshot.video_metrics = RemoteVideoMetrics{m->rtp_packets,     m->access_units,     m->decoder_inputs,
                                                        m->decoder_outputs, m->presented_frames, m->last_rtp_timestamp};
      take_presented_sample(entry, m->presented_frames);
    } else if (const auto* frame = std::get_if<ControllerVideoFramePresented>(&event)) {
      take_frame_sample(entry, frame->presented_frames, frame->width, frame->height);
    } else if (const auto* failed = std::get_if<ControllerVideoFailed>(&event)) {
      entry.snapshot.video_error = std::string(stage_name(failed->stage)) + ": " + failed->message;
      clear_frame_rate(entry);
    } else {
      entry.snapshot.video_error = "远程画面运行时已停止";
      clear_frame_rate(entry);
    }
  });
}

}  // namespace velmar::remote_control
