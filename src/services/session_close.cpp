#include "services/session_close.hpp"

#include "support/log.hpp"

namespace velmar::services {

namespace rc = remote_control;
using support::Awaitable;

// The reasons are taken by value: the coroutines start lazily, after a caller's temporary is gone.
Awaitable<void> close_signaling(rc::SignalingClient client, std::string reason) {
  auto closing = rc::shutdown_signaling_client(std::move(client), reason);
  auto closed = co_await std::move(closing);
  if (!closed)
    support::logger("velmar_lib::services::remote_session")
        ->warn("关闭信令会话失败: reason={} error={}", reason, display_message(closed.error()));
}

Awaitable<void> close_all(rc::ChannelRuntimeHandle runtime, rc::SignalingClient client, std::string reason) {
  auto closing_channels = close_session_channels(std::move(runtime));
  co_await std::move(closing_channels);
  auto closing = close_signaling(std::move(client), std::move(reason));
  co_await std::move(closing);
}

}  // namespace velmar::services
