/*
 * Tests the logging layer from both ends. One test captures records in memory and compares their
 * level, target and text; the other sends lines through a sink into a temporary file and compares
 * the bytes read back.
 */
#include "support/log.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace velmar::support {
namespace {

TEST(Log, CaptureSinkRecordsLevelTargetAndText) {
  ScopedLogCapture capture;
  logger("velmar_lib::database::schema")->info("数据库迁移: v0 -> v1");
  logger("velmar_lib")->warn("x {}", 1);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].target, "velmar_lib::database::schema");
  EXPECT_EQ(records[0].text, "数据库迁移: v0 -> v1");
  // The target must match in full: the first record's longer target starts with velmar_lib too,
  // yet only "x 1" is returned.
  EXPECT_EQ(capture.sink().texts("velmar_lib"), std::vector<std::string>{"x 1"});
}

TEST(Log, LevelLineSinkWritesLevelBlankMessage) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  set_log_sinks({make_level_line_sink(f)});
  set_log_level(spdlog::level::info);
  logger("velmar_lib::x")->info("远程连接阶段: role=controller stage=resolve_received");
  logger("velmar_lib::x")->warn("w");
  logger("velmar_lib::x")->error("e");
  logger("velmar_lib::x")->debug("dropped");
  // Empties the sink list before the file is read and closed.
  set_log_sinks({});
  std::rewind(f);
  char buf[512] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "INFO 远程连接阶段: role=controller stage=resolve_received\nWARN w\nERROR e\n");
}

}  // namespace
}  // namespace velmar::support
