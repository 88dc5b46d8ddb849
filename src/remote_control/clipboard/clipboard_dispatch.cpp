/*
 * Serves clipboard syncs for one side of a session. A request goes on a queue with a one-shot
 * reply; the task starts two pumps that feed commands and data channel events into one inbox, and
 * a loop takes them out one at a time. ClipboardSync does the work for both directions: it brings
 * its copy of the grant up to date first, runs the checks, touches the clipboard or the channel,
 * and records the sequence number last. Both directions share one guard, which needs no lock
 * because each item is finished before the next is taken.
 */
#include "remote_control/clipboard/clipboard_dispatch.hpp"

#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

#include "remote_control/control/control_inbox.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

namespace ce = channel_event;
using support::Awaitable;
using EK = DataChannelEvent::Kind;
using CK = ClipboardChannelError::Kind;

constexpr const char* kLogTarget = "velmar_lib::remote_control::clipboard_dispatch";

const support::Logger& log() {
  static const support::Logger l = support::logger(kLogTarget);
  return l;
}

using Inbox = ControlInbox<ClipboardSyncCommand>;

ClipboardDispatchError policy(AuthorizationGrantError e) { return ClipboardDispatchError::policy(e); }

// Holds the task's parts, whose connection state, grant copy and guard change as items are
// handled. One side sends in one direction and applies the other: with ControllerToHost accepted,
// it sends HostToController and needs clipboard_read for that.
class ClipboardSync {
 public:
  ClipboardSync(ClipboardTaskParts parts, AuthorizationCellPtr authorization, SessionClockPtr clock)
      : p_(std::move(parts)), authorization_(std::move(authorization)), clock_(std::move(clock)) {}

  ClipboardDirection outgoing() const { return opposite(p_.accepted_direction); }
  ClipboardDirection accepted() const { return p_.accepted_direction; }

  // The send path, for the owner's sequence number.
  Awaitable<ClipboardSyncResult> send(std::uint64_t requested) {
    // The authorization checks come before the clipboard is read, so a refused sync never fetches
    // the text.
    if (auto r = follow_authorization(); !r) co_return std::unexpected(policy(r.error()));
    const std::uint64_t now = clock_->now_unix_seconds();
    if (auto r = check_clipboard_capability(p_, outgoing(), now); !r) co_return std::unexpected(policy(r.error()));
    if (!p_.system_clipboard)
      co_return std::unexpected(ClipboardDispatchError::platform(platform::SystemClipboardError::unsupported()));
    auto text = co_await p_.system_clipboard->read_text();
    if (!text) co_return std::unexpected(ClipboardDispatchError::platform(std::move(text.error())));
    ClipboardFrame frame{p_.session_id, p_.grant_version, sequence_for(requested), outgoing(), std::move(*text)};
    // This side's own frame passes the same checks as a received one. Session and version are
    // compared with the values the frame was built from, so what can still fail here is an empty
    // or overlong session id, a grant version of 0, a used-up sequence, or the text's length and
    // characters.
    if (auto v = validate_clipboard_frame(frame, frame.session_id, p_.grant_version, p_.guard.highest_seq); !v)
      co_return std::unexpected(ClipboardDispatchError::frame(v.error()));
    auto json = write_clipboard_frame(frame);
    if (!json) co_return std::unexpected(ClipboardDispatchError::channel(ClipboardChannelError(CK::SerializeFailed)));
    if (json->empty())
      co_return std::unexpected(ClipboardDispatchError::channel(ClipboardChannelError(CK::EmptyMessage)));
    // Measured on the finished JSON, because escaping can make the text longer than the length
    // that was checked above.
    if (json->size() > kMaxClipboardMessageBytes)
      co_return std::unexpected(
          ClipboardDispatchError::channel(ClipboardChannelError::message_too_large(json->size())));
    if (auto sent = co_await p_.channel->send_text(std::move(*json)); !sent) {
      const std::string why = sent.error().text().empty() ? display_message(sent.error()) : sent.error().text();
      co_return std::unexpected(ClipboardDispatchError::channel(ClipboardChannelError::send_failed(why)));
    }
    // Recorded only after the send succeeded: a failed clipboard read or send leaves highest_seq
    // as it was, and the number stays free.
    if (auto a = accept_clipboard_sequence(p_.guard, p_.session_id, frame.seq, p_.grant_version); !a)
      co_return std::unexpected(policy(a.error()));
    co_return frame;
  }

