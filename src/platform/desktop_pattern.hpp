#pragma once
// A moving, known picture drawn straight onto the desktop's root window, so that a screen
// capture of an otherwise empty display (a bare X server) always has changing content.

#include <expected>
#include <memory>
#include <string>

namespace velmar::platform {

class DesktopPattern {
 public:
  virtual ~DesktopPattern() = default;  // stops drawing and joins the drawing thread
};

// Draws on the display of DISPLAY from a thread of its own (about 30 pictures a second); the
// error text when no display can be opened.
std::expected<std::unique_ptr<DesktopPattern>, std::string> start_desktop_pattern();

}  // namespace velmar::platform
