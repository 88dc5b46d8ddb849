#include "remote_control/control/host_control_loop.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <variant>

#include "platform/trace_points.hpp"
#include "remote_control/control/control_inbox.hpp"
#include "remote_control/control/control_message.hpp"
#include "remote_control/control/display_control.hpp"
#include "remote_control/control/display_info_channel.hpp"
#include "remote_control/handshake/handshake_message.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

namespace ce = channel_event;
using GE = AuthorizationGrantError::Kind;
using support::Awaitable;

constexpr const char* kLogTarget = "velmar_lib::remote_control::channel_runtime";
constexpr std::string_view kDisplayInfoChannelClosed = "display info data channel is closed";
constexpr std::string_view kDisplayInfoChannelNotOpen = "display info data channel did not open";
constexpr std::string_view kSwitchResultQueueGone = "显示器切换完成通道不可用";
constexpr std::chrono::seconds kRevocationSendLimit{2};
// A revocation's DECISION waits behind the file channel's end for as long as the connection
// moves, however long a slow or lossy link takes to carry what was queued (up to 4 MiB in the
// channel's queue and SCTP's 8 MiB send buffer behind it). It goes on when nothing has moved for
// this long: a request that does not come to its next chunk (an upload whose sender paused) or a
// controller that stopped reading holds the end of the session no longer.
constexpr std::chrono::seconds kFileStallLimit{10};
constexpr auto kFileLook = std::chrono::milliseconds(5);

using domain::holds;

using LoopInbox = ControlInbox<HostChannelCommand>;

// The grant a guard last adopted and the sequence state of the frames it admits.
struct ChannelGuard {
  AuthorizationGrant grant;
  std::string session_id;
  std::uint64_t frame_version = 0;  // the grantVersion frames must carry
  std::uint64_t last_seq = 0;
  SessionConnectionState control_state = SessionConnectionState::Idle;  // input guard only

  // The guard follows the grant of the authorization cell; it never goes back.
  std::expected<void, AuthorizationGrantError> synchronise(const AuthorizationGrant& current) {
    if (current.version < grant.version) return std::unexpected(GE::VersionMismatch);
    if (current.version == grant.version) return {};
    if (current.version <= frame_version) return std::unexpected(GE::VersionNotIncreasing);
    grant = current;
    frame_version = current.version;
    return {};
  }
  std::expected<void, AuthorizationGrantError> test_frame(std::string_view session, std::uint64_t version,
                                                          std::uint64_t seq) const {
    if (session != session_id) return std::unexpected(GE::WrongSession);
    if (version != frame_version) return std::unexpected(GE::VersionMismatch);
    if (seq <= last_seq) return std::unexpected(GE::SequenceNotIncreasing);
    return {};
  }
};

class HostLoop {
  // An accepted input frame whose records are not all in yet.
  struct Typing {
    std::vector<platform::InputRecord> batch;
    std::size_t done = 0;
    std::uint64_t seq = 0;
  };

 public:
  explicit HostLoop(HostControlLoopParts parts) : p_(std::move(parts)), rng_(std::random_device{}()) {
    const auto guard = [&] {
      return ChannelGuard{p_.current_grant, p_.context.session_id, p_.current_grant.version, 0,
                          SessionConnectionState::Idle};
    };
    input_ = guard();
    display_ = guard();
  }

  Awaitable<void> run() {
    if (p_.key) {
      auto issuer =
          AuthorizationDecisionIssuer::create(p_.context.session_id, p_.key->clone(), p_.authorization->read().grant);
      if (!issuer) {
        report(ce::ControlChannelFailed{display_message(issuer.error())});
        co_return;
      }
      issuer_.emplace(std::move(*issuer));
    }
    auto inbox = std::make_shared<LoopInbox>();
    const auto ex = co_await support::asio::this_coro::executor;
    // The pumps go with the loop: dropping their handles cancels them.
    auto channel_pump = support::spawn(ex, pump_channel_events(p_.context.channel, inbox));
    auto command_pump = support::spawn(ex, pump_commands(std::move(p_.queues.commands), inbox));
    for (;;) {
      if (!typing_.empty()) {
        // The next round of a text goes in once its pause is over; whatever arrives meanwhile
        // is handled first.
        const auto now = support::SteadyClock::now();
        if (now >= resume_at_) {
          type_rounds();
          continue;
        }
        if (!co_await support::with_timeout(resume_at_ - now, inbox->readable())) {
          type_rounds();
          continue;
        }
      } else {
        co_await inbox->readable();
      }
      auto item = inbox->take(std::bernoulli_distribution(0.5)(rng_));
      if (!item) continue;
      bool go_on = true;
      if (auto* channel = std::get_if<LoopInbox::ChannelItem>(&*item)) {
        go_on = co_await on_channel(std::move(channel->event));
      } else {
        auto& command = std::get<LoopInbox::CommandItem>(*item).command;
        if (!command) co_return;  // every sender has gone
        go_on = co_await on_command(std::move(*command));
      }
      if (!go_on) co_return;
    }
  }

