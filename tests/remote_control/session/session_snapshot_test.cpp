/*
 * Pins the JSON text a remote session snapshot is written as, and the rules by which a store of
 * snapshots picks one. The JSON tests build a snapshot from defaults, from full_snapshot or from
 * new_remote_session_snapshot and compare the text or a single key with literals. The store tests
 * write entries straight into the locked map, then read them by id or by resolution: the requested
 * id, then the active one, then a stored one. Locks are held for one statement or a small scope,
 * so that the next call can take the map again.
 */
#include "remote_control/session/session_snapshot.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

RemoteSessionSnapshot full_snapshot() {
  RemoteSessionSnapshot s;
  s.session_id = "sess-7";
  s.role = RemoteSessionRole::Host;
  s.phase = RemoteSessionPhase::Connected;
  s.mode = domain::RemoteMode::FullControl;
  s.control_allowed = true;
  // 2^64 - 1 has no exact double: a writer that went through floating point would round it to
  // 18446744073709551616, and the expected text would no longer match.
  s.grant_version = std::numeric_limits<std::uint64_t>::max();
  s.transport_path = TransportPath::Relay;
  s.latency_ms = 42;
  s.fps = 30;
  s.width = 1920;
  s.height = 1080;
  s.video_error = "编码失败: \"x\"\\\n";
  // The five counters differ from each other, so that two swapped keys would show in the text.
  s.video_metrics = RemoteVideoMetrics{1, 2, 3, 4, 5, std::numeric_limits<std::uint32_t>::max()};
  s.displays = {{1, "主显示器", 1920, 1080, true}, {2, "HDMI-1", 1280, 720, false}};
  // Names the display that is not primary, so that the current display and the primary one cannot
  // be mixed up unnoticed.
  s.current_display_id = 2;
  s.device_code = "123456789";
  s.device_name = "客厅电脑";
  s.platform = "linux";
  return s;
}

