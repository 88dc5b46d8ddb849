/*
 * Drives a desktop shell from a test by turning the default GLib main loop by hand. Page calls
 * answer through callbacks, so they finish only while pump_until runs, and a test that merely
 * sleeps would never see them. A test calls make_shell, waits for the page to be ready and then
 * runs code in it.
 */
#include "testing/shell_fixture.hpp"

#include <gtk/gtk.h>

#include "app/app_context.hpp"

namespace velmar::testing {

bool gtk_available() {
  // GTK is initialised at most once per process and the answer is kept, so setting DISPLAY after
  // the first call changes nothing.
  static const bool ok = [] {
    if (std::getenv("DISPLAY") == nullptr) return false;
    int argc = 0;
    char** argv = nullptr;
    return gtk_init_check(&argc, &argv) != FALSE;
  }();
  return ok;
}

bool session_bus_available() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The loop is turned without blocking, so the limit is still checked when nothing happens; the
    // 2 ms sleep keeps an idle wait from using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

std::optional<std::string> clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

void ShellFixture::SetUp() {
  if (!gtk_available()) GTEST_SKIP() << "no display";
}

void ShellFixture::TearDown() {
  // A page's call may have started a task that holds the shell (a close on the agreement page
  // quits): the workers stop before the shell goes.
  runtime.shutdown();
  shell.reset();
  pump_for(std::chrono::milliseconds(50));
}

void ShellFixture::make_shell(shell::CommandHandler* handler) {
  shell::ShellOptions options;
  options.manifest = app::build_app_context(shell::WebAssets::embedded());
  options.handler = handler != nullptr ? handler : &startup_handler;
  options.runtime = &runtime;
  options.data_dir = data.path();
  options.cache_dir = data.path() / "cache";
  options.download_dir = data.path() / "Downloads";
  options.frame_hold = frame_hold;
  // Links and folder choices get fixed answers, so no test opens a browser or waits on a dialog.
  options.seams.open_uri = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  options.seams.choose_folder = [](const std::string&) -> std::optional<std::string> { return "/tmp"; };
  shell = shell::DesktopShell::create(std::move(options));
  shell->create_configured_windows();
}

std::expected<std::string, std::string> ShellFixture::page(std::string_view label, std::string_view body) {
  std::optional<std::expected<std::string, std::string>> result;
  shell->call_page_function(label, body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
  if (!pump_until([&] { return result.has_value(); })) return std::unexpected(std::string("page did not answer"));
  return *result;
}

bool ShellFixture::wait_page_ready(std::string_view label) {
  // The bridge exists from document start; the page's ready call follows its listeners.
  return pump_until(
      [&] {
        // This call pumps the loop itself, inside the outer pump. An error or a missing answer
        // counts as not ready and is tried again until the limit.
        auto r = page(
            label,
            "return document.readyState === 'complete' && !!window.__app && !!document.querySelector('#root > *');");
        return r && *r == "true";
      },
      kPageStartLimit);
}

}  // namespace velmar::testing
