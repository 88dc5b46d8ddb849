/*
 * Runs one coroutine that serves both the owner's commands and the channel's events. Two pumps
 * feed a shared inbox, and run() takes one item at a time and finishes it before the next, so the
 * handlers share pending_, timed_out_ and the revision counter without a lock. A handler that
 * returns false ends the loop, and the destructor then settles what is still open. Refused
 * messages are only reported, and the loop goes on after them.
 */
#include "remote_control/control/controller_control_loop.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "platform/trace_points.hpp"
#include "remote_control/control/control_inbox.hpp"
#include "remote_control/control/control_message.hpp"
#include "remote_control/control/controller_decision.hpp"

namespace velmar::remote_control {
namespace {

namespace ce = channel_event;
namespace cc = controller_command;
using support::Awaitable;
using Inbox = ControlInbox<ControllerChannelCommand>;
using DK = DisplayControlChannelError::Kind;

// Texts for the owner's events. kDefaultRejection stands in for a REJECTED result that carries no
// message, and the waiting caller gets it too.
constexpr std::string_view kUnmatchedResult = "收到没有对应请求的显示器切换回执";
constexpr std::string_view kMismatchedResult = "显示器切换回执与当前请求不匹配";
constexpr std::string_view kDefaultRejection = "显示器切换被被控端拒绝";
constexpr std::string_view kFileTransferUnsupported = "文件传输暂不支持";

// The one switch that is sent but not yet answered. The whole frame is kept because a result is
// matched against four of its fields.
struct PendingDisplaySwitch {
  DisplayControlFrame frame;
  support::OneShot<DisplaySwitchReply>::Sender reply;
  support::SteadyClock::time_point deadline;
};

class ControllerLoop {
 public:
  // p_ is declared before decisions_, so it is filled first and can be read here. The key is moved
  // out of it, while the session id is copied because on_display_info still compares with it. The
  // version floor is the one held now: starting at 3, a DECISION with version 3 is stale and 4 can
  // pass.
  explicit ControllerLoop(ControllerControlLoopParts parts)
      : p_(std::move(parts)),
        decisions_{p_.session_id, std::move(p_.key), p_.policy, 0, p_.authorization->read().grant.version},
        rng_(std::random_device{}()) {}

  // Also on cancellation: nobody waits for an answer that cannot come.
  ~ControllerLoop() {
    if (pending_) pending_->reply.send(std::unexpected(DisplayControlChannelError(DK::ChannelUnavailable)));
    // Only the flag changes, so the last accepted frame stays readable after the end.
    p_.display_info->update([](DisplayInfoState& s) { s.loop_ended = true; });
  }

  Awaitable<void> run() {
    auto inbox = std::make_shared<Inbox>();
    const auto ex = co_await support::asio::this_coro::executor;
    // The pumps go with the loop: dropping their handles cancels them.
    auto channel_pump = support::spawn(ex, pump_channel_events(p_.channel, inbox));
    // The receiver is moved into the pump, so run() can be called only once on a loop.
    auto request_pump = support::spawn(ex, pump_commands(std::move(p_.requests), inbox));
    for (;;) {
      if (pending_) {
        // The wait is worked out again on each pass, so other traffic does not extend it: with 10
        // s allowed and an item handled after 4 s, the next wait gets 6 s. A deadline already
        // passed gives zero, not a negative wait.
        const auto left =
            std::max(pending_->deadline - support::SteadyClock::now(), support::SteadyClock::duration::zero());
        if (!co_await support::with_timeout(left, inbox->readable())) {
          time_out_pending_switch();
          continue;
        }
      } else {
        co_await inbox->readable();
      }
      auto item = inbox->take(std::bernoulli_distribution(0.5)(rng_));
      // An empty take is not the end of anything; the loop goes back to waiting.
      if (!item) continue;
      bool go_on = true;
      if (auto* channel = std::get_if<Inbox::ChannelItem>(&*item)) {
        go_on = on_channel(std::move(channel->event));
      } else {
        auto& request = std::get<Inbox::CommandItem>(*item).command;
        if (!request) co_return;  // every sender has gone
        if (auto* input = std::get_if<cc::SendInput>(&*request))
          go_on = co_await send_input(*input);
        else
          go_on = co_await send_switch(std::get<cc::SwitchDisplay>(*request));
      }
      if (!go_on) co_return;
    }
  }

 private:
  void report(SessionChannelEvent event) { p_.events.send(std::move(event)); }

  // ---- requests

  Awaitable<bool> send_input(cc::SendInput& request) {
    platform::trace_point("controller_loop", "input");
    auto sent = co_await write_input(request.input);
    // The caller is answered before the owner hears of it. A failure ends the loop, and that
    // includes an encoding error which came along inside the request.
    request.reply.send(sent);
    if (!sent) {
      report(ce::ControlChannelFailed{display_message(sent.error())});
      co_return false;
    }
    report(ce::InputInjected{request.input.frame.seq});
    co_return true;
  }

