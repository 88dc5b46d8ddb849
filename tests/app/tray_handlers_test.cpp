/*
 * Drives the tray handlers with made-up icon and menu events, then drives a real tray item over
 * D-Bus as a panel would. The first two tests call the handlers directly and look at the main
 * window's visibility, the requested exit and the log. The others build a tray from
 * velmar_tray_spec(), wire its icon events or menu choices to the test, and play the host or the
 * watcher from separate bus connections. Replies and registrations arrive through the main
 * context, so nearly every D-Bus step is followed by pumping until a condition holds.
 */
#include "app/tray_handlers.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "shell/tray.hpp"
#include "shell/web_assets.hpp"
#include "support/log.hpp"
#include "testing/shell_fixture.hpp"

namespace velmar::app {
namespace {

using shell::TrayButtonState;
using shell::TrayIconEvent;
using shell::TrayIconEventKind;
using shell::TrayMouseButton;

// Adds nothing of its own: shell, make_shell() and the clean-up come from the base, and the name
// only groups the tests. Each test must call make_shell() before it touches shell.
class TrayTest : public testing::ShellFixture {};

using namespace std::chrono_literals;

// velmar's own tray: its id, picture, tooltip and two items.
shell::TraySpec velmar_tray_spec() {
  shell::TraySpec spec;
  spec.id = "com.lunder.velmar";
  spec.image_png = std::string(shell::WebAssets::app_icon_png());
  spec.tooltip = "Corvane";
  spec.items = {{"show", "显示窗口"}, {"quit", "退出"}};
  return spec;
}

// A StatusNotifier watcher, as a panel's tray host provides one: a connection of its own to the
// bus, served on the main context, that owns the watcher's name while it lives and answers each
// registration, or refuses it.
class Watcher {
 public:
  // The connection is opened from the address and is not the process's shared one, so closing it
  // affects this watcher alone. If it can't be opened, bus_ stays null, nothing is registered and
  // appeared() returns false. The callbacks below are given this as a raw pointer, so the object
  // has to stay where it was built; the tests hold it in a unique_ptr.
  Watcher(const std::string& address, bool refuse) : refuse_(refuse) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr) return;
    // GDBus needs this description to know which methods the object has and to check their
    // arguments. The method declares no output, which is why its answer below carries no value.
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          // Counted before the answer is chosen, so a refused registration counts as well; the
          // refusal test relies on that.
          ++self->asked;
          if (self->refuse_) {
            g_dbus_method_invocation_return_dbus_error(call, "org.kde.StatusNotifierWatcher.Error.Refused",
                                                       "items are not taken");
          } else {
            // A null value is sent as the empty tuple, which matches a method without output
            // arguments.
            g_dbus_method_invocation_return_value(call, nullptr);
          }
        },
        nullptr,
        nullptr,
        {nullptr}};
    // The object is exported before the name is asked for. An item that reacts to the name's
    // appearance calls this path at once, and would get an error if the object came later.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    // Only starts the request: owned turns true later, when the main context runs the callback.
    // The returned id is dropped because the name is given up by closing the connection.
    g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<Watcher*>(data)->owned = true; }, nullptr,
        this, nullptr);
  }
  // Gone from the bus, as a panel that quits: its connection closes and its name goes with it.
  ~Watcher() {
    // The close is explicit because the name's owner entry holds a reference of its own, so
    // dropping ours would not end the connection, and the name would stay taken. The synchronous
    // form returns once the close is done.
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
  }
  // Returns false at once when there is no connection, else pumps for up to 10 s until the name is
  // owned. Call it before counting on the watcher, since the constructor returns before the bus
  // has granted the name.
  bool appeared() {
    return bus_ != nullptr && testing::pump_until([this] { return owned; }, 10s);
  }

  // Registration calls received so far, whether accepted or refused.
  int asked = 0;
  // Set when the name is acquired and not cleared again by this class.
  bool owned = false;

 private:
  bool refuse_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

// Stands in for the session service's stop-every-session helper, which a later part provides.
class CountingState final : public services::ManagedState {
 public:
  // The count goes up before the outcome is chosen, so a failing stop is counted like a good one.
  // The error text is the tail of the log line that the quit test expects.
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override {
    ++stops;
    if (fail) co_return std::unexpected(std::string("会话停止失败"));
    co_return std::expected<void, std::string>{};
  }
  // Atomic, so the test can read it whichever thread the coroutine runs on.
  std::atomic<int> stops{0};
  bool fail = false;
};

