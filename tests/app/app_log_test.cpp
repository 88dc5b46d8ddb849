/*
 * Checks the form of a log record, the size limit of the log file and the level filter in front of
 * it. The first two tests call the record function and the sink directly. The last goes through
 * configure_app_logging and the shared loggers, so it has to undo its settings at the end.
 */
#include "app/app_log.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "support/log.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::app {
namespace {

TEST(AppLog, RecordFormIsUtcDateTimeTargetAndLevel) {
  // 2025-03-01 07:05:09 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1740812709));
  EXPECT_EQ(app_log_record(when, "velmar_lib::tray", spdlog::level::warn, "托盘"),
            "[2025-03-01][07:05:09][velmar_lib::tray][WARN] 托盘\n");
  EXPECT_EQ(app_log_record(when, "velmar_lib", spdlog::level::err, "x"),
            "[2025-03-01][07:05:09][velmar_lib][ERROR] x\n");
}

TEST(AppLog, FileNeverGrowsPastTheLimit) {
  struct Case {
    std::string name;
    std::size_t existing;  // bytes in the file before logging starts
    std::size_t message;   // bytes of the message written
    bool kept;             // the old content is still there afterwards
  } cases[] = {
      {"a file at the limit is started afresh", kAppLogMaxBytes, 10, false},
      {"a record that fits is appended", 1000, 10, true},
      {"a record that would pass the limit restarts the file", kAppLogMaxBytes - 20, 100, false},
  };
  // Each case gets its own directory, so the file holds only what that case put there.
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir / "Corvane.log";
    { std::ofstream(path) << std::string(c.existing, 'o'); }
    auto sink = make_bounded_log_file_sink(path);
    spdlog::logger log("velmar_lib", sink);
    log.warn("{}", std::string(c.message, 'm'));
    const auto text = testing::read_text_file(path);
    EXPECT_LE(text.size(), kAppLogMaxBytes) << c.name;
    // Ten leading 'o' bytes show that the old content is still at the front.
    EXPECT_EQ(text.starts_with(std::string(10, 'o')), c.kept) << c.name;
    EXPECT_TRUE(text.ends_with(std::string(c.message, 'm') + "\n")) << c.name;
  }
}

TEST(AppLog, InfoRecordsNeverReachTheFile) {
  testing::TempDir dir;
  const support::MapEnvironment env{{"XDG_STATE_HOME", dir.path().string()}};
  const platform::Folders folders(env);
  configure_app_logging(folders);
  auto log = support::logger("velmar_lib");
  log->info("主窗口收到 CloseRequested，交由前端确认关闭行为: label=main");
  log->warn("警告");
  // Takes the file sink out of the shared logging before the file is read and its directory goes
  // away.
  support::set_log_sinks({});
  const auto text = testing::read_text_file(dir / "com.lunder.velmar" / "logs" / "Corvane.log");
  // Only the info record contains this word, so its absence shows that the record was filtered
  // out.
  EXPECT_EQ(text.find("CloseRequested"), std::string::npos);
  EXPECT_NE(text.find("[velmar_lib][WARN] 警告"), std::string::npos);
  // Puts the shared level back for tests that run later in the same process.
  support::set_log_level(spdlog::level::info);
}

}  // namespace
}  // namespace velmar::app
