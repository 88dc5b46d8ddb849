#include "bin/pellock/orchestrator.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "bin/pellock/checker.hpp"
#include "bin/pellock/fault_program.hpp"
#include "testing/process.hpp"

namespace velmar::pellock {
namespace {

TEST(MultiProcessRun, DeviceCodeIsTheFirstCodePieceOfTheMarker) {
  const std::pair<const char*, const char*> cases[] = {
      {"HOST_READY code=123456789 id=ed25519-sha256:x mode=one-time", "123456789"},
      {"HOST_READY\ncode=987654321\tid=y", "987654321"},
      {"code= code=1", ""},
      {"HOST_READY mode=manual code=1 code=2", "1"},
  };
  for (const auto& [content, code] : cases) EXPECT_EQ(device_code_from_host_marker(content).value(), code) << content;
  for (const char* content : {"HOST_READY id=ed25519-sha256:x", "", "xcode=1"}) {
    auto r = device_code_from_host_marker(content);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Host 未返回设备码");
  }
}

// A run whose host fails on purpose: the run stops at the first mode with the host's status.
testing::ProcessOutput run_with_fault(const std::string& program, const std::string& fault,
                                      const std::vector<std::string>& args = {}) {
  return testing::run_process(program, args, {std::string(kFaultVariable) + "=" + fault});
}

TEST(MultiProcessRun, AHostThatEndsBeforeItsMarkerStopsTheRun) {
  const auto program = fault_program();
  if (!program) GTEST_SKIP() << kNeedsFaultProgram;
  auto r = run_with_fault(*program, "host-exit-early");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(server=http://127\.0\.0\.1:\d+\n)"))) << r.out;
  EXPECT_NE(r.err.find("Error: \"Host 提前退出: exit code: 1\"\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR host 失败: Error: \"故障注入: host-exit-early\""), std::string::npos) << r.err;
}

// Markers that earlier hosts left behind under the ids the next processes will get: process ids
// come round again (a suite goes through tens of thousands), so a host can have the id of one
// whose marker nobody read.
std::vector<std::filesystem::path> plant_stale_markers(int count) {
  std::ifstream last_pid("/proc/sys/kernel/ns_last_pid"), pid_max("/proc/sys/kernel/pid_max");
  long last = 0, most = 32768;
  last_pid >> last;
  pid_max >> most;
  std::vector<std::filesystem::path> planted;
  (void)checker_base_dir();
  for (long i = 1; i <= count; ++i) {
    const long pid = (last + i) % most;
    auto path = checker_project_path("host-ready-" + std::to_string(pid) + ".txt");
    if (std::filesystem::exists(path)) continue;
    std::ofstream(path) << "HOST_READY code=123456789 id=ed25519-sha256:x mode=one-time";
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ec);
    planted.push_back(std::move(path));
  }
  return planted;
}

TEST(MultiProcessRun, AHostWithoutMarkerTimesOutAndAGivenEndpointStartsNoServer) {
  const auto program = fault_program();
  if (!program) GTEST_SKIP() << kNeedsFaultProgram;
  const auto planted = plant_stale_markers(500);
  // Nothing listens at the given endpoint; the host stays silent on purpose, and no marker of
  // an earlier host is taken for its own.
  auto r = run_with_fault(*program, "host-no-marker", {"--endpoint", "http://127.0.0.1:9"});
  std::error_code ec;
  for (const auto& path : planted) std::filesystem::remove(path, ec);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "server=http://127.0.0.1:9\n");
  EXPECT_NE(r.err.find("Error: \"等待 Host_READY 超时\"\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmar::pellock
