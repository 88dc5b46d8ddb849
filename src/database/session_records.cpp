/*
 * Stores remote sessions as rows of remote_session_records and decides which event closes each
 * one. A row is open while its ended_at_ms is NULL; the free functions insert, close, list and
 * delete rows under the database lock. SessionRecordsKeeper sits on top and tracks the open
 * sessions in open_, guarded by mutex_, so that a stop by the user and an end reported by the
 * session itself close a row once between them. For a stop by the user, user_stop_began comes
 * first and is followed by user_stop_finished or user_stop_abandoned. The keeper logs database
 * failures instead of returning them.
 */
#include "database/session_records.hpp"

#include <algorithm>

#include "database/integer_columns.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace velmar::database {

namespace {

constexpr std::string_view kRecordsTarget = "velmar_lib::commands::remote_session";

// Reads by position: the indexes 0 to 11 must match the column order of the SELECT in
// list_remote_session_records. The first column that cannot be read fails the whole row.
std::expected<RemoteSessionRecord, AppError> map_session_record_row(const Statement& row) {
  RemoteSessionRecord r;
  auto id = integer_column(row, 0);
  if (!id) return std::unexpected(id.error());
  r.id = *id;
  // Result columns 1 to 5 in SELECT order, which is why the loop reads column i + 1 into entry i.
  std::string* texts[] = {&r.session_id, &r.role, &r.mode, &r.phase, &r.result};
  for (int i = 0; i < 5; ++i) {
    auto t = text_column(row, i + 1);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto code = optional_text_column(row, 6);
  if (!code) return std::unexpected(code.error());
  r.device_code = std::move(*code);
  auto name = text_column(row, 7);
  if (!name) return std::unexpected(name.error());
  r.device_name = std::move(*name);
  auto platform = text_column(row, 8);
  if (!platform) return std::unexpected(platform.error());
  r.platform = std::move(*platform);
  auto started = integer_column(row, 9);
  if (!started) return std::unexpected(started.error());
  // SQLite integers are signed while the field is unsigned, so the value is converted with a
  // check; the column name is passed along for the error.
  auto started_u = column_u64(*started, "started_at_ms");
  if (!started_u) return std::unexpected(started_u.error());
  r.started_at_ms = *started_u;
  auto ended = optional_integer_column(row, 10);
  if (!ended) return std::unexpected(ended.error());
  auto ended_u = optional_column_u64(*ended, "ended_at_ms");
  if (!ended_u) return std::unexpected(ended_u.error());
  r.ended_at_ms = *ended_u;
  auto duration = optional_integer_column(row, 11);
  if (!duration) return std::unexpected(duration.error());
  auto duration_u = optional_column_u64(*duration, "duration_ms");
  if (!duration_u) return std::unexpected(duration_u.error());
  r.duration_ms = *duration_u;
  return r;
}

}  // namespace

// Adds an open row. session_id is not unique in the table, so a repeated id makes a second row,
// and close_session_record later picks the newest open one.
std::expected<void, AppError> insert_session_record(Database& db, const NewSessionRecord& record) {
  // Broader than the table's own check, whose trim() strips only spaces: an id made of tabs would
  // pass there but is refused here.
  if (support::trim_unicode_white_space(record.session_id).empty()) {
    return std::unexpected(AppError::invalid_input("session_id 不能为空"));
  }
  auto started = sqlite_integer(record.started_at_ms, "started_at_ms");
  if (!started) return std::unexpected(started.error());
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  auto stmt = (*conn)->prepare(
      "INSERT INTO remote_session_records (session_id, role, mode, phase, result, device_code, device_name, "
      "platform, started_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  std::expected<void, SqliteError> b;
  if (b = stmt->bind_text(1, record.session_id); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_text(2, record.role); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_text(3, record.mode); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_text(4, record.phase); !b) return std::unexpected(AppError::database(b.error()));
  // The result is fixed while the session runs. ended_at_ms and duration_ms are left out of the
  // INSERT and so stay NULL, which marks the row as open.
  if (b = stmt->bind_text(5, "started"); !b) return std::unexpected(AppError::database(b.error()));
  b = record.device_code ? stmt->bind_text(6, *record.device_code) : stmt->bind_null(6);
  if (!b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_text(7, record.device_name); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_text(8, record.platform); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_int64(9, *started); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  return {};
}

// Finds the newest open row of the session, then fills in its end. The database lock is held
// across both statements, so no other holder of this Database can change the row in between.
std::expected<void, AppError> close_session_record(Database& db, std::string_view session_id, std::string_view phase,
                                                   std::string_view result, std::uint64_t ended_at_ms) {
  auto ended = sqlite_integer(ended_at_ms, "ended_at_ms");
  if (!ended) return std::unexpected(ended.error());
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  std::int64_t id = 0, started = 0;
  {
    auto stmt = (*conn)->prepare(
        "SELECT id, started_at_ms FROM remote_session_records WHERE session_id = ?1 AND ended_at_ms IS NULL "
        "ORDER BY id DESC LIMIT 1");
    if (!stmt) return std::unexpected(AppError::database(stmt.error()));
    if (auto b = stmt->bind_text(1, session_id); !b) return std::unexpected(AppError::database(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(AppError::database(row.error()));
    // An unknown session or one already closed counts as success and changes nothing.
    if (!*row) return {};
    auto i = integer_column(*stmt, 0);
    if (!i) return std::unexpected(i.error());
    auto s = integer_column(*stmt, 1);
    if (!s) return std::unexpected(s.error());
    id = *i;
    started = *s;
  }
  // An end before the start is refused and the row stays open; an equal time is accepted and gives
  // a duration of 0.
  if (*ended < started) return std::unexpected(AppError::invalid_input("ended_at_ms 不能早于 started_at_ms"));
  auto stmt = (*conn)->prepare(
      "UPDATE remote_session_records SET phase = ?1, result = ?2, ended_at_ms = ?3, duration_ms = ?4 "
      "WHERE id = ?5 AND ended_at_ms IS NULL");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  std::expected<void, SqliteError> b;
  if (b = stmt->bind_text(1, phase); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_text(2, result); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_int64(3, *ended); !b) return std::unexpected(AppError::database(b.error()));
  // Cannot be negative after the check above: a start of 1000 and an end of 4500 give 3500.
  if (b = stmt->bind_int64(4, *ended - started); !b) return std::unexpected(AppError::database(b.error()));
  if (b = stmt->bind_int64(5, id); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  return {};
}

// Marks all open rows as failed and answers how many there were. It does not tell a running
// session from a leftover one, so it must run while no session is open.
std::expected<std::uint64_t, AppError> close_rows_left_open(Database& db, std::uint64_t ended_at_ms) {
  auto ended = sqlite_integer(ended_at_ms, "ended_at_ms");
  if (!ended) return std::unexpected(ended.error());
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  // max() lifts an end that lies before the start up to the start, where close_session_record
  // would refuse it. With ?1 = 4000 and a start of 5000 the row ends at 5000 with duration 0. Both
  // uses of ?1 share the one bound value.
  auto stmt = (*conn)->prepare(
      "UPDATE remote_session_records SET phase = 'failed', result = 'failed', "
      "ended_at_ms = max(?1, started_at_ms), duration_ms = max(?1, started_at_ms) - started_at_ms "
      "WHERE ended_at_ms IS NULL");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_int64(1, *ended); !b) return std::unexpected(AppError::database(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(AppError::database(r.error()));
  // Read while the lock is still held, since another statement on the connection would replace the
  // count.
  return static_cast<std::uint64_t>((*conn)->changes());
}

std::expected<std::vector<RemoteSessionRecord>, AppError> list_remote_session_records(
    Database& db, std::optional<std::uint32_t> limit) {
  // No limit means the default, a larger one is cut to kMaxRecordLimit, and 0 stays 0 and yields
  // an empty list.
  const std::uint32_t effective = limit ? std::min(*limit, kMaxRecordLimit) : kDefaultRecordLimit;
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  // id DESC settles equal start times, so the later insert comes first and the order is stable.
  auto stmt = (*conn)->prepare(
      "SELECT id, session_id, role, mode, phase, result, device_code, device_name, platform, "
      "started_at_ms, ended_at_ms, duration_ms FROM remote_session_records "
      "ORDER BY started_at_ms DESC, id DESC LIMIT ?1");
  if (!stmt) return std::unexpected(AppError::database(stmt.error()));
  if (auto b = stmt->bind_int64(1, effective); !b) return std::unexpected(AppError::database(b.error()));
  std::vector<RemoteSessionRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(AppError::database(row.error()));
    if (!*row) break;
    auto r = map_session_record_row(*stmt);
    // One unreadable row fails the whole list; the rows gathered so far are dropped.
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Deletes all the ids in one transaction, or none if a statement or the COMMIT fails, and answers
// the number of rows removed.
std::expected<std::uint64_t, AppError> delete_remote_session_records(Database& db,
                                                                     const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  auto conn = db.lock();
  if (!conn) return std::unexpected(AppError::poisoned());
  if (auto b = (*conn)->execute("BEGIN DEFERRED"); !b) return std::unexpected(AppError::database(b.error()));
  // The statement lives inside the lambda, so it is finalized before COMMIT or ROLLBACK runs.
  auto run_all = [&]() -> std::expected<std::uint64_t, SqliteError> {
    auto stmt = (*conn)->prepare("DELETE FROM remote_session_records WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    std::uint64_t total = 0;
    for (auto id : ids) {
      // The statement is reused, and it must be reset before it can take the next id.
      if (auto r = stmt->reset(); !r) return std::unexpected(r.error());
      if (auto b = stmt->bind_int64(1, id); !b) return std::unexpected(b.error());
      if (auto r = stmt->run(); !r) return std::unexpected(r.error());
      // An id without a row adds 0 and is no error. For ids 7, 7, 9 with only 7 stored the counts
      // are 1, 0, 0 and the total is 1.
      total += static_cast<std::uint64_t>((*conn)->changes());
    }
    return total;
  };
  auto total = run_all();
  if (total) {
    // If the COMMIT fails, its error replaces the count in total, and control falls through to the
    // ROLLBACK shared with a failed DELETE.
    if (auto c = (*conn)->execute("COMMIT"); c)
      return *total;
    else
      total = std::unexpected(c.error());
  }
  (void)(*conn)->execute("ROLLBACK");
  return std::unexpected(AppError::database(total.error()));
}

std::expected<std::uint64_t, AppError> now_unix_ms(const support::WallClock& clock) {
  const auto since = clock.now().time_since_epoch();
  // Tested before the cast, which would turn a negative time into a huge unsigned number.
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(AppError::custom("系统时间早于 Unix 纪元"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// ---------------------------------------------------------------- keeper

void SessionRecordsKeeper::opened(NewSessionRecord record) {
  auto log = support::logger(kRecordsTarget);
  auto now = now_unix_ms(*clock_);
  // The session goes on without a record: nothing enters open_, so the later stop and end events
  // for this id find no entry and do nothing.
  if (!now) return log->warn("远程会话已启动，但写入会话记录失败: {}", display_message(now.error()));
  // Replaces whatever start time the caller put in the record.
  record.started_at_ms = *now;
  if (auto r = insert_session_record(*db_, record); !r) {
    return log->warn("远程会话已启动，但写入会话记录失败: {}", display_message(r.error()));
  }
  std::lock_guard lock(mutex_);
  // Tracked only once the row exists. A repeated id gets a fresh entry, so an old user_stopping
  // mark or held-back end does not carry over.
  open_.insert_or_assign(record.session_id, Open{});
}

// From here until the stop is finished or abandoned, an end reported by the session is held back
// by take. An id that is not tracked is ignored.
void SessionRecordsKeeper::user_stop_began(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(session_id); it != open_.end()) it->second.user_stopping = true;
}

// Decides who may close the row: true goes to one caller per entry, who must then write the end.
// Lookup and erase happen under one lock, so of two racing callers the second finds no entry.
bool SessionRecordsKeeper::take(std::string_view session_id, bool by_user, std::string_view ended_phase) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(session_id);
  if (it == open_.end()) return false;
  if (!by_user && it->second.user_stopping) {
    // The user's stop is still under way and its outcome will name the result, so the phase is
    // only kept in case that stop is abandoned.
    it->second.ended_phase = std::string(ended_phase);
    return false;
  }
  open_.erase(it);
  return true;
}

// Withdraws the user's claim and replays an end that arrived meanwhile. If the session reported
// "failed" during the stop, the row is closed as failed now; if nothing was reported, the entry
// simply stays open.
void SessionRecordsKeeper::user_stop_abandoned(std::string_view session_id) {
  std::optional<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(session_id);
    if (it == open_.end()) return;
    // Cleared before the replay, or take would hold the same end back again.
    it->second.user_stopping = false;
    ended = it->second.ended_phase;
  }
  // Called after the lock is released, because session_ended locks mutex_ itself through take.
  if (ended) session_ended(session_id, *ended);
}

// Writes the end after take has removed the entry and without holding mutex_, so a slow database
// does not block the other events. A failure is logged and not tried again.
void SessionRecordsKeeper::close(std::string_view session_id, std::string_view phase, std::string_view result) {
  auto log = support::logger(kRecordsTarget);
  auto now = now_unix_ms(*clock_);
  if (!now) return log->warn("远程会话已停止，但更新会话记录失败: {}", display_message(now.error()));
  if (auto r = close_session_record(*db_, session_id, phase, result, *now); !r) {
    log->warn("远程会话已停止，但更新会话记录失败: {}", display_message(r.error()));
  }
}

void SessionRecordsKeeper::user_stop_finished(std::string_view session_id, StopOutcome outcome,
                                              std::string_view last_phase) {
  // Passing true overrides the user_stopping mark, and an end held back during the stop is
  // discarded with the entry: the stop's outcome decides the result.
  if (!take(session_id, true)) return;
  switch (outcome) {
    case StopOutcome::Stopped:
      return close(session_id, "closed", "completed");
    case StopOutcome::NothingToStop:
      // No stop took place, so the row keeps the last phase the caller knows instead of "closed".
      return close(session_id, last_phase, "not_started");
    case StopOutcome::Failed:
      return close(session_id, "failed", "failed");
  }
}

void SessionRecordsKeeper::session_ended(std::string_view session_id, std::string_view final_phase) {
  if (!take(session_id, false, final_phase)) return;
  // Only the exact phase "failed" counts as a failure; any other final phase is recorded as closed
  // and completed.
  if (final_phase == "failed") return close(session_id, "failed", "failed");
  close(session_id, "closed", "completed");
}

// Answers from the tracked entries, not the table: it stays true while an end is held back, and
// turns false as soon as take succeeds, before the row is written.
bool SessionRecordsKeeper::is_open(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return open_.contains(session_id);
}

}  // namespace velmar::database
