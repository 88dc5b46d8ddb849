#pragma once
// A real session orchestrator over runtimes that only record what they were asked: for the
// service and command tests, which need a running session but not its peer.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/session/session_orchestrator.hpp"
#include "remote_control/session/session_publication.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "services/remote_session.hpp"
#include "support/async.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::testing {

// What the doubles were asked, in order.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return items;
  }
  std::vector<std::string> starting_with(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& s : get())
      if (s.starts_with(prefix)) out.push_back(s);
    return out;
  }
};

using SignalingEvents = support::UnboundedQueue<remote_control::SignalingClientEvent>;

// Its event stream ends when the test closes the queue: the session then ends by itself. With
// `shutdown_gate`, a shutdown waits until the test closes that queue.
class SignalingStub final : public remote_control::SignalingRuntime {
 public:
  explicit SignalingStub(std::shared_ptr<Calls> calls, std::shared_ptr<SignalingEvents> shutdown_gate = nullptr)
      : calls_(std::move(calls)), gate_(std::move(shutdown_gate)) {}
  support::Awaitable<std::optional<remote_control::SignalingClientEvent>> next_event() override {
    co_return co_await events->receive();
  }
  support::Awaitable<remote_control::RuntimeResult> shutdown(std::string reason) override {
    calls_->add("shutdown " + reason);
    if (gate_) (void)co_await gate_->receive();
    co_return remote_control::RuntimeResult{};
  }
  std::shared_ptr<SignalingEvents> events = std::make_shared<SignalingEvents>();

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<SignalingEvents> gate_;
};

// Accepts every command, or refuses each with `refusal` when it is set; with `panics` each
// command throws instead, which ends the session's task under the command unanswered.
class ChannelStub final : public remote_control::SessionChannelRuntime {
 public:
  ChannelStub(std::shared_ptr<Calls> calls, std::optional<std::string> refusal = std::nullopt, bool panics = false)
      : calls_(std::move(calls)), refusal_(std::move(refusal)), panics_(panics) {}
  support::Awaitable<std::optional<remote_control::SessionChannelEvent>> next_channel_event() override {
    (void)co_await support::sleep_for(std::chrono::hours(1));
    co_return std::nullopt;
  }
  support::Awaitable<remote_control::RuntimeResult> send_input(remote_control::WrittenInputFrame input) override {
    co_return answer("input " + std::to_string(input.frame.seq));
  }
  support::Awaitable<std::expected<std::uint64_t, std::string>> sync_clipboard(std::uint64_t seq) override {
    calls_->add("clipboard");
    if (panics_) throw std::runtime_error("channel stub panicked");
    if (refusal_) co_return std::unexpected(*refusal_);
    co_return seq;
  }
  support::Awaitable<remote_control::RuntimeResult> request_display_switch(
      remote_control::DisplayControlFrame frame) override {
    co_return answer("display " + std::to_string(frame.display_id));
  }
  support::Awaitable<remote_control::RuntimeResult> submit_display_switch_result(
      remote_control::DisplaySwitchOutcome) override {
    co_return remote_control::RuntimeResult{};
  }
  support::Awaitable<remote_control::RuntimeResult> approve_control(std::uint64_t ttl) override {
    co_return answer("approve " + std::to_string(ttl));
  }
  support::Awaitable<remote_control::RuntimeResult> revoke_control(std::optional<std::string> reason) override {
    co_return answer("revoke " + reason.value_or("-"));
  }
  remote_control::RuntimeResult apply_grant_update(remote_control::SessionConnectionState,
                                                   remote_control::AuthorizationGrant) override {
    return {};
  }
  support::Awaitable<void> close() override { co_return; }

 private:
  remote_control::RuntimeResult answer(std::string call) {
    calls_->add(std::move(call));
    if (panics_) throw std::runtime_error("channel stub panicked");
    if (refusal_) return std::unexpected(*refusal_);
    return {};
  }
  std::shared_ptr<Calls> calls_;
  std::optional<std::string> refusal_;
  bool panics_;
};

class SilentApp final : public remote_control::SessionEventSink {
 public:
  std::expected<void, std::string> emit_to_all_windows(std::string_view, const support::Json&) override { return {}; }
};

// Makes stub sessions that publish into `store`; each one ends when its signaling queue closes.
struct StubSessions {
  explicit StubSessions(support::Executor ex) : executor(std::move(ex)) {}
  services::StartedRemoteSession session(
      const std::string& id, std::optional<std::string> refusal = std::nullopt,
      remote_control::RemoteSessionRole role = remote_control::RemoteSessionRole::Controller) {
    remote_control::SessionRuntimes runtimes;
    auto signaling = std::make_unique<SignalingStub>(calls, shutdown_gate);
    signaling_events.push_back(signaling->events);
    runtimes.signaling = std::move(signaling);
    runtimes.channel = std::make_unique<ChannelStub>(calls, std::move(refusal), panics);
    auto snapshot =
        remote_control::new_remote_session_snapshot(id, domain::RemoteMode::RequestControl, "peer", "linux");
    snapshot.role = role;
    auto emitter = std::make_shared<remote_control::SessionEventEmitter>(std::make_shared<SilentApp>(), store);
    auto handle = remote_control::spawn_session_orchestrator(executor, remote_control::SessionStateContext{id, store},
                                                             emitter, snapshot, std::move(runtimes));
    return services::StartedRemoteSession{std::move(handle.value()), snapshot};
  }

  support::Executor executor;
  remote_control::RemoteSessionStateStore store;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::vector<std::shared_ptr<SignalingEvents>> signaling_events;
  bool panics = false;                             // for the sessions made from now on
  std::shared_ptr<SignalingEvents> shutdown_gate;  // for the sessions made from now on: see SignalingStub
};

}  // namespace velmar::testing
