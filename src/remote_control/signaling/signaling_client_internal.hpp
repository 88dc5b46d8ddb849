#pragma once
// What the signaling client's handle (signaling_client.cpp) and the loop that drives the
// session (signaling_loop.cpp) share, for those two files only: what connect_signaling hands
// to the loop, the state the handle keeps of it, and the loop's entry.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/signaling/signaling_socket.hpp"
#include "support/async.hpp"
#include "support/guarded.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::remote_control::signaling_internal {

struct MediaStallNotice {};
using StallQueue = support::UnboundedQueue<MediaStallNotice>;

using DataChannelResult = std::expected<SessionDataChannels, std::string>;
using TaskResult = std::expected<void, SignalingClientError>;

struct TaskInputs {
  std::unique_ptr<signaling_socket::SignalingSocket> socket;
  TransportSignalingSession bridge;
  std::chrono::nanoseconds heartbeat_interval;
  std::optional<std::string> refuse_offer_with;  // see SignalingConnectOptions
  std::chrono::nanoseconds direct_connection_timeout;
  std::optional<support::OneShot<DataChannelResult>::Sender> data_channels;
  std::shared_ptr<support::UnboundedQueue<SignalingClientEvent>> events;
  std::shared_ptr<TrackUpdateWatch> video_track;
  std::shared_ptr<LocalVideoPathWatch> host_path;
  std::shared_ptr<VideoFeedback> feedback;
  std::shared_ptr<StallQueue> stalls;
  std::optional<support::OneShot<std::string>::Receiver> shutdown;
  const support::WallClock* wall_clock = nullptr;
  std::shared_ptr<support::Guarded<SignalingPeerPtr>> current_peer;
  std::shared_ptr<PeerCloseWatch> peer_close;
  std::shared_ptr<support::Watch<std::string>> end_reason;  // set as the task ends
};

// Runs the session's signaling to its end, on the strand it is spawned on.
support::Awaitable<TaskResult> run_signaling_task(TaskInputs inputs);

}  // namespace velmar::remote_control::signaling_internal

namespace velmar::remote_control {

// What the handle and the task share.
struct SignalingClient::Shared {
  SignalingRole role = SignalingRole::Controller;
  std::string session_id;
  support::Executor executor;
  std::optional<support::OneShot<std::string>::Sender> shutdown;
  std::optional<support::OneShot<signaling_internal::DataChannelResult>::Receiver> data_channels;
  std::shared_ptr<support::UnboundedQueue<SignalingClientEvent>> events;
  std::shared_ptr<TrackUpdateWatch> video_track;  // controller
  bool video_track_taken = false;
  std::shared_ptr<LocalVideoPathWatch> host_path;          // host
  std::shared_ptr<VideoFeedback> feedback;                 // host
  std::shared_ptr<signaling_internal::StallQueue> stalls;  // controller
  // The task's end: nothing while it runs.
  std::shared_ptr<support::Watch<std::optional<std::expected<signaling_internal::TaskResult, support::TaskFailure>>>>
      done;
  bool joined = false;
  std::shared_ptr<support::Guarded<SignalingPeerPtr>> current_peer;
  std::shared_ptr<PeerCloseWatch> peer_close;
  std::shared_ptr<support::Watch<std::string>> end_reason = std::make_shared<support::Watch<std::string>>("");
};

}  // namespace velmar::remote_control
