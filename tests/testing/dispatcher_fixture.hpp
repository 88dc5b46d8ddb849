/*
 * Gives each test a fresh AppState and a dispatcher serving it. SetUp points the home, config and
 * data folders into the test database's directory, fills the state and hands it to the recording
 * app before make_dispatcher serves it. A call then goes through handle_invoke, and its responder
 * passes the answer back through a promise on which the test thread waits. ok() and failure()
 * build on call() and add the expectation about the outcome.
 */
#pragma once
// The dispatcher as the shell reaches it, serving an AppState on a real app.db: calls by
// name with JSON arguments, waiting for the one answer.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "database/session_records.hpp"
#include "platform/secret_protector.hpp"
#include "support/environment.hpp"
#include "testing/app_db.hpp"
#include "testing/recording_app.hpp"

namespace velmar::testing {

// value holds the result when ok is true and the failure's JSON otherwise; a default answer is a
// failure with null.
struct DispatcherAnswer {
  bool ok = false;
  support::Json value;
  bool operator==(const DispatcherAnswer&) const = default;
};

class DispatcherFixture : public ::testing::Test {
 protected:
  using AppState = app::AppState;
  using CommandDispatcher = app::CommandDispatcher;
  using DispatcherOptions = app::DispatcherOptions;
  using CommandCall = shell::CommandCall;
  using CommandContext = shell::CommandContext;
  using CommandResponder = shell::CommandResponder;

  void SetUp() override {
    env_.set("HOME", (app_db_.dir / "home").string());
    env_.set("XDG_CONFIG_HOME", (app_db_.dir / "config").string());
    env_.set("XDG_DATA_HOME", (app_db_.dir / "data").string());
    std::filesystem::create_directories(app_db_.dir / "home");
    state_ = std::make_shared<AppState>();
    state_->db = app_db_.db;
    // The state gets plain pointers here and for the environment, so the fixture has to keep both
    // objects alive as long as the state is used.
    state_->protector = protector_.get();
    state_->environment = &env_;
    app_.manage_state(state_);
    make_dispatcher();
  }
  // Needs state_ to be set. A test may call it again to replace the dispatcher, for instance with
  // its own autostart; the new one serves the same state.
  void make_dispatcher(std::unique_ptr<platform::Autostart> autostart = nullptr) {
    DispatcherOptions options;
    options.environment = &env_;
    options.autostart = autostart ? std::move(autostart)
                                  : platform::make_xdg_autostart(env_, "/opt/Cor vane/velmar", "--from-autostart");
    dispatcher_ = std::make_unique<CommandDispatcher>(std::move(options));
    dispatcher_->serve(state_);
  }

  // Calls like the shell does and waits for the answer; nothing when the name is unknown.
  std::optional<DispatcherAnswer> call(const std::string& name, support::Json args = support::Json::object()) {
    // The promise and the counter are shared with the responder because it can outlive this call:
    // an answer that comes after the timeout still finds both alive.
    auto promise = std::make_shared<std::promise<DispatcherAnswer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    CommandCall c{name, std::move(args), CommandContext{"main", caller_app_},
                  CommandResponder(
                      [promise, count](bool ok, support::Json v) {
                        // Only the first answer sets the promise, since a second set_value would
                        // throw; later ones are just counted.
                        if (count->fetch_add(1) == 0) promise->set_value(DispatcherAnswer{ok, std::move(v)});
                      },
                      name)};
    if (!dispatcher_->handle_invoke(c)) return std::nullopt;
    // A timeout comes back as a failed answer, so failure() accepts it and returns the quoted text
    // "no answer".
    if (future.wait_for(answer_wait_) != std::future_status::ready) return DispatcherAnswer{false, "no answer"};
    auto a = future.get();
    // Leaves a surplus answer a moment to arrive before the counter is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(count->load(), 1) << name << " answered more than once";
    return a;
  }
  DispatcherAnswer ok(const std::string& name, support::Json args = support::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a && a->ok) << name << ": " << (a ? a->value.dump() : "unknown");
    // The expectation does not stop the test, so an unknown name yields a default answer here
    // instead of reading an empty optional.
    return a.value_or(DispatcherAnswer{});
  }
  // The failure's JSON text.
  std::string failure(const std::string& name, support::Json args = support::Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a && !a->ok) << name;
    return a ? a->value.dump() : "unknown";
  }

  // Members are destroyed in reverse order: the dispatcher goes first, then the state and the app,
  // while the protector, the environment and the database directory they use still exist.
  AppDb app_db_;
  support::MapEnvironment env_;
  std::unique_ptr<platform::SecretProtector> protector_ =
      platform::make_key_file_secret_protector(app_db_.dir / "keys");
  RecordingApp app_;
  // The application the calls come from.
  shell::RunningShell* caller_app_ = &app_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  // How long a call may take to answer; session starts over the network take longer.
  std::chrono::seconds answer_wait_{20};
};

}  // namespace velmar::testing