// Each row after the first differs from it in button, button state or kind of event, so a handler
// that ignores one of the three fails here. The target's second member stays empty because no menu
// item is run.
TEST_F(TrayTest, OnlyAReleasedLeftClickShowsTheMainWindow) {
  make_shell();
  TrayTarget target{shell.get(), {}};
  struct Case {
    TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Up}, true},
      {{TrayIconEventKind::Click, TrayMouseButton::Left, TrayButtonState::Down}, false},
      {{TrayIconEventKind::Click, TrayMouseButton::Right, TrayButtonState::Up}, false},
      {{TrayIconEventKind::Click, TrayMouseButton::Middle, TrayButtonState::Up}, false},
      {{TrayIconEventKind::DoubleClick, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{TrayIconEventKind::Enter, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{TrayIconEventKind::Move, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{TrayIconEventKind::Leave, TrayMouseButton::Left, TrayButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    // Hides the window again for each row. Without it the window shown by the first row would
    // still be visible in the second, which expects false.
    shell->minimize_to_tray();
    on_tray_icon_event(target, c.event);
    EXPECT_EQ(shell->window_state("main")->visible, c.shows) << static_cast<int>(c.event.kind);
  }
}

// Near misses in case or with a trailing space must do nothing, then the exact ids must work. Quit
// comes last, as it requests the exit that the earlier check needs to be absent.
TEST_F(TrayTest, MenuIdsAreComparedExactlyAndQuitRunsOnce) {
  make_shell();
  auto state = std::make_shared<CountingState>();
  state->fail = true;  // a failing stop still exits
  shell->manage_state(state);
  // The target gets the managed state through a callable, here reading the one registered with the
  // shell a line earlier.
  TrayTarget target{shell.get(), [this] { return shell->managed_state(); }};
  for (const char* id : {"Show", "show ", "QUIT", "quit "}) {
    shell->minimize_to_tray();
    on_tray_menu_event(target, id);
    EXPECT_FALSE(shell->window_state("main")->visible) << id;
  }
  // Shows that neither "QUIT" nor "quit " was taken for quit.
  EXPECT_FALSE(shell->requested_exit());
  on_tray_menu_event(target, "show");
  EXPECT_TRUE(shell->window_state("main")->visible);

  // Installed before the first quit, so that the failure's log line is caught.
  support::ScopedLogCapture capture;
  // Both quits are sent before the main context is pumped, like two fast clicks on the item.
  on_tray_menu_event(target, "quit");
  on_tray_menu_event(target, "quit");
  // The exit is requested only after the stop has ended, so it has to be pumped for. A fatal
  // assertion, because the next line dereferences the optional.
  ASSERT_TRUE(testing::pump_until([&] { return shell->requested_exit().has_value(); }));
  EXPECT_EQ(*shell->requested_exit(), 0);
  EXPECT_EQ(state->stops.load(), 1);
  // The whole list is compared: one stop and one line, so the second quit neither stops the
  // sessions again nor logs again.
  EXPECT_EQ(capture.sink().texts("velmar_lib::tray"),
            std::vector<std::string>{"托盘退出时远程会话停止失败，仍将退出应用: 会话停止失败"});
}

// The tray as the desktop's StatusNotifier host sees it (the suite's fake desktop is the
// watcher): the host's Activate is the left click that brings the main window back, and the
// exported menu's "clicked" runs the item.
TEST_F(TrayTest, TheHostsActivateShowsTheMainWindowAndItsMenuRunsTheItems) {
  if (!testing::session_bus_available()) GTEST_SKIP() << "no session bus";
  make_shell();
  std::vector<std::string> chosen;
  TrayTarget target{shell.get(), {}};
  shell::TraySpec spec = velmar_tray_spec();
  spec.on_menu_event = [&](std::string_view id) { chosen.emplace_back(id); };
  // The target is captured by value, so the callback keeps its own copy; the shell it points to
  // must still outlive the tray.
  spec.on_icon_event = [target](const shell::TrayIconEvent& e) { on_tray_icon_event(target, e); };
  auto tray = shell::make_tray(std::move(spec));
  ASSERT_TRUE(tray) << tray.error();

  // g_bus_get_sync returns the process's shared session connection, and its unique name is the
  // address that the host's calls below go to. The name is copied into a string before the
  // reference is released.
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  const std::string item = g_dbus_connection_get_unique_name(own);
  g_object_unref(own);
  // The host: a connection of its own.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A second connection makes the calls travel through the bus, as those of another process would.
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  ASSERT_NE(host, nullptr);
  // Sends one method call and returns the printed reply, or "error: " and the message, so that a
  // failed call shows its reason in the comparison. The call is asynchronous and the main context
  // is pumped meanwhile; a synchronous call would stop the loop that this process needs to answer
  // it.
  auto call = [&](const char* path, const char* iface, const char* method, GVariant* args) -> std::string {
    struct Reply {
      bool done = false;
      std::string text;
    } reply;
    g_dbus_connection_call(
        host, item.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          GError* err = nullptr;
          GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
          if (v != nullptr) {
            // Printed without type annotations, so a reply that carries no values reads "()".
            gchar* t = g_variant_print(v, FALSE);
            r->text = t;
            g_free(t);
            g_variant_unref(v);
          } else {
            r->text = std::string("error: ") + err->message;
            g_error_free(err);
          }
          r->done = true;
        },
        &reply);
    EXPECT_TRUE(testing::pump_until([&] { return reply.done; }));
    return reply.text;
  };

  // SecondaryActivate is the protocol's middle click; the two integers it takes are screen
  // coordinates.
  shell->minimize_to_tray();
  EXPECT_EQ(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 5, 5)),
            "()");
  // There is no event to wait for when nothing should happen, so a wrong reaction gets 100 ms to
  // show up.
  testing::pump_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(shell->window_state("main")->visible) << "a middle click shows nothing";
  EXPECT_EQ(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5)), "()");
  EXPECT_TRUE(testing::pump_until([&] { return shell->window_state("main")->visible; }));

  const auto menu = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  EXPECT_NE(menu.find("/MenuBar"), std::string::npos) << menu;
  const gchar* all_properties[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty list of names asks
  // for all properties.
  const auto layout =
      call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, all_properties));
  const auto show = layout.find("显示窗口"), quit = layout.find("退出");
  EXPECT_TRUE(show != std::string::npos && quit != std::string::npos && show < quit) << layout;
  // Item ids follow the order in the spec from 1, so 2 is quit and 1 is show.
  EXPECT_EQ(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", 2, "clicked", g_variant_new_string(""), 0u)),
            "()");
  // Another event type on the show item must be answered but run nothing.
  EXPECT_EQ(call("/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", 1, "hovered", g_variant_new_string(""), 0u)),
            "()");
  // Compared without more pumping: the click on 2 must have run by now and the hover on 1 must
  // have added nothing.
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
  // The property lists pictures as width, height and bytes, so "(32, 32," finds a 32 by 32 one. On
  // failure only the first 80 characters are printed, as the pixels are long.
  const auto icon = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  EXPECT_NE(icon.find("(32, 32,"), std::string::npos) << icon.substr(0, 80);
  tray->reset();
  g_object_unref(host);
}

