#pragma once
// The real desktop shell in the test process: GTK on the suite's Xvfb, pages from the embedded
// bundle, a private data folder. Waiting helpers turn the GTK loop until a condition holds
// (bounded, so a fault fails instead of hanging).

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/startup_commands.hpp"
#include "shell/app_manifest.hpp"
#include "shell/desktop_shell.hpp"
#include "support/async.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::testing {

// True once GTK runs on a display (the suite's Xvfb); tests skip without one.
bool gtk_available();
// A session bus is there (the suite runs under dbus-run-session with the fake desktop).
bool session_bus_available();

// Turns the GTK loop until pred holds or `limit` has passed; returns pred().
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));
// How long a window's page may take from creation to its first content: a whole web process
// start and the page's script, which on a loaded machine takes far longer than anything else.
inline constexpr std::chrono::milliseconds kPageStartLimit = std::chrono::seconds(120);
void pump_for(std::chrono::milliseconds span);
// The text on the X clipboard now, if any.
std::optional<std::string> clipboard_text();

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A shell with the manifest's windows (no WebDriver); the handler answers startup commands.
  void make_shell(shell::CommandHandler* handler = nullptr);
  // Runs an async function body in a window's page and gives its JSON text or the error.
  std::expected<std::string, std::string> page(std::string_view label, std::string_view body);
  // Waits until the window's page has loaded and said it is ready.
  bool wait_page_ready(std::string_view label);

  TempDir data;
  std::chrono::milliseconds frame_hold{1000};  // the shell's, for make_shell
  support::Runtime runtime{2, 1};
  app::StartupCommandHandler startup_handler;
  std::unique_ptr<shell::DesktopShell> shell;
};

}  // namespace velmar::testing
