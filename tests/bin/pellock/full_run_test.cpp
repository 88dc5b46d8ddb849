/*
 * Runs the whole loopback check as a user would, without arguments, and reads its result from the
 * standard output and from the log files it leaves in the checker's base path. One test expects
 * every mode to pass; the other makes the permanent mode's controller fail and expects the run to
 * stop there. Both need an X server of their own and skip without one.
 */
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "bin/pellock/checker.hpp"
#include "bin/pellock/fault_program.hpp"
#include "testing/process.hpp"
#include "testing/xvfb.hpp"

namespace velmar::pellock {
namespace {

// A file that can't be opened reads as empty, so a missing log shows up as a stage not found.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no extra entry: "a\nb\n" gives two lines. The line counts below depend on
// that.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The host draws on its display: each run gets a server of its own, not the one that other
// capture tests share.
std::optional<testing::PrivateXvfb> own_display() {
  // Without DISPLAY in the environment no server is started, and the callers skip.
  if (std::getenv("DISPLAY") == nullptr) return std::nullopt;
  return testing::PrivateXvfb::start(1280, 720);
}

// The whole check on this machine: server, then host and controller in every mode.
TEST(FullLoopbackCheck, EveryModePassesAndTheLogsHoldTheStages) {
  auto display = own_display();
  if (!display) GTEST_SKIP() << "needs an X server";
  auto r = testing::run_process(PELLOCK_EXECUTABLE, {});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto lines = lines_of(r.out);
  // One line for the server, one for each of the three modes and one for the verdict. Fatal,
  // because the checks below index into the list.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // The port is matched as any number, as it may differ from run to run.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(server=http://127\.0\.0\.1:\d+)"))) << lines[0];
  const char* modes[] = {"one-time", "permanent", "manual"};
  for (int i = 0; i < 3; ++i) {
    const std::string mode = modes[i];
    const auto host_log = checker_project_path("pellock-" + mode + "-host.log").string();
    const auto controller_log = checker_project_path("pellock-" + mode + "-controller.log").string();
    EXPECT_EQ(lines[1 + i],
              "mode=" + mode + " host=exit code: 0 controller=exit code: 0 logs=" + host_log + "," + controller_log);
  }
  EXPECT_EQ(lines[4], "ALL_PASS logs=" + checker_base_path().string());

  // Mode manual is never touched by the fault tests that may run beside this one.
  const auto host = read_file(checker_project_path("pellock-manual-host.log"));
  const auto controller = read_file(checker_project_path("pellock-manual-controller.log"));
  for (const char* stage :
       {"HOST_READY code=", "stage=host_ticket session=", "stage=manual_approval_requested session=",
        "INFO Host 握手阶段: 认证完成", "stage=host_video_first_frame width=", "PASS mode=manual role=host"})
    EXPECT_NE(host.find(stage), std::string::npos) << stage << "\n" << host;
  for (const char* stage :
       {"stage=controller_resolve_start", "stage=controller_ticket session=", "udp_bind_addresses: [\"127.0.0.1:0\"]",
        "stage=controller_webrtc_ready", "stage=controller_handshake_start", "INFO Controller 握手阶段: 认证完成",
        "stage=controller_video_continuous_frames frame_index=", "stage=PASS mode=manual role=controller"})
    EXPECT_NE(controller.find(stage), std::string::npos) << stage << "\n" << controller;
}

// The program is looked up before the display, so that no X server is started for a test that will
// be skipped.
TEST(FullLoopbackCheck, AControllerFailingInModePermanentStopsTheRun) {
  const auto program = fault_program();
  if (!program) GTEST_SKIP() << kNeedsFaultProgram;
  auto display = own_display();
  if (!display) GTEST_SKIP() << "needs an X server";
  auto r = testing::run_process(*program, {}, {std::string(kFaultVariable) + "=controller-fail-permanent"});
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = lines_of(r.out);
  // Server, one-time and permanent: the missing fourth and fifth lines show that manual was not
  // run and no ALL_PASS was printed.
  ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
  EXPECT_TRUE(lines[1].starts_with("mode=one-time host=exit code: 0 controller=exit code: 0 logs=")) << lines[1];
  // The host ends with 1 too, although the fault is asked of the controller only.
  EXPECT_TRUE(lines[2].starts_with("mode=permanent host=exit code: 1 controller=exit code: 1 logs=")) << lines[2];
  EXPECT_NE(r.err.find("Error: \"双进程测试失败: permanent\"\n"), std::string::npos) << r.err;
  // The failing child's own line is shown beside the verdict.
  EXPECT_NE(r.err.find("ERROR controller 失败: Error: \"故障注入: controller-fail-permanent\""), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace velmar::pellock
