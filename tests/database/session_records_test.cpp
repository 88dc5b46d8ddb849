/*
 * Follows session records from insert through close, list and delete, then through
 * SessionRecordsKeeper, which turns session events into those writes. An open row has the result
 * "started" and no end time; closing it sets phase, result, end and duration. While a user's stop
 * is in progress, the keeper holds back the session's own end until the stop finishes or is
 * abandoned. Rows that an earlier run left open are closed in one sweep by close_rows_left_open.
 * Times are in milliseconds since the Unix epoch.
 */
#include "database/session_records.hpp"

#include <gtest/gtest.h>

#include "testing/app_db.hpp"

namespace velmar::database {
namespace {

// Values are matched to the fields by position, so they must follow the order of NewSessionRecord.
// Passing std::nullopt as the code makes a record without a device code.
NewSessionRecord record(std::string session, std::uint64_t started, std::optional<std::string> code = "123456789") {
  return NewSessionRecord{std::move(session), "controller", "view",  "connected",
                          std::move(code),    "书房电脑",   "linux", started};
}

class SessionRecordsTest : public ::testing::Test {
 protected:
  testing::AppDb app_;
  Database& db() { return *app_.db; }
};

TEST_F(SessionRecordsTest, ListAppliesTheLimitAndOrdersByStartThenId) {
  // 250 rows exceed both limits checked next: 50 when none is given, and a cap of 200 that a
  // request for 500 is cut to. A limit of 0 means no rows, not the default.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(insert_session_record(db(), record("s" + std::to_string(i), 1000 + i)));
  EXPECT_EQ(list_remote_session_records(db(), std::nullopt)->size(), 50u);
  EXPECT_EQ(list_remote_session_records(db(), 500)->size(), 200u);
  EXPECT_TRUE(list_remote_session_records(db(), 0)->empty());

  app_.exec("DELETE FROM remote_session_records");
  ASSERT_TRUE(insert_session_record(db(), record("a", 5, std::nullopt)));
  ASSERT_TRUE(insert_session_record(db(), record("b", 5)));
  auto list = list_remote_session_records(db(), std::nullopt).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "b");  // equal start: the higher id first
  const RemoteSessionRecord& a = list[1];
  EXPECT_EQ(a.session_id, "a");
  EXPECT_LT(a.id, list[0].id);
  // "started" is the one value here that record() does not supply; the insert sets it.
  EXPECT_EQ(std::tie(a.role, a.mode, a.phase, a.result, a.device_name, a.platform),
            std::tie("controller", "view", "connected", "started", "书房电脑", "linux"));
  EXPECT_EQ(a.device_code, std::nullopt);
  EXPECT_EQ(a.started_at_ms, 5u);
  EXPECT_EQ(a.ended_at_ms, std::nullopt);
  EXPECT_EQ(a.duration_ms, std::nullopt);
}

TEST_F(SessionRecordsTest, InsertRefusesABlankSessionIdAndAnOutOfRangeTime) {
  // Whitespace alone counts as blank.
  auto blank = insert_session_record(db(), record(" \t", 1));
  ASSERT_FALSE(blank);
  EXPECT_EQ(display_message(blank.error()), "参数无效: session_id 不能为空");
  // 2^63 is one more than the largest signed 64-bit value SQLite can store, and would turn
  // negative if it were simply cast.
  auto huge = insert_session_record(db(), record("s", std::uint64_t{1} << 63));
  ASSERT_FALSE(huge);
  EXPECT_EQ(display_message(huge.error()), "参数无效: started_at_ms 超出 SQLite INTEGER 范围");
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM remote_session_records"), "0");
}

TEST_F(SessionRecordsTest, CloseTouchesOnlyTheNewestOpenRow) {
  ASSERT_TRUE(insert_session_record(db(), record("s", 100)));
  ASSERT_TRUE(insert_session_record(db(), record("s", 200)));
  ASSERT_TRUE(close_session_record(db(), "none", "closed", "completed", 300));  // nothing open: success
  // Both rows for "s" are open, and the one started at 200 is closed: 350 - 200 gives the duration
  // 150. The row started at 100 stays as it was.
  ASSERT_TRUE(close_session_record(db(), "s", "closed", "completed", 350));
  auto list = list_remote_session_records(db(), std::nullopt).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].result, "completed");
  EXPECT_EQ(list[0].duration_ms, 150u);
  EXPECT_EQ(list[1].result, "started");
  EXPECT_EQ(list[1].ended_at_ms, std::nullopt);

  // The row started at 100 is now the only open one for "s". An end at 50 would precede its start,
  // so the call fails and the row stays open.
  auto early = close_session_record(db(), "s", "closed", "completed", 50);
  ASSERT_FALSE(early);
  EXPECT_EQ(display_message(early.error()), "参数无效: ended_at_ms 不能早于 started_at_ms");
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM remote_session_records WHERE ended_at_ms IS NULL"), "1");
}

