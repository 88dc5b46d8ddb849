/*
 * Checks the text of a session's first snapshot and the order in which a session is chosen from a
 * store. The text is compared in full once, then searched for the metrics object after that has
 * been filled in. The store test puts two snapshots into the locked map itself and asks both for
 * an id and for the snapshot behind it.
 */
#include "remote_control/session_snapshot.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

TEST(SessionSnapshot, FirstSnapshotWritesEveryKeyInOrder) {
  auto s = new_remote_session_snapshot("s-1", RemoteMode::RequestControl, "控制端", "linux");
  EXPECT_EQ(serialize_remote_session_snapshot(s),
            R"({"sessionId":"s-1","role":"controller","phase":"idle","mode":"request_control","controlAllowed":false,)"
            R"("grantVersion":1,"transportPath":null,"latencyMs":null,"fps":null,"width":null,"height":null,)"
            R"("videoError":null,"videoMetrics":null,"displays":[],"currentDisplayId":null,"deviceCode":null,)"
            R"("deviceName":"控制端","platform":"linux"})");
  s.video_metrics = RemoteVideoMetrics{1, 2, 3, 4, 5, std::nullopt};
  EXPECT_NE(serialize_remote_session_snapshot(s).find(
                R"("videoMetrics":{"rtpPackets":1,"accessUnits":2,"decoderInputs":3,"decoderOutputs":4,"presentedFrames":5,"lastPacketTimestamp":null})"),
            std::string::npos);
}

TEST(SessionSnapshot, ResolveTakesTheRequestedThenTheActiveThenAStoredId) {
  RemoteSessionStateStore store;
  // An empty store is not an error: value() succeeds and holds nothing.
  EXPECT_EQ(snapshot_store_resolve(store, std::nullopt).value(), std::nullopt);
  for (const char* id : {"a", "b"})
    (**store.snapshots().lock())[id] = StoredSnapshot{new_remote_session_snapshot(id, RemoteMode::View, "", ""), {}};
  **store.active_session_id().lock() = "gone";
  {
    // Held for these two calls only, because the lookups after the scope read the same map.
    auto map = store.snapshots().lock();
    EXPECT_EQ(resolve_snapshot_session_id(store, "x", **map), "x");  // as given, even unknown
    const auto some = resolve_snapshot_session_id(store, std::nullopt, **map);
    EXPECT_TRUE(some == "a" || some == "b");
  }
  **store.active_session_id().lock() = "b";
  EXPECT_EQ(snapshot_store_resolve(store, std::nullopt).value()->session_id, "b");
  // The unknown id is kept as the answer, so no snapshot is found although "b" is active.
  EXPECT_EQ(snapshot_store_resolve(store, "x").value(), std::nullopt);
  EXPECT_EQ(snapshot_store_get(store, "a").value()->session_id, "a");
}

}  // namespace
}  // namespace velmar::remote_control
