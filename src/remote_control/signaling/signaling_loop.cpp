// The loop that drives one session's signaling: the server's messages, the peer connection's
// states and tracks, heartbeats, the direct connection's deadline and the relay fall-back, the
// hand-over of the data channels and, after it, the peer's liveness; then the end steps.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "remote_control/signaling/signaling_client_internal.hpp"
#include "remote_control/transport/config_checks.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"
#include "support/peek_queue.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control::signaling_internal {

namespace asio = boost::asio;
using support::Awaitable;
using support::SteadyClock;

namespace {

constexpr std::string_view kLogTarget = "velmar_lib::remote_control::signaling_client";
// After the hand-over: how long a connection may stay disconnected, or bring nothing from the
// peer, before the peer counts as gone. Every live peer answers the SCTP heartbeats this side
// asks for about every second from the hand-over on, also one that has nothing to send (no
// video, a host whose person reads the approval card, an idle session).
constexpr std::chrono::seconds kPeerDisconnectedLimit{10};
constexpr std::chrono::seconds kPeerSilenceLimit{8};
constexpr std::chrono::seconds kInboundCheckInterval{1};
// A peer that closed its connection may have sent a CLOSE with its own reason on signaling as
// well, which comes the long way round (through the hub): it is given this long to arrive
// before the connection's end is taken as the reason.
constexpr std::chrono::milliseconds kPeerCloseGrace{500};
support::Logger sig_log() { return support::logger(kLogTarget); }

// Remote-controlled text goes into log lines with its control characters written out.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view before = rest;
    const char32_t c = support::next_scalar(rest);
    const std::string_view piece = before.substr(0, before.size() - rest.size());
    if (support::is_control_char(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += piece;
    }
  }
  return out;
}

std::string_view role_title(SignalingRole role) { return role == SignalingRole::Controller ? "Controller" : "Host"; }

std::string path_form(std::optional<TransportPath> path) {
  if (!path) return "None";
  return *path == TransportPath::Direct ? "Some(Direct)" : "Some(Relay)";
}

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// ---------------------------------------------------------------- the task's queues

using signaling_socket::ServerBinary;
using signaling_socket::ServerCloseFrame;
using signaling_socket::ServerEnded;
using signaling_socket::ServerItem;
using signaling_socket::ServerReadError;
using signaling_socket::ServerText;
using signaling_socket::SignalingSocket;

struct InShutdown {
  std::optional<std::string> reason;  // nothing: the handle went without a word
};
struct InServer {
  ServerItem item;
};
struct InPeerState {
  std::uint64_t generation;
  std::optional<PeerConnectionState> state;
};
struct InRemoteTrack {
  std::uint64_t generation;
  std::optional<std::shared_ptr<VideoTrackBinding>> track;
};
struct InStall {
  bool closed = false;
};
using LoopItem = std::variant<InShutdown, InServer, InPeerState, InRemoteTrack, InStall>;
// Its wait does not take the item, so that the loop can race it against its timers.
using LoopInbox = support::PeekQueue<LoopItem>;

// ---------------------------------------------------------------- the task

using Clock = SteadyClock;

// How a handled event leaves the loop: nothing = go on.
using LoopEnd = std::optional<TaskResult>;

Awaitable<void> read_server(SignalingSocket& socket, std::shared_ptr<LoopInbox> inbox) {
  for (;;) {
    ServerItem item = co_await socket.read();
    const bool last = !std::holds_alternative<ServerText>(item) && !std::holds_alternative<ServerBinary>(item);
    inbox->push(InServer{std::move(item)});
    if (last) co_return;
  }
}

Awaitable<void> pump_peer_states(SignalingPeerPtr peer, std::uint64_t generation, std::shared_ptr<LoopInbox> inbox) {
  for (;;) {
    auto state = co_await peer->next_connection_state();
    const bool ended = !state.has_value();
    inbox->push(InPeerState{generation, state});
    if (ended) co_return;
  }
}

Awaitable<void> pump_remote_tracks(SignalingPeerPtr peer, std::uint64_t generation, std::shared_ptr<LoopInbox> inbox) {
  for (;;) {
    auto track = co_await peer->next_remote_track();
    const bool ended = !track.has_value();
    inbox->push(InRemoteTrack{generation, std::move(track)});
    // An ended stream is reported once and the arm retired: no turn is spent on it again.
    if (ended) co_return;
  }
}

Awaitable<void> pump_feedback(std::shared_ptr<VideoFeedback> from, std::weak_ptr<VideoFeedback> to) {
  std::uint64_t seen = 0;
  for (;;) {
    auto [value, version] = co_await from->changed(seen);
    seen = version;
    auto target = to.lock();
    if (!target) co_return;
    target->set(value);
  }
}

Awaitable<void> pump_stalls(std::shared_ptr<StallQueue> stalls, std::shared_ptr<LoopInbox> inbox) {
  for (;;) {
    auto notice = co_await stalls->receive();
    inbox->push(InStall{!notice.has_value()});
    if (!notice) co_return;
  }
}

Awaitable<void> pump_shutdown(support::OneShot<std::string>::Receiver shutdown, std::shared_ptr<LoopInbox> inbox) {
  auto reason = co_await shutdown.receive();
  if (reason)
    inbox->push(InShutdown{std::move(*reason)});
  else
    inbox->push(InShutdown{std::nullopt});
}

class SignalingTask {
 public:
  explicit SignalingTask(TaskInputs in) : in_(std::move(in)), inbox_(std::make_shared<LoopInbox>()) {}