 private:
  void report(SessionChannelEvent event) { p_.events.send(std::move(event)); }

  // ---- the channel

  Awaitable<bool> on_channel(std::optional<DataChannelEvent> event) {
    using EK = DataChannelEvent::Kind;
    // The closing notice is the end too, as on the controller: a close made on this side gives
    // it at once, long before the stack's close, and the peer, which ends on that close, must
    // not get its own end reason back here first.
    if (!event || event->kind == EK::Close || event->kind == EK::Closing) {
      report(ce::ControlChannelClosed{});
      co_return false;
    }
    if (event->kind == EK::Error) {
      report(ce::ControlChannelFailed{
          display_message(ControlChannelError(ControlChannelError::Kind::ChannelUnavailable))});
      co_return false;
    }
    // A message the channel refused is as unreadable as one that does not decode.
    if (event->kind == EK::Refused) {
      report(ce::ControlChannelFailed{event->error});
      co_return false;
    }
    if (event->kind != EK::Message) co_return true;
    auto message = decode_host_inbound_message(event->text());
    if (!message) {
      report(ce::ControlChannelFailed{display_message(message.error())});
      co_return false;
    }
    if (auto* input = std::get_if<OwnedInputWireFrame>(&*message)) {
      platform::trace_point("host_loop", "input");
      on_input(*input);
      co_return true;
    }
    if (auto* request = std::get_if<DisplayControlFrame>(&*message)) co_return co_await on_switch_display(*request);
    // File transfer has a channel of its own.
    report(ce::ControlChannelFailed{display_message(ControlChannelError::unsupported_type("FILE"))});
    co_return false;
  }

  struct Moment {
    SessionAuthorization authorization;
    std::uint64_t now = 0;
    InputDesktopState desktop = kInputDesktopUsable;
  };
  Moment read_moment() {
    Moment m{p_.authorization->read(), p_.clock->now_unix_seconds(), kInputDesktopUsable};
    m.desktop = input_desktop_state(p_.closing.value(), *p_.context.desktop);
    return m;
  }

  // What input must pass before anything of it is injected; asked again before each round of
  // a text that is typed in rounds.
  std::expected<void, InputDispatchError> input_allowed(const Moment& m) const {
    const auto policy = [](AuthorizationGrantError e) { return std::unexpected(InputDispatchError(e)); };
    // The grant the guard adopted, in the cell's state now.
    if (auto refused = control_refusal({input_.grant, m.authorization.state}, m.now)) return policy(*refused);
    if (!holds(p_.policy, domain::RemoteCapability::KeyboardMouse)) return policy(GE::InputNotAllowed);
    if (m.desktop == kInputDesktopUacPrompt) return policy(GE::UacPromptActive);
    if (m.desktop != kInputDesktopUsable) return policy(GE::SecureDesktopActive);
    return {};
  }

  void refuse_input(const InputDispatchError& e) {
    const std::string text = "输入调度失败: " + display_message(e);
    // One line per kind of refusal in a row: a controller that goes on sending after its
    // rights ended leaves a trace without filling the log.
    if (text != last_refusal_)
      support::logger(kLogTarget)
          ->warn("remote host refused input: session_id={} reason={}", p_.context.session_id, text);
    last_refusal_ = text;
    report(ce::Refused{text});
  }

