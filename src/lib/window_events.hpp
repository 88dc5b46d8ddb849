#pragma once
// Close requests of the two configured windows: the approval window hides instead of closing,
// the main window and the session windows stay and ask their page (app://close-requested);
// every other window closes.

#include <string_view>

#include "lib/app_handle.hpp"

namespace velmar::lib {

inline constexpr std::string_view kCloseRequestedEvent = "app://close-requested";

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Destroyed };

// Called on the GTK thread for every window event; true when the close must be prevented.
bool handle_window_event(AppHandle& app, std::string_view label, WindowEventKind kind);

}  // namespace velmar::lib
