#include "platform/single_instance.hpp"

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::platform {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;

std::filesystem::path private_dir(const testing::TempDir& t) {
  auto d = t / "rt";
  std::filesystem::create_directory(d);
  std::filesystem::permissions(d, std::filesystem::perms::owner_all);
  return d;
}

TEST(SingleInstance, ALaterStartHandsItsCommandLineToTheFirst) {
  testing::TempDir t;
  const auto dir = private_dir(t);
  auto first = SingleInstance::acquire({"--first"}, dir);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
  auto received = std::async(std::launch::async, [&] {
    std::optional<ForwardedLaunch> got;
    eventually(
        [&] {
          got = first->accept_one();
          return got.has_value();
        },
        5s);
    return got;
  });
  auto second = SingleInstance::acquire({"--from-autostart", "x y"}, dir);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  auto launch = received.get();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->arguments, (std::vector<std::string>{"--from-autostart", "x y"}));
  EXPECT_EQ(launch->working_directory, std::filesystem::current_path().string());
}

TEST(SingleInstance, AStaleSocketIsReplacedAndAnOpenFolderIsRefused) {
  testing::TempDir t;
  const auto dir = private_dir(t);
  {
    // A socket file left by a primary that died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (dir / "velmar.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto primary = SingleInstance::acquire({}, dir);
  ASSERT_TRUE(primary) << primary.error().message;
  EXPECT_EQ(primary->role(), SingleInstance::Role::Primary);

  auto open = t / "open";
  std::filesystem::create_directory(open);
  std::filesystem::permissions(open, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  auto refused = SingleInstance::acquire({}, open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SingleInstanceError::Kind::Unavailable);
}

// A held lock never makes a second primary: a primary that does not answer in time fails the
// start, one that answers late (its loop was busy beyond the old 2 s) still gets the hand-over,
// and a lock that comes free is taken.
TEST(SingleInstance, AHeldLockMakesNoSecondPrimary) {
  testing::TempDir t;
  const auto dir = private_dir(t);
  std::optional<SingleInstance> first = *SingleInstance::acquire({}, dir);
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary);

  auto silent = SingleInstance::acquire({}, dir, std::chrono::milliseconds(600));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, SingleInstanceError::Kind::HandOverFailed) << silent.error().message;
  while (first->accept_one()) {
  }  // the silent start's connection

  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return first->accept_one().has_value();
  });
  auto second = SingleInstance::acquire({"--late"}, dir, std::chrono::seconds(20));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  EXPECT_TRUE(late.get());

  auto ending = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
  });
  auto third = SingleInstance::acquire({}, dir, std::chrono::seconds(20));
  ending.get();
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->role(), SingleInstance::Role::Primary);
}

// Without XDG_RUNTIME_DIR the guard must not live in a folder of /tmp that another user can make
// first: here /tmp/velmar-<uid> belongs to someone else and is open to all, as another user
// would leave it. Run in a child with a /tmp of its own, so that no other program on this
// machine meets that folder.
TEST(SingleInstance, WithoutARuntimeFolderTheGuardIgnoresAForeignFolderInTmp) {
  constexpr int kNoNamespace = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      ::_exit(kNoNamespace);
    const std::string foreign = "/tmp/velmar-" + std::to_string(::getuid());
    if (::mkdir(foreign.c_str(), 0777) != 0 || ::chmod(foreign.c_str(), 0777) != 0 ||
        ::chown(foreign.c_str(), 65534, 65534) != 0)
      ::_exit(2);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", "/tmp/own-cache", 1);
    auto first = SingleInstance::acquire({"--first"});
    if (!first || first->role() != SingleInstance::Role::Primary) ::_exit(3);
    auto received = std::async(std::launch::async, [&] {
      std::optional<ForwardedLaunch> got;
      eventually(
          [&] {
            got = first->accept_one();
            return got.has_value();
          },
          5s);
      return got;
    });
    auto second = SingleInstance::acquire({"--second"}, std::nullopt, std::chrono::seconds(5));
    if (!second || second->role() != SingleInstance::Role::Secondary) ::_exit(4);
    auto launch = received.get();
    if (!launch || launch->arguments != std::vector<std::string>{"--second"}) ::_exit(5);
    // The guard's files are in the user's own cache folder, none in the foreign one.
    struct stat st {};
    if (::lstat("/tmp/own-cache/com.lunder.velmar/run/velmar.lock", &st) != 0 || (st.st_mode & 077) != 0) ::_exit(6);
    if (::lstat((foreign + "/velmar.lock").c_str(), &st) == 0) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace for a private /tmp";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1-7: the step of the child that failed";
}

TEST(SingleInstance, TheGuardsFolderIsTheRuntimeFolderElseAPrivateOneInTheCache) {
  testing::TempDir t;
  support::MapEnvironment env{{"XDG_RUNTIME_DIR", (t / "rt").string()}, {"XDG_CACHE_HOME", (t / "cache").string()}};
  EXPECT_EQ(single_instance_dir(env).value(), t / "rt");
  env.set("XDG_RUNTIME_DIR", "relative");
  // A folder the user's tools left open is made private.
  std::filesystem::create_directories(t / "cache" / "com.lunder.velmar" / "run");
  std::filesystem::permissions(t / "cache" / "com.lunder.velmar" / "run", std::filesystem::perms::all);
  EXPECT_EQ(single_instance_dir(env).value(), t / "cache" / "com.lunder.velmar" / "run");
  EXPECT_EQ(std::filesystem::status(t / "cache" / "com.lunder.velmar" / "run").permissions(),
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace velmar::platform
