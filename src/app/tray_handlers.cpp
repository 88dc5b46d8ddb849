/*
 * Turns tray input into shell calls: showing the main window, or quitting once the sessions have
 * stopped. Both handlers return at once, and the waiting is left to a detached task.
 */
#include "app/tray_handlers.hpp"

#include "support/log.hpp"

namespace velmar::app {

std::atomic<bool> tray_quit_started{false};

support::Awaitable<void> tray_quit_task(shell::RunningShell& app, std::shared_ptr<services::ManagedState> state) {
  auto stopped = co_await state->stop_every_session();
  if (!stopped) support::logger("velmar_lib::tray")->warn("{}{}", kTrayQuitFailure, stopped.error());
  app.request_exit(0);
}

void on_tray_menu_event(const TrayTarget& target, std::string_view id) {
  if (id == kShowItemId) {
    if (target.app->has_window("main")) target.app->show_main_window();
    return;
  }
  if (id != kQuitItemId) return;
  // exchange returns the old value, so the first quit reads false and goes on, while later ones
  // read true and stop here.
  if (tray_quit_started.exchange(true)) return;  // a quit is under way
  auto state = target.managed_state ? target.managed_state() : nullptr;
  if (!state) {
    target.app->request_exit(0);
    return;
  }
  // Detached: the event loop keeps serving windows while the sessions stop.
  auto* app = target.app;
  // The task owns its shared_ptr, which keeps the state alive across the co_await.
  support::spawn_detached(app->runtime().executor(), tray_quit_task(*app, std::move(state)));
}

void on_tray_icon_event(const TrayTarget& target, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::TrayMouseButton::Left &&
      event.state == shell::TrayButtonState::Up && target.app->has_window("main")) {
    target.app->show_main_window();
  }
}

}  // namespace velmar::app
