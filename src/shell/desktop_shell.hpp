#pragma once
// The desktop shell: GTK windows with one WebKit view each, the app:// origin served from the
// embedded page, and the page bridge (its security boundary: the core names the calling window,
// each window has its own token and message handler, only our origin may call, foreign
// navigation goes to the system's handler). Everything here runs on the GTK thread unless a
// method says otherwise.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_manifest.hpp"
#include "shell/command_handler.hpp"
#include "shell/running_shell.hpp"
#include "shell/updater.hpp"

namespace velmar::shell {

// The parts that need a desktop session this machine may not have; tests replace them.
struct ShellSeams {
  // Opens an address or a folder in the system's default handler; a failure is a text.
  std::function<std::expected<void, std::string>(const std::string& uri)> open_uri;
  // The folder chooser; nothing when the user cancels.
  std::function<std::optional<std::string>(const std::string& title)> choose_folder;
};

struct ShellOptions {
  AppManifest manifest;
  CommandHandler* handler = nullptr;    // outlives the shell
  support::Runtime* runtime = nullptr;  // outlives the shell
  std::vector<std::string> launch_arguments;
  std::filesystem::path data_dir;   // settings.json and the pages' storage
  std::filesystem::path cache_dir;  // the web view's cache: what can be made again
  // Where files the page downloads (object URLs of its own) are saved; empty: downloads refused.
  std::filesystem::path download_dir;
  std::unique_ptr<Updater> updater;
  bool automation = false;  // WebDriver may drive the main window; developer builds only
  ShellSeams seams;         // empty members: the system's handlers
  // A session window's frame poll with nothing newer is held this long before its empty
  // answer, and answered as soon as a newer picture is announced: a still picture then costs
  // one request a second instead of twenty. Below the page's 5 s fetch limit.
  std::chrono::milliseconds frame_hold{1000};
};

struct WindowState {
  bool visible = false;
  bool skip_taskbar = false;
  bool keep_above = false;
  bool resizable = false;
  bool decorated = false;
  std::vector<int> icon_widths;  // the window's own icons; none: the default icon
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

// A source of the shell's event loop; dropping it removes the source. Drop it before the shell.
class LoopWatch {
 public:
  virtual ~LoopWatch() = default;
};

class DesktopShell : public RunningShell {
 public:
  // gtk_init_check must have succeeded.
  static std::unique_ptr<DesktopShell> create(ShellOptions options);
  ~DesktopShell() override;

  // Creates the windows of the manifest.
  virtual void create_configured_windows() = 0;
  // Runs the event loop until request_exit; returns the requested code.
  virtual int run() = 0;
  // Calls on_readable on the GTK thread whenever fd can be read, while the watch lives.
  virtual std::unique_ptr<LoopWatch> watch_readable(int fd, std::function<void()> on_readable) = 0;
  // SIGTERM and SIGINT ask for an exit with 0 (request_exit), while the watch lives.
  virtual std::unique_ptr<LoopWatch> exit_on_termination_signals() = 0;
  // The close button of a window, as the window manager would press it.
  virtual void request_close(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
  // The code of the exit asked for so far, if any.
  virtual std::optional<int> requested_exit() const = 0;
  // Set when the page asked for a restart: the program to start after the shutdown.
  virtual std::optional<std::filesystem::path> restart_executable() const = 0;
  // Runs an async function body in the window's page and hands its JSON result (or the error
  // text) to done, on the GTK thread. For tests and benchmarks.
  virtual void call_page_function(std::string_view label, std::string_view body,
                                  std::function<void(std::expected<std::string, std::string>)> done) = 0;

 protected:
  DesktopShell() = default;
};

// Starts GTK; false (with the reason on standard error) when there is no display.
bool init_gtk(int& argc, char**& argv);

// A native error message box (title "Corvane") with one button; returns once the user has
// closed it. For failures before the application runs; GTK must be up, no shell needed.
void show_error_dialog(std::string_view text);

}  // namespace velmar::shell