  void on_input(const OwnedInputWireFrame& frame) {
    const Moment m = read_moment();
    input_.control_state = m.authorization.state;
    if (auto synced = input_.synchronise(m.authorization.grant); !synced) {
      report(ce::Refused{"控制消息授权同步失败: " + display_message(synced.error())});
      return;
    }
    if (auto ok = input_allowed(m); !ok) return refuse_input(ok.error());
    auto batch =
        prepare_remote_input(p_.context.injector, frame, input_.session_id, input_.frame_version, input_.last_seq);
    if (!batch) {
      const auto& frame_error = batch.error().frame_error();
      return refuse_input(frame_error ? InputDispatchError(*frame_error) : InputDispatchError(batch.error()));
    }
    if (std::holds_alternative<input_event::Text>(frame.event) && waiting_records() > kMaxWaitingTextRecords)
      return refuse_input(InputDispatchError(NativeInputError::text_backlog(kMaxWaitingTextRecords)));
    // Keys, buttons and texts keep their order behind a text still being typed; a pointer move
    // goes in at once.
    if (!typing_.empty() && !std::holds_alternative<input_event::MouseMove>(frame.event)) {
      input_.last_seq = frame.seq;
      typing_.push_back(Typing{std::move(*batch), 0, frame.seq});
      return;
    }
    Typing typing{std::move(*batch), 0, frame.seq};
    auto step = type_some(typing);
    if (!step) return refuse_input(InputDispatchError(step.error()));
    last_refusal_.clear();
    input_.last_seq = frame.seq;
    if (typing.done < typing.batch.size()) {
      resume_at_ = support::SteadyClock::now() + *step;
      typing_.push_front(std::move(typing));
      return;
    }
    injected(frame.seq);
  }

  // The records of accepted input not typed yet.
  std::size_t waiting_records() const {
    std::size_t n = 0;
    for (const auto& t : typing_) n += t.batch.size() - t.done;
    return n;
  }

  void injected(std::uint64_t seq) {
    platform::trace_point("injected", "input");
    report(ce::InputInjected{seq});
  }

  // One call into the injector for the frame's next records; the pause it asks for when it
  // stopped early.
  std::expected<std::chrono::milliseconds, NativeInputError> type_some(Typing& typing) {
    const auto total = static_cast<std::uint32_t>(typing.batch.size());
    auto step =
        inject_input_records(p_.context.injector, std::span(typing.batch).subspan(typing.done), typing.done, total);
    if (!step) return std::unexpected(step.error());
    typing.done += step->done;
    return step->pause;
  }

  // The next rounds of the texts that wait, as far as they go without a pause. The rights are
  // looked at first: what control ended for (a revocation, the grant's expiry, the secure
  // desktop) is not typed.
  void type_rounds() {
    const Moment m = read_moment();
    if (auto ok = input_allowed(m); !ok) {
      typing_.clear();
      return refuse_input(ok.error());
    }
    while (!typing_.empty()) {
      Typing& typing = typing_.front();
      auto step = type_some(typing);
      if (!step) {
        const std::uint64_t seq = typing.seq;
        typing_.pop_front();
        support::logger(kLogTarget)
            ->warn("remote host input stopped midway: session_id={} seq={}", p_.context.session_id, seq);
        refuse_input(InputDispatchError(step.error()));
        continue;
      }
      if (typing.done < typing.batch.size()) {
        resume_at_ = support::SteadyClock::now() + *step;
        return;
      }
      const std::uint64_t seq = typing.seq;
      typing_.pop_front();
      injected(seq);
    }
  }

  // ---- display switching

  Awaitable<bool> on_switch_display(const DisplayControlFrame& request) {
    const Moment m = read_moment();
    if (auto synced = display_.synchronise(m.authorization.grant); !synced)
      co_return co_await refuse_switch(request, "控制消息授权同步失败: " + display_message(synced.error()),
                                       DisplayControlFrameError::policy(synced.error()));
    if (auto checked = check_switch(request, m); !checked)
      co_return co_await refuse_switch(request, "显示器控制校验失败: " + display_message(checked.error()),
                                       checked.error());

    report(ce::DisplaySwitchRequested{request.seq, request.display_id});
    // Nothing else is handled until the owner has carried the switch out.
    auto outcome = co_await p_.queues.switch_results.receive();
    if (!outcome) {
      report(ce::ControlChannelFailed{std::string(kSwitchResultQueueGone)});
      co_return false;
    }
    DisplaySwitchResultFrame result;
    if (outcome->has_value()) {
      if (auto kept = display_.test_frame(request.session_id, request.grant_version, request.seq); kept) {
        display_.last_seq = request.seq;
        result = DisplaySwitchResultFrame{request.session_id, request.grant_version,          request.seq,
                                          request.display_id, DisplaySwitchStatus::Committed, std::nullopt};
      } else {
        result =
            rejected_display_switch_result(request.session_id, request.grant_version, request.seq, request.display_id,
                                           display_message(DisplayControlFrameError::policy(kept.error())));
      }
    } else {
      result = rejected_display_switch_result(request.session_id, request.grant_version, request.seq,
                                              request.display_id, std::move(outcome->error()));
    }
    co_return co_await send_switch_result(result);
  }

