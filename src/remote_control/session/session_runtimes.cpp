/*
 * Wraps the concrete signaling, channel and video runtimes in the interfaces a session
 * orchestrator holds, so that it sees plain error texts in place of each runtime's own error type.
 * Events pass through unchanged; errors go through display_message on their way out. Each box owns
 * its runtime from the box_ function that makes it, and the signaling and channel boxes give
 * theirs up at shutdown or close. From then on those two report no more events.
 */
#include "remote_control/session/session_runtimes.hpp"

namespace velmar::remote_control {
namespace {

using support::Awaitable;

// display_message is picked by the error type E, so a runtime with a new error type needs an
// overload of it before its results can pass through here.
template <typename E>
RuntimeResult as_text(const std::expected<void, E>& r) {
  if (r) return {};
  return std::unexpected(display_message(r.error()));
}

// An empty client_ means shut down: next_event then yields nothing, and a second shutdown succeeds
// without doing anything.
class SignalingClientRuntime final : public SignalingRuntime {
 public:
  explicit SignalingClientRuntime(SignalingClient client) : client_(std::move(client)) {}
  Awaitable<std::optional<SignalingClientEvent>> next_event() override {
    if (!client_) co_return std::nullopt;
    co_return co_await client_->next_signaling_event();
  }
  Awaitable<RuntimeResult> shutdown(std::string reason) override {
    if (!client_) co_return RuntimeResult{};
    // The client leaves the member before the first wait, so a call made while the shutdown is
    // still running finds the box empty and does not start another. The moved-from client that
    // reset destroys has no shared state left, so its destructor sends no close reason of its own.
    SignalingClient client = std::move(*client_);
    client_.reset();
    auto op = shutdown_signaling_client(std::move(client), std::move(reason));
    co_return as_text(co_await std::move(op));
  }

 private:
  std::optional<SignalingClient> client_;
};

class ChannelRuntimeBox final : public SessionChannelRuntime {
 public:
  explicit ChannelRuntimeBox(ChannelRuntimeHandle handle) : handle_(std::move(handle)) {}
  Awaitable<std::optional<SessionChannelEvent>> next_channel_event() override {
    if (!handle_) co_return std::nullopt;
    co_return co_await handle_->next_channel_event();
  }
  // Needs a handle that has not been closed, as do the operations below it: only
  // next_channel_event and close test for an empty one.
  Awaitable<RuntimeResult> send_input(WrittenInputFrame input) override {
    auto op = handle_->send_input(std::move(input));
    co_return as_text(co_await std::move(op));
  }
  Awaitable<std::expected<std::uint64_t, std::string>> sync_clipboard(std::uint64_t seq) override {
    auto r = co_await handle_->sync_clipboard(seq);
    if (!r) co_return std::unexpected(display_message(r.error()));
    co_return r->seq;
  }
  Awaitable<RuntimeResult> request_display_switch(DisplayControlFrame frame) override {
    auto op = handle_->request_display_switch(std::move(frame));
    co_return as_text(co_await std::move(op));
  }
  Awaitable<RuntimeResult> submit_display_switch_result(DisplaySwitchOutcome outcome) override {
    auto op = handle_->submit_display_switch_result(std::move(outcome));
    co_return as_text(co_await std::move(op));
  }
  Awaitable<RuntimeResult> approve_control(std::uint64_t ttl_seconds) override {
    co_return as_text(co_await handle_->approve_control(ttl_seconds));
  }
  Awaitable<RuntimeResult> revoke_control(std::optional<std::string> reason_code) override {
    auto op = handle_->revoke_control(std::move(reason_code));
    co_return as_text(co_await std::move(op));
  }
  Awaitable<RuntimeResult> restrict_to_viewing() override {
    co_return as_text(co_await handle_->restrict_to_viewing());
  }
  // The one operation here that is not awaited: the grant has been handed over by the time the
  // call returns.
  RuntimeResult apply_grant_update(SessionConnectionState state, AuthorizationGrant grant) override {
    return as_text(handle_->apply_grant_update(state, std::move(grant)));
  }
  Awaitable<void> close() override {
    if (!handle_) co_return;
    // Emptied before the wait, so a second close returns at once and a later next_channel_event
    // yields nothing.
    ChannelRuntimeHandle handle = std::move(*handle_);
    handle_.reset();
    co_await close_session_channels(std::move(handle));
  }

 private:
  std::optional<ChannelRuntimeHandle> handle_;
};

class HostVideoBox final : public HostVideoRuntimeSlot {
 public:
  // The runtime must not be null, since no operation tests it.
  explicit HostVideoBox(std::unique_ptr<HostVideoRuntime> runtime) : runtime_(std::move(runtime)) {}
  Awaitable<std::optional<HostVideoEvent>> next_event() override {
    co_return co_await runtime_->next_host_video_event();
  }
  Awaitable<RuntimeResult> select_display(std::uint32_t display_id) override {
    co_return as_text(co_await runtime_->request_host_display_switch(display_id));
  }
  Awaitable<RuntimeResult> stop() override { co_return as_text(co_await runtime_->stop_host_video_runtime()); }

 private:
  std::unique_ptr<HostVideoRuntime> runtime_;
};

// Holds the runtime by value, so there is no empty state: stop leaves it in place and later calls
// are still forwarded to it.
class ControllerVideoBox final : public ControllerVideoRuntimeSlot {
 public:
  explicit ControllerVideoBox(ControllerVideoRuntime runtime) : runtime_(std::move(runtime)) {}
  Awaitable<std::optional<ControllerVideoEvent>> next_event() override {
    co_return co_await runtime_.next_controller_video_event();
  }
  Awaitable<RuntimeResult> stop() override { co_return as_text(co_await runtime_.stop_controller_video_runtime()); }

 private:
  ControllerVideoRuntime runtime_;
};

}  // namespace

std::unique_ptr<SignalingRuntime> box_signaling_runtime(SignalingClient client) {
  return std::make_unique<SignalingClientRuntime>(std::move(client));
}
std::unique_ptr<SessionChannelRuntime> box_channel_runtime(ChannelRuntimeHandle handle) {
  return std::make_unique<ChannelRuntimeBox>(std::move(handle));
}
std::unique_ptr<HostVideoRuntimeSlot> box_host_video_runtime(std::unique_ptr<HostVideoRuntime> runtime) {
  return std::make_unique<HostVideoBox>(std::move(runtime));
}
std::unique_ptr<ControllerVideoRuntimeSlot> box_controller_video_runtime(ControllerVideoRuntime runtime) {
  return std::make_unique<ControllerVideoBox>(std::move(runtime));
}

}  // namespace velmar::remote_control
