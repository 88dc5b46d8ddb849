/*
 * Runs real children, largely /bin/sh scripts, and checks how they start, end, get killed and hand
 * over their output, either through a stdout pipe or through log files. A test builds its options
 * with shell(), spawns from them, and then waits so that the child is reaped. The last tests leave
 * children aside and cover the log files themselves, including two threads replacing the same one,
 * and the path of the running program.
 */
#include "platform/process.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace velmar::platform {
namespace {

using namespace std::chrono_literals;

// Tests may use a shell to make children that misbehave; the product never does.
SpawnOptions shell(std::string script, ChildStream out = ChildStream::null(), ChildStream err = ChildStream::null()) {
  // The argument list holds only what follows the program name, and the last field is the extra
  // environment, empty unless a test fills it in.
  return SpawnOptions{"/bin/sh", {"-c", std::move(script)}, out, err, {}};
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ChildProcess, ExitStatusesPrintAsCodeOrSignal) {
  // In the last row $$ is the shell's own pid, so the shell ends itself by SIGTERM, which is 15 on
  // Linux.
  const std::pair<const char*, const char*> cases[] = {
      {"exit 0", "exit code: 0"},
      {"exit 3", "exit code: 3"},
      {"kill -TERM $$", "signal: 15"},
  };
  for (const auto& [script, text] : cases) {
    auto child = ChildProcess::spawn(shell(script));
    ASSERT_TRUE(child.has_value()) << display_message(child.error());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->text(), text) << script;
    EXPECT_EQ(status->success(), std::string_view(script) == "exit 0");
    // A reaped child keeps answering with the same status.
    EXPECT_EQ(child->try_wait().value(), *status);
  }
}

TEST(ChildProcess, TryWaitKillAndWaitForARunningChild) {
  auto child = ChildProcess::spawn(shell("sleep 30"));
  ASSERT_TRUE(child.has_value());
  EXPECT_GT(child->id(), 0);
  // Two layers: the outer value says the query worked, the inner nullopt that the child is still
  // running.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_EQ(child->wait_for(20ms).value(), std::nullopt);
  ASSERT_TRUE(child->kill().has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "signal: 9");
  // Killing a child that has been reaped is an error, never a signal to a reused pid.
  EXPECT_FALSE(child->kill().has_value());
}

TEST(ChildProcess, StdoutPipeGivesLinesWithTheirFeedThenTheRestAtTheEnd) {
  auto child = ChildProcess::spawn(shell("printf 'READY http://x\\nsecond\\nno-feed'", ChildStream::pipe()));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->has_stdout_pipe());
  EXPECT_EQ(child->read_stdout_line(5s).value(), "READY http://x\n");
  EXPECT_EQ(child->read_stdout_line(5s).value(), "second\n");
  EXPECT_EQ(child->read_stdout_line(5s).value(), "no-feed");
  // An empty string marks the end of the stream; a blank line would come back as "\n".
  EXPECT_EQ(child->read_stdout_line(5s).value(), "");
  EXPECT_TRUE(child->wait().value().success());
}

TEST(ChildProcess, ReadingASilentChildEndsAtTheLimit) {
  auto child = ChildProcess::spawn(shell("sleep 30", ChildStream::pipe()));
  ASSERT_TRUE(child.has_value());
  auto line = child->read_stdout_line(50ms);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().variant_name(), "TimedOut");
  (void)child->kill();
  (void)child->wait();
  // Without a pipe there is nothing to read.
  auto quiet = ChildProcess::spawn(shell("exit 0"));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_FALSE(quiet->read_stdout_line(10ms).has_value());
  (void)quiet->wait();
}

TEST(ChildProcess, BothStreamsIntoOneFileKeepTheirOrderAndTheEnvironmentIsPassed) {
  testing::TempDir dir;
  const auto path = dir.path() / "child.log";
  std::ofstream(path) << "old content that must go\n";
  auto out = create_log_file(path);
  ASSERT_TRUE(out.has_value());
  // Both streams need one common write position. With two positions starting at 0, "two" would
  // overwrite "one".
  auto err = out->duplicate();
  ASSERT_TRUE(err.has_value());
  auto options = shell("echo one; echo two >&2; echo \"$PELLOCK_TEST_VALUE\"", ChildStream::to_file(*out),
                       ChildStream::to_file(*err));
  options.extra_env = {"PELLOCK_TEST_VALUE=three"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->wait().value().success());
  EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");
  EXPECT_EQ(out->read_from_start().value(), "one\ntwo\nthree\n");
}

TEST(ChildProcess, DiscardedStderrNeverHoldsTheChildUp) {
  // Far more than a pipe buffer: a child writing into a pipe nobody reads would block.
  auto child = ChildProcess::spawn(shell("head -c 1000000 /dev/zero >&2; exit 4"));
  ASSERT_TRUE(child.has_value());
  // The limit turns a blocked child into a failed test instead of a hang. Exit code 4 proves the
  // shell got past head.
  auto status = child->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->text(), "exit code: 4");
}

TEST(ChildProcess, FailuresToStartAreIoErrors) {
  auto missing = ChildProcess::spawn(SpawnOptions{"/nonexistent/program", {}, {}, {}, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().variant_name(), "NotFound");

  // A link at a log file's name is replaced by the new file; its target stays untouched.
  testing::TempDir dir;
  // The link dangles on purpose: opening through it would create "target", which the last check
  // would notice.
  std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link");
  auto replaced = create_log_file(dir.path() / "link");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "link"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

TEST(ChildProcess, RunsSideBySideEachKeepTheLogFileTheyMade) {
  testing::TempDir dir;
  const auto path = dir.path() / "shared.log";
  std::atomic<int> failures{0};
  auto make = [&](char mark) {
    for (int i = 0; i < 300; ++i) {
      auto file = create_log_file(path);
      if (!file) {
        ++failures;
        continue;
      }
      // The file must hold exactly this thread's one mark. Had both threads ended up with the same
      // file, the read could give two bytes or the other's letter. A failed read becomes "" and
      // counts as a failure too.
      if (::write(file->get(), &mark, 1) != 1 || file->read_from_start().value_or("") != std::string(1, mark))
        ++failures;
    }
  };
  std::thread a(make, 'a');
  std::thread b(make, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  // After 600 creations the folder holds one entry, shared.log itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary name left
}

TEST(ChildProcess, OwnExecutablePathIsTheRunningProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  // Ties the test to the name of the test binary: renaming that target means changing this string.
  EXPECT_EQ(path->filename(), "velmar_tests");
}

}  // namespace
}  // namespace velmar::platform
