#pragma once
// How a running session keeps its snapshot current (connection phase, grant, displays, video
// state) and announces every change to the page with "remote-session://snapshot" and
// "remote-session://active-sessions". A snapshot that an event leaves as it was is not sent
// again, and the list goes out only when it differs from the one the page has.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote_control/control/channel_session.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "remote_control/video/video_runtime.hpp"
#include "support/json.hpp"

namespace velmar::remote_control {

inline constexpr std::string_view kSnapshotEvent = "remote-session://snapshot";
inline constexpr std::string_view kActiveSessionsEvent = "remote-session://active-sessions";

// What the session code needs of the application shell: events to every window. Called from
// any orchestrator task.
class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  virtual std::expected<void, std::string> emit_to_all_windows(std::string_view event,
                                                               const support::Json& payload) = 0;
};

// Which snapshot a session updates: a fixed id, or (none) the one the store resolves.
struct SessionStateContext {
  std::optional<std::string> session_id;
  RemoteSessionStateStore store;
};

class SessionEventEmitter {
 public:
  SessionEventEmitter(std::shared_ptr<SessionEventSink> app, RemoteSessionStateStore store)
      : app_(std::move(app)), store_(std::move(store)) {}
  // The snapshot, then the list of every session that is neither idle nor ended (only when it
  // differs from the list last sent).
  std::expected<void, std::string> emit_session_events(const RemoteSessionSnapshot& snapshot) const;

 private:
  std::shared_ptr<SessionEventSink> app_;
  RemoteSessionStateStore store_;
};

// A copy of the changed snapshot, nothing when the session has no entry or `change` left it as it
// was, or the store's error.
using SnapshotChange = std::expected<std::optional<RemoteSessionSnapshot>, RemoteSessionStateStoreError>;

// Locks the store, finds the session's entry, lets `change` edit it, copies it when it changed
// and unlocks.
template <typename F>
SnapshotChange change_snapshot(const SessionStateContext& context, F change) {
  auto map = context.store.snapshots().lock();
  if (!map) return std::unexpected(RemoteSessionStateStoreError::Kind::Unavailable);
  const auto id = resolve_snapshot_session_id(context.store, context.session_id, **map);
  if (!id) return std::optional<RemoteSessionSnapshot>();
  auto it = (*map)->find(*id);
  if (it == (*map)->end()) return std::optional<RemoteSessionSnapshot>();
  const RemoteSessionSnapshot before = it->second.snapshot;
  change(it->second);
  if (before == it->second.snapshot) return std::optional<RemoteSessionSnapshot>();
  return std::optional<RemoteSessionSnapshot>(it->second.snapshot);
}

SnapshotChange apply_connection_phase(const SessionStateContext& context, SessionConnectionState state);
SnapshotChange apply_host_video_event(const SessionStateContext& context, const HostVideoEvent& event);
SnapshotChange apply_controller_video_event(const SessionStateContext& context, const ControllerVideoEvent& event);

// Emits; a failure is logged once and otherwise dropped (the store keeps the snapshot).
void publish_snapshot_event(const SessionEventEmitter& emitter, const RemoteSessionSnapshot& snapshot);

}  // namespace velmar::remote_control