TEST_F(SessionRecordsTest, DeleteIsAllOrNothing) {
  ASSERT_TRUE(insert_session_record(db(), record("a", 1)));
  ASSERT_TRUE(insert_session_record(db(), record("b", 2)));
  EXPECT_EQ(delete_remote_session_records(db(), {}).value(), 0u);
  // An empty list never takes the lock.
  {
    auto held = db().lock();
    EXPECT_EQ(delete_remote_session_records(db(), {}).value(), 0u);
  }
  // Counts rows removed, not ids passed: the first 1 deletes a row, the second finds nothing and
  // 999 matches none.
  EXPECT_EQ(delete_remote_session_records(db(), {1, 1, 999}).value(), 1u);

  // The second delete fails: the first one is rolled back.
  ASSERT_TRUE(insert_session_record(db(), record("c", 3)));
  app_.exec(
      "CREATE TRIGGER refuse_c BEFORE DELETE ON remote_session_records WHEN old.session_id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Ids 2 and 3 are "b" and "c". Deleting "b" succeeds, then the trigger aborts on "c", and both
  // rows must still be there afterwards.
  auto failed = delete_remote_session_records(db(), {2, 3});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "DATABASE_ERROR");
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM remote_session_records"), "2");
}

TEST_F(SessionRecordsTest, ANegativeStoredTimeFailsTheWholeList) {
  ASSERT_TRUE(insert_session_record(db(), record("a", 1)));
  // The table's own checks would refuse -5, so they are switched off to get the bad row in.
  app_.exec("PRAGMA ignore_check_constraints = ON");
  app_.exec(
      "INSERT INTO remote_session_records (session_id, role, mode, phase, result, device_name, platform, "
      "started_at_ms) VALUES ('x', 'controller', 'view', 'connected', 'started', 'n', 'p', -5)");
  // One unreadable row makes the whole call fail instead of being dropped from the result.
  auto list = list_remote_session_records(db(), std::nullopt);
  ASSERT_FALSE(list);
  EXPECT_EQ(display_message(list.error()), "参数无效: started_at_ms 不能为负数");
  // SQLite keeps text in an INTEGER column when it cannot convert it. A value of the wrong type is
  // a database error, whereas a negative number is reported as invalid input.
  app_.exec("UPDATE remote_session_records SET started_at_ms = 'text' WHERE session_id = 'x'");
  EXPECT_EQ(list_remote_session_records(db(), std::nullopt).error().code(), "DATABASE_ERROR");
}

TEST_F(SessionRecordsTest, ClockBeforeTheEpochIsRefused) {
  support::ManualWallClock before(std::chrono::system_clock::time_point{} - std::chrono::seconds(1));
  EXPECT_EQ(display_message(now_unix_ms(before).error()), "系统时间早于 Unix 纪元");
  // A default clock stands exactly at the epoch, so 0 is the lowest time accepted.
  support::ManualWallClock zero;
  EXPECT_EQ(now_unix_ms(zero).value(), 0u);
}