  std::expected<void, DisplayControlFrameError> check_switch(const DisplayControlFrame& request,
                                                             const Moment& m) const {
    using FK = DisplayControlFrameError::Kind;
    if (request.session_id.empty()) return std::unexpected(FK::SessionIdEmpty);
    if (request.session_id.size() > kMaxDisplayFrameSessionIdBytes)
      return std::unexpected(DisplayControlFrameError(FK::SessionIdTooLong, kMaxDisplayFrameSessionIdBytes));
    const auto policy = [](AuthorizationGrantError e) { return std::unexpected(DisplayControlFrameError::policy(e)); };
    if (m.now >= display_.grant.expires_at) return policy(GE::Expired);
    if (!holds(display_.grant.capabilities, domain::RemoteCapability::DisplaySelect) ||
        !holds(p_.policy, domain::RemoteCapability::DisplaySelect))
      return policy(
          AuthorizationGrantError::capability(GE::CapabilityNotAllowed, domain::RemoteCapability::DisplaySelect));
    if (auto ok = display_.test_frame(request.session_id, request.grant_version, request.seq); !ok)
      return policy(ok.error());
    return {};
  }

  // A refused request is reported, and answered REJECTED when an answer to it can be a valid
  // result at all (its session id, grant version and seq), so that the controller does not
  // wait for an answer that never comes.
  Awaitable<bool> refuse_switch(const DisplayControlFrame& request, std::string report_text,
                                DisplayControlFrameError why) {
    report(ce::Refused{std::move(report_text)});
    auto answer = rejected_display_switch_result(request.session_id, request.grant_version, request.seq,
                                                 request.display_id, display_message(why));
    if (!validate_display_switch_result(answer)) co_return true;
    co_return co_await send_switch_result(answer);
  }

  Awaitable<bool> send_switch_result(const DisplaySwitchResultFrame& result) {
    auto failed = [&](const DisplayControlChannelError& e) {
      report(ce::ControlChannelFailed{display_message(e)});
      return false;
    };
    if (auto ok = validate_display_switch_result(result); !ok)
      co_return failed(DisplayControlChannelError::result_check(ok.error()));
    auto text = write_display_switch_result_message(result);
    if (!text) co_return failed(text.error());
    auto sent = co_await p_.context.channel->send_text(std::move(*text));
    if (!sent) co_return failed(DisplayControlChannelError::send_failed(display_message(sent.error())));
    if (result.status == DisplaySwitchStatus::Committed)
      report(ce::DisplaySwitchCommitted{result.seq, result.display_id});
    else
      report(ce::DisplaySwitchRejected{result.message.value_or(std::string()), result.seq, result.display_id});
    co_return true;
  }

  // ---- commands

  Awaitable<bool> on_command(HostChannelCommand command) {
    if (auto* grant = std::get_if<host_command::IssueGrant>(&command)) co_return co_await issue_grant(*grant);
    if (auto* revoke = std::get_if<host_command::Revoke>(&command)) co_return co_await revoke_grant(*revoke);
    co_return co_await publish_display_info(std::get<host_command::PublishDisplayInfo>(command));
  }

  bool refuse_without_key(ChannelRuntimeReplySender& reply) {
    if (issuer_) return false;
    const ChannelRuntimeError e(ChannelRuntimeError::Kind::SigningKeyUnavailable);
    report(ce::Refused{display_message(e)});
    reply.send(std::unexpected(e));
    return true;
  }

  void refuse_decision(ChannelRuntimeReplySender& reply, const AuthorizationDecisionError& e) {
    report(ce::Refused{display_message(e)});
    reply.send(std::unexpected(ChannelRuntimeError::wrap(ChannelRuntimeError::Kind::AuthorizationDecision, e)));
  }