// The page reads these texts as they are: every key, in this order, absent values as null.
TEST(SessionSnapshotJson, ByteForByte) {
  struct Case {
    const char* name;
    RemoteSessionSnapshot snapshot;
    std::string json;
  };
  RemoteSessionSnapshot bare;
  bare.session_id = "s-1";

  // Metrics that are present but still zero differ from absent metrics: the object is written with
  // its zeros, and inside it only the timestamp is null.
  RemoteSessionSnapshot no_packet = bare;
  no_packet.phase = RemoteSessionPhase::AwaitingApproval;
  no_packet.mode = domain::RemoteMode::RequestControl;
  no_packet.transport_path = TransportPath::Direct;
  no_packet.video_metrics = RemoteVideoMetrics{};

  RemoteSessionSnapshot bad_text = bare;
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the b would become part of the escape.
  bad_text.device_name =
      "a\xff"
      "b";
  // 0xC3 opens a two-byte UTF-8 sequence that ends here before its second byte, which covers a cut
  // at the end of a text besides the stray 0xFF in the middle of one.
  bad_text.video_error = std::string("\xc3", 1);

  // Adjacent raw literals join with nothing between them, so each text is a single line of JSON. A
  // \n inside them is two characters, the escape that the writer has to produce.
  const std::vector<Case> cases = {
      {"nothing optional", bare,
       R"({"sessionId":"s-1","role":"controller","phase":"idle","mode":"view","controlAllowed":false,"grantVersion":0,)"
       R"("transportPath":null,"latencyMs":null,"fps":null,"width":null,"height":null,"videoError":null,)"
       R"("videoMetrics":null,"displays":[],"currentDisplayId":null,"deviceCode":null,"deviceName":"","platform":""})"},
      {"everything set", full_snapshot(),
       R"({"sessionId":"sess-7","role":"host","phase":"connected","mode":"full_control","controlAllowed":true,)"
       R"("grantVersion":18446744073709551615,"transportPath":"relay","latencyMs":42,"fps":30,"width":1920,)"
       R"("height":1080,"videoError":"编码失败: \"x\"\\\n","videoMetrics":{"rtpPackets":1,"accessUnits":2,)"
       R"("decoderInputs":3,"decoderOutputs":4,"presentedFrames":5,"lastPacketTimestamp":4294967295},)"
       R"("displays":[{"id":1,"name":"主显示器","width":1920,"height":1080,"isPrimary":true},)"
       R"({"id":2,"name":"HDMI-1","width":1280,"height":720,"isPrimary":false}],"currentDisplayId":2,)"
       R"("deviceCode":"123456789","deviceName":"客厅电脑","platform":"linux"})"},
      {"metrics before the first packet", no_packet,
       R"({"sessionId":"s-1","role":"controller","phase":"awaiting_approval","mode":"request_control",)"
       R"("controlAllowed":false,"grantVersion":0,"transportPath":"direct","latencyMs":null,"fps":null,"width":null,)"
       R"("height":null,"videoError":null,"videoMetrics":{"rtpPackets":0,"accessUnits":0,"decoderInputs":0,)"
       R"("decoderOutputs":0,"presentedFrames":0,"lastPacketTimestamp":null},"displays":[],"currentDisplayId":null,)"
       R"("deviceCode":null,"deviceName":"","platform":""})"},
      // Bytes that are not UTF-8 become U+FFFD instead of failing the whole snapshot.
      {"ill-formed text", bad_text,
       R"({"sessionId":"s-1","role":"controller","phase":"idle","mode":"view","controlAllowed":false,"grantVersion":0,)"
       R"("transportPath":null,"latencyMs":null,"fps":null,"width":null,"height":null,"videoError":"�",)"
       R"("videoMetrics":null,"displays":[],"currentDisplayId":null,"deviceCode":null,"deviceName":"a�b","platform":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_remote_session_snapshot(c.snapshot), c.json);
  }
}

// Reads the key from the JSON value, before it becomes text. The tables are kept by hand, so a new
// phase or mode is checked only once it has a row here.
TEST(SessionSnapshotJson, PhaseAndModeNames) {
  const std::vector<std::pair<RemoteSessionPhase, std::string>> phases = {
      {RemoteSessionPhase::Idle, "idle"},
      {RemoteSessionPhase::Connecting, "connecting"},
      {RemoteSessionPhase::AwaitingApproval, "awaiting_approval"},
      {RemoteSessionPhase::RelayPending, "relay_pending"},
      {RemoteSessionPhase::Connected, "connected"},
      {RemoteSessionPhase::Reconnecting, "reconnecting"},
      {RemoteSessionPhase::Closing, "closing"},
      {RemoteSessionPhase::Closed, "closed"},
      {RemoteSessionPhase::Failed, "failed"},
  };
  for (const auto& [phase, name] : phases) {
    RemoteSessionSnapshot s;
    s.phase = phase;
    EXPECT_EQ(snapshot_json(s)["phase"], name);
  }
  const std::vector<std::pair<domain::RemoteMode, std::string>> modes = {
      {domain::RemoteMode::View, "view"},
      {domain::RemoteMode::RequestControl, "request_control"},
      {domain::RemoteMode::Collaboration, "collaboration"},
      {domain::RemoteMode::FullControl, "full_control"}};
  for (const auto& [mode, name] : modes) {
    RemoteSessionSnapshot s;
    s.mode = mode;
    EXPECT_EQ(snapshot_json(s)["mode"], name);
  }
}

// Stores a snapshot under its id, replacing one already there. The store can be const because the
// map is shared state behind it. The lock result is dereferenced unchecked, so call this only
// while the map is not poisoned.
void put(const RemoteSessionStateStore& store, const std::string& id) {
  RemoteSessionSnapshot s;
  s.session_id = id;
  (**store.snapshots().lock())[id] = StoredSnapshot{s, {}};
}

// Keeps the map locked during the call, since the resolution works on the map it is handed.
std::optional<std::string> resolve(const RemoteSessionStateStore& store, std::optional<std::string> requested) {
  auto map = store.snapshots().lock();
  return resolve_snapshot_session_id(store, requested, **map);
}

// The steps build on one another, from the empty store to the poisoned one; poisoning comes last
// because nothing here undoes it.
TEST(SessionSnapshotStore, ReadsAndResolution) {
  RemoteSessionStateStore store;
  EXPECT_EQ(resolve(store, std::nullopt), std::nullopt);
  put(store, "b");
  put(store, "a");

  auto got = snapshot_store_get(store, "a");
  // Two layers: the outer one says whether the store could be read, the inner one whether the id
  // has a snapshot.
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->session_id, "a");
  auto missing = snapshot_store_get(store, "zzz");
  ASSERT_TRUE(missing) << "an id without a snapshot is nothing, not an error";
  EXPECT_FALSE(missing->has_value());

  // A requested id is the answer whether stored or not.
  EXPECT_EQ(resolve(store, "zzz"), "zzz");
  // An active id without a snapshot falls back to a stored one.
  **store.active_session_id().lock() = "gone";
  auto fallback = resolve(store, std::nullopt);
  ASSERT_TRUE(fallback);
  // Which stored entry the fallback picks is left open, so both are accepted.
  EXPECT_TRUE(*fallback == "a" || *fallback == "b");
  **store.active_session_id().lock() = "b";
  EXPECT_EQ(resolve(store, std::nullopt), "b");

  // Copies share the map and the active id.
  RemoteSessionStateStore copy = store;
  put(copy, "c");
  EXPECT_TRUE(snapshot_store_get(store, "c")->has_value());

  // A poisoned active id still resolves to a stored entry; a poisoned map is Unavailable.
  store.active_session_id().poison_for_test();
  // Needs the map still readable to find an entry, which is why the active id is poisoned before
  // the map.
  EXPECT_TRUE(resolve(store, std::nullopt).has_value());
  store.snapshots().poison_for_test();
  auto poisoned = snapshot_store_get(store, "a");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(state_store_error_message(poisoned.error()), "远程会话状态暂时不可用");
  EXPECT_EQ(state_store_error_message({RemoteSessionStateStoreError::Kind::Publish, "x"}), "发布远程会话状态失败: x");
}

