/*
 * Checks the text of a panic message, where and how it is stored, and how a panic ends start-up.
 * The first test compares panic_message with fixed strings. The next two pass record_panic a map
 * in place of the process environment, so XDG_DATA_HOME steers the file into a temporary folder,
 * and then read back the file or the captured log. The last runs run_app in a forked child, as the
 * panic ends the process.
 */
#include "app/panic_log.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/run_app.hpp"
#include "support/log.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::app {
namespace {

TEST(PanicLog, MessageNamesTheLocationAndATextPayload) {
  struct Case {
    PanicLocation where;
    // Without a payload the message stops after the column, with no trailing colon; with one, a
    // colon and a line break come before the text.
    std::optional<std::string> payload;
    std::string expected;
  } cases[] = {
      {{"src/lib/x.cpp", 12, 5}, std::string("boom"), "panicked at src/lib/x.cpp:12:5:\nboom"},
      {{"a.cpp", 1, 2}, std::nullopt, "panicked at a.cpp:1:2"},
      {{"a.cpp", 3, 4}, std::string("line one\nline two"), "panicked at a.cpp:3:4:\nline one\nline two"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_message(c.where, c.payload), c.expected);
}

TEST(PanicLog, EntriesAreAppendedWholeToAPrivateFileAndNeverThroughALink) {
  testing::TempDir dir;
  support::MapEnvironment env{{"XDG_DATA_HOME", dir.path().string()}};
  const auto path = *panic_log_path(env);
  EXPECT_EQ(path, dir.path() / "com.lunder.velmar" / "logs" / "remote-panic.log");

  record_panic("panicked at a.cpp:1:2:\nfirst", env);
  record_panic("panicked at b.cpp:3:4", env);
  // One line break closes an entry, so the first takes two lines and the second one.
  EXPECT_EQ(testing::read_text_file(path), "panicked at a.cpp:1:2:\nfirst\npanicked at b.cpp:3:4\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link in the file's place is not followed: the entry is lost, the target untouched.
  std::filesystem::remove(path);
  const auto target = dir / "elsewhere";
  { std::ofstream(target) << "keep"; }
  // create_symlink fails if the path exists, hence the removal of the log first.
  std::filesystem::create_symlink(target, path);
  record_panic("panicked at c.cpp:5:6", env);
  EXPECT_EQ(testing::read_text_file(target), "keep");
}

TEST(PanicLog, FileFailuresAreSilentAndTheRecordStillGoesToTheLog) {
  support::ScopedLogCapture capture;
  testing::TempDir dir;
  struct Case {
    std::string name;
    support::MapEnvironment env;
  } cases[] = {
      {"no data folder", support::MapEnvironment{}},
      {"data folder is a file", support::MapEnvironment{{"XDG_DATA_HOME", (dir / "plain-file").string()}}},
  };
  { std::ofstream(dir / "plain-file") << "x"; }
  // The table holds only the path of plain-file, so the file can be made after it but must exist
  // before this loop.
  for (auto& c : cases) {
    capture.sink().clear();
    record_panic("panicked at d.cpp:7:8", c.env);
    EXPECT_EQ(capture.sink().texts("velmar_lib"),
              std::vector<std::string>{"Corvane 未捕获 panic: panicked at d.cpp:7:8"})
        << c.name;
  }
  // With the facility off there is no record, but the file entry is still written.
  support::set_log_level(spdlog::level::off);
  support::MapEnvironment env{{"XDG_DATA_HOME", dir.path().string()}};
  record_panic("panicked at e.cpp:9:9", env);
  // The one record is left from the loop's last round, as nothing cleared the sink since.
  EXPECT_TRUE(capture.sink().texts("velmar_lib").size() == 1);
  EXPECT_EQ(testing::read_text_file(*panic_log_path(env)), "panicked at e.cpp:9:9\n");
}

TEST(PanicLog, AManifestBuilderPanicEndsStartUpWithExitCode101) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "rt");
  std::filesystem::permissions(dir / "rt", std::filesystem::perms::owner_all);
  // The fork keeps the changed environment and the exit out of the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("XDG_RUNTIME_DIR", (dir / "rt").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    RunOptions options;
    options.build_manifest = [](shell::WebAssets) -> shell::AppManifest { panic("manifest constant does not parse"); };
    char name[] = "velmar";
    char* argv[] = {name, nullptr};
    ::_exit(run_app(1, argv, std::move(options)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal, as by abort, fails here; WEXITSTATUS means something only after a
  // normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  const auto entry = testing::read_text_file(dir / "com.lunder.velmar" / "logs" / "remote-panic.log");
  EXPECT_TRUE(entry.starts_with("panicked at ")) << entry;
  EXPECT_NE(entry.find(":\nmanifest constant does not parse\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace velmar::app