  Awaitable<TaskResult> run() {
    ex_ = co_await asio::this_coro::executor;
    role_ = in_.bridge.session.role;
    reader_ = support::spawn(ex_, read_server(*in_.socket, inbox_));
    shutdown_pump_ = support::spawn(ex_, pump_shutdown(std::move(*in_.shutdown), inbox_));
    if (in_.stalls) stall_pump_ = support::spawn(ex_, pump_stalls(in_.stalls, inbox_));
    start_peer_pumps();
    // The first tick of the heartbeat interval completes at once; the next falls due one
    // interval later. Ticks due while the arm is off fire one per turn once it is on.
    next_heartbeat_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(in_.heartbeat_interval);

    TaskResult result = co_await loop();
    co_await end_steps(result);
    co_return result;
  }

 private:
  // ---- loop

  Awaitable<TaskResult> loop() {
    publish_host_path();
    for (;;) {
      const auto now = Clock::now();
      LoopEnd end;
      if (heartbeat_armed() && now >= next_heartbeat_) {
        next_heartbeat_ += std::chrono::duration_cast<Clock::duration>(in_.heartbeat_interval);
        end = co_await on_heartbeat();
      } else if (auto due = peer_check_due(); due && now >= *due) {
        end = co_await on_peer_check(now);
      } else if (attached_ && direct_deadline_ && now >= *direct_deadline_) {
        end = co_await on_direct_deadline();
      } else if (peer_end_ && now >= peer_end_->at) {
        auto left = std::move(peer_end_->left);
        peer_end_.reset();
        if (left)
          end = TaskResult(std::unexpected(std::move(*left)));
        else  // what the peer said by then (an association's word may follow its DTLS close)
          end = co_await on_peer_closed(in_.bridge.transport->peer_end_reason());
      } else if (auto item = inbox_->try_receive()) {
        end = co_await on_item(std::move(*item));
      } else {
        std::optional<Clock::time_point> wake;
        if (heartbeat_armed()) wake = next_heartbeat_;
        if (attached_ && direct_deadline_ && (!wake || *direct_deadline_ < *wake)) wake = direct_deadline_;
        if (auto due = peer_check_due(); due && (!wake || *due < *wake)) wake = due;
        if (peer_end_ && (!wake || peer_end_->at < *wake)) wake = peer_end_->at;
        if (wake) {
          (void)co_await support::with_timeout(*wake - now, inbox_->readable());
        } else {
          co_await inbox_->readable();
        }
        continue;
      }
      if (end) co_return std::move(*end);
    }
  }

  // ---- the peer's liveness once the data channels are handed over: signaling may be gone by
  // then, and a peer that died without a word (a killed process) closes nothing, so a connection
  // that stays disconnected, or from which nothing at all arrives while signaling relays nothing
  // from the peer either, ends the session.

  std::optional<Clock::time_point> peer_check_due() const {
    if (!handed_over()) return std::nullopt;
    std::optional<Clock::time_point> due;
    if (disconnected_since_) due = *disconnected_since_ + kPeerDisconnectedLimit;
    if (inbound_seen_ && (!due || next_inbound_check_ < *due)) due = next_inbound_check_;
    return due;
  }

  // Starts the watch of inbound traffic at the hand-over, when the peer can tell its count.
  void watch_inbound() {
    auto count = in_.bridge.transport->inbound_packets();
    if (!count) {
      inbound_seen_.reset();
      return;
    }
    inbound_seen_ = *count;
    inbound_moved_at_ = peer_heard_at_ = std::chrono::steady_clock::now();
    next_inbound_check_ = Clock::now() + kInboundCheckInterval;
  }

  Awaitable<LoopEnd> on_peer_check(Clock::time_point now) {
    if (disconnected_since_ && now >= *disconnected_since_ + kPeerDisconnectedLimit) {
      auto gone = co_await peer_gone(
          fill("WebRTC PeerConnection 断开超过 {} 秒", std::to_string(kPeerDisconnectedLimit.count())));
      co_return gone;
    }
    if (inbound_seen_ && now >= next_inbound_check_) {
      next_inbound_check_ = now + kInboundCheckInterval;
      // Packets arrive in real time whatever clock the loop runs on.
      const auto real_now = std::chrono::steady_clock::now();
      const auto count = in_.bridge.transport->inbound_packets();
      if (count && *count != *inbound_seen_) {
        inbound_seen_ = *count;
        inbound_moved_at_ = real_now;
      } else if (real_now - inbound_moved_at_ >= kPeerSilenceLimit &&
                 (!attached_ || real_now - peer_heard_at_ >= kPeerSilenceLimit)) {
        // Nothing on the connection, and nothing relayed from the peer either.
        auto gone =
            co_await peer_gone(fill("超过 {} 秒未收到远端 WebRTC 数据", std::to_string(kPeerSilenceLimit.count())));
        co_return gone;
      }
    }
    co_return std::nullopt;
  }

  // The peer is taken for gone. Its signaling may still be up (a peer whose connection broke,
  // or one that only went quiet): it reads why in a CLOSE, as after any other end, rather than
  // the hub's word that this side has left.
  Awaitable<LoopEnd> peer_gone(std::string reason) {
    sig_log()->warn("远程连接阶段: role={} stage=peer_gone reason={}", to_string(role_), reason);
    if (attached_) {
      SignalingMessage close = CloseMessage{session_id(), normalize_close_reason(reason)};
      (void)co_await send_message(std::move(close));
    }
    close_reason_ = std::move(reason);
    co_return TaskResult{};
  }

