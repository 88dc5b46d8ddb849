#pragma once
// What the GTK shell's two files share: the shell class, its windows and the queue of GTK work.
// Included only by gtk_desktop_shell.cpp and gtk_shell_commands.cpp.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/frame_scheme.hpp"
#include "shell/settings_store.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace velmar::shell::gtk {

using support::Json;

// Where GTK work goes. On the GTK thread (the one that made the shell) it runs at once; from any
// other thread it is queued to that thread's loop, also before the loop runs (set-up) — never run
// on the posting thread, which would touch GTK off its thread. Once the loop has ended, UI work
// is dropped: the windows and the shell are about to go.
struct MainQueue {
  std::thread::id gtk_thread = std::this_thread::get_id();
  std::atomic<bool> ended{false};
};

// Runs `fn` on the GTK thread (see MainQueue).
void run_on_main(const std::shared_ptr<MainQueue>& queue, std::function<void()> fn);

// Answers a request of the page scheme, with the page's security headers; the first takes `bytes`.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& type, GBytes* bytes, bool no_store);
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& type, std::string_view body,
                    bool no_store);

class GtkShell;

struct Window {
  GtkShell* shell = nullptr;
  std::string label;
  std::string token;
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  PendingEvents events;
  bool skip_taskbar = false;
  bool keep_above = false;
  std::pair<int, int> min_size{0, 0};
  std::pair<int, int> last_size{0, 0};
  bool last_maximized = false;
  bool file_drag_over = false;
  // Set by the page while it wants to decide this window's close itself (a session window
  // that has a session to stop); a new document starts without it.
  bool close_intercepted = false;
};

class GtkShell final : public DesktopShell {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  // shell::RunningShell
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool skip) override;
  void show_main_window() override;
  void hide_window(std::string_view label) override;
  void minimize_to_tray() override;
  std::expected<void, std::string> emit_all(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void notify(std::string_view title, std::string_view body, std::function<void(const std::string&)> failed) override;
  void request_exit(int code) override;
  void on_window_destroyed(std::function<void(std::string_view)> listener) override {
    destroyed_listeners_.push_back(std::move(listener));
  }
  bool close_intercepted(std::string_view label) const override {
    const Window* w = find(label);
    return w != nullptr && w->close_intercepted;
  }
  support::Runtime& runtime() override { return *options_.runtime; }
  const std::vector<std::string>& launch_arguments() const override { return options_.launch_arguments; }
  void manage_state(std::shared_ptr<services::ManagedState> state) override {
    std::lock_guard lock(state_mutex_);
    if (!state_) state_ = std::move(state);
  }
  std::shared_ptr<services::ManagedState> managed_state() const override {
    std::lock_guard lock(state_mutex_);
    return state_;
  }

  // DesktopShell
  void create_configured_windows() override;
  int run() override;
  std::unique_ptr<LoopWatch> watch_readable(int fd, std::function<void()> on_readable) override;
  std::unique_ptr<LoopWatch> exit_on_termination_signals() override;
  void request_close(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  std::optional<std::filesystem::path> restart_executable() const override { return restart_; }
  std::optional<WindowState> window_state(std::string_view label) const override;
  std::optional<int> requested_exit() const override {
    if (!exit_asked_) return std::nullopt;
    return exit_code_.load();
  }
  void call_page_function(std::string_view label, std::string_view body,
                          std::function<void(std::expected<std::string, std::string>)> done) override;

 private:
  // The rows of the page commands reach the windows, the settings and the options.
  friend struct ShellCommands;

  Window* find(std::string_view label) const;
  // Posts the operation on the window when one has the label (checked from any thread).
  std::expected<void, std::string> on_window(std::string_view label, std::function<void(Window&)> op);
  Window* create_window(const WindowConfig& config, bool for_automation);
  void build_web_view(Window& w, bool for_automation);
  void build_toplevel(Window& w, const WindowConfig& config);
  bool under_automation() const { return options_.automation && options_.manifest.developer_build; }
  void destroy_window(Window* w);
  static void show_main(Window& w);
  void emit_filtered(std::optional<std::string_view> label, std::string_view event, const Json& payload);
  void on_message(Window* w, JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_command(Window* w, const std::string& name, const Json& args, CommandResponder responder);
  void window_command(Window* caller, const std::string& command, const Json& args, CommandResponder& r);
  void open_uri(const std::string& uri, CommandResponder responder);
  void serve(WebKitURISchemeRequest* request);
  void serve_frame(WebKitURISchemeRequest* request, const std::string& uri);
  // The record of `wanted` read off the GTK thread, the request answered back on it. Adopts a
  // reference to the request. `held_until`: a held poll that finds nothing of its own session
  // is held again until then.
  void answer_frame(WebKitURISchemeRequest* request, std::shared_ptr<services::ManagedState> state, FrameRequest wanted,
                    std::optional<support::SteadyClock::time_point> held_until);
  // Frame polls held until a newer picture is announced or their time is up (GTK thread).
  struct HeldFrame {
    WebKitURISchemeRequest* request = nullptr;  // referenced
    FrameRequest wanted;
    support::SteadyClock::time_point until;
    guint timer = 0;
  };
  // Adopts a reference to the request.
  void hold_frame(WebKitURISchemeRequest* request, FrameRequest wanted, support::SteadyClock::time_point until);
  void release_held_frames(bool answer_all);
  void on_download(WebKitDownload* download);
  void window_geometry_changed(Window* w);
  void connect_file_drops(Window* w);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);

  ShellOptions options_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::function<void(std::string_view)>> destroyed_listeners_;  // GTK thread
  // The labels of windows_, for callers off the GTK thread.
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_asked_{false};
  bool running_ = false;
  bool exit_requested_ = false;
  SettingsStore settings_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<services::ManagedState> state_;
  std::optional<std::filesystem::path> restart_;
  std::vector<std::unique_ptr<HeldFrame>> held_frames_;
  // Work posted to the GTK thread checks this first: the shell may be gone when it runs. Both
  // the check and the destruction happen on the GTK thread.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  void post(std::function<void()> fn) {
    run_on_main(queue_, [alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
      if (alive.lock()) fn();
    });
  }
};

}  // namespace velmar::shell::gtk
