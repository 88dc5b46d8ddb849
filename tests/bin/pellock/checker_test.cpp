/*
 * Tests pellock's command line and its short outputs at two levels. Option lookup, argument check,
 * mode parsing, paths and stage lines are called as functions, while exit codes and the exact text
 * on each stream are checked by running the built program. The expected lines are compared in full
 * where possible, so a change of wording in the checker has to be made here too.
 */
#include "bin/pellock/checker.hpp"

#include <gtest/gtest.h>

#include "bin/pellock/fault_program.hpp"
#include "testing/process.hpp"

namespace velmar::pellock {
namespace {

// The lookup compares whole arguments and takes whatever follows the first match. It doesn't know
// which arguments are values: in "--endpoint --mode one-time" the endpoint is "--mode", and
// "--mode" is still found as a name with the value "one-time". A name at the end has no value.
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
  // The second entry is empty in a tree that doesn't build the fault program, and the loop then
  // checks pellock alone.
  const Case cases[] = {{std::string(PELLOCK_EXECUTABLE), false}, {fault_program(), true}};
  for (const auto& c : cases) {
    if (!c.program) continue;  // a tree without pellock-faults
    auto r = testing::run_process(*c.program,
                                  {"--role", "controller", "--endpoint", "http://127.0.0.1:9", "--device-code",
                                   "123456789", "--mode", "permanent"},
                                  {std::string(kFaultVariable) + "=controller-fail-permanent"});
    // Both programs end with 1, one by the fault and the other because its endpoint can't be
    // reached, so only the message on the error stream tells them apart.
    EXPECT_EQ(r.exit_code, 1) << *c.program;
    EXPECT_EQ(r.err.find("故障注入: controller-fail-permanent") != std::string::npos, c.obeys) << *c.program << "\n"
                                                                                               << r.err;
  }
}

// Mode names are case-sensitive, and the error repeats the input as it was given. text() is the
// plain message, while diagnostic() is the quoted form that follows "Error: " in the program's
// output.
TEST(CheckerOptions, AuthModesParseExactly) {
  EXPECT_EQ(parse_auth_mode("one-time").value(), CheckerAuthMode::OneTime);
  EXPECT_EQ(parse_auth_mode("permanent").value(), CheckerAuthMode::Permanent);
  EXPECT_EQ(parse_auth_mode("manual").value(), CheckerAuthMode::Manual);
  auto bad = parse_auth_mode("One-Time");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "未知认证模式: One-Time");
  EXPECT_EQ(bad.error().diagnostic(), R"("未知认证模式: One-Time")");
}

// Each row supplies what the row before lacked, so the error names the next requirement: endpoint
// then mode for a host, and endpoint, device code, then mode for a controller. A "--mode" without
// a value counts as missing. The endpoint "x" will do, since these errors come before it is used.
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

// --help and -h print the usage and run nothing; an argument that is no option, no option's
// value and no "name=value" of an option prints the usage and ends with 2. What the option
// lookup accepts still runs as before.
TEST(CheckerEntry, HelpAndUnknownArgumentsPrintTheUsage) {
  // help and unknown are separate results. In "run --help" the stray word is not reported because
  // help wins, whereas "--endpoint --help" asks for no help, as the second word is the endpoint's
  // value. "--role=host" passes this check although the option lookup finds no value in it.
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::optional<std::string> unknown;
  };
  const Case cases[] = {
      {{"--help"}, true, std::nullopt},
      {{"-h"}, true, std::nullopt},
      {{"--endpoint", "http://127.0.0.1:9", "--help"}, true, std::nullopt},
      {{"--verbose"}, false, "--verbose"},
      {{"run", "--help"}, true, std::nullopt},
      {{"--role=host"}, false, std::nullopt},
      {{"--role", "foo"}, false, std::nullopt},
      {{"--endpoint", "--mode", "one-time"}, false, std::nullopt},
      {{"--endpoint", "--help"}, false, std::nullopt},  // the endpoint's value, whatever it looks like
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto check = check_arguments(CheckerArgs(c.args));
    EXPECT_EQ(check.help, c.help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(check.unknown, c.unknown) << ::testing::PrintToString(c.args);
  }
  // Help that was asked for goes to standard output with exit code 0.
  for (const char* help : {"--help", "-h"}) {
    auto r = testing::run_process(PELLOCK_EXECUTABLE, {help});
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_EQ(r.out, std::string(kCheckerUsage)) << help;
    EXPECT_EQ(r.err, "") << help;
  }
  // The same usage after a mistake goes to the error stream, below the message, and the code is 2
  // instead of the 1 of a failed run.
  auto r = testing::run_process(PELLOCK_EXECUTABLE, {"--verbose"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pellock: 未知参数: --verbose\n\n" + std::string(kCheckerUsage));
}

// Without a reachable X display the run says so at once and starts nothing (no server line),
// instead of retrying the capture until its first-frame limit.
TEST(CheckerEntry, ARunWithoutAnXDisplaySaysSoAtOnce) {
  struct Case {
    const char* display;
    const char* named;
  };
  // An empty DISPLAY is reported as not set, while a display that can't be opened is named in the
  // message.
  for (const Case c : {Case{"DISPLAY=", "DISPLAY 未设置"}, Case{"DISPLAY=:987", "DISPLAY=:987 不可用"}}) {
    auto r = testing::run_process(PELLOCK_EXECUTABLE, {}, {c.display});
    EXPECT_EQ(r.exit_code, 1) << c.display;
    EXPECT_EQ(r.out, "") << c.display;
    // Only the start of the line is compared, up to the reason in brackets; the hint about make
    // run is looked for separately.
    EXPECT_TRUE(r.err.starts_with("Error: \"没有可用的 X 显示 (" + std::string(c.named))) << r.err;
    EXPECT_NE(r.err.find("make run 会自行启动一个"), std::string::npos) << r.err;
    // This stage would show that the capture had been tried until its time limit.
    EXPECT_EQ(r.err.find("host_video_first_frame_timeout"), std::string::npos) << r.err;
  }
}

TEST(CheckerEntry, StageLinesAndBasePath) {
  EXPECT_TRUE(checker_base_path().is_absolute());
  // A project path is the file name joined to the base path with one slash.
  EXPECT_EQ(checker_project_path("host-ready-1.txt").string(), checker_base_path().string() + "/host-ready-1.txt");
  ::testing::internal::CaptureStdout();
  // print_stage adds the "stage=" prefix and the newline, so callers pass only the stage's name
  // and fields.
  ASSERT_TRUE(print_stage("controller_ticket session=abc").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "stage=controller_ticket session=abc\n");
}

}  // namespace
}  // namespace velmar::pellock