  // A description of the peer's that this side refuses (one that does not put all its media on
  // the one transport the handshake binds): the session cannot start. The holder learns it as
  // the failure of its data-channel wait, and the loop stays on the signaling socket, taking
  // nothing more of the peer's, until the holder closes it with its reason: the peer reads that
  // CLOSE, rather than the hub's word that this side went away.
  void refuse_description(SignalingClientError error) {
    const std::string text = fill("信令后台任务失败: {}", display_message(error));
    sig_log()->warn("远程连接阶段: role={} stage=remote_description_refused reason={}", role_title(role_),
                    escape_controls(text));
    if (in_.data_channels) {
      in_.data_channels->send(std::unexpected(text));
      in_.data_channels.reset();
    }
    refused_ = true;
    direct_deadline_.reset();
    close_reason_ = text;
  }

  bool heartbeat_armed() const { return attached_ && heartbeats_enabled_ && role_ == SignalingRole::Controller; }
  bool handed_over() const { return !in_.data_channels.has_value() && !refused_; }
  bool relay() const { return in_.bridge.transport->relay_only(); }
  std::uint64_t now_ms() const {
    const support::WallClock& clock = in_.wall_clock ? *in_.wall_clock : support::system_wall_clock();
    return unix_millis(clock.now());
  }

  Awaitable<LoopEnd> on_item(LoopItem item) {
    if (auto* s = std::get_if<InShutdown>(&item)) {
      auto r = co_await on_shutdown(std::move(s->reason));
      co_return r;
    }
    if (auto* s = std::get_if<InServer>(&item)) {
      if (!attached_) co_return std::nullopt;  // detached: what the old reader still had is dropped
      auto r = co_await on_server(std::move(s->item));
      co_return r;
    }
    if (auto* p = std::get_if<InPeerState>(&item)) {
      if (p->generation != generation_) co_return std::nullopt;  // a replaced transport
      if (refused_) co_return std::nullopt;                      // nothing comes of it any more
      auto r = co_await on_peer_state(p->state);
      co_return r;
    }
    if (auto* t = std::get_if<InRemoteTrack>(&item)) {
      if (t->generation != generation_) co_return std::nullopt;
      on_remote_track(std::move(t->track));
      co_return std::nullopt;
    }
    auto* st = std::get_if<InStall>(&item);
    auto r = co_await on_stall(st->closed);
    co_return r;
  }

  void start_peer_pumps() {
    ++generation_;
    state_pump_ = support::spawn(ex_, pump_peer_states(in_.bridge.transport, generation_, inbox_));
    if (in_.video_track && role_ == SignalingRole::Controller)
      track_pump_ = support::spawn(ex_, pump_remote_tracks(in_.bridge.transport, generation_, inbox_));
    if (in_.feedback) {
      if (auto from = in_.bridge.transport->video_feedback())
        feedback_pump_ = support::spawn(ex_, pump_feedback(from, std::weak_ptr<VideoFeedback>(in_.feedback)));
    }
    if (in_.current_peer) {
      if (auto slot = in_.current_peer->lock()) **slot = in_.bridge.transport;
    }
  }

  // ---- sending

  Awaitable<std::expected<void, SignalingClientError>> send_text(std::string text) {
    if (text.size() > kMaxSignalingMessageBytes)
      co_return std::unexpected(SignalingClientError::Kind::InvalidServerMessage);
    auto written = co_await in_.socket->write_text(std::move(text));
    if (!written) {
      // A server that ends this connection after a message to it (the peer's CLOSE, with its
      // reason) makes the next write fail while that message waits unread: the read side ends
      // the task once it has read what came before the socket's end.
      if (!write_failed_)
        sig_log()->warn("信令消息发送失败，等待读取连接结束前的消息: {}", escape_controls(written.error()));
      write_failed_ = true;
    }
    co_return std::expected<void, SignalingClientError>{};
  }

  template <typename M>
  Awaitable<std::expected<void, SignalingClientError>> send_message(M message) {
    std::string text;
    try {
      text = encode_signaling(message);
    } catch (const std::exception& e) {
      co_return std::unexpected(SignalingClientError::serialization(support::JsonError{e.what()}));
    }
    auto r = co_await send_text(std::move(text));
    co_return r;
  }

  void emit(SignalingClientEvent event) { (void)in_.events->push(std::move(event)); }

  Awaitable<std::expected<void, SignalingClientError>> run_actions(SignalingActions actions) {
    for (auto& action : actions) {
      if (auto* changed = std::get_if<StateChangedAction>(&action)) {
        emit(SessionStateEvent{changed->path, changed->state});
        continue;
      }
      auto& send = std::get<SendAction>(action);
      auto sent = co_await send_message(std::move(send.message));
      if (!sent) co_return std::unexpected(sent.error());
    }
    co_return std::expected<void, SignalingClientError>{};
  }

  // Runs a bridge operation's result: its refusal is Bridge, a failed send as reported.
  Awaitable<std::expected<void, SignalingClientError>> carry_out(BridgeResult result) {
    if (!result) co_return std::unexpected(SignalingClientError::bridge(std::move(result.error())));
    auto r = co_await run_actions(std::move(*result));
    co_return r;
  }

  Awaitable<std::expected<void, SignalingClientError>> send_status(TransportStatusMessage message) {
    auto r = co_await send_message(message);
    co_return r;
  }

  // ---- arms