  // The receive path after the message was read as a frame.
  Awaitable<std::expected<void, ClipboardDispatchError>> apply(const ClipboardFrame& frame) {
    if (auto r = follow_authorization(); !r) co_return std::unexpected(policy(r.error()));
    const std::uint64_t now = clock_->now_unix_seconds();
    // Tested before the capability, so a frame in the wrong direction is reported as a mismatch
    // whatever the grant allows.
    if (frame.direction != accepted())
      co_return std::unexpected(ClipboardDispatchError::direction_mismatch(accepted(), frame.direction));
    if (auto r = check_clipboard_capability(p_, accepted(), now); !r) co_return std::unexpected(policy(r.error()));
    // Must come before the write, so that a repeated or late frame cannot replace the clipboard:
    // with highest_seq at 7, a frame numbered 7 is refused and 8 passes.
    if (auto v = validate_clipboard_frame(frame, p_.session_id, p_.grant_version, p_.guard.highest_seq); !v)
      co_return std::unexpected(ClipboardDispatchError::frame(v.error()));
    if (!p_.system_clipboard)
      co_return std::unexpected(ClipboardDispatchError::platform(platform::SystemClipboardError::unsupported()));
    if (auto w = co_await p_.system_clipboard->write_text(frame.text); !w)
      co_return std::unexpected(ClipboardDispatchError::platform(std::move(w.error())));
    // Comes after the write, so a frame whose write failed does not use up its number.
    if (auto a = accept_clipboard_sequence(p_.guard, p_.session_id, frame.seq, p_.grant_version); !a)
      co_return std::unexpected(policy(a.error()));
    co_return std::expected<void, ClipboardDispatchError>{};
  }

 private:
  // The cell's state goes into the parts before every check; the grant copy follows the cell's.
  std::expected<void, AuthorizationGrantError> follow_authorization() {
    // One read supplies both state and grant. The state is stored even when the grant is then
    // refused as older than the copy.
    const SessionAuthorization current = authorization_->read();
    p_.connection_state = current.state;
    return refresh_clipboard_grant(p_, current.grant);
  }

  // One guard counts sent and applied frames: once a peer frame k was applied, the owner's
  // number may already be used up, and the frame then takes the next free one instead of
  // failing every later sync.
  std::uint64_t sequence_for(std::uint64_t requested) const {
    // With highest_seq 5, a requested 3 becomes 6 and a requested 9 stays 9. At the largest 64-bit
    // value, adding 1 would wrap to 0, so the request is returned unchanged and validation refuses
    // it, as no number is higher.
    const std::uint64_t highest = p_.guard.highest_seq;
    if (highest == std::numeric_limits<std::uint64_t>::max()) return requested;
    return std::max(requested, highest + 1);
  }

  ClipboardTaskParts p_;
  AuthorizationCellPtr authorization_;
  SessionClockPtr clock_;
};

