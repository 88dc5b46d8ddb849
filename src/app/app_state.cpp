#include "app/app_state.hpp"

#include "shell/frame_scheme.hpp"
#include "support/log.hpp"

namespace velmar::app {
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

std::shared_ptr<AppState> make_app_state(const std::shared_ptr<AppCore>& core) {
  const auto& approval = core->approval_service;
  auto state = std::make_shared<AppState>();
  state->db = core->db;
  state->identity = core->identity;
  state->one_time_password_service = core->one_time_password_service;
  state->permanent_password_service = core->permanent_password_service;
  state->proof_guard = core->proof_guard;
  if (approval) approval->set_identity_history(core->db);
  state->approval_service = approval;
  state->session_service = core->session_service;
  state->download_dir = core->download_dir;
  state->file_transfer = core->file_transfer;
  state->protector = core->protector;
  state->records = std::make_shared<database::SessionRecordsKeeper>(core->db);
  // One store of snapshots, pictures and history for the sessions and the page's commands.
  if (const auto& hub = core->session_service) {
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
  hooks.make_approval_service = [](shell::RunningShell& app) {
    return std::make_shared<services::ConnectionApprovalService>(app, &app.runtime().blocking_pool());
  };
  hooks.make_app_state = [](shell::RunningShell&,
                            const std::shared_ptr<AppCore>& core) -> std::shared_ptr<services::ManagedState> {
    return make_app_state(core);
  };
}

}  // namespace velmar::app