  Awaitable<LoopEnd> on_shutdown(std::optional<std::string> reason) {
    const std::string normalized = normalize_close_reason(reason ? *reason : std::string("client_handle_dropped"));
    if (attached_) {
      SignalingMessage close = CloseMessage{session_id(), normalized};
      (void)co_await send_message(std::move(close));
    }
    close_reason_ = fill("客户端主动结束信令: {}", normalized);
    co_return TaskResult{};
  }

  const std::string& session_id() const { return in_.bridge.session.session_id; }

  void detach() {
    attached_ = false;
    direct_deadline_.reset();
  }

  Awaitable<LoopEnd> on_server(ServerItem item) {
    if (std::holds_alternative<ServerEnded>(item)) {
      constexpr std::string_view kClosed = "服务端关闭了信令 WebSocket";
      if (!handed_over()) {
        close_reason_ = fill("{}，且 WebRTC 数据通道尚未就绪", kClosed);
        co_return TaskResult{};
      }
      sig_log()->warn("远程连接阶段: role={} stage=signaling_detached_after_data_channels reason={}", role_title(role_),
                      kClosed);
      detach();
      co_return std::nullopt;
    }
    if (auto* failed = std::get_if<ServerReadError>(&item)) {
      auto error = SignalingClientError::web_socket(failed->text);
      if (!handed_over()) co_return TaskResult(std::unexpected(error));
      sig_log()->warn("远程连接阶段: role={} stage=signaling_detached_after_data_channels reason={}", role_title(role_),
                      escape_controls(display_message(error)));
      detach();
      co_return std::nullopt;
    }
    if (auto* closing = std::get_if<ServerCloseFrame>(&item)) {
      const std::string text = fill("服务端 WebSocket CLOSE: {}", closing->reason);
      if (!handed_over()) {
        close_reason_ = text;
        co_return TaskResult{};
      }
      sig_log()->warn("远程连接阶段: role={} stage=signaling_detached_after_data_channels reason={}", role_title(role_),
                      escape_controls(text));
      detach();
      co_await close_write_bounded();
      co_return std::nullopt;
    }
    FrameOutcome outcome;
    if (std::holds_alternative<ServerBinary>(item)) {
      outcome = SignalingClientError(SignalingClientError::Kind::InvalidServerMessage);
    } else {
      outcome = co_await on_text(std::move(std::get<ServerText>(item).text));
    }
    if (auto* error = std::get_if<SignalingClientError>(&outcome)) {
      if (!handed_over()) co_return TaskResult(std::unexpected(std::move(*error)));
      sig_log()->warn("远程连接阶段: role={} stage=signaling_protocol_detached_after_data_channels error={}",
                      role_title(role_), escape_controls(display_message(*error)));
      detach();
      co_await close_write_bounded();
      co_return std::nullopt;
    }
    if (auto* final_close = std::get_if<FinalClose>(&outcome)) {
      close_reason_ = final_close->text;
      co_return TaskResult{};
    }
    auto after = co_await after_server_message();
    co_return after;
  }

  struct GoOn {};
  struct FinalClose {
    std::string text;
  };
  using FrameOutcome = std::variant<GoOn, SignalingClientError, FinalClose>;