// The keeper closes each row once; a user's stop decides the outcome even when the session's
// own end is seen first.
TEST_F(SessionRecordsTest, KeeperClosesEveryRowOnceAndAUserStopWins) {
  auto clock = support::ManualWallClock::at_unix_seconds(1000);
  SessionRecordsKeeper keeper(app_.db, clock);
  // The start time 0 is not what gets stored: the keeper stamps its own clock, so 1000 s becomes
  // 1000000 in the rows checked below.
  keeper.opened(record("ends-by-itself", 0));
  keeper.opened(record("fails-by-itself", 0));
  keeper.opened(record("stopped-by-user", 0));
  keeper.opened(record("stop-failed", 0));
  keeper.opened(record("nothing-to-stop", 0));
  // Everything below happens at 1002 s, hence the duration of 2000 in each row.
  clock.advance(std::chrono::seconds(2));

  keeper.session_ended("ends-by-itself", "closed");
  keeper.session_ended("ends-by-itself", "failed");  // second end: ignored
  keeper.session_ended("fails-by-itself", "failed");
  keeper.user_stop_began("stopped-by-user");
  keeper.session_ended("stopped-by-user", "failed");  // the stop's own end is not the outcome
  // Stopped writes closed/completed; neither the held "failed" end nor the phase "connected"
  // passed here shows up in the row.
  keeper.user_stop_finished("stopped-by-user", StopOutcome::Stopped, "connected");
  keeper.user_stop_began("stop-failed");
  // A failed stop closes the row as failed/failed at once, so the "closed" end that follows
  // changes nothing.
  keeper.user_stop_finished("stop-failed", StopOutcome::Failed, "connected");
  keeper.session_ended("stop-failed", "closed");
  keeper.user_stop_began("nothing-to-stop");
  // Here the phase passed in is kept, giving connecting/not_started.
  keeper.user_stop_finished("nothing-to-stop", StopOutcome::NothingToStop, "connecting");
  keeper.session_ended("unknown", "closed");

  // Joining with NULL gives NULL in SQL, so a row that is still open cannot match an expected
  // string.
  auto row = [&](const std::string& s) {
    return app_.scalar(
        "SELECT phase || '/' || result || '/' || started_at_ms || '/' || duration_ms FROM "
        "remote_session_records WHERE session_id = '" +
        s + "'");
  };
  EXPECT_EQ(row("ends-by-itself"), "closed/completed/1000000/2000");
  EXPECT_EQ(row("fails-by-itself"), "failed/failed/1000000/2000");
  EXPECT_EQ(row("stopped-by-user"), "closed/completed/1000000/2000");
  EXPECT_EQ(row("stop-failed"), "failed/failed/1000000/2000");
  EXPECT_EQ(row("nothing-to-stop"), "connecting/not_started/1000000/2000");
  EXPECT_FALSE(keeper.is_open("ends-by-itself"));
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM remote_session_records"), "5");
}

// A user's stop that goes away before it finishes (its request abandoned, a quit) leaves the
// row to the session's own end, whether that end came during the stop or after it; a row an
// earlier run left open is closed as failed, and one that started after the given time ends at
// its start.
TEST_F(SessionRecordsTest, AnAbandonedStopAndAnEarlierRunLeaveNoRowOpen) {
  auto clock = support::ManualWallClock::at_unix_seconds(1000);
  SessionRecordsKeeper keeper(app_.db, clock);
  keeper.opened(record("ends-during-the-stop", 0));
  keeper.opened(record("ends-after-the-stop", 0));
  clock.advance(std::chrono::seconds(2));
  keeper.user_stop_began("ends-during-the-stop");
  keeper.session_ended("ends-during-the-stop", "failed");
  // Abandoning the stop releases the "failed" end that arrived during it, and the row is closed
  // with that.
  keeper.user_stop_abandoned("ends-during-the-stop");
  keeper.user_stop_began("ends-after-the-stop");
  keeper.user_stop_abandoned("ends-after-the-stop");
  // No end came during this stop, so the row is still open and waits for the session's own end.
  EXPECT_TRUE(keeper.is_open("ends-after-the-stop"));
  keeper.session_ended("ends-after-the-stop", "closed");
  keeper.user_stop_abandoned("ends-after-the-stop");  // nothing left to hand back

  // Inserted without the keeper, as rows it knows nothing about.
  ASSERT_TRUE(insert_session_record(db(), record("left-by-a-killed-run", 500)));
  ASSERT_TRUE(insert_session_record(db(), record("clock-went-back", 9000)));
  // Each end is the later of the given time and the row's start: 500 ends at 5000 after 4500 ms,
  // while 9000 ends at 9000 after 0 ms. The keeper's rows are closed already and are not counted.
  EXPECT_EQ(close_rows_left_open(db(), 5000).value(), 2u);
  EXPECT_EQ(close_rows_left_open(db(), 6000).value(), 0u);

  auto row = [&](const std::string& s) {
    return app_.scalar(
        "SELECT phase || '/' || result || '/' || ended_at_ms || '/' || duration_ms FROM "
        "remote_session_records WHERE session_id = '" +
        s + "'");
  };
  EXPECT_EQ(row("ends-during-the-stop"), "failed/failed/1002000/2000");
  EXPECT_EQ(row("ends-after-the-stop"), "closed/completed/1002000/2000");
  EXPECT_EQ(row("left-by-a-killed-run"), "failed/failed/5000/4500");
  EXPECT_EQ(row("clock-went-back"), "failed/failed/9000/0");
}

}  // namespace
}  // namespace velmar::database
