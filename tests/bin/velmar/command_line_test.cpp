// The velmar program's own command line, run as a user runs it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_manifest.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace velmar {
namespace {

// The folders a run would make, none of them there yet.
struct Home {
  Home() {
    std::filesystem::create_directories(home / "rt");
    std::filesystem::permissions(home / "rt", std::filesystem::perms::owner_all);
  }
  testing::ProcessOutput run(const std::vector<std::string>& args) const {
    return testing::run_process(
        VELMAR_EXECUTABLE, args,
        {"DISPLAY=", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_STATE_HOME=" + (home / "state").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
         "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_RUNTIME_DIR=" + (home / "rt").string()});
  }
  std::string made() const {
    std::string made;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (entry.path() != home / "rt") made += entry.path().lexically_relative(home.path()).string() + " ";
    }
    return made;
  }
  testing::TempDir home;
};

// Asked for its usage, velmar prints it and ends with 0, having started nothing: with no display
// to fail on, no folder of its own made, no instance guard taken.
TEST(VelmarCommandLine, HelpPrintsTheUsageAndStartsNothing) {
  const std::vector<std::vector<std::string>> asks{
      {"--help"}, {"-h"}, {"--from-autostart", "--help"}, {"--version", "--help"}};
  std::string first;
  for (const auto& args : asks) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
    Home home;
    const auto r = home.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("用法: velmar [选项]\n")) << r.out;
    for (const char* named : {"--from-autostart", "-h, --help", "--version", "REMOTE_RENDEZVOUS_ENDPOINT",
                              "REMOTE_HOST_RENDEZVOUS_ENDPOINT", "远程服务"}) {
      EXPECT_NE(r.out.find(named), std::string::npos) << named;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(home.made(), "");
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first);
  }
}

// Asked for its version, velmar prints the version the about card shows and ends, having started
// nothing.
TEST(VelmarCommandLine, VersionPrintsTheVersionAndStartsNothing) {
  const std::vector<std::vector<std::string>> asks{{"--version"}, {"--from-autostart", "--version"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args.front());
    Home home;
    const auto r = home.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "velmar " + std::string(shell::kAppVersion) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(home.made(), "");
  }
}

}  // namespace
}  // namespace velmar
