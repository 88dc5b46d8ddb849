#pragma once
// remote_session_records: the connection history. A row opens when a controller session has
// started and closes at most once; rows live until the page deletes them.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/app_error.hpp"
#include "database/schema/migrations.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace velmar::database {

inline constexpr std::uint32_t kDefaultRecordLimit = 50;
inline constexpr std::uint32_t kMaxRecordLimit = 200;

struct RemoteSessionRecord {
  std::int64_t id = 0;
  std::string session_id;
  std::string role;
  std::string mode;
  std::string phase;
  std::string result;
  std::optional<std::string> device_code;
  std::string device_name;
  std::string platform;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> ended_at_ms;
  std::optional<std::uint64_t> duration_ms;
};

struct NewSessionRecord {
  std::string session_id;
  std::string role;
  std::string mode;
  std::string phase;
  std::optional<std::string> device_code;
  std::string device_name;
  std::string platform;
  std::uint64_t started_at_ms = 0;
};

// Opens a row with result "started"; a blank session id is InvalidInput "session_id 不能为空".
std::expected<void, database::AppError> insert_session_record(Database& db, const NewSessionRecord& record);
// Closes the newest open row of the session; no open row is success with nothing changed.
std::expected<void, database::AppError> close_session_record(Database& db, std::string_view session_id,
                                                             std::string_view phase, std::string_view result,
                                                             std::uint64_t ended_at_ms);
// Newest first (ties by descending id); 50 without a limit, at most 200.
std::expected<std::vector<RemoteSessionRecord>, database::AppError> list_remote_session_records(
    Database& db, std::optional<std::uint32_t> limit);
// All or nothing; answers the rows deleted. An empty list touches nothing.
std::expected<std::uint64_t, database::AppError> delete_remote_session_records(Database& db,
                                                                               const std::vector<std::int64_t>& ids);

// Closes every row still open, left by an earlier run that ended without closing it (killed,
// crashed): phase and result "failed", ended at `ended_at_ms` (or at its start, for a row that
// started later). Answers the rows closed.
std::expected<std::uint64_t, database::AppError> close_rows_left_open(Database& db, std::uint64_t ended_at_ms);

// Unix milliseconds; a clock before 1970 is Custom "系统时间早于 Unix 纪元".
std::expected<std::uint64_t, database::AppError> now_unix_ms(
    const support::WallClock& clock = support::system_wall_clock());

// How a user's stop ended, and what its row is closed with.
enum class StopOutcome { Stopped, NothingToStop, Failed };

// Opens the row of each started controller session and closes it exactly once: by a user stop
// (current or by id; its outcome wins) or, failing that, by the session's own end. Failures
// are logged as warnings and never change a command's answer.
class SessionRecordsKeeper {
 public:
  explicit SessionRecordsKeeper(SharedDatabase db, const support::WallClock& clock = support::system_wall_clock())
      : db_(std::move(db)), clock_(&clock) {}

  // After a committed start: inserts the row and remembers the session as open.
  void opened(NewSessionRecord record);
  // A user stop is under way: the end watcher leaves this session's row alone from now on.
  void user_stop_began(std::string_view session_id);
  // The user's stop has finished; `last_phase` is the phase of the session's last snapshot.
  void user_stop_finished(std::string_view session_id, StopOutcome outcome, std::string_view last_phase);
  // The user's stop went away before it finished (its request abandoned, a quit): the session's
  // own end closes the row again, at once when it has been seen meanwhile.
  void user_stop_abandoned(std::string_view session_id);
  // The session ended by itself with its final phase ("closed" or "failed").
  void session_ended(std::string_view session_id, std::string_view final_phase);
  bool is_open(std::string_view session_id) const;

 private:
  struct Open {
    bool user_stopping = false;
    // The session's own end, seen while a user's stop was under way.
    std::optional<std::string> ended_phase;
  };
  // Takes the session out of the open set; false when it was closed already, or when a user's
  // stop holds it (the session's end, `ended_phase`, is then kept for an abandoned stop).
  bool take(std::string_view session_id, bool by_user, std::string_view ended_phase = {});
  void close(std::string_view session_id, std::string_view phase, std::string_view result);

  SharedDatabase db_;
  const support::WallClock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Open, std::less<>> open_;
};

}  // namespace velmar::database
