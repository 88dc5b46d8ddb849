#pragma once
// The remote session service and the host listener as set-up builds them: the application's
// service with the table of active sessions and the snapshot store, and the listener task on
// the shell's run time, both behind set-up's hooks.

#include <memory>

#include "lib/app_handle.hpp"
#include "lib/setup.hpp"
#include "remote_control/session_publication.hpp"
#include "remote_control/session_snapshot.hpp"
#include "services/remote_session.hpp"

namespace velmar::lib {

// What the session commands reach: the application's service (host sessions), the table of
// controller sessions and the snapshot store. Its stop_every_session stops them all.
class SessionServiceHub final : public SessionServiceControl {
 public:
  SessionServiceHub(AppHandle& app, std::shared_ptr<services::ControllerSessionLauncher> launcher);

  const services::SharedRemoteSessionService& service() const { return table_->app_service(); }
  const std::shared_ptr<services::ActiveSessionTable>& table() const { return table_; }
  const remote_control::RemoteSessionStateStore& store() const { return store_; }
  const std::shared_ptr<remote_control::ApplicationHandle>& events() const { return events_; }

  // The application service's session and every controller session, each stopped with
  // "user_requested"; the failures joined by "; ".
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override;

 private:
  std::shared_ptr<remote_control::ApplicationHandle> events_;
  remote_control::RemoteSessionStateStore store_;
  std::shared_ptr<services::ActiveSessionTable> table_;
};

// Fills make_session_service and start_host_listener.
void install_session_hooks(SetupHooks& hooks);

}  // namespace velmar::lib