  // Sends a signed DECISION; a failure replies, reports and ends the loop.
  Awaitable<bool> send_decision(Decision decision, ChannelRuntimeReplySender& reply) {
    std::optional<InputChannelError> error;
    auto text = serialize_handshake_message(SessionHandshakeMessage(std::move(decision)));
    if (!text) {
      error = InputChannelError(InputChannelError::Kind::SerializeFailed);
    } else if (auto size = check_input_message_size(text->size()); !size) {
      error = size.error();
    } else if (auto sent = co_await p_.context.channel->send_text(std::string(text->view())); !sent) {
      error = InputChannelError::send_failed(display_message(sent.error()));
    }
    if (!error) co_return true;
    report(ce::ControlChannelFailed{display_message(*error)});
    reply.send(std::unexpected(ChannelRuntimeError::wrap(ChannelRuntimeError::Kind::InputChannel, *error)));
    co_return false;
  }

  Awaitable<bool> issue_grant(host_command::IssueGrant& command) {
    if (refuse_without_key(command.reply)) co_return true;
    auto decision = issuer_->issue_grant(command.grant, p_.clock->now_unix_seconds());
    if (!decision) {
      refuse_decision(command.reply, decision.error());
      co_return true;
    }
    if (!co_await send_decision(std::move(*decision), command.reply)) co_return false;
    const SessionConnectionState state = state_for_grant(command.grant);
    p_.authorization->write(SessionAuthorization{command.grant, state});
    report(ce::GrantInstalled{command.grant.version, state});
    command.reply.send({});
    co_return true;
  }

  Awaitable<bool> revoke_grant(host_command::Revoke& command) {
    if (refuse_without_key(command.reply)) co_return true;
    auto decision = issuer_->issue_revocation(command.grant_version, command.reason_code);
    if (!decision) {
      refuse_decision(command.reply, decision.error());
      co_return true;
    }
    // The grant stays; the controller drops its rights when it adopts the revocation. Here they
    // end before the DECISION leaves: input and file work stop on this state, so nothing of
    // theirs goes out behind it.
    p_.authorization->write_state(SessionConnectionState::Closing);
    co_await let_file_work_stop();
    if (!co_await send_decision(std::move(*decision), command.reply)) co_return false;
    // The revocation ends the session, whose peer connection closes next: the DECISION leaves
    // first, or the controller would only see its channel close.
    co_await wait_until_sent(*p_.context.channel, kRevocationSendLimit);
    report(ce::AuthorizationRevoked{command.reason_code, command.grant_version});
    command.reply.send({});
    co_return true;
  }

  // The DECISION ends the session, and with it the file channel: a transfer under way stops at
  // its next chunk and answers with its refusal, and that reaches the controller first, so that
  // it reads the host's reason rather than a stream cut short. Nothing keeps order across
  // channels, so the file channel is closed here, once the request has stopped: its close
  // completes only once the peer has acknowledged everything sent on it. Each wait lasts while
  // the connection moves (FileDrain), not for a set time.
  Awaitable<void> let_file_work_stop() {
    const auto& file = p_.context.file;
    if (!file) co_return;
    const auto& requests = p_.context.file_requests;
    FileDrain drain(*file);
    while (requests && !requests->idle() && file->ready_state() == DataChannelState::Open && drain.moving())
      (void)co_await support::sleep_for(kFileLook);
    while (file->buffered_amount() > 0 && file->ready_state() == DataChannelState::Open && drain.moving())
      (void)co_await support::sleep_for(kFileLook);
    file->close();
    while (file->ready_state() != DataChannelState::Closed && drain.moving())
      (void)co_await support::sleep_for(kFileLook);
  }

  // Whether the connection still moves: the channel's queue drains (each byte the stack takes
  // from it), the peer acknowledges what SCTP holds (what the queue handed over, which a slow
  // link carries long after the queue is empty), or the peer's data still arrives (an upload's
  // chunks sent before the end). kFileStallLimit without any of that ends the wait.
  class FileDrain {
   public:
    explicit FileDrain(const DataChannel& channel)
        : channel_(channel),
          buffered_(channel.buffered_amount()),
          progress_(channel.transport_progress()),
          moved_at_(support::SteadyClock::now()) {}
    bool moving() {
      const auto now = support::SteadyClock::now();
      const std::uint64_t buffered = channel_.buffered_amount();
      if (buffered < buffered_) moved_at_ = now;
      buffered_ = buffered;
      if (auto p = channel_.transport_progress()) {
        if (progress_ &&
            (p->acknowledged_bytes > progress_->acknowledged_bytes || p->received_bytes > progress_->received_bytes ||
             p->unacknowledged_chunks < progress_->unacknowledged_chunks))
          moved_at_ = now;
        progress_ = p;
      }
      return now - moved_at_ < kFileStallLimit;
    }

