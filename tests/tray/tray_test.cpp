/*
 * Checks how tray icon and menu events act on the shell. Each test builds a shell through the
 * fixture, wraps it in a TrayTarget and passes events straight to the handlers, so no real tray
 * icon is clicked. The results are read from the main window's visibility, the requested exit
 * code, the stop counter and the captured log.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "testing/shell_fixture.hpp"

namespace velmar::tray {
namespace {

using platform::TrayButtonState;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using platform::TrayMouseButton;

class TrayTest : public testing::ShellFixture {};

// Stands in for the session service's stop-every-session helper, which a later part provides.
class CountingState final : public lib::ManagedState {
 public:
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override {
    ++stops;
    // This text comes back at the end of the log line that the quit test expects.
    if (fail) co_return std::unexpected(std::string("会话停止失败"));
    co_return std::expected<void, std::string>{};
  }
  // Atomic, so a stop may be counted on a different thread from the one that reads it.
  std::atomic<int> stops{0};
  bool fail = false;
};

TEST_F(TrayTest, OnlyAReleasedLeftClickShowsTheMainWindow) {
  make_shell();
  // The state getter stays empty because icon events are tested here without any managed state.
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
    // Hides the window again for each case; otherwise the first one, which shows it, would make
    // the second fail.
    shell->minimize_to_tray();
    on_tray_icon_event(target, c.event);
    EXPECT_EQ(shell->window_state("main")->visible, c.shows) << static_cast<int>(c.event.kind);
  }
}

TEST_F(TrayTest, MenuIdsAreComparedExactlyAndQuitRunsOnce) {
  make_shell();
  auto state = std::make_shared<CountingState>();
  state->fail = true;  // a failing stop still exits
  shell->manage_state(state);
  TrayTarget target{shell.get(), [this] { return shell->managed_state(); }};
  // Near misses in letter case or with a trailing space must neither show the window nor, as
  // checked after the loop, request an exit.
  for (const char* id : {"Show", "show ", "QUIT", "quit "}) {
    shell->minimize_to_tray();
    on_tray_menu_event(target, id);
    EXPECT_FALSE(shell->window_state("main")->visible) << id;
  }
  EXPECT_FALSE(shell->requested_exit());
  on_tray_menu_event(target, "show");
  EXPECT_TRUE(shell->window_state("main")->visible);

  support::ScopedLogCapture capture;
  on_tray_menu_event(target, "quit");
  // Sent before the first quit has been pumped to its end, so the counter below must still read 1.
  on_tray_menu_event(target, "quit");
  ASSERT_TRUE(testing::pump_until([&] { return shell->requested_exit().has_value(); }));
  EXPECT_EQ(*shell->requested_exit(), 0);
  EXPECT_EQ(state->stops.load(), 1);
  // Comparing the whole list also proves that the failure is logged once, not once per quit event.
  EXPECT_EQ(capture.sink().texts("velmar_lib::tray"),
            std::vector<std::string>{"托盘退出时远程会话停止失败，仍将退出应用: 会话停止失败"});
}

}  // namespace
}  // namespace velmar::tray
