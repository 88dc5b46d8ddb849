#include "shell/window_events.hpp"

#include "shell/frame_scheme.hpp"
#include "support/log.hpp"

namespace velmar::shell {

bool handle_window_event(RunningShell& app, std::string_view label, WindowEventKind kind) {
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
    // Main's page alone decides: a session window must not take this as its own close.
    app.emit_to("main", kCloseRequestedEvent, nullptr);
    return true;
  }
  // A session window whose page holds a session stops it before it goes; its page destroys
  // the window. Any other page (not loaded, the agreement) lets the close happen.
  if (label.starts_with(kSessionWindowPrefix) && app.close_intercepted(label)) {
    app.emit_to(label, kWindowCloseRequestedEvent, nullptr);
    return true;
  }
  return false;
}

}  // namespace velmar::shell