   private:
    const DataChannel& channel_;
    std::uint64_t buffered_;
    std::optional<TransportProgress> progress_;
    support::SteadyClock::time_point moved_at_;
  };

  // Waits until the channel is open: 50 looks, 10 ms apart.
  Awaitable<std::expected<void, DisplayInfoChannelError>> wait_channel_open() {
    for (int look = 1;; ++look) {
      const DataChannelState state = p_.context.channel->ready_state();
      if (state == DataChannelState::Open) co_return std::expected<void, DisplayInfoChannelError>{};
      if (state == DataChannelState::Closing || state == DataChannelState::Closed)
        co_return std::unexpected(DisplayInfoChannelError::send_failed(std::string(kDisplayInfoChannelClosed)));
      if (look == kDisplayInfoOpenChecks)
        co_return std::unexpected(DisplayInfoChannelError::send_failed(std::string(kDisplayInfoChannelNotOpen)));
      co_await support::sleep_for(kDisplayInfoOpenCheckInterval);
    }
  }

  Awaitable<bool> publish_display_info(host_command::PublishDisplayInfo& command) {
    const auto& session = p_.context.session_id;
    support::logger(kLogTarget)
        ->info("remote host publishing display info: session_id={} topology={}", session, log_form(command.topology));
    if (revision_ == std::numeric_limits<std::uint64_t>::max()) {
      command.reply.send(std::unexpected(ChannelRuntimeError(ChannelRuntimeError::Kind::DisplayInfoRevisionExhausted)));
      co_return true;
    }
    const std::uint64_t revision = revision_ + 1;
    const std::uint64_t grant_version = p_.authorization->read().grant.version;
    const DisplayInfoFrame frame{session, grant_version, revision, command.topology.current_display_id,
                                 command.topology.displays};
    if (auto ok = validate_display_info_frame(frame); !ok) {
      command.reply.send(std::unexpected(ChannelRuntimeError::wrap(ChannelRuntimeError::Kind::DisplayInfo,
                                                                   DisplayInfoChannelError::frame_check(ok.error()))));
      co_return true;
    }
    std::expected<void, DisplayInfoChannelError> sent;
    auto text = write_display_info_message(frame);
    if (!text) {
      sent = std::unexpected(text.error());
    } else if (sent = co_await wait_channel_open(); sent) {
      if (auto r = co_await p_.context.channel->send_text(std::move(*text)); !r)
        sent = std::unexpected(DisplayInfoChannelError::send_failed(display_message(r.error())));
    }
    if (!sent) {
      support::logger(kLogTarget)
          ->warn("remote host display info send failed: session_id={} revision={} error={}", session, revision,
                 display_message(sent.error()));
      command.reply.send(
          std::unexpected(ChannelRuntimeError::wrap(ChannelRuntimeError::Kind::DisplayInfo, sent.error())));
      report(ce::ControlChannelFailed{display_message(sent.error())});
      co_return false;
    }
    revision_ = revision;
    support::logger(kLogTarget)
        ->info("remote host display info sent: session_id={} revision={} grant_version={}", session, revision,
               grant_version);
    command.reply.send({});
    co_return true;
  }

  HostControlLoopParts p_;
  std::optional<AuthorizationDecisionIssuer> issuer_;
  std::deque<Typing> typing_;  // the first is under way; its next round starts at resume_at_
  support::SteadyClock::time_point resume_at_{};
  std::string last_refusal_;
  ChannelGuard input_;
  ChannelGuard display_;
  std::uint64_t revision_ = 0;  // the last DISPLAY_INFO sent; the first one carries 1
  std::minstd_rand rng_;
};

}  // namespace

Awaitable<void> host_control_loop(HostControlLoopParts parts) {
  HostLoop loop(std::move(parts));
  co_await loop.run();
}

}  // namespace velmar::remote_control
