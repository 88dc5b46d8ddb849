#include "lib/window_events.hpp"

#include "support/log.hpp"

namespace velmar::lib {

bool handle_window_event(AppHandle& app, std::string_view label, WindowEventKind kind) {
  if (kind != WindowEventKind::CloseRequested) return false;
  if (label == "connection-approval") {
    app.hide_window(label);
    return true;
  }
  if (label == "main") {
    auto log = support::logger("velmar_lib");
    if (log->should_log(spdlog::level::info)) {
      log->info("主窗口收到 CloseRequested，交由前端确认关闭行为: label={}", label);
    }
    app.emit_all(kCloseRequestedEvent, nullptr);
    return true;
  }
  // A session window stops its session before it goes: its page decides and destroys it.
  if (label.starts_with("remote-session-")) {
    app.emit_to(label, kCloseRequestedEvent, nullptr);
    return true;
  }
  return false;
}

}  // namespace velmar::lib
