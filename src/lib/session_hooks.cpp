/*
 * Builds the remote session service and the host listener, and hands both to set-up as hooks. The
 * session hook has to run first: the hub it returns goes into the listener hook as
 * inputs.session_service, and the listener takes its events handle, snapshot store and application
 * service from there. The listener therefore works on the same service that stop_every_session
 * stops ahead of the controller sessions. Two small adapters fit the approval service and the
 * listener task to the interfaces used on either side.
 */
#include "lib/session_hooks.hpp"

#include "lib/shell_application_handle.hpp"
#include "platform/system_clipboard.hpp"
#include "remote_control/access_mode.hpp"
#include "services/host_listener.hpp"
#include "support/log.hpp"

namespace velmar::lib {

namespace rc = remote_control;
using support::Awaitable;

namespace {

// The handshake asks the approval service that set-up made.
class ApprovalBridge final : public rc::ConnectionApprovalCallback {
 public:
  explicit ApprovalBridge(std::shared_ptr<lib::ConnectionApprovalCallback> approval) : approval_(std::move(approval)) {}
  Awaitable<bool> request_approval(std::string session_id, std::string controller_device_id, rc::RemoteMode mode,
                                   std::vector<rc::RemoteCapability> capabilities) override {
    ApprovalRequest request{std::move(session_id), std::move(controller_device_id), std::string(rc::wire_name(mode)), {}};
    for (auto c : capabilities) request.requested_capabilities.emplace_back(rc::wire_name(c));
    auto asking = approval_->request_approval(std::move(request));
    auto answer = co_await std::move(asking);
    // Only whether the answer holds a value goes back; the reason in a failed answer is dropped
    // here, so the handshake sees a plain refusal.
    co_return answer.has_value();
  }

 private:
  std::shared_ptr<lib::ConnectionApprovalCallback> approval_;
};

// Sole owner of the listener task: dropping the control destroys the task, whether or not stop was
// called.
class ListenerControl final : public HostListenerControl {
 public:
  explicit ListenerControl(std::unique_ptr<services::HostListenerTask> task) : task_(std::move(task)) {}
  Awaitable<bool> stop(std::chrono::steady_clock::duration limit) override { return task_->stop(limit); }

 private:
  std::unique_ptr<services::HostListenerTask> task_;
};

}  // namespace

SessionServiceHub::SessionServiceHub(AppHandle& app, std::shared_ptr<services::ControllerSessionLauncher> launcher)
    : events_(make_application_handle(app)),
      table_(std::make_shared<services::ActiveSessionTable>(
          services::RemoteSessionService::create(std::move(launcher), app.runtime().executor()))) {}

Awaitable<std::expected<void, std::string>> SessionServiceHub::stop_every_session() {
  // The list is complete before the first stop, so a session added to the table later is not
  // covered. The stops run one after another and a failure does not end the loop: failures A and B
  // give "A; B".
  std::vector<services::SharedRemoteSessionService> services{table_->app_service()};
  for (auto& s : co_await table_->services()) services.push_back(std::move(s));
  std::string failures;
  for (const auto& service : services) {
    auto stopped = co_await service->stop_session();
    if (stopped) continue;
    if (!failures.empty()) failures += "; ";
    failures += services::display_message(stopped.error());
  }
  if (!failures.empty()) co_return std::unexpected(std::move(failures));
  co_return std::expected<void, std::string>{};
}

void install_session_hooks(SetupHooks& hooks) {
  hooks.make_session_service = [](const SessionServiceInputs& inputs) -> std::shared_ptr<SessionServiceControl> {
    // The controller-session launcher comes with the controller start; until then every
    // controller start is refused as not configured.
    return std::make_shared<SessionServiceHub>(*inputs.app, services::unconfigured_controller_launcher());
  };
  hooks.start_host_listener = [](HostListenerInputs inputs) -> std::unique_ptr<HostListenerControl> {
    // The cast gives null for a missing service as well as for another SessionServiceControl type;
    // callers must expect a null listener then.
    auto hub = std::dynamic_pointer_cast<SessionServiceHub>(inputs.session_service);
    if (!hub || inputs.app == nullptr) {
      support::logger("velmar_lib::services::host_listener")->warn("Host rendezvous 监听未启动: 远程会话服务不可用");
      return nullptr;
    }
    services::HostListenerInputs listener;
    listener.listen = std::move(inputs.context);
    listener.signing_key = std::move(inputs.signing_key);
    listener.identity = std::move(inputs.identity);
    listener.db = std::move(inputs.db);
    listener.app = hub->events();
    listener.store = hub->store();
    listener.service = hub->service();
    listener.verifier = std::move(inputs.verifier);
    // Without an approval service listener.approval stays unset, rather than holding a bridge
    // whose request_approval would dereference null.
    if (inputs.approval) listener.approval = std::make_shared<ApprovalBridge>(std::move(inputs.approval));
    // A borrowed pointer: the application must outlive the listener task.
    listener.runtime = &inputs.app->runtime();
    listener.clipboard = platform::system_clipboard();
    auto task = std::make_unique<services::HostListenerTask>(inputs.app->runtime().executor(), std::move(listener));
    return std::make_unique<ListenerControl>(std::move(task));
  };
}

}  // namespace velmar::lib
