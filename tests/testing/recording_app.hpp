/*
 * Calls that act on a window go through op(), which checks the label against a fixed set and
 * either appends a line or returns an error; emits, notifications and exit requests are appended
 * without that check. One mutex guards the records, the managed state and the destroy listener, so
 * tasks on the runtime's threads and the test can share the object. Tests read the records as
 * copies and can clear them between phases.
 */
#pragma once
// An application handle without GTK: it records every shell operation (in order, as text) and
// every event, has the windows it is given, and runs commands' tasks on its own run time.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/running_shell.hpp"

namespace velmar::testing {

class RecordingApp final : public shell::RunningShell {
 public:
  // std::less<> lets the set be searched with a string_view without building a string.
  explicit RecordingApp(std::set<std::string, std::less<>> windows = {"main", "connection-approval"},
                        std::vector<std::string> arguments = {})
      : windows_(std::move(windows)), arguments_(std::move(arguments)) {}

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    return op("unminimize", label);
  }
  std::expected<void, std::string> show_window(std::string_view label) override { return op("show", label); }
  std::expected<void, std::string> focus_window(std::string_view label) override { return op("focus", label); }
  void hide_window(std::string_view label) override { (void)op("hide", label); }
  std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool skip) override {
    return op(skip ? "skip_taskbar" : "taskbar", label);
  }
  // The result is dropped, so if the test gave no "main" window this leaves no trace in ops().
  void show_main_window() override { (void)op("show_main", "main"); }
  void minimize_to_tray() override { (void)op("minimize_to_tray", "main"); }
  std::expected<void, std::string> emit_all(std::string_view event, const support::Json& payload) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check: a failed emit shows in ops() but not in events().
    ops_.push_back("emit " + std::string(event));
    if (emit_failure) return std::unexpected(*emit_failure);
    events_.push_back({std::string(event), payload});
    return {};
  }
  void emit_to(std::string_view label, std::string_view event, const support::Json& payload) override {
    std::lock_guard lock(mutex_);
    ops_.push_back("emit_to " + std::string(label) + " " + std::string(event));
    events_.push_back({std::string(event), payload});
  }
  void notify(std::string_view title, std::string_view body, std::function<void(const std::string&)> failed) override {
    // Runs before the lock is taken, so a hook that blocks does not hold up other threads' calls,
    // and the hook may itself read ops().
    if (while_notifying) while_notifying();
    std::lock_guard lock(mutex_);
    ops_.push_back("notify " + std::string(title) + " | " + std::string(body));
    // The callback runs with mutex_ held, so it must not call a method here that locks it.
    if (notify_failure && failed) failed(*notify_failure);
  }
  // Set by a test: emit_all and notify then fail with this reason.
  std::optional<std::string> emit_failure, notify_failure;
  // Set by a test: runs in each notify before it returns (a slow notification server, say).
  std::function<void()> while_notifying;
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    ops_.push_back("exit " + std::to_string(code));
  }
  support::Runtime& runtime() override { return runtime_; }
  void manage_state(std::shared_ptr<services::ManagedState> state) override {
    std::lock_guard lock(mutex_);
    // The first state wins; later ones are ignored.
    if (!state_) state_ = std::move(state);
  }
  std::shared_ptr<services::ManagedState> managed_state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Needs no lock, since the arguments do not change after construction.
  const std::vector<std::string>& launch_arguments() const override { return arguments_; }
  void on_window_destroyed(std::function<void(std::string_view label)> listener) override {
    std::lock_guard lock(mutex_);
    // There is one listener slot, so a second registration replaces the first.
    destroyed_ = std::move(listener);
  }
  // A window gone as the shell reports it, whatever its page did.
  void destroy_window(std::string_view label) {
    std::function<void(std::string_view)> told;
    {
      std::lock_guard lock(mutex_);
      // The listener is copied under the lock and called after it is released, so it can call back
      // into this object. The window set is untouched: has_window answers as before.
      told = destroyed_;
    }
    if (told) told(label);
  }

  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  std::vector<std::pair<std::string, support::Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    ops_.clear();
    events_.clear();
  }

 private:
  std::expected<void, std::string> op(std::string_view what, std::string_view label) {
    std::lock_guard lock(mutex_);
    // An unknown label leaves no record, just the error.
    if (!windows_.contains(label)) return std::unexpected("window not found: " + std::string(label));
    ops_.push_back(std::string(what) + " " + std::string(label));
    return {};
  }

  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> windows_;
  std::vector<std::string> arguments_;
  std::vector<std::string> ops_;
  std::vector<std::pair<std::string, support::Json>> events_;
  std::shared_ptr<services::ManagedState> state_;
  std::function<void(std::string_view)> destroyed_;
  // Declared last and so destroyed first, while the members above still exist.
  support::Runtime runtime_{2, 1};
};

}  // namespace velmar::testing
