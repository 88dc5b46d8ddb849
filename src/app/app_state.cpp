#include "app/app_state.hpp"

#include "app/rendezvous_link.hpp"
#include "shell/frame_scheme.hpp"
#include "shell/tray.hpp"
#include "support/log.hpp"

namespace velmar::app {

AppState::AppState() = default;
AppState::~AppState() = default;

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
    // A stop that has ended is read whatever the time: once the stuck ones have used up the
    // limit, a wait of nothing raced its answer and could call it late.
    const auto left = task.finished()
                          ? limit
                          : std::max<support::SteadyClock::duration>(deadline - support::SteadyClock::now(),
                                                                     support::SteadyClock::duration::zero());
    auto done = co_await support::with_timeout(left, task.join());
    if (!done) {
      failures.emplace_back("远程会话未能按时停止");
    } else if (!*done) {
      failures.push_back(diagnostic_form(done->error()));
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
  return shell::controller_frame_record(session_states(), frame_store(),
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

support::Awaitable<void> AppState::shut_down() {
  if (shut_down_) co_return;
  shut_down_ = true;
  auto log = support::logger("velmar_lib");
  // The listener first: it would otherwise start a new host session while the others stop.
  if (rendezvous && !co_await rendezvous->stop_listener(kListenerStopLimit))
    log->warn("Host rendezvous 监听未能按时停止");
  if (session_service) {
    auto stopped = co_await support::with_timeout(kSessionStopLimit, session_service->stop_every_session());
    if (!stopped) {
      log->warn("退出时远程会话未能按时停止");
    } else if (!*stopped) {
      log->warn("退出时远程会话停止失败: {}", stopped->error());
    }
  }
  verifier.reset();
  // The database, the hub and the stores stay: a command task still running reads them, and
  // they go with the state once the workers are joined.
}

}  // namespace velmar::app