  Awaitable<FrameOutcome> on_text(std::string text) {
    using K = SignalingClientError::Kind;
    auto parsed = parse_signaling_server_message(text);
    if (!parsed) co_return SignalingClientError(K::InvalidServerMessage);
    if (session_id_of(*parsed) != session_id()) co_return SignalingClientError(K::WrongSession);

    if (auto* ready = std::get_if<SessionReadyMessage>(&*parsed)) {
      if (ready->role == ready->peer_role || ready->role != role_) co_return SignalingClientError(K::WrongRole);
      heartbeats_enabled_ = true;
      emit(SessionReadyEvent{ready->session_id, ready->role, ready->peer_role});
      if (role_ == SignalingRole::Controller && !offer_started_) {
        auto sent = co_await send_offer_and_candidates();
        if (!sent) co_return sent.error();
        offer_started_ = true;
      }
      co_return GoOn{};
    }
    if (auto* state = std::get_if<SessionStateMessage>(&*parsed)) {
      if (state->state == SignalingSessionState::Closed) {
        sig_log()->warn("忽略服务端无原因 SESSION_STATE Closed，等待显式 CLOSE 或 WebRTC/DataChannel 状态");
        co_return GoOn{};
      }
      if (state->state == SignalingSessionState::RelayPending) {
        if (handed_over()) {
          sig_log()->warn("忽略 DataChannel 就绪后的 RelayPending：业务通道不支持跨 PeerConnection 热迁移");
          co_return GoOn{};
        }
        const std::uint64_t before = generation_;
        auto fell_back = co_await fall_back_to_relay(in_.bridge, now_ms());
        auto carried = co_await carry_out(std::move(fell_back));
        if (!carried) co_return carried.error();
        if (in_.bridge.transport != current_transport_) {
          current_transport_ = in_.bridge.transport;
          start_peer_pumps();
        }
        (void)before;
        if (role_ == SignalingRole::Controller && in_.bridge.session.state == SignalingSessionState::RelayPending) {
          auto sent = co_await send_offer_and_candidates();
          if (!sent) co_return sent.error();
        }
      }
      emit(SessionStateEvent{state->path, state->state});
      co_return GoOn{};
    }
    if (auto* refused = std::get_if<ServerErrorMessage>(&*parsed)) {
      // Once the session runs on its own connection, a peer's signaling gone is no end of it.
      if (refused->code == kPeerLeftCode && handed_over()) {
        sig_log()->info("远程连接阶段: role={} stage=peer_signaling_left", role_title(role_));
        co_return GoOn{};
      }
      // Before then the peer's word may be on its way behind the hub's: a CLOSE with its reason
      // gets the same short while to arrive first as after the peer's connection closed.
      if (refused->code == kPeerLeftCode) {
        if (!peer_end_)
          peer_end_ =
              PeerEnd{Clock::now() + kPeerCloseGrace, SignalingClientError::server(refused->code, refused->message)};
        co_return GoOn{};
      }
      co_return SignalingClientError::server(refused->code, refused->message);
    }

    // A message relayed from the peer.
    std::optional<SignalingMessage> relayed;
    std::visit(
        [&relayed](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, OfferMessage> || std::is_same_v<M, AnswerMessage> ||
                        std::is_same_v<M, IceCandidateMessage> || std::is_same_v<M, HeartbeatMessage> ||
                        std::is_same_v<M, CloseMessage>)
            relayed = SignalingMessage{std::move(m)};
        },
        *parsed);
    if (!relayed) co_return SignalingClientError(K::InvalidServerMessage);
    peer_heard_at_ = std::chrono::steady_clock::now();
    std::optional<std::string> close_text;
    if (auto* close = std::get_if<CloseMessage>(&*relayed)) {
      const std::string reason = normalize_close_reason(close->reason);
      sig_log()->warn("远端信令发送 CLOSE: reason={}", escape_controls(reason));
      close_text = fill("远端信令 CLOSE: {}", reason);
      if (in_.peer_close) in_.peer_close->set(reason);
    }
    // Once the peer's description is refused nothing of the peer's is taken any more; the
    // holder's CLOSE is what comes next.
    if (refused_ && !close_text) co_return GoOn{};
    const bool is_offer = std::holds_alternative<OfferMessage>(*relayed);
    if (is_offer && in_.refuse_offer_with) {
      const std::string reason = normalize_close_reason(*in_.refuse_offer_with);
      SignalingMessage close = CloseMessage{session_id(), reason};
      (void)co_await send_message(std::move(close));
      co_return FinalClose{fill("客户端主动结束信令: {}", reason)};
    }
    const bool is_description = is_offer || std::holds_alternative<AnswerMessage>(*relayed);
    auto applied = co_await apply_signaling_message(in_.bridge, now_ms(), std::move(*relayed));
    if (!applied && is_description && !handed_over() &&
        applied.error().kind() == TransportSignalingError::Kind::UnboundDescription) {
      refuse_description(SignalingClientError::bridge(std::move(applied.error())));
      co_return GoOn{};
    }
    auto carried = co_await carry_out(std::move(applied));
    if (!carried) co_return carried.error();
    if (is_offer) {
      auto candidates = co_await take_local_candidates(in_.bridge, now_ms());
      auto sent = co_await carry_out(std::move(candidates));
      if (!sent) co_return sent.error();
    }
    if (close_text) co_return FinalClose{std::move(*close_text)};
    co_return GoOn{};
  }

  Awaitable<std::expected<void, SignalingClientError>> send_offer_and_candidates() {
    const std::uint64_t now = now_ms();
    auto offer = co_await create_offer(in_.bridge, now, now);
    auto sent = co_await carry_out(std::move(offer));
    if (!sent) co_return sent;
    auto candidates = co_await take_local_candidates(in_.bridge, now_ms());
    auto r = co_await carry_out(std::move(candidates));
    co_return r;
  }

  // Names the current transport's video path for the host's video (a new one after a fall-back).
  void publish_host_path() {
    if (!in_.host_path) return;
    if (published_for_ == in_.bridge.transport.get()) return;
    auto info = in_.bridge.transport->local_video_track();
    auto writer = in_.bridge.transport->video_writer();
    if (!info || !writer) return;
    in_.host_path->set(LocalVideoPath{std::move(writer), info->ssrc});
    published_for_ = in_.bridge.transport.get();
  }

  Awaitable<LoopEnd> after_server_message() {
    if (refused_) co_return std::nullopt;
    publish_host_path();
    const auto& s = in_.bridge.session;
    if (s.state == SignalingSessionState::Connected && s.path == TransportPath::Direct) {
      direct_confirmed_ = true;
      direct_deadline_.reset();
    }
    // Without a TURN server the direct path is the only one: a fall-back to a relay could only
    // fail, and would end a start whose direct path is slow to come up (a loaded or lossy path)
    // instead of waiting for it within the data channels' own limit.
    if (role_ == SignalingRole::Controller && offer_started_ && !relay() && !direct_confirmed_ &&
        !fallback_requested_ && !direct_deadline_ && has_turn_url(in_.bridge.config.ice_servers))
      direct_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(in_.direct_connection_timeout);
    if (relay()) {
      direct_deadline_.reset();
      fallback_requested_ = true;
    }
    co_return std::nullopt;
  }

  Awaitable<LoopEnd> on_peer_state(std::optional<PeerConnectionState> state) {
    if (!state) co_return TaskResult(std::unexpected(SignalingClientError::Kind::InvalidServerMessage));
    if (*state != PeerConnectionState::Disconnected) disconnected_since_.reset();
    switch (*state) {
      case PeerConnectionState::Failed: {
        // A connection that carried the session has no way back (no ICE restart, and the
        // channels cannot move to a relay).
        if (handed_over()) {
          auto gone = co_await peer_gone("WebRTC PeerConnection 连接失败");
          co_return gone;
        }
        if (relay()) {
          const std::string text = "TURN 中继连接失败，请检查中继服务和 UDP Relay 端口";
          if (in_.data_channels) {
            in_.data_channels->send(std::unexpected(text));
            in_.data_channels.reset();
          }
          co_return TaskResult(std::unexpected(SignalingClientError::data_channels_unavailable(text)));
        }
        if (role_ == SignalingRole::Controller) {
          if (attached_) {
            TransportStatusMessage failed = DirectFailedMessage{session_id()};
            auto sent = co_await send_status(std::move(failed));
            if (!sent) co_return TaskResult(std::unexpected(sent.error()));
          }
          direct_deadline_.reset();
          fallback_requested_ = true;
        }
        co_return std::nullopt;
      }
      case PeerConnectionState::Connected: {
        const bool recovered = handed_over();  // a connection that was up before, back again
        if (in_.data_channels) {
          auto sender = std::move(*in_.data_channels);
          in_.data_channels.reset();
          auto handed = co_await hand_over(std::move(sender));
          if (!handed) co_return TaskResult(std::unexpected(handed.error()));
        }
        auto stepped = step_connected();
        if (!stepped && !(recovered && signaling_clock_refusal(stepped.error())))
          co_return TaskResult(std::unexpected(
              SignalingClientError::bridge(TransportSignalingError::signaling(NestedError::of(stepped.error())))));
        if (stepped) {
          auto ran = co_await run_actions(std::move(*stepped));
          if (!ran) co_return TaskResult(std::unexpected(ran.error()));
        } else {
          sig_log()->warn("远程连接阶段: role={} stage=peer_reconnected_after_data_channels signaling={}",
                          to_string(role_), display_message(stepped.error()));
        }
        if (attached_) {
          TransportStatusMessage status = DirectConnectedMessage{session_id()};
          if (in_.bridge.session.path == TransportPath::Relay) status = RelayConnectedMessage{session_id()};
          auto sent = co_await send_status(std::move(status));
          if (!sent) co_return TaskResult(std::unexpected(sent.error()));
        }
        if (!relay()) direct_confirmed_ = true;
        direct_deadline_.reset();
        co_return std::nullopt;
      }
      case PeerConnectionState::Disconnected: {
        if (handed_over() && !disconnected_since_) disconnected_since_ = Clock::now();
        auto stepped = apply_session_event(in_.bridge.session, now_ms(), SignalingEvent::KeepAlive);
        if (!stepped && handed_over() && signaling_clock_refusal(stepped.error())) {
          // The peer connection may come back; if it does not, its failed or closed state ends
          // the session.
          sig_log()->warn("远程连接阶段: role={} stage=peer_disconnected_after_data_channels signaling={}",
                          to_string(role_), display_message(stepped.error()));
          co_return std::nullopt;
        }
        if (!stepped)
          co_return TaskResult(std::unexpected(
              SignalingClientError::bridge(TransportSignalingError::signaling(NestedError::of(stepped.error())))));
        co_return std::nullopt;
      }
      case PeerConnectionState::Closed: {
        auto why = in_.bridge.transport->peer_end_reason();
        if (why && attached_) {
          if (!peer_end_) peer_end_ = PeerEnd{Clock::now() + kPeerCloseGrace, std::nullopt};
          co_return std::nullopt;
        }
        auto ended = co_await on_peer_closed(std::move(why));
        co_return ended;
      }
      default:
        co_return std::nullopt;
    }
  }

  // The connection is closed; `why` is the peer's reason when the peer closed it.
  Awaitable<LoopEnd> on_peer_closed(std::optional<std::string> why) {
    auto stepped = apply_session_event(in_.bridge.session, now_ms(), SignalingEvent::Close);
    if (stepped) (void)co_await run_actions(std::move(*stepped));
    close_reason_ = handed_over() ? "WebRTC PeerConnection 已关闭" : "WebRTC PeerConnection 在数据通道就绪前关闭";
    if (why) {
      *close_reason_ += ": " + *why;
      sig_log()->warn("远程连接阶段: role={} stage=peer_closed reason={}", to_string(role_), escape_controls(*why));
    }
    co_return TaskResult{};
  }

  // The data-channel wait; the sender receives the channels or the failure text.
  Awaitable<std::expected<void, SignalingClientError>> hand_over(support::OneShot<DataChannelResult>::Sender sender) {
    auto waited = co_await support::with_timeout(kDataChannelWait, collect_channels());
    if (!waited) {
      const std::string text = fill("等待控制与剪贴板通道超过 {} 秒", std::to_string(kDataChannelWait.count()));
      sender.send(std::unexpected(text));
      co_return std::unexpected(SignalingClientError::data_channels_unavailable(text));
    }
    if (!*waited) {
      sender.send(std::unexpected(display_message(waited->error())));
      co_return std::unexpected(std::move(waited->error()));
    }
    // Asked of the peer's association, whose answers the silence watch hears.
    heartbeat_hold_ = (**waited).control->hold_heartbeats();
    sender.send(std::move(**waited));
    // From here on accepted heartbeats keep the session alive past its first five minutes.
    in_.bridge.session.channels_handed_over = true;
    watch_inbound();
    co_return std::expected<void, SignalingClientError>{};
  }

  static SignalingClientError missing(std::string_view label) {
    return SignalingClientError::bridge(TransportSignalingError::missing_data_channel(std::string(label)));
  }

  Awaitable<std::expected<SessionDataChannels, SignalingClientError>> collect_channels() {
    SessionDataChannels channels;
    auto peer = in_.bridge.transport;
    if (role_ == SignalingRole::Controller) {
      auto own = peer->own_data_channels();
      if (own.size() < 1 || !own[0]) co_return std::unexpected(missing(kControlChannelLabel));
      if (own.size() < 2 || !own[1]) co_return std::unexpected(missing(kClipboardChannelLabel));
      channels.control = own[0];
      channels.clipboard = own[1];
      if (own.size() >= 3) channels.file = own[2];
    } else {
      const std::string_view labels[] = {kControlChannelLabel, kClipboardChannelLabel, kFileChannelLabel};
      DataChannelPtr* slots[] = {&channels.control, &channels.clipboard, &channels.file};
      for (int i = 0; i < 3; ++i) {
        auto next = co_await peer->next_incoming_data_channel();
        if (!next || !*next) co_return std::unexpected(missing(labels[i]));
        *slots[i] = std::move(*next);
      }
    }
    const std::pair<DataChannelPtr*, std::string_view> checks[] = {{&channels.control, kControlChannelLabel},
                                                                   {&channels.clipboard, kClipboardChannelLabel},
                                                                   {&channels.file, kFileChannelLabel}};
    for (const auto& [channel, label] : checks) {
      if (!*channel) continue;
      auto checked = check_data_channel_label(**channel, label);
      if (!checked) co_return std::unexpected(SignalingClientError::bridge(std::move(checked.error())));
    }
    const std::pair<DataChannelPtr, std::string_view> waits[] = {{channels.control, "控制"},
                                                                 {channels.clipboard, "剪贴板"}};
    for (const auto& [channel, name] : waits) {
      for (;;) {
        const DataChannelState st = channel->ready_state();
        if (st == DataChannelState::Open) break;
        if (st == DataChannelState::Closing || st == DataChannelState::Closed)
          co_return std::unexpected(
              SignalingClientError::data_channels_unavailable(fill("{} DataChannel 在打开前已关闭", name)));
        // Woken by the channel's own state change; the bound only makes the loop look again.
        (void)co_await channel->wait_open(std::chrono::seconds(1));
      }
    }
    co_return channels;
  }

  Awaitable<LoopEnd> on_direct_deadline() {
    direct_deadline_.reset();
    fallback_requested_ = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(in_.direct_connection_timeout).count();
    sig_log()->warn("远程连接阶段: role=controller stage=direct_fallback_timeout timeout_ms={}", ms);
    TransportStatusMessage failed = DirectFailedMessage{session_id()};
    auto sent = co_await send_status(std::move(failed));
    if (!sent) co_return TaskResult(std::unexpected(sent.error()));
    co_return std::nullopt;
  }

  Awaitable<LoopEnd> on_stall(bool closed) {
    if (closed || !attached_) {
      if (closed) stall_pump_ = {};
      co_return std::nullopt;
    }
    if (handed_over()) {
      sig_log()->warn("远程连接阶段: role=controller stage=media_stall_detected action=keep_existing_peer");
      co_return std::nullopt;
    }
    if (role_ == SignalingRole::Controller && !relay() &&
        in_.bridge.session.state == SignalingSessionState::Connected && !fallback_requested_) {
      stall_pump_ = {};
      stalls_retired_ = true;
      direct_deadline_.reset();
      fallback_requested_ = true;
      sig_log()->warn("远程连接阶段: role=controller stage=media_stall_fallback");
      TransportStatusMessage failed = DirectFailedMessage{session_id()};
      auto sent = co_await send_status(std::move(failed));
      if (!sent) co_return TaskResult(std::unexpected(sent.error()));
    }
    co_return std::nullopt;
  }

  void on_remote_track(std::optional<std::shared_ptr<VideoTrackBinding>> track) {
    if (!in_.video_track) return;
    if (!track) {
      in_.video_track->set(TrackUpdate{std::string("视频轨道通道已关闭")});
      return;
    }
    track_registered_ = true;
    sig_log()->warn("远程视频阶段: role=controller stage=track_registered");
    in_.video_track->set(TrackUpdate{std::optional<std::shared_ptr<VideoTrackBinding>>(std::move(*track))});
  }

  Awaitable<LoopEnd> on_heartbeat() {
    if (heartbeat_sequence_ < std::numeric_limits<std::uint64_t>::max()) ++heartbeat_sequence_;
    const std::uint64_t now = now_ms();
    SignalingMessage beat = HeartbeatMessage{session_id(), heartbeat_sequence_, now};
    SignalingMessage observed = beat;
    auto applied = co_await apply_signaling_message(in_.bridge, now, std::move(observed));
    if (!applied) co_return TaskResult(std::unexpected(SignalingClientError::bridge(std::move(applied.error()))));
    auto ran = co_await run_actions(std::move(*applied));
    if (!ran) co_return TaskResult(std::unexpected(ran.error()));
    auto sent = co_await send_message(std::move(beat));
    if (!sent) co_return TaskResult(std::unexpected(sent.error()));
    co_return std::nullopt;
  }

  // Once the data channels are handed over, nothing but the controller's heartbeats moves the
  // session's quiet time and expiry, and a detached session has none: a refusal for these
  // clocks alone says nothing about a peer connection that is still there.
  static bool signaling_clock_refusal(const SignalingSessionError& e) {
    return e.kind() == SignalingSessionError::Kind::Expired ||
           e.kind() == SignalingSessionError::Kind::HeartbeatTimeout;
  }

  // The connected state in the state machine. A relay-only transport is reported as relayed:
  // after a second negotiation the table leads from the answer step to Connected only through
  // a direct report, so the relayed path steps through RelayPending on the way.
  std::expected<SignalingActions, SignalingSessionError> step_connected() {
    const std::uint64_t now = now_ms();
    SignalingSession copy = in_.bridge.session;
    std::expected<SignalingActions, SignalingSessionError> stepped;
    if (relay() && copy.state != SignalingSessionState::RelayPending &&
        copy.state != SignalingSessionState::Connected) {
      auto pending = apply_session_event(copy, now, SignalingEvent::DirectFailed);
      if (!pending) return std::unexpected(pending.error());
      stepped = apply_session_event(copy, now, SignalingEvent::RelayConnected);
    } else {
      const bool relayed = relay() || copy.state == SignalingSessionState::RelayPending;
      stepped =
          apply_session_event(copy, now, relayed ? SignalingEvent::RelayConnected : SignalingEvent::DirectConnected);
    }
    if (stepped) in_.bridge.session = std::move(copy);
    return stepped;
  }

  static Awaitable<void> close_socket(SignalingSocket& socket) { co_await socket.close_write(); }

  // The closing handshake, bounded: a server that never answers it must not hold the task.
  Awaitable<void> close_write_bounded() {
    auto closing = support::spawn(ex_, close_socket(*in_.socket));
    auto done = co_await support::with_timeout(std::chrono::seconds(2), closing.join());
    if (!done) {
      in_.socket->drop();
      (void)co_await closing.join();
    }
  }

  // ---- end

  Awaitable<void> end_steps(const TaskResult& result) {
    std::string final_text;
    if (!result)
      final_text = fill("信令后台任务失败: {}", display_message(result.error()));
    else
      final_text = close_reason_.value_or("信令会话在 WebRTC 数据通道就绪前结束，未收到关闭原因");
    if (in_.end_reason) in_.end_reason->set(final_text);
    const auto& s = in_.bridge.session;
    if (in_.data_channels) {
      sig_log()->warn("远程连接阶段: role={} stage=signaling_ended_before_data_channels state={} path={} reason={}",
                      role_title(role_), display_name(s.state), path_form(s.path), escape_controls(final_text));
      in_.data_channels->send(std::unexpected(final_text));
      in_.data_channels.reset();
    } else if (!result) {
      sig_log()->warn("远程连接阶段: role={} stage=signaling_driver_failed state={} path={} error={}",
                      role_title(role_), display_name(s.state), path_form(s.path),
                      escape_controls(display_message(result.error())));
    }
    heartbeat_hold_.reset();
    auto closed = co_await in_.bridge.transport->close();
    if (closed) {
      in_.bridge.session.state = SignalingSessionState::Closed;
      in_.bridge.session.path.reset();
    }
    if (in_.video_track) {
      if (!track_registered_)
        in_.video_track->set(TrackUpdate{final_text + "; 视频轨道未就绪"});
      else if (result)
        in_.video_track->set(TrackUpdate{TrackSessionEnded{fill("WebRTC 会话已结束: {}", final_text)}});
      else
        in_.video_track->set(TrackUpdate{fill("WebRTC 会话已结束: {}", final_text)});
    }
    if (attached_) co_await close_write_bounded();
    in_.socket->drop();
    (void)co_await reader_.shutdown(std::chrono::seconds(5));
    state_pump_.abort();
    track_pump_.abort();
    feedback_pump_.abort();
    stall_pump_.abort();
    shutdown_pump_.abort();
    in_.events->close();
    if (in_.current_peer) {
      if (auto slot = in_.current_peer->lock()) (**slot).reset();
    }
  }

  TaskInputs in_;
  std::shared_ptr<LoopInbox> inbox_;
  support::Executor ex_;
  SignalingRole role_ = SignalingRole::Controller;
  support::Task<void> reader_, shutdown_pump_, stall_pump_, state_pump_, track_pump_, feedback_pump_;
  std::uint64_t generation_ = 0;
  SignalingPeerPtr current_transport_;
  const SignalingPeer* published_for_ = nullptr;
  Clock::time_point next_heartbeat_{};

  bool attached_ = true;
  bool refused_ = false;  // the peer's description was refused: waiting for the holder's close
  bool heartbeats_enabled_ = false;
  bool offer_started_ = false;
  bool fallback_requested_ = false;
  bool direct_confirmed_ = false;
  bool track_registered_ = false;
  bool stalls_retired_ = false;
  std::optional<Clock::time_point> direct_deadline_;
  std::optional<Clock::time_point> disconnected_since_;
  std::optional<std::uint64_t> inbound_seen_;
  std::chrono::steady_clock::time_point inbound_moved_at_{};
  Clock::time_point next_inbound_check_{};
  std::chrono::steady_clock::time_point peer_heard_at_{};  // the last message relayed from the peer
  std::shared_ptr<void> heartbeat_hold_;                   // from the hand-over to the end
  bool write_failed_ = false;                              // a write to the socket failed; its reader tells the end
  // The peer's end as first heard, and when it ends the task unless a CLOSE of the peer's with
  // its reason comes first: its connection closed (left empty), or before the hand-over the
  // hub's word that it left (PEER_LEFT).
  struct PeerEnd {
    Clock::time_point at;
    std::optional<SignalingClientError> left;
  };
  std::optional<PeerEnd> peer_end_;
  std::optional<std::string> close_reason_;
  std::uint64_t heartbeat_sequence_ = 0;
};

}  // namespace

Awaitable<TaskResult> run_signaling_task(TaskInputs inputs) {
  SignalingTask task(std::move(inputs));
  auto r = co_await task.run();
  co_return r;
}

}  // namespace velmar::remote_control::signaling_internal
