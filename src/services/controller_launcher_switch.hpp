#pragma once
// A controller launcher whose launcher behind it can be replaced while the process runs (a saved
// rendezvous configuration): each start goes to the one in place when it is launched, and keeps
// it for as long as it runs.

#include <memory>
#include <mutex>

#include "services/remote_session.hpp"

namespace velmar::services {

class SwitchableControllerLauncher final : public ControllerSessionLauncher {
 public:
  explicit SwitchableControllerLauncher(std::shared_ptr<ControllerSessionLauncher> first);
  void use(std::shared_ptr<ControllerSessionLauncher> next);
  std::shared_ptr<ControllerSessionLauncher> current() const;
  support::Awaitable<StartResult> launch(ControllerStartRequest request) override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ControllerSessionLauncher> current_;
};

}  // namespace velmar::services