// A first snapshot starts at grant version 1, where a default-constructed one has 0. Id, mode,
// device name and platform come from the caller.
TEST(SessionSnapshot, FirstSnapshotWritesEveryKeyInOrder) {
  auto s = new_remote_session_snapshot("s-1", domain::RemoteMode::RequestControl, "控制端", "linux");
  EXPECT_EQ(serialize_remote_session_snapshot(s),
            R"({"sessionId":"s-1","role":"controller","phase":"idle","mode":"request_control","controlAllowed":false,)"
            R"("grantVersion":1,"transportPath":null,"latencyMs":null,"fps":null,"width":null,"height":null,)"
            R"("videoError":null,"videoMetrics":null,"displays":[],"currentDisplayId":null,"deviceCode":null,)"
            R"("deviceName":"控制端","platform":"linux"})");
  s.video_metrics = RemoteVideoMetrics{1, 2, 3, 4, 5, std::nullopt};
  EXPECT_NE(
      serialize_remote_session_snapshot(s).find(
          R"("videoMetrics":{"rtpPackets":1,"accessUnits":2,"decoderInputs":3,"decoderOutputs":4,"presentedFrames":5,"lastPacketTimestamp":null})"),
      std::string::npos);
}

TEST(SessionSnapshot, ResolveTakesTheRequestedThenTheActiveThenAStoredId) {
  RemoteSessionStateStore store;
  EXPECT_EQ(snapshot_store_resolve(store, std::nullopt).value(), std::nullopt);
  for (const char* id : {"a", "b"})
    (**store.snapshots().lock())[id] =
        StoredSnapshot{new_remote_session_snapshot(id, domain::RemoteMode::View, "", ""), {}};
  **store.active_session_id().lock() = "gone";
  {
    // The scope releases the map before snapshot_store_resolve below has to read it.
    auto map = store.snapshots().lock();
    EXPECT_EQ(resolve_snapshot_session_id(store, "x", **map), "x");  // as given, even unknown
    const auto some = resolve_snapshot_session_id(store, std::nullopt, **map);
    EXPECT_TRUE(some == "a" || some == "b");
  }
  **store.active_session_id().lock() = "b";
  EXPECT_EQ(snapshot_store_resolve(store, std::nullopt).value()->session_id, "b");
  // A requested id that is not stored resolves to itself and then finds no snapshot; it does not
  // fall back to the active "b".
  EXPECT_EQ(snapshot_store_resolve(store, "x").value(), std::nullopt);
  EXPECT_EQ(snapshot_store_get(store, "a").value()->session_id, "a");
}

}  // namespace
}  // namespace velmar::remote_control
