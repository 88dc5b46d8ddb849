/*
 * Turns session snapshots into the JSON the page reads and looks them up in the shared store. Enum
 * values become fixed lower-case names, and absent optionals become null, so the set of keys is
 * the same whatever state the session is in. Lookups lock the map, settle which id is meant and
 * return a copy, so callers hold no reference into the map once the lock is gone. A failed lock
 * gives Unavailable, while a missing session is a success with nothing in it.
 */
#include "remote_control/session/session_snapshot.hpp"

namespace velmar::remote_control {
namespace {

using support::Json;

// Tests for presence, not for value: an fps of 0 goes out as 0 and only an absent one as null, so
// the page can tell the two apart.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json metrics_json(const RemoteVideoMetrics& m) {
  Json out = Json::object();
  out["rtpPackets"] = m.rtp_packets;
  out["accessUnits"] = m.access_units;
  out["decoderInputs"] = m.decoder_inputs;
  out["decoderOutputs"] = m.decoder_outputs;
  out["presentedFrames"] = m.presented_frames;
  out["lastPacketTimestamp"] = or_null(m.last_packet_timestamp);
  return out;
}

}  // namespace

// Any value other than Host reads as controller, so a third role would need its own case here.
std::string_view wire_name(RemoteSessionRole role) { return role == RemoteSessionRole::Host ? "host" : "controller"; }

std::string_view wire_name(RemoteSessionPhase phase) {
  // There is no default case, so a compiler that checks enum switches can point out a phase added
  // without a name. The empty text at the end is reached only by a value outside the enum.
  switch (phase) {
    case RemoteSessionPhase::Idle:
      return "idle";
    case RemoteSessionPhase::Connecting:
      return "connecting";
    case RemoteSessionPhase::AwaitingApproval:
      return "awaiting_approval";
    case RemoteSessionPhase::RelayPending:
      return "relay_pending";
    case RemoteSessionPhase::Connected:
      return "connected";
    case RemoteSessionPhase::Reconnecting:
      return "reconnecting";
    case RemoteSessionPhase::Closing:
      return "closing";
    case RemoteSessionPhase::Closed:
      return "closed";
    case RemoteSessionPhase::Failed:
      return "failed";
  }
  return "";
}

RemoteSessionSnapshot new_remote_session_snapshot(std::string session_id, domain::RemoteMode mode,
                                                  std::string device_name, std::string platform) {
  RemoteSessionSnapshot s;
  s.session_id = std::move(session_id);
  s.mode = mode;
  // The field's own default is 0, so a snapshot built without this function does not start at the
  // same version.
  s.grant_version = 1;
  s.device_name = std::move(device_name);
  s.platform = std::move(platform);
  return s;
}

Json snapshot_json(const RemoteSessionSnapshot& s) {
  Json out = Json::object();
  out["sessionId"] = s.session_id;
  out["role"] = wire_name(s.role);
  out["phase"] = wire_name(s.phase);
  out["mode"] = wire_name(s.mode);
  out["controlAllowed"] = s.control_allowed;
  out["grantVersion"] = s.grant_version;
  // or_null would hand the bare enum to Json, so an optional enum is turned into its name here
  // first. The metrics struct needs its own converter for the same reason.
  out["transportPath"] = s.transport_path ? Json(wire_name(*s.transport_path)) : Json(nullptr);
  out["latencyMs"] = or_null(s.latency_ms);
  out["fps"] = or_null(s.fps);
  out["width"] = or_null(s.width);
  out["height"] = or_null(s.height);
  out["videoError"] = or_null(s.video_error);
  out["videoMetrics"] = s.video_metrics ? metrics_json(*s.video_metrics) : Json(nullptr);
  out["displays"] = descriptors_json(s.displays);
  out["currentDisplayId"] = or_null(s.current_display_id);
  out["deviceCode"] = or_null(s.device_code);
  out["deviceName"] = s.device_name;
  out["platform"] = s.platform;
  return out;
}

std::string serialize_remote_session_snapshot(const RemoteSessionSnapshot& snapshot) {
  // Texts that are not valid UTF-8 are replaced rather than refused: a snapshot always has a form.
  return snapshot_json(snapshot).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text carried by an Unavailable error is left out of the message; a Publish error shows its
// text after the prefix.
std::string state_store_error_message(const RemoteSessionStateStoreError& e) {
  if (e.kind() == RemoteSessionStateStoreError::Kind::Unavailable) return "远程会话状态暂时不可用";
  return "发布远程会话状态失败: " + e.text();
}

// Starts a fresh, empty map. Code that must see the same sessions has to copy an existing store,
// as a second default-constructed one shares nothing with it.
RemoteSessionStateStore::RemoteSessionStateStore() : shared_(std::make_shared<Shared>()) {}

std::expected<std::optional<RemoteSessionSnapshot>, RemoteSessionStateStoreError> snapshot_store_get(
    const RemoteSessionStateStore& store, std::string_view session_id) {
  auto map = store.snapshots().lock();
  if (!map) return std::unexpected(RemoteSessionStateStoreError::Kind::Unavailable);
  auto it = (*map)->find(std::string(session_id));
  if (it == (*map)->end()) return std::optional<RemoteSessionSnapshot>();
  return std::optional<RemoteSessionSnapshot>(it->second.snapshot);
}

std::optional<std::string> resolve_snapshot_session_id(const RemoteSessionStateStore& store,
                                                       const std::optional<std::string>& requested,
                                                       const SnapshotMap& map) {
  // Returned without a look at the map, so callers still have to handle an id that is not stored.
  if (requested) return requested;
  // The active id is locked inside the caller's hold of the map, which keeps the lock order. If
  // that lock fails or the active entry is gone, the choice falls to the first key in string
  // order: with "c" active and only "a" and "b" stored, the result is "a".
  if (auto active = store.active_session_id().lock(); active && **active && map.contains(***active)) return ***active;
  if (map.empty()) return std::nullopt;
  return map.begin()->first;
}

std::expected<std::optional<RemoteSessionSnapshot>, RemoteSessionStateStoreError> snapshot_store_resolve(
    const RemoteSessionStateStore& store, const std::optional<std::string>& requested) {
  auto map = store.snapshots().lock();
  if (!map) return std::unexpected(RemoteSessionStateStoreError::Kind::Unavailable);
  const auto id = resolve_snapshot_session_id(store, requested, **map);
  if (!id) return std::optional<RemoteSessionSnapshot>();
  auto it = (*map)->find(*id);
  // Only a requested id can be missing here, since an id chosen from the store was found in the
  // map during this same hold.
  if (it == (*map)->end()) return std::optional<RemoteSessionSnapshot>();
  return std::optional<RemoteSessionSnapshot>(it->second.snapshot);
}

}  // namespace velmar::remote_control