// A session bus of the test's own (a dbus-daemon), ended with the test, a failed assertion's
// early return included: left running, it would hold the test's output open.
class PrivateBus {
 public:
  // Starts the daemon and reads the address it prints first, waiting up to 10 s. The two ways to
  // fail stay apart: with no process started() is false and the tests skip, while a daemon that
  // prints no address leaves address() empty and the tests fail.
  PrivateBus() {
    // With --nofork the daemon stays the spawned child, so the destructor's kill reaches it.
    auto daemon = platform::ChildProcess::spawn({"/usr/bin/dbus-daemon",
                                                 {"--session", "--nofork", "--print-address"},
                                                 platform::ChildStream::pipe(),
                                                 platform::ChildStream::null(),
                                                 {}});
    if (!daemon) return;
    daemon_.emplace(std::move(*daemon));
    // Cuts the line's newline off. Without one, find gives npos and substr keeps the whole line.
    if (auto line = daemon_->read_stdout_line(10s); line) address_ = line->substr(0, line->find('\n'));
  }
  ~PrivateBus() {
    if (!daemon_) return;
    (void)daemon_->kill();
    (void)daemon_->wait();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool started() const { return daemon_.has_value(); }
  // Empty when the daemon did not say where it listens.
  const std::string& address() const { return address_; }

 private:
  std::optional<platform::ChildProcess> daemon_;
  std::string address_;
};

// A panel that restarts: the item registers with each watcher that appears (once each), and a
// watcher's refusal is logged.
TEST_F(TrayTest, TheItemRegistersWithEveryWatcherThatAppearsAndLogsARefusal) {
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started";
  ASSERT_FALSE(bus.address().empty());
  const std::string address = bus.address();
  make_shell();
  support::ScopedLogCapture capture;

  // The first watcher owns its name before the tray is made; the later two appear while the tray
  // is already running.
  auto first = std::make_unique<Watcher>(address, false);
  ASSERT_TRUE(first->appeared());
  shell::TraySpec spec = velmar_tray_spec();
  spec.bus_address = address;
  auto tray = shell::make_tray(std::move(spec));
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE(testing::pump_until([&] { return first->asked == 1; }, 10s));
  // The name must be free before the next watcher asks for it. Otherwise that one would queue
  // behind this one and its appeared() would time out.
  first.reset();

  auto second = std::make_unique<Watcher>(address, false);
  ASSERT_TRUE(second->appeared());
  EXPECT_TRUE(testing::pump_until([&] { return second->asked == 1; }, 10s)) << "the item did not register again";
  second.reset();

  auto refusing = std::make_unique<Watcher>(address, true);
  ASSERT_TRUE(refusing->appeared());
  // A watcher that went away before it answered may have been logged too; the refusal must be there.
  const std::string refusal = "系统托盘注册被拒绝: items are not taken";
  // Counts the exact refusal instead of comparing the whole log, so other lines from this category
  // do no harm, but a second refusal would.
  EXPECT_TRUE(testing::pump_until(
      [&] { return std::ranges::count(capture.sink().texts("velmar_lib::shell"), refusal) == 1; }, 10s))
      << ::testing::PrintToString(capture.sink().texts("velmar_lib::shell"));
  // Leaves time for a repeated registration, which would raise asked to 2.
  testing::pump_for(200ms);
  EXPECT_EQ(refusing->asked, 1);

  tray->reset();
  refusing.reset();
}

// velmar started before the panel, as at login: with no watcher on the bus the tray is the
// fallback, and once the desktop's watcher appears (the fake desktop, started later) the item of
// its own registers with it, and the host's Activate on it is the left click that shows the
// main window.
TEST_F(TrayTest, APanelThatStartsLaterGetsTheItemOfItsOwn) {
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started";
  ASSERT_FALSE(bus.address().empty());
  const std::string address = bus.address();
  make_shell();
  TrayTarget target{shell.get(), {}};
  shell::TraySpec spec = velmar_tray_spec();
  spec.on_icon_event = [target](const shell::TrayIconEvent& e) { on_tray_icon_event(target, e); };
  spec.bus_address = address;
  auto tray = shell::make_tray(std::move(spec));
  ASSERT_TRUE(tray) << tray.error();
  // Lets the tray settle on a bus without a watcher before the desktop starts, so that the late
  // arrival is really what is tested.
  testing::pump_for(200ms);

  // The environment entry points the fake desktop at the private bus, and its piped output tells
  // the test which item registered.
  auto desktop = platform::ChildProcess::spawn({FAKE_DESKTOP_BUS,
                                                {},
                                                platform::ChildStream::pipe(),
                                                platform::ChildStream::null(),
                                                {"DBUS_SESSION_BUS_ADDRESS=" + address}});
  ASSERT_TRUE(desktop) << "the fake desktop did not start";
  // It ends with the test too, as the bus does.
  struct Ends {
    // A reference, so this must be declared after desktop. Being destroyed first, it also ends the
    // desktop before the private bus goes.
    decltype(desktop)& child;
    ~Ends() {
      (void)child->kill();
      (void)child->wait();
    }
  } desktop_ends{desktop};
  std::string item;  // "ITEM <bus name> <path>", as the watcher was asked
  EXPECT_TRUE(testing::pump_until(
      [&] {
        // The read waits only 20 ms, so that the main context keeps being pumped between attempts;
        // the registration may depend on it.
        auto said = desktop->read_stdout_line(20ms);
        // Drops the 5 characters of "ITEM " and the newline. For "ITEM :1.2 /StatusNotifierItem\n"
        // the last character kept is at 28, so the length is 28 - 4 = 24 and the result is ":1.2
        // /StatusNotifierItem".
        if (said && said->starts_with("ITEM ")) item = said->substr(5, said->find_last_not_of('\n') - 4);
        return !item.empty();
      },
      10s))
      << "no item registered with the watcher that appeared";
  // Splits at the first space: the bus name before it is called below, the path after it is
  // checked here.
  const auto space = item.find(' ');
  ASSERT_NE(space, std::string::npos) << item;
  EXPECT_EQ(item.substr(space + 1), "/StatusNotifierItem");

  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  shell->minimize_to_tray();
  bool answered = false;
  // The temporary string with the bus name lives until this call returns, which is enough because
  // the message is built before then. An error reply leaves answered false, so the wait below
  // fails.
  g_dbus_connection_call(
      host, item.substr(0, space).c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
      g_variant_new("(ii)", 5, 5), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (v != nullptr) g_variant_unref(v);
        *static_cast<bool*>(data) = v != nullptr;
      },
      &answered);
  EXPECT_TRUE(testing::pump_until([&] { return answered && shell->window_state("main")->visible; }))
      << "the host's Activate did not show the main window";

  tray->reset();
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
}

}  // namespace
}  // namespace velmar::app
