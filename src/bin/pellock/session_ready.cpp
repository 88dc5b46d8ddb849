/*
 * Brackets a checker session: a fresh device key before it, a bounded wait for the hub's ready
 * report, and a bounded close at its end. Both waits run under a timeout, so a silent peer cannot
 * hold the role forever.
 */
#include "bin/pellock/session_ready.hpp"

#include "support/random.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::pellock {

namespace rc = remote_control;

namespace {

// Works on the caller's client through a pointer, so the client must outlive the wait. Other
// events taken on the way are dropped.
support::Awaitable<CheckerResult<>> next_session_ready(rc::SignalingClient* client) {
  for (;;) {
    auto event = co_await client->next_signaling_event();
    if (!event) co_return std::unexpected(CheckerError::message("信令连接提前关闭"));
    if (std::holds_alternative<rc::SessionReadyEvent>(*event)) co_return CheckerResult<>{};
  }
}

}  // namespace

support::Awaitable<CheckerResult<>> wait_for_session_ready(rc::SignalingClient& client) {
  // Two results are nested: the outer one is empty at the limit, the inner one is the wait's own
  // outcome.
  auto waited = co_await support::with_timeout(kSessionReadyLimit, next_session_ready(&client));
  if (!waited) co_return std::unexpected(CheckerError::elapsed());
  co_return std::move(*waited);
}

CheckerResult<domain::DeviceSigningKey> generate_checker_identity() {
  support::SecretBuffer seed(32);
  support::system_random().fill(seed.bytes());
  auto key = domain::DeviceSigningKey::from_seed(seed.bytes());
  if (!key) return std::unexpected(CheckerError::typed(key.error()));
  return std::move(*key);
}

// Takes the client by value, so the caller has to move it in and cannot use it afterwards.
support::Awaitable<void> close_signaling_after_verdict(rc::SignalingClient client, support::Logger log) {
  auto closed = co_await support::with_timeout(kSignalingShutdownLimit,
                                               rc::shutdown_signaling_client(std::move(client), "e2e_complete"));
  if (!closed)
    log->warn("信令关闭超时");
  else if (!*closed)
    log->warn("信令关闭失败: {}", display_message(closed->error()));
}

}  // namespace velmar::pellock
