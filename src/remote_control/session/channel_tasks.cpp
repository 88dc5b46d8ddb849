#include "remote_control/session/channel_tasks.hpp"

#include <algorithm>
#include <limits>

#include "remote_control/control/native_input.hpp"

namespace velmar::remote_control {
namespace {

using support::Awaitable;
using K = ChannelRuntimeError::Kind;
using GE = AuthorizationGrantError::Kind;
using C = domain::RemoteCapability;
using Result = std::expected<void, ChannelRuntimeError>;

using domain::holds;

std::unexpected<ChannelRuntimeError> policy(AuthorizationGrantError e) {
  return std::unexpected(ChannelRuntimeError::wrap(K::AuthorizationPolicy, e));
}

// Puts one request on the controller queue and waits for the loop's answer; the loop's refusal
// is wrapped as `wrap_kind`.
template <typename Reply, typename Make>
Awaitable<Result> call_controller_loop(const support::BoundedSender<ControllerChannelCommand>& queue, K wrap_kind,
                                       Make make_command) {
  auto [reply, answer] = support::OneShot<Reply>::make(co_await support::asio::this_coro::executor);
  ControllerChannelCommand command(make_command(std::move(reply)));
  if (!co_await queue.send(std::move(command)))
    co_return std::unexpected(ChannelRuntimeError(K::ControlTaskUnavailable));
  auto result = co_await answer.receive();
  if (!result) co_return std::unexpected(ChannelRuntimeError(K::TaskNoResult));
  if (!*result) co_return std::unexpected(ChannelRuntimeError::wrap(wrap_kind, result->error()));
  co_return Result{};
}

// Control ends with its grant, on each side by its own clock: the state drops to viewing, so
// input stops being sent and taken, and the owner shows the session as view only. The picture
// goes on; only a new grant (the host user's approval) gives control back. The wall clock is
// looked at every second, so a clock that is set forward is followed too.
Awaitable<void> watch_control_expiry(AuthorizationCellPtr cell, SessionClockPtr clock, ChannelEventSender events) {
  for (;;) {
    auto [auth, version] = cell->read_versioned();
    if (auth.state != SessionConnectionState::ConnectedWithControl) {
      (void)co_await cell->changed(version);
      continue;
    }
    const std::uint64_t now = clock->now_unix_seconds();
    if (now >= auth.grant.expires_at) {
      if (cell->end_control(auth.grant.version)) events.send(channel_event::ControlExpired{auth.grant.version});
      continue;
    }
    const auto look = auth.grant.expires_at - now > 1 ? support::SteadyClock::duration(std::chrono::seconds(1))
                                                      : support::SteadyClock::duration(std::chrono::milliseconds(200));
    (void)co_await support::with_timeout(look, cell->changed(version));
  }
}

// The grant of a session kept to viewing: the current one without keyboard and mouse and the
// clipboard rights that come with control, for the longest lifetime a decision may carry.
std::expected<AuthorizationGrant, AuthorizationGrantError> viewing_grant(const AuthorizationGrant& current,
                                                                         std::uint64_t now) {
  std::vector<C> caps;
  for (C c : current.capabilities)
    if (kept_when_viewing(c)) caps.push_back(c);
  return new_authorization_grant(std::move(caps), current.version + 1, now + kMaxApproveTtlSeconds, now);
}

// A restriction to viewing ("协作" off) holds until the host gives control back, however long
// the session runs: the grant it issued is renewed shortly before it runs out, so that what
// viewing allows (selecting a display) does not end silently after an hour. Only that grant is
// renewed (its version); control's own grant still ends by itself. A session that is not kept
// to viewing has nothing to renew: the task then only waits for a restriction, with no timer.
// While one holds, the wall clock is looked at every second, so a clock that is set forward is
// followed too.
Awaitable<void> renew_viewing(AuthorizationCellPtr cell, SessionClockPtr clock,
                              support::BoundedSender<HostChannelCommand> commands,
                              std::shared_ptr<support::Watch<std::uint64_t>> restricted) {
  for (;;) {
    auto [kept, kept_seen] = restricted->snapshot();
    if (kept == 0) {
      (void)co_await restricted->changed(kept_seen);
      continue;
    }
    auto [auth, version] = cell->read_versioned();
    const std::uint64_t now = clock->now_unix_seconds();
    if (auth.grant.version == kept && auth.state == SessionConnectionState::ConnectedForViewing &&
        now + kViewingRenewalLeadSeconds >= auth.grant.expires_at && kept < std::numeric_limits<std::uint64_t>::max()) {
      if (auto next = viewing_grant(auth.grant, now); next) {
        const std::uint64_t next_version = next->version;
        auto renewing = call_host_loop(commands, [&next](ChannelRuntimeReplySender reply) {
          return host_command::IssueGrant{std::move(*next), std::move(reply)};
        });
        if (auto renewed = co_await std::move(renewing); renewed) {
          // Unless control was given back meanwhile.
          restricted->update([&](std::uint64_t& v) {
            if (v == kept) v = next_version;
          });
          continue;
        }
      }
      // Refused (the session is ending, say): looked at again a second later.
    }
    auto looking = support::with_timeout(std::chrono::seconds(1), cell->changed(version));
    (void)co_await std::move(looking);
  }
}

}  // namespace

ChannelRuntimeHandle::~ChannelRuntimeHandle() {
  renewal_task_.abort();
  control_task_.abort();
  clipboard_task_.abort();
  expiry_task_.abort();
}

ChannelRuntimeHandle start_channel_tasks(support::Executor ex, ChannelRuntimeParts parts, SessionClockPtr clock,
                                         std::optional<SessionAuthorizationKey> controller_key,
                                         std::optional<SessionAuthorizationKey> host_key) {
  ChannelRuntimeHandle h;
  h.local_policy_ = parts.local_policy;
  h.requested_ = std::move(parts.requested_capabilities);
  h.authorization_ =
      std::make_shared<AuthorizationCell>(SessionAuthorization{parts.current_grant, parts.initial_state});
  h.closing_.emplace();
  h.clock_ = clock;
  auto [events_in, events_out] = make_channel_event_queue();
  h.events_in_ = events_in;
  h.events_ = std::move(events_out);

  if (auto* host = std::get_if<HostControlContext>(&parts.role)) {
    auto [senders, receivers] = make_host_channel_queues(ex);
    h.host_commands_ = senders.commands;
    h.switch_results_ = senders.switch_results;
    h.desktop_ = host->desktop;
    h.restricted_ = std::make_shared<support::Watch<std::uint64_t>>(0);
    h.renewal_task_ = support::spawn(ex, renew_viewing(h.authorization_, clock, h.host_commands_, h.restricted_));
    HostControlLoopParts loop{std::move(*host),
                              parts.local_policy,
                              parts.current_grant,
                              std::move(host_key),
                              std::move(receivers),
                              h.authorization_,
                              h.closing_->reader(),
                              clock,
                              events_in};
    h.control_task_ = support::spawn(ex, host_control_loop(std::move(loop)));
  } else {
    auto& controller = std::get<ControllerControlContext>(parts.role);
    auto [sender, receiver] =
        support::make_bounded_channel<ControllerChannelCommand>(ex, kControllerCommandQueueCapacity);
    h.controller_commands_ = sender;
    h.display_info_ = std::make_shared<DisplayInfoCell>(DisplayInfoState{});
    ControllerControlLoopParts loop{std::move(controller.channel),
                                    std::move(controller.session_id),
                                    parts.local_policy,
                                    std::move(controller_key),
                                    std::move(receiver),
                                    h.authorization_,
                                    h.display_info_,
                                    clock,
                                    events_in};
    h.control_task_ = support::spawn(ex, controller_control_loop(std::move(loop)));
  }

  auto [clipboard_sender, clipboard_receiver] = make_clipboard_queue(ex);
  h.clipboard_ = clipboard_sender;
  h.clipboard_task_ = support::spawn(ex, clipboard_sync_task(std::move(parts.clipboard), std::move(clipboard_receiver),
                                                             h.authorization_, clock, events_in));
  h.expiry_task_ = support::spawn(ex, watch_control_expiry(h.authorization_, clock, events_in));
  return h;
}

Awaitable<std::optional<SessionChannelEvent>> ChannelRuntimeHandle::next_channel_event() {
  co_return co_await events_.receive();
}

Awaitable<Result> ChannelRuntimeHandle::send_input(WrittenInputFrame input) {
  if (!controller_commands_.valid()) co_return std::unexpected(ChannelRuntimeError(K::NotControllerForInput));
  if (auto refused = control_refusal(authorization_->read(), clock_->now_unix_seconds())) co_return policy(*refused);
  co_return co_await call_controller_loop<InputSendReply>(controller_commands_, K::InputChannel, [&input](auto reply) {
    return controller_command::SendInput{std::move(input), std::move(reply)};
  });
}

Awaitable<std::expected<ClipboardFrame, ChannelRuntimeError>> ChannelRuntimeHandle::sync_clipboard(std::uint64_t seq) {
  co_return co_await request_clipboard_sync(clipboard_, seq);
}

Awaitable<Result> ChannelRuntimeHandle::request_display_switch(DisplayControlFrame frame) {
  if (!controller_commands_.valid()) co_return std::unexpected(ChannelRuntimeError(K::NotControllerForDisplaySwitch));
  const auto auth = authorization_->read();
  if (clock_->now_unix_seconds() >= auth.grant.expires_at) co_return policy(GE::Expired);
  if (!holds(auth.grant.capabilities, C::DisplaySelect) || !holds(local_policy_, C::DisplaySelect))
    co_return policy(AuthorizationGrantError::capability(GE::CapabilityNotAllowed, C::DisplaySelect));
  co_return co_await call_controller_loop<DisplaySwitchReply>(
      controller_commands_, K::DisplayControl, [&frame](auto reply) {
        return controller_command::SwitchDisplay{std::move(frame), std::move(reply)};
      });
}

Awaitable<Result> ChannelRuntimeHandle::submit_display_switch_result(DisplaySwitchOutcome outcome) {
  if (!switch_results_.valid()) co_return std::unexpected(ChannelRuntimeError(K::NotHostForDisplaySwitchResult));
  const bool sent = co_await switch_results_.send(std::move(outcome));
  if (!sent) co_return std::unexpected(ChannelRuntimeError(K::ControlTaskUnavailable));
  co_return Result{};
}

Awaitable<Result> ChannelRuntimeHandle::approve_control(std::uint64_t ttl_seconds) {
  if (ttl_seconds == 0 || ttl_seconds > kMaxApproveTtlSeconds)
    co_return std::unexpected(ChannelRuntimeError::invalid_ttl(kMaxApproveTtlSeconds));
  if (!host_commands_.valid()) co_return std::unexpected(ChannelRuntimeError(K::NotHostForDecision));
  const auto auth = authorization_->read();
  if (auth.grant.version == std::numeric_limits<std::uint64_t>::max())
    co_return std::unexpected(ChannelRuntimeError(K::GrantVersionExhausted));
  const std::uint64_t now = clock_->now_unix_seconds();
  const InputDesktopState desktop = input_desktop_state(closing_->reader().value(), *desktop_);
  const auto& requested = requested_.empty() ? auth.grant.capabilities : requested_;
  // Control can be approved at any time: the person at the host may answer after a short
  // first grant has run out, so the raise starts from the current grant as if it were live.
  AuthorizationGrant base = auth.grant;
  if (base.expires_at <= now) base.expires_at = now + 1;
  auto raised =
      elevate_grant_to_control(local_policy_, base, auth.grant.version + 1, now, ttl_seconds, desktop, requested);
  if (!raised) co_return policy(raised.error());
  auto issuing = call_host_loop(host_commands_, [&raised](ChannelRuntimeReplySender reply) {
    return host_command::IssueGrant{std::move(*raised), std::move(reply)};
  });
  auto issued = co_await std::move(issuing);
  // Control given back ends the restriction, and with it its renewals.
  if (issued) restricted_->set(0);
  co_return issued;
}

Awaitable<Result> ChannelRuntimeHandle::restrict_to_viewing() {
  if (!host_commands_.valid()) co_return std::unexpected(ChannelRuntimeError(K::NotHostForDecision));
  const auto auth = authorization_->read();
  if (auth.grant.version == std::numeric_limits<std::uint64_t>::max())
    co_return std::unexpected(ChannelRuntimeError(K::GrantVersionExhausted));
  auto viewing = viewing_grant(auth.grant, clock_->now_unix_seconds());
  if (!viewing) co_return policy(viewing.error());
  const std::uint64_t version = viewing->version;
  auto issuing = call_host_loop(host_commands_, [&viewing](ChannelRuntimeReplySender reply) {
    return host_command::IssueGrant{std::move(*viewing), std::move(reply)};
  });
  auto issued = co_await std::move(issuing);
  if (issued) restricted_->set(version);
  co_return issued;
}

Awaitable<Result> ChannelRuntimeHandle::revoke_control(std::optional<std::string> reason_code) {
  if (!host_commands_.valid()) co_return std::unexpected(ChannelRuntimeError(K::NotHostForDecision));
  const auto auth = authorization_->read();
  if (auth.grant.version == std::numeric_limits<std::uint64_t>::max())
    co_return std::unexpected(ChannelRuntimeError(K::GrantVersionExhausted));
  const std::uint64_t next = auth.grant.version + 1;
  co_return co_await call_host_loop(host_commands_, [&reason_code, next](ChannelRuntimeReplySender reply) {
    return host_command::Revoke{std::move(reason_code), next, std::move(reply)};
  });
}

std::expected<void, AuthorizationGrantError> ChannelRuntimeHandle::apply_grant_update(SessionConnectionState state,
                                                                                      AuthorizationGrant grant) {
  authorization_->write_state(state);
  const auto current = authorization_->read();
  if (grant.version <= current.grant.version) return std::unexpected(GE::VersionNotIncreasing);
  const std::uint64_t version = grant.version;
  authorization_->write(SessionAuthorization{std::move(grant), state});
  events_in_.send(channel_event::GrantInstalled{version, state});
  return {};
}

Awaitable<Result> ChannelRuntimeHandle::publish_display_info(DisplayTopology topology) {
  if (!host_commands_.valid()) co_return std::unexpected(ChannelRuntimeError(K::NotHostForDisplayInfo));
  co_return co_await call_host_loop(host_commands_, [&topology](ChannelRuntimeReplySender reply) {
    return host_command::PublishDisplayInfo{std::move(topology), std::move(reply)};
  });
}

// Holds the cell itself, so the wait does not depend on the handle staying where it was.
static Awaitable<std::expected<DisplayInfoFrame, ChannelRuntimeError>> wait_on_display_info(
    std::shared_ptr<DisplayInfoCell> cell, support::SteadyClock::duration limit) {
  if (!cell) co_return std::unexpected(ChannelRuntimeError(K::DisplayInfoUnavailable));
  auto seen = co_await support::with_timeout(
      limit, cell->wait_for([](const DisplayInfoState& s) { return s.frame.has_value() || s.loop_ended; }));
  if (!seen) co_return std::unexpected(ChannelRuntimeError(K::DisplayInfoTimeout));
  if (!seen->frame) co_return std::unexpected(ChannelRuntimeError(K::DisplayInfoUnavailable));
  co_return std::move(*seen->frame);
}

Awaitable<std::expected<DisplayInfoFrame, ChannelRuntimeError>> ChannelRuntimeHandle::wait_for_display_info(
    support::SteadyClock::duration limit) {
  return wait_on_display_info(display_info_, limit);
}

Awaitable<void> close_session_channels(ChannelRuntimeHandle handle) {
  handle.renewal_task_.abort();
  (void)co_await handle.renewal_task_.join();
  handle.control_task_.abort();
  (void)co_await handle.control_task_.join();
  handle.clipboard_task_.abort();
  (void)co_await handle.clipboard_task_.join();
  handle.expiry_task_.abort();
  (void)co_await handle.expiry_task_.join();
}

}  // namespace velmar::remote_control
