#include "bin/pellock/checker.hpp"

#include <gtest/gtest.h>

#include "bin/pellock/fault_program.hpp"
#include "testing/process.hpp"

namespace velmar::pellock {
namespace {

TEST(CheckerOptions, LookupTakesTheValueAfterTheFirstExactName) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"--role", "host"}, "--role", "host"},
      {{"--role=host"}, "--role", std::nullopt},
      {{"--mode"}, "--mode", std::nullopt},
      {{"--endpoint", "--mode", "one-time"}, "--endpoint", "--mode"},
      {{"--endpoint", "--mode", "one-time"}, "--mode", "one-time"},
      {{"--role", "a", "--role", "b"}, "--role", "a"},
      {{"--Role", "host"}, "--role", std::nullopt},
      {{}, "--role", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checker_option_value(CheckerArgs(c.args), c.name), c.value) << c.name;
  }
}

// Only pellock-faults fails when asked to; the pellock that users run ignores the variable and
// goes on (here to a rendezvous endpoint where nothing listens).
TEST(CheckerFaults, OnlyTheFaultProgramObeysTheFaultVariable) {
  struct Case {
    std::optional<std::string> program;
    bool obeys;
  };
  const Case cases[] = {{std::string(PELLOCK_EXECUTABLE), false}, {fault_program(), true}};
  for (const auto& c : cases) {
    if (!c.program) continue;  // a tree without pellock-faults
    auto r = testing::run_process(*c.program,
                                  {"--role", "controller", "--endpoint", "http://127.0.0.1:9", "--device-code",
                                   "123456789", "--mode", "permanent"},
                                  {std::string(kFaultVariable) + "=controller-fail-permanent"});
    EXPECT_EQ(r.exit_code, 1) << *c.program;
    EXPECT_EQ(r.err.find("故障注入: controller-fail-permanent") != std::string::npos, c.obeys) << *c.program << "\n"
                                                                                               << r.err;
  }
}

TEST(CheckerOptions, AuthModesParseExactly) {
  EXPECT_EQ(parse_auth_mode("one-time").value(), CheckerAuthMode::OneTime);
  EXPECT_EQ(parse_auth_mode("permanent").value(), CheckerAuthMode::Permanent);
  EXPECT_EQ(parse_auth_mode("manual").value(), CheckerAuthMode::Manual);
  auto bad = parse_auth_mode("One-Time");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "未知认证模式: One-Time");
  EXPECT_EQ(bad.error().diagnostic(), R"("未知认证模式: One-Time")");
}

TEST(CheckerEntry, RoleArgumentsAreCheckedInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error_line;
  };
  const Case cases[] = {
      {{"--role", "host"}, "Error: \"缺少 --endpoint\"\n"},
      {{"--role", "host", "--endpoint", "http://127.0.0.1:1"}, "Error: \"缺少 --mode\"\n"},
      {{"--role", "host", "--endpoint", "x", "--mode"}, "Error: \"缺少 --mode\"\n"},
      {{"--role", "host", "--endpoint", "x", "--mode", "One-Time"}, "Error: \"未知认证模式: One-Time\"\n"},
      {{"--role", "controller"}, "Error: \"缺少 --endpoint\"\n"},
      {{"--role", "controller", "--endpoint", "x"}, "Error: \"缺少 --device-code\"\n"},
      {{"--role", "controller", "--endpoint", "x", "--device-code", "1"}, "Error: \"缺少 --mode\"\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::run_process(PELLOCK_EXECUTABLE, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error_line);
  }
}

TEST(CheckerEntry, StageLinesAndBasePath) {
  EXPECT_TRUE(checker_base_path().is_absolute());
  EXPECT_EQ(checker_project_path("host-ready-1.txt").string(), checker_base_path().string() + "/host-ready-1.txt");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(print_stage("controller_ticket session=abc").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "stage=controller_ticket session=abc\n");
}

}  // namespace
}  // namespace velmar::pellock