  Awaitable<InputSendReply> write_input(WrittenInputFrame& input) {
    auto& text = input.message;
    if (!text) co_return std::unexpected(text.error());
    // Checked before sending so that a channel not yet open and one already closing give the
    // caller different errors.
    switch (p_.channel->ready_state()) {
      case DataChannelState::Connecting:
        co_return std::unexpected(InputChannelError::Kind::ChannelUnavailable);
      case DataChannelState::Closing:
      case DataChannelState::Closed:
        co_return std::unexpected(InputChannelError::Kind::ChannelClosed);
      case DataChannelState::Open:
        break;
    }
    auto sent = co_await p_.channel->send_text(std::move(*text));
    // The channel can still close while the send is suspended, so the error is mapped to the
    // closed kind here as well.
    if (!sent) co_return std::unexpected(map_channel_send_error(sent.error()));
    co_return InputSendReply{};
  }

  Awaitable<bool> send_switch(cc::SwitchDisplay& request) {
    // A second switch is refused at once, and the waiting one keeps its slot and its deadline.
    if (pending_) {
      request.reply.send(std::unexpected(DisplayControlChannelError(DK::SwitchPending)));
      co_return true;
    }
    std::optional<DisplayControlChannelError> error;
    auto text = write_switch_display_message(request.frame);
    if (!text) {
      error = text.error();
    } else if (auto sent = co_await p_.channel->send_text(std::move(*text)); !sent) {
      error = DisplayControlChannelError::send_failed(display_message(sent.error()));
    }
    // Encoding and sending failures meet here and end the loop alike. pending_ has not been set
    // yet, so the destructor does not answer this caller again.
    if (error) {
      request.reply.send(std::unexpected(*error));
      report(ce::ControlChannelFailed{display_message(*error)});
      co_return false;
    }
    report(ce::DisplaySwitchSent{request.frame.seq, request.frame.display_id});
    timed_out_.reset();  // only the last request's late result still counts
    // The time limit starts after the send has finished. A result that arrives during the send
    // waits in the inbox until this method returns, so it finds pending_ set.
    pending_.emplace(PendingDisplaySwitch{request.frame, std::move(request.reply),
                                          support::SteadyClock::now() + kDisplaySwitchResultTimeout});
    co_return true;
  }

  void time_out_pending_switch() {
    const DisplayControlChannelError timeout(DK::ResultTimeout);
    pending_->reply.send(std::unexpected(timeout));
    // The frame is saved before the slot is cleared, so that on_switch_result can still recognise
    // a late COMMITTED. The channel is not treated as failed, and a new switch may follow at once.
    timed_out_ = pending_->frame;
    pending_.reset();
    report(ce::Refused{display_message(timeout)});
  }

  // ---- the channel

  bool on_channel(std::optional<DataChannelEvent> event) {
    using EK = DataChannelEvent::Kind;
    // No event at all means the event source has ended, which counts as a close.
    if (!event || event->kind == EK::Close || event->kind == EK::Closing) {
      report(ce::ControlChannelClosed{});
      return false;
    }
    if (event->kind == EK::Error) {
      report(ce::ControlChannelFailed{
          display_message(ControlChannelError(ControlChannelError::Kind::ChannelUnavailable))});
      return false;
    }
    // A message the channel refused is as unreadable as one that does not decode.
    if (event->kind == EK::Refused) {
      report(ce::Refused{event->error});
      return true;
    }
    if (event->kind != EK::Message) return true;
    auto message = decode_controller_inbound_message(event->text());
    if (!message) {
      report(ce::Refused{display_message(message.error())});
      return true;
    }
    std::visit(
        [this](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, SessionHandshakeMessage>)
            on_decision(m);
          else if constexpr (std::is_same_v<M, DisplayInfoFrame>)
            on_display_info(std::move(m));
          else if constexpr (std::is_same_v<M, DisplaySwitchResultFrame>)
            on_switch_result(m);
          else
            report(ce::Refused{std::string(kFileTransferUnsupported)});
        },
        *message);
    return true;
  }

  void on_decision(const SessionHandshakeMessage& message) {
    // decisions_ and the cell change only when the decision is accepted, so a refused one leaves
    // nothing to undo.
    auto outcome = apply_authorization_decision(message, decisions_, *p_.authorization, p_.clock->now_unix_seconds());
    if (!outcome) {
      report(ce::Refused{display_message(outcome.error())});
      return;
    }
    if (auto* granted = std::get_if<DecisionGranted>(&*outcome)) {
      report(ce::GrantInstalled{granted->grant_version, granted->state});
    } else {
      auto& revoked = std::get<DecisionRevoked>(*outcome);
      report(ce::AuthorizationRevoked{std::move(revoked.reason_code), revoked.grant_version});
    }
  }

