#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/input_injector.hpp"
#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::platform {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='GetActive'><arg type='b' direction='out'/></method>"
    "</interface></node>";

// A private session bus (dbus-daemon) with a screen saver on it that answers GetActive from
// a flag, served from a thread of its own.
class ScreenSaverBus {
 public:
  // `silent`: the screen saver takes every question and never answers it.
  static std::unique_ptr<ScreenSaverBus> start(bool silent = false) {
    auto bus = std::unique_ptr<ScreenSaverBus>(new ScreenSaverBus);
    bus->silent_ = silent;
    auto child = ChildProcess::spawn({"/usr/bin/dbus-daemon",
                                      {"--session", "--nofork", "--print-address"},
                                      ChildStream::pipe(),
                                      ChildStream::null(),
                                      {}});
    if (!child) return nullptr;
    bus->daemon_.emplace(std::move(*child));
    auto line = bus->daemon_->read_stdout_line(10s);
    if (!line || line->empty()) return nullptr;
    bus->address_ = line->substr(0, line->find('\n'));
    bus->serve();
    if (!bus->ready_.load()) return nullptr;
    return bus;
  }
  ~ScreenSaverBus() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (daemon_) {
      (void)daemon_->kill();
      (void)daemon_->wait();
    }
  }
  const std::string& address() const { return address_; }
  void set_active(bool active) { active_ = active; }
  int asked() const { return asked_.load(); }
  // Gives up the name: the screen saver is gone from the bus.
  void leave() {
    g_main_context_invoke(
        context_,
        +[](gpointer self) -> gboolean {
          auto* bus = static_cast<ScreenSaverBus*>(self);
          g_bus_unown_name(bus->owner_);
          bus->left_ = true;
          return G_SOURCE_REMOVE;
        },
        this);
    ASSERT_TRUE(eventually([&] { return left_.load(); })) << "the fake screen saver did not leave the bus";
  }

 private:
  ScreenSaverBus() = default;

  void serve() {
    std::atomic<int> state{0};  // 1 ready, 2 failed
    thread_ = std::thread([this, &state] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* node = c ? g_dbus_node_info_new_for_xml(kIntrospection, nullptr) : nullptr;
      static const GDBusInterfaceVTable vtable{
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* invocation, gpointer self) {
            auto* bus = static_cast<ScreenSaverBus*>(self);
            ++bus->asked_;
            if (bus->silent_) {
              bus->unanswered_.push_back(invocation);  // held, never returned
              return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", bus->active_.load()));
          },
          nullptr,
          nullptr,
          {}};
      if (node != nullptr && g_dbus_connection_register_object(c, "/org/freedesktop/ScreenSaver", node->interfaces[0],
                                                               &vtable, this, nullptr, nullptr) != 0) {
        owner_ = g_bus_own_name_on_connection(
            c, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer s) { static_cast<std::atomic<int>*>(s)->store(1); },
            +[](GDBusConnection*, const gchar*, gpointer s) { static_cast<std::atomic<int>*>(s)->store(2); }, &state,
            nullptr);
        while (state.load() == 0) g_main_context_iteration(context_, TRUE);
      } else {
        state = 2;
      }
      ready_ = state.load() == 1;
      started_ = true;
      if (ready_) g_main_loop_run(loop_);
      for (GDBusMethodInvocation* i : unanswered_) g_object_unref(i);
      if (node) g_dbus_node_info_unref(node);
      if (c) g_object_unref(c);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ASSERT_TRUE(eventually([&] { return started_.load(); })) << "the fake screen saver did not start";
  }

  std::optional<ChildProcess> daemon_;
  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint owner_ = 0;
  std::atomic<bool> active_{false};
  std::atomic<int> asked_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> left_{false};
  bool silent_ = false;
  std::vector<GDBusMethodInvocation*> unanswered_;  // the service thread's alone
};

TEST(SessionScreenLockProbe, FollowsTheScreenSaverOfTheSessionBus) {
  auto bus = ScreenSaverBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon could not be started";
  auto probe = open_session_screen_lock_probe(bus->address(), 0ms);  // every call asks for a new answer
  EXPECT_FALSE(probe->locked());
  bus->set_active(true);
  EXPECT_TRUE(eventually([&] { return probe->locked(); }));
  bus->set_active(false);
  EXPECT_TRUE(eventually([&] { return !probe->locked(); }));
  bus->set_active(true);
  EXPECT_TRUE(eventually([&] { return probe->locked(); }));
  bus->leave();
  EXPECT_TRUE(eventually([&] { return !probe->locked(); }));  // no screen saver on the bus
}

// A screen saver that takes the question and never answers: the caller (the host control loop,
// once per input event) never waits for it. Each call reads the last answer while the
// question hangs in the background, and a new question is asked only once one has ended.
TEST(SessionScreenLockProbe, AScreenSaverThatNeverAnswersNeverHoldsTheCaller) {
  auto bus = ScreenSaverBus::start(/*silent=*/true);
  if (!bus) GTEST_SKIP() << "dbus-daemon could not be started";
  auto probe = open_session_screen_lock_probe(bus->address(), 0ms);
  ASSERT_TRUE(eventually([&] { return bus->asked() >= 1; }));
  std::chrono::steady_clock::duration longest{};
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe->locked());
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    ++calls;
    std::this_thread::sleep_for(1ms);
  }
  std::printf("[ figures  ] %d calls, longest %.3f ms\n", calls,
              std::chrono::duration<double, std::milli>(longest).count());
  // Each question waits its 250 ms on the asking thread, one at a time: about six in 1.5 s,
  // never one per call.
  EXPECT_LE(bus->asked(), 10);
  EXPECT_GT(calls, 100);
  // Bounded far above what a read of the last answer costs, and below the 250 ms that a call
  // that waited for the bus would take.
  EXPECT_LT(longest, 100ms);
}

TEST(SessionScreenLockProbe, NoBusMeansNotLocked) {
  EXPECT_FALSE(open_session_screen_lock_probe("unix:path=/nonexistent/velmar-bus")->locked());
}

// A probe per input event: one answer serves a burst of calls.
TEST(SessionScreenLockProbe, AnAnswerServesTheCallsRightAfterIt) {
  auto bus = ScreenSaverBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon could not be started";
  bus->set_active(true);
  auto probe = open_session_screen_lock_probe(bus->address());
  ASSERT_TRUE(eventually([&] { return probe->locked(); }));
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(probe->locked());
  EXPECT_GE(bus->asked(), 1);
  EXPECT_LE(bus->asked(), 5);
}

// A bus that takes the connection and never says a word: the probe neither hangs in the
// handshake nor on later calls, and the screen counts as not locked.
TEST(SessionScreenLockProbe, ASilentBusMeansNotLocked) {
  velmar::testing::TempDir dir;
  const std::string path = (dir / "silent-bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread acceptor([&] {
    while (!stop) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) break;
      accepted.push_back(c);  // held open, never read or written
    }
  });
  {
    auto probe = open_session_screen_lock_probe("unix:path=" + path, 0ms);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(probe->locked());
  }
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  acceptor.join();
  for (int c : accepted) ::close(c);
}

}  // namespace
}  // namespace velmar::platform
