/*
 * Fills the two hooks through which set-up gets its session service and its host listener. The
 * first builds the session hub from set-up's inputs. The second asks that service for a base set
 * of listener inputs, adds the keys, database, verifier and other parts set-up hands in, and
 * builds a task over them. The caller gets back a control that owns the task and shares a nudge
 * object with it, through which a listener can be given a new context or told to retry.
 */
#include "app/session_hooks.hpp"

#include "platform/system_clipboard.hpp"
#include "services/host_listener.hpp"
#include "support/log.hpp"

namespace velmar::app {
namespace {

class ListenerControl final : public HostListenerControl {
 public:
  ListenerControl(std::unique_ptr<services::HostListenerTask> task, services::SharedHostListenerNudge nudge)
      : task_(std::move(task)), nudge_(std::move(nudge)) {}
  support::Awaitable<bool> stop(std::chrono::steady_clock::duration limit) override { return task_->stop(limit); }
  void listen_at(remote_control::HostListenContext context) override { nudge_->listen_at(std::move(context)); }
  void retry_now() override { nudge_->retry_now(); }

 private:
  std::unique_ptr<services::HostListenerTask> task_;
  services::SharedHostListenerNudge nudge_;
};

}  // namespace

void install_session_hooks(SetupHooks& hooks) {
  hooks.make_session_service = [](const services::SessionServiceInputs& inputs) {
    return services::make_session_service_hub(inputs);
  };
  hooks.start_host_listener = [](ListenerHookInputs inputs) -> std::unique_ptr<HostListenerControl> {
    if (!inputs.session_service || inputs.app == nullptr) {
      support::logger("velmar_lib::services::host_listener")->warn("Host rendezvous 监听未启动: 远程会话服务不可用");
      return nullptr;
    }
    auto listener = inputs.session_service->listener_inputs();
    listener.listen = std::move(inputs.context);
    listener.signing_key = std::move(inputs.signing_key);
    listener.identity = std::move(inputs.identity);
    listener.db = std::move(inputs.db);
    listener.verifier = std::move(inputs.verifier);
    listener.proof_guard = std::move(inputs.proof_guard);
    listener.approval = std::move(inputs.approval);
    listener.clipboard = platform::system_clipboard();
    listener.file_folders = platform::Folders(support::process_environment());
    listener.status = std::move(inputs.status);
    listener.nudge = std::make_shared<services::HostListenerNudge>();
    // Copied before `listener` is moved into the task, so that the task and the control hold the
    // same nudge; a separate one made for the control would reach nobody.
    auto nudge = listener.nudge;
    auto task = std::make_unique<services::HostListenerTask>(inputs.app->runtime().executor(), std::move(listener));
    return std::make_unique<ListenerControl>(std::move(task), std::move(nudge));
  };
}

}  // namespace velmar::app