// The task's loop; returns when the task ends.
Awaitable<void> serve(ClipboardSync& sync, Inbox& inbox, const ChannelEventSender& events) {
  // Seeded from random_device because a default-constructed mt19937 would give every task the same
  // bits.
  std::mt19937 coin(std::random_device{}());
  for (;;) {
    co_await inbox.readable();
    auto item = inbox.take((coin() & 1) != 0);
    // An empty take is not an end: the loop waits again. The end of a source arrives as an item
    // without a command or event.
    if (!item) continue;

    if (auto* c = std::get_if<Inbox::CommandItem>(&*item)) {
      if (!c->command) co_return;  // the runtime handle has gone
      ClipboardSyncCommand command = std::move(*c->command);
      auto result = co_await sync.send(command.seq);
      if (result) {
        // Sequence and direction are copied out here because the next line moves the result into
        // the reply.
        const ce::ClipboardSent sent{result->seq, static_cast<std::uint8_t>(result->direction)};
        command.reply.send(std::move(result));
        events.send(sent);
        continue;
      }
      // The text and the kind are taken before the result is moved away; both are needed after the
      // reply.
      const std::string text = display_message(result.error());
      // Channel covers SerializeFailed, EmptyMessage and MessageTooLarge as well as SendFailed,
      // and each of them ends the task. Policy, frame and platform errors are reported and the
      // loop goes on.
      const bool channel_failed = result.error().kind() == ClipboardDispatchError::Kind::Channel;
      command.reply.send(std::move(result));
      if (channel_failed) {
        log()->warn("剪贴板通道已停止: {}", text);
        events.send(ce::ClipboardChannelFailed{text});
        co_return;
      }
      events.send(ce::ClipboardError{text});
      continue;
    }

    auto& arrival = std::get<Inbox::ChannelItem>(*item);
    if (!arrival.event) {
      events.send(ce::ClipboardChannelEnded{});
      co_return;
    }
    switch (arrival.event->kind) {
      case EK::Message: {
        auto frame = read_clipboard_message(arrival.event->payload);
        if (!frame) {
          events.send(ce::ClipboardError{display_message(frame.error())});  // the channel's text alone
          break;
        }
        // No failure of apply ends the task; the next arrival is judged afresh against the current
        // grant and guard.
        if (auto applied = co_await sync.apply(*frame); !applied) {
          events.send(ce::ClipboardError{display_message(applied.error())});
        } else {
          events.send(ce::ClipboardApplied{frame->seq, static_cast<std::uint8_t>(frame->direction)});
        }
        break;
      }
      case EK::Refused:
        // As unreadable as a frame that does not decode.
        events.send(ce::ClipboardError{arrival.event->error});
        break;
      case EK::Error:
        // The channel's own error text goes to the log only; the event carries the fixed
        // ChannelUnavailable message.
        log()->warn("剪贴板 DataChannel 出错: {}", arrival.event->error);
        events.send(ce::ClipboardChannelFailed{display_message(ClipboardChannelError(CK::ChannelUnavailable))});
        co_return;
      // Whichever of the two arrives first ends the loop, so the end is reported once.
      case EK::Closing:
      case EK::Close:
        events.send(ce::ClipboardChannelEnded{});
        co_return;
      case EK::Open:
      case EK::BufferedAmountLow:
      case EK::BufferedAmountHigh:
        break;  // notices without content for the clipboard
    }
  }
}

}  // namespace

std::pair<ClipboardCommandSender, ClipboardCommandReceiver> make_clipboard_queue(support::Executor ex) {
  return support::make_bounded_channel<ClipboardSyncCommand>(std::move(ex), kClipboardQueueCapacity);
}

Awaitable<void> clipboard_sync_task(ClipboardTaskParts parts, ClipboardCommandReceiver commands,
                                    AuthorizationCellPtr authorization, SessionClockPtr clock,
                                    ChannelEventSender events) {
  auto ex = co_await support::asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>();
  // An aborted task aborts the pumps through their handles.
  auto channel_pump = support::spawn(ex, pump_channel_events(parts.channel, inbox));
  // Both pumps are spawned before parts is moved into sync on the next line, since the channel
  // pump takes its channel from parts.
  auto command_pump = support::spawn(ex, pump_commands(std::move(commands), inbox));
  ClipboardSync sync(std::move(parts), std::move(authorization), std::move(clock));
  // The loop holds references to sync, the inbox and events, which live in this coroutine until
  // the await is over.
  co_await serve(sync, *inbox, events);
  // Once the task has ended, the queue is closed: later syncs find no task instead of a
  // command that nobody takes.
  command_pump.abort();
  // Both pumps are aborted first and then joined, so neither is still running when the task
  // returns.
  channel_pump.abort();
  (void)co_await command_pump.join();
  (void)co_await channel_pump.join();
}

Awaitable<std::expected<ClipboardFrame, ChannelRuntimeError>> request_clipboard_sync(
    const ClipboardCommandSender& queue, std::uint64_t seq) {
  using K = ChannelRuntimeError::Kind;
  // The sending half travels inside the command. If the command is destroyed unanswered, the wait
  // below ends without a value instead of hanging.
  auto [reply, answer] = support::OneShot<ClipboardSyncResult>::make(co_await support::asio::this_coro::executor);
  ClipboardSyncCommand command{seq, std::move(reply)};
  const bool queued = co_await queue.send(std::move(command));
  if (!queued) co_return std::unexpected(ChannelRuntimeError(K::ClipboardTaskUnavailable));
  auto result = co_await answer.receive();
  if (!result) co_return std::unexpected(ChannelRuntimeError(K::TaskNoResult));
  // The answer has two layers: the outer one tells whether the task replied at all, the inner one
  // holds the sent frame or the refusal. Hence the double dereference below.
  if (!*result) co_return std::unexpected(ChannelRuntimeError::wrap(K::ClipboardDispatch, result->error()));
  co_return std::move(**result);
}

}  // namespace velmar::remote_control
