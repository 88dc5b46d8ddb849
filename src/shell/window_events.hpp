#pragma once
// Close requests: the approval window hides instead of closing, the main window stays and asks
// its page (app://close-requested), a session window whose page asked for it stays and asks that
// page (app://window-close-requested); every other window closes.

#include <string_view>

#include "shell/running_shell.hpp"

namespace velmar::shell {

inline constexpr std::string_view kCloseRequestedEvent = "app://close-requested";
// Sent to the one window whose close was asked for.
inline constexpr std::string_view kWindowCloseRequestedEvent = "app://window-close-requested";

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Destroyed };

// Called on the GTK thread for every window event; true when the close must be prevented.
bool handle_window_event(RunningShell& app, std::string_view label, WindowEventKind kind);

}  // namespace velmar::shell