  void on_display_info(DisplayInfoFrame frame) {
    using IK = DisplayInfoError::Kind;
    std::optional<DisplayInfoError> refused;
    // Read from the cell for each frame, so it follows the grant installed by on_decision: once
    // version 4 replaces 3, a frame stamped 3 is refused.
    const std::uint64_t held = p_.authorization->read().grant.version;
    if (frame.session_id != p_.session_id)
      refused = DisplayInfoError(IK::SessionMismatch);
    else if (frame.grant_version != held)
      refused = DisplayInfoError(IK::GrantVersionMismatch, held, frame.grant_version);
    else if (frame.revision <= last_revision_)
      refused = DisplayInfoError(IK::RevisionNotIncreasing, last_revision_, frame.revision);
    if (refused) {
      report(ce::Refused{display_message(*refused)});
      return;
    }
    // Revisions must rise but may skip: after 5, another 5 is refused and 9 is accepted. A new
    // grant does not start the count again.
    last_revision_ = frame.revision;
    // The event copies its fields before the frame is moved into the cell. The cell is updated
    // first, so an owner that reacts to the event finds the new frame there.
    ce::DisplayInfoReceived event{frame.displays, frame.current_display_id};
    p_.display_info->update([&](DisplayInfoState& s) { s.frame = std::move(frame); });
    report(std::move(event));
  }

  // The status is left out on purpose of matching: these four fields say which request is meant,
  // not how it ended.
  static bool answers(const DisplaySwitchResultFrame& result, const DisplayControlFrame& asked) {
    return result.session_id == asked.session_id && result.grant_version == asked.grant_version &&
           result.seq == asked.seq && result.display_id == asked.display_id;
  }

  void on_switch_result(const DisplaySwitchResultFrame& result) {
    if (!pending_) {
      // The last request's result after its time limit: its caller has had the time-out, but
      // the host did switch, and the session must show the display the host now streams.
      if (timed_out_ && answers(result, *timed_out_) && result.status == DisplaySwitchStatus::Committed) {
        // Cleared so that a repeat of the same result is refused as unmatched. A late REJECTED
        // does not get here, since it changed no display and the caller already has an error.
        timed_out_.reset();
        report(ce::DisplaySwitchCommitted{result.seq, result.display_id});
        return;
      }
      report(ce::Refused{std::string(kUnmatchedResult)});
      return;
    }
    const auto& asked = pending_->frame;
    // The wait goes on after a mismatch. If request 7 timed out and 8 is pending, a late result
    // for 7 ends here and leaves 8 alone.
    if (!answers(result, asked)) {
      report(ce::Refused{std::string(kMismatchedResult)});
      return;
    }
    // `asked` refers into pending_ and is dead after the reset, so the code below uses `done`.
    PendingDisplaySwitch done = std::move(*pending_);
    pending_.reset();
    if (result.status == DisplaySwitchStatus::Committed) {
      done.reply.send({});
      report(ce::DisplaySwitchCommitted{done.frame.seq, done.frame.display_id});
      return;
    }
    std::string message = result.message.value_or(std::string(kDefaultRejection));
    done.reply.send(std::unexpected(DisplayControlChannelError::rejected(message)));
    report(ce::DisplaySwitchRejected{std::move(message), done.frame.seq, done.frame.display_id});
  }

  ControllerControlLoopParts p_;
  DecisionCheckState decisions_;
  std::uint64_t last_revision_ = 0;
  // Not set together with timed_out_ between two inbox items: a sent switch clears that one, and a
  // time-out moves the frame from here to there.
  std::optional<PendingDisplaySwitch> pending_;
  std::optional<DisplayControlFrame> timed_out_;  // the last request, once its wait expired
  std::minstd_rand rng_;
};

}  // namespace

// The match is made on a lower-cased copy, while a send failure keeps the text as it was. The
// lambda takes unsigned char because std::tolower is undefined for negative values, which bytes of
// non-ASCII text can be.
InputChannelError map_channel_send_error(const TransportError& error) {
  std::string text = display_message(error);
  std::string lowered = text;
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered.find(kDataChannelClosedText) != std::string::npos) return InputChannelError::Kind::ChannelClosed;
  return InputChannelError::send_failed(std::move(text));
}

// The loop object lives in this coroutine's frame, so destroying the frame on cancellation also
// runs its destructor.
Awaitable<void> controller_control_loop(ControllerControlLoopParts parts) {
  ControllerLoop loop(std::move(parts));
  co_await loop.run();
}

}  // namespace velmar::remote_control
