#include "app/app_state.hpp"

#include "app/session_service_hub.hpp"
#include "shell/frame_scheme.hpp"
#include "support/log.hpp"

namespace velmar::app {
namespace {

// Set-up's approval hook over the service: the host listener's request in, the failure text out.
class ApprovalHook final : public ConnectionApprovalCallback {
 public:
  explicit ApprovalHook(std::shared_ptr<services::ConnectionApprovalService> service) : service(std::move(service)) {}
  support::Awaitable<std::expected<void, std::string>> request_approval(ApprovalRequest request) override {
    auto mode = domain::parse_mode_name(request.mode);
    if (!mode) co_return std::unexpected(std::string("访问模式无效"));
    std::vector<domain::RemoteCapability> caps;
    for (const auto& name : request.requested_capabilities) {
      auto c = domain::parse_capability_name(name);
      if (!c) co_return std::unexpected(std::string("访问能力无效"));
      caps.push_back(*c);
    }
    auto r = co_await service->request_connection_approval(
        std::move(request.session_id), std::move(request.controller_device_id), *mode, std::move(caps));
    if (!r) co_return std::unexpected(r.error().display());
    co_return std::expected<void, std::string>{};
  }
  std::shared_ptr<services::ConnectionApprovalService> service;
};

}  // namespace

support::Awaitable<std::vector<std::string>> stop_all_sessions(std::vector<SessionStopper> stoppers,
                                                               std::chrono::steady_clock::duration limit) {
  auto ex = co_await support::asio::this_coro::executor;
  std::vector<support::Task<std::expected<void, std::string>>> tasks;
  tasks.reserve(stoppers.size());
  for (auto& stop : stoppers) tasks.push_back(support::spawn(ex, stop()));
  // One deadline for all: they run together, so a stuck stop uses up no one else's time.
  const auto deadline = support::SteadyClock::now() + limit;
  std::vector<std::string> failures;
  for (auto& task : tasks) {
    const auto left = std::max<support::SteadyClock::duration>(deadline - support::SteadyClock::now(),
                                                               support::SteadyClock::duration::zero());
    auto done = co_await support::with_timeout(left, task.join());
    if (!done) {
      failures.emplace_back("远程会话未能按时停止");
    } else if (!*done) {
      failures.push_back(done->error().describe());
    } else if (!**done) {
      failures.push_back((**done).error());
    }
  }
  co_return failures;
}

void AppState::add_stopper_source(SessionStopperSource source) {
  std::lock_guard lock(sources_mutex_);
  sources_.push_back(std::move(source));
}

std::optional<std::vector<std::uint8_t>> AppState::controller_frame_record(std::string_view session_id,
                                                                           std::uint64_t after_sequence) {
  return shell::controller_frame_record(session_states, *frame_store,
                                        shell::FrameRequest{std::string(session_id), after_sequence});
}

support::Awaitable<std::expected<void, std::string>> AppState::stop_every_session() {
  std::vector<SessionStopper> stoppers;
  {
    std::lock_guard lock(sources_mutex_);
    for (const auto& source : sources_) {
      for (auto& s : source()) stoppers.push_back(std::move(s));
    }
  }
  auto failures = co_await stop_all_sessions(std::move(stoppers), kSessionStopLimit);
  if (failures.empty()) co_return std::expected<void, std::string>{};
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  co_return std::unexpected(joined);
}

std::shared_ptr<AppState> make_app_state(const std::shared_ptr<AppCore>& core,
                                         std::shared_ptr<services::ConnectionApprovalService> approval,
                                         const platform::SecretProtector& protector) {
  auto state = std::make_shared<AppState>();
  state->db = core->db;
  state->identity = core->identity;
  state->one_time_password_service = core->one_time_password_service;
  state->permanent_password_service = core->permanent_password_service;
  state->proof_guard = core->proof_guard;
  if (approval) approval->set_identity_history(core->db);
  state->approval_service = std::move(approval);
  state->session_service = core->session_service;
  state->download_dir = core->download_dir;
  state->file_transfer = core->file_transfer;
  state->protector = &protector;
  state->records = std::make_shared<database::SessionRecordsKeeper>(core->db);
  // One store of snapshots, pictures and history for the sessions and the page's commands.
  if (auto hub = std::dynamic_pointer_cast<SessionServiceHub>(core->session_service)) {
    state->session_states = hub->store();
    state->frame_store = hub->frames();
    if (hub->records()) state->records = hub->records();
  }
  state->core = core;
  if (auto service = core->session_service) {
    state->add_stopper_source(
        [service] { return std::vector<SessionStopper>{[service] { return service->stop_every_session(); }}; });
  }
  return state;
}

void install_dispatcher_hooks(SetupHooks& hooks) {
  hooks.make_approval_service = [](shell::RunningShell& app) -> std::shared_ptr<ConnectionApprovalCallback> {
    return std::make_shared<ApprovalHook>(
        std::make_shared<services::ConnectionApprovalService>(app, &app.runtime().blocking_pool()));
  };
  hooks.make_app_state = [](const std::shared_ptr<AppCore>& core) -> std::shared_ptr<services::ManagedState> {
    std::shared_ptr<services::ConnectionApprovalService> approval;
    if (auto hook = std::dynamic_pointer_cast<ApprovalHook>(core->approval_service)) approval = hook->service;
    return make_app_state(core, std::move(approval), *core->protector);
  };
}

}  // namespace velmar::app
