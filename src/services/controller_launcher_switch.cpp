/*
 * Routes each start through a mutex-guarded pointer to a coroutine holding its own reference, so
 * replacing the launcher leaves earlier starts undisturbed.
 */
#include "services/controller_launcher_switch.hpp"

namespace velmar::services {
namespace {

// The start of `launcher`, which lives as long as the start does.
support::Awaitable<StartResult> start_on(std::shared_ptr<ControllerSessionLauncher> launcher,
                                         ControllerStartRequest request) {
  co_return co_await launcher->launch(std::move(request));
}

}  // namespace

SwitchableControllerLauncher::SwitchableControllerLauncher(std::shared_ptr<ControllerSessionLauncher> first)
    : current_(first ? std::move(first) : unconfigured_controller_launcher()) {}

void SwitchableControllerLauncher::use(std::shared_ptr<ControllerSessionLauncher> next) {
  std::lock_guard lock(mutex_);
  // Null selects the unconfigured launcher, as in the constructor, so launch() need not check for
  // it.
  current_ = next ? std::move(next) : unconfigured_controller_launcher();
}

std::shared_ptr<ControllerSessionLauncher> SwitchableControllerLauncher::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

support::Awaitable<StartResult> SwitchableControllerLauncher::launch(ControllerStartRequest request) {
  // Not a coroutine itself: current() runs at the call, so a use() before the result is awaited
  // changes nothing.
  return start_on(current(), std::move(request));
}

}  // namespace velmar::services
