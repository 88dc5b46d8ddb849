#pragma once
// What the page knows about one remote session (RemoteSessionSnapshot), its JSON form, and the
// store of the latest snapshot per session id with the id of the session marked current.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/access_mode.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/signaling/signaling_message.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "support/json.hpp"

namespace velmar::remote_control {

enum class RemoteSessionRole : std::uint8_t { Controller, Host };
std::string_view wire_name(RemoteSessionRole role);  // "controller", "host"

enum class RemoteSessionPhase : std::uint8_t {
  Idle,
  Connecting,
  AwaitingApproval,
  RelayPending,
  Connected,
  Reconnecting,
  Closing,
  Closed,
  Failed,
};
std::string_view wire_name(RemoteSessionPhase phase);  // "idle", ..., "awaiting_approval", ...

struct RemoteVideoMetrics {
  std::uint64_t rtp_packets = 0;
  std::uint64_t access_units = 0;
  std::uint64_t decoder_inputs = 0;
  std::uint64_t decoder_outputs = 0;
  std::uint64_t presented_frames = 0;
  std::optional<std::uint32_t> last_packet_timestamp;
  friend bool operator==(const RemoteVideoMetrics&, const RemoteVideoMetrics&) = default;
};

struct RemoteSessionSnapshot {
  std::string session_id;
  RemoteSessionRole role = RemoteSessionRole::Controller;
  RemoteSessionPhase phase = RemoteSessionPhase::Idle;
  domain::RemoteMode mode = domain::RemoteMode::View;
  bool control_allowed = false;
  std::uint64_t grant_version = 0;
  std::optional<TransportPath> transport_path;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> video_error;
  std::optional<RemoteVideoMetrics> video_metrics;
  std::vector<RemoteDisplayDescriptor> displays;
  std::optional<std::uint32_t> current_display_id;
  std::optional<std::string> device_code;
  std::string device_name;
  std::string platform;
  friend bool operator==(const RemoteSessionSnapshot&, const RemoteSessionSnapshot&) = default;
};

// A session's first snapshot: these values, grant version 1, everything else at its default
// (the session start then sets role, phase, device code and the grant fields).
RemoteSessionSnapshot new_remote_session_snapshot(std::string session_id, domain::RemoteMode mode,
                                                  std::string device_name, std::string platform);

// The compact JSON object of the page: 18 keys in a fixed order, absent values as null.
support::Json snapshot_json(const RemoteSessionSnapshot& snapshot);
std::string serialize_remote_session_snapshot(const RemoteSessionSnapshot& snapshot);

class RemoteSessionStateStoreError {
 public:
  enum class Kind : std::uint8_t { Unavailable, Publish };
  RemoteSessionStateStoreError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}  // NOLINT
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const RemoteSessionStateStoreError&, const RemoteSessionStateStoreError&) = default;

 private:
  Kind kind_;
  std::string text_;
};
std::string state_store_error_message(const RemoteSessionStateStoreError& e);

// The publisher's private bookkeeping of one entry: the frame counter and the time of the last
// frame-rate sample. Never serialized.
struct FrameRateSample {
  std::uint64_t frames = 0;
  std::optional<support::SteadyClock::time_point> taken_at;
};
struct StoredSnapshot {
  RemoteSessionSnapshot snapshot;
  FrameRateSample sample;
};
using SnapshotMap = std::map<std::string, StoredSnapshot>;

// A cheap copyable handle; copies share the map and the active id. Lock order: the map, then
// the active id. Neither lock is held across a wait.
class RemoteSessionStateStore {
 public:
  RemoteSessionStateStore();
  support::Guarded<SnapshotMap>& snapshots() const { return shared_->snapshots; }
  support::Guarded<std::optional<std::string>>& active_session_id() const { return shared_->active; }
  // The active-sessions list as last sent to the page (its JSON text), shared by every emitter
  // so that a list is sent only when it differs from what the page holds. Taken before the map.
  support::Guarded<std::optional<std::string>>& published_active_list() const { return shared_->published_active; }

 private:
  struct Shared {
    support::Guarded<SnapshotMap> snapshots;
    support::Guarded<std::optional<std::string>> active;
    support::Guarded<std::optional<std::string>> published_active;
  };
  std::shared_ptr<Shared> shared_;
};

// A copy of the stored snapshot of `session_id`, nothing when it has none, or Unavailable.
std::expected<std::optional<RemoteSessionSnapshot>, RemoteSessionStateStoreError> snapshot_store_get(
    const RemoteSessionStateStore& store, std::string_view session_id);

// The session a request is about: the requested id as given; otherwise the active id when the
// map holds it; otherwise the first stored id. `map` is the map as held by the caller.
std::optional<std::string> resolve_snapshot_session_id(const RemoteSessionStateStore& store,
                                                       const std::optional<std::string>& requested,
                                                       const SnapshotMap& map);

// The snapshot a request is about (the id resolved as above, under one hold of the map), or
// nothing when the store has none; the command that reads the current session uses it.
std::expected<std::optional<RemoteSessionSnapshot>, RemoteSessionStateStoreError> snapshot_store_resolve(
    const RemoteSessionStateStore& store, const std::optional<std::string>& requested);

}  // namespace velmar::remote_control
