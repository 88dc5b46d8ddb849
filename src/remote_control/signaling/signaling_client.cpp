#include "remote_control/signaling/signaling_client.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "remote_control/signaling/signaling_socket.hpp"
#include "support/diagnostic.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"
#include "support/secret_buffer.hpp"
#include "support/unbounded_queue.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace velmar::remote_control {

namespace asio = boost::asio;
using support::Awaitable;
using support::SteadyClock;

namespace {

constexpr std::string_view kLogTarget = "velmar_lib::remote_control::signaling_client";
// After the hand-over: how long a connection may stay disconnected, or bring nothing from the
// peer, before the peer counts as gone. A live peer's receiver reports alone arrive at least
// every few seconds (RTCP, at most about 6 s apart), its heartbeats too.
constexpr std::chrono::seconds kPeerDisconnectedLimit{10};
constexpr std::chrono::seconds kPeerSilenceLimit{8};
constexpr std::chrono::seconds kInboundCheckInterval{1};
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

}  // namespace

// ---------------------------------------------------------------- errors

std::string_view variant_name(SignalingClientError::Kind kind) {
  using K = SignalingClientError::Kind;
  switch (kind) {
    case K::InvalidEndpointLength:
      return "InvalidEndpointLength";
    case K::InvalidSessionId:
      return "InvalidSessionId";
    case K::InvalidBearerToken:
      return "InvalidBearerToken";
    case K::InvalidHeartbeatInterval:
      return "InvalidHeartbeatInterval";
    case K::InvalidDirectConnectionTimeout:
      return "InvalidDirectConnectionTimeout";
    case K::UnsupportedScheme:
      return "UnsupportedScheme";
    case K::MissingHost:
      return "MissingHost";
    case K::EndpointContainsQueryOrFragment:
      return "EndpointContainsQueryOrFragment";
    case K::InvalidUrl:
      return "InvalidUrl";
    case K::InvalidAuthorizationHeader:
      return "InvalidAuthorizationHeader";
    case K::WebSocket:
      return "WebSocket";
    case K::Bridge:
      return "Bridge";
    case K::Serialization:
      return "Serialization";
    case K::WrongSession:
      return "WrongSession";
    case K::WrongRole:
      return "WrongRole";
    case K::InvalidServerMessage:
      return "InvalidServerMessage";
    case K::Server:
      return "Server";
    case K::TaskJoin:
      return "TaskJoin";
    case K::DataChannelsUnavailable:
      return "DataChannelsUnavailable";
    case K::VideoTrackUnavailable:
      return "VideoTrackUnavailable";
  }
  return "WebSocket";
}

std::string_view display_message(SignalingClientError::UrlFailure f) {
  using F = SignalingClientError::UrlFailure;
  switch (f) {
    case F::EmptyHost:
      return "empty host";
    case F::IdnaError:
      return "invalid international domain name";
    case F::InvalidPort:
      return "invalid port number";
    case F::InvalidIpv4Address:
      return "invalid IPv4 address";
    case F::InvalidIpv6Address:
      return "invalid IPv6 address";
    case F::InvalidDomainCharacter:
      return "invalid domain character";
    case F::RelativeUrlWithoutBase:
      return "relative URL without a base";
  }
  return "empty host";
}

namespace {
std::string_view url_failure_name(SignalingClientError::UrlFailure f) {
  using F = SignalingClientError::UrlFailure;
  switch (f) {
    case F::EmptyHost:
      return "EmptyHost";
    case F::IdnaError:
      return "IdnaError";
    case F::InvalidPort:
      return "InvalidPort";
    case F::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case F::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case F::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case F::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
  }
  return "EmptyHost";
}

SignalingClientError::UrlFailure url_failure_of(const support::UrlError& e) {
  using F = SignalingClientError::UrlFailure;
  if (e.reason == "invalid IPv4 address") return F::InvalidIpv4Address;
  if (e.reason == "invalid IPv6 address") return F::InvalidIpv6Address;
  if (e.reason == "invalid port number") return F::InvalidPort;
  if (e.reason == "relative URL without a base") return F::RelativeUrlWithoutBase;
  if (e.reason == "international domain names are not supported") return F::IdnaError;
  if (e.reason == "invalid host") return F::InvalidDomainCharacter;
  return F::EmptyHost;
}
}  // namespace

std::string SignalingClientError::text() const {
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (auto* j = std::get_if<support::JsonError>(&payload_)) return support::describe(*j);
  if (auto* r = std::get_if<ServerRefusal>(&payload_)) return r->code;
  return {};
}

std::string SignalingClientError::server_message() const {
  if (auto* r = std::get_if<ServerRefusal>(&payload_)) return r->message;
  return {};
}

std::optional<SignalingClientError::UrlFailure> SignalingClientError::url_failure() const {
  if (auto* f = std::get_if<UrlFailure>(&payload_)) return *f;
  return std::nullopt;
}

std::string display_message(const SignalingClientError& e) {
  using K = SignalingClientError::Kind;
  switch (e.kind_) {
    case K::InvalidEndpointLength:
      return "信令 WebSocket 地址长度无效";
    case K::InvalidSessionId:
      return "信令会话 ID 无效";
    case K::InvalidBearerToken:
      return "Bearer Token 无效";
    case K::InvalidHeartbeatInterval:
      return "信令心跳间隔必须在 1 到 20 秒之间";
    case K::InvalidDirectConnectionTimeout:
      return "WebRTC 直连等待时间必须在 1 到 30 秒之间";
    case K::UnsupportedScheme:
      return "信令地址必须使用 ws 或 wss 协议";
    case K::MissingHost:
      return "信令地址缺少主机名";
    case K::EndpointContainsQueryOrFragment:
      return "信令地址不能预带查询参数或片段";
    case K::InvalidUrl:
      return "信令地址无效: " +
             std::string(display_message(e.url_failure().value_or(SignalingClientError::UrlFailure::EmptyHost)));
    case K::InvalidAuthorizationHeader:
      return "Bearer Token 不能转换为 HTTP Header";
    case K::WebSocket:
      return "WebSocket 连接失败: " + e.text();
    case K::Bridge:
      return "WebRTC 信令桥接失败: " + (e.bridge_error() ? display_message(*e.bridge_error()) : std::string());
    case K::Serialization:
      return "信令消息序列化失败: " + e.text();
    case K::WrongSession:
      return "服务端信令消息不属于当前会话";
    case K::WrongRole:
      return "服务端返回的信令角色与当前客户端不一致";
    case K::InvalidServerMessage:
      return "服务端信令消息格式无效";
    case K::Server:
      return "服务端拒绝信令会话: " + e.text() + ": " + e.server_message();
    case K::TaskJoin:
      return "信令后台任务执行失败: " + e.text();
    case K::DataChannelsUnavailable:
      return "远控数据通道不可用: " + e.text();
    case K::VideoTrackUnavailable:
      return "remote video track unavailable: " + e.text();
  }
  return "信令错误";
}

std::string diagnostic_form(const SignalingClientError& e) {
  using K = SignalingClientError::Kind;
  const std::string_view name = variant_name(e.kind_);
  switch (e.kind_) {
    case K::InvalidUrl:
      return support::diag_tuple(
          name, url_failure_name(e.url_failure().value_or(SignalingClientError::UrlFailure::EmptyHost)));
    case K::Serialization: {
      const auto* j = std::get_if<support::JsonError>(&e.payload_);
      return support::diag_tuple(name, support::diagnostic_form(j ? *j : support::JsonError{}));
    }
    case K::WebSocket:
    case K::TaskJoin:
    case K::DataChannelsUnavailable:
    case K::VideoTrackUnavailable:
      return support::diag_tuple(name, support::diag_text(e.text()));
    case K::Bridge:
      return support::diag_tuple(name, e.bridge_error() ? diagnostic_form(*e.bridge_error()) : std::string());
    case K::Server:
      return support::diag_record(
          name, {{"code", support::diag_text(e.text())}, {"message", support::diag_text(e.server_message())}});
    default:
      return std::string(name);
  }
}

// ---------------------------------------------------------------- options

SignalingConnectOptions::~SignalingConnectOptions() { support::wipe_string(bearer_token); }

SignalingConnectOptions signaling_connect_options(std::string_view endpoint, std::string_view session_id,
                                                  SignalingRole role, std::string_view bearer_token,
                                                  WebRtcTransportConfig transport) {
  SignalingConnectOptions o;
  o.endpoint = std::string(endpoint);
  o.session_id = std::string(session_id);
  o.bearer_token = std::string(bearer_token);
  o.transport = std::move(transport);
  o.heartbeat_interval = kDefaultHeartbeatInterval;
  o.direct_connection_timeout = kDefaultDirectConnectionTimeout;
  o.role = role;
  return o;
}

std::string normalize_close_reason(std::string_view reason) {
  const std::string_view trimmed = support::trim_unicode_white_space(reason);
  if (trimmed.empty()) return "client_shutdown";
  std::string_view rest = trimmed;
  std::size_t kept = 0;
  while (!rest.empty()) {
    const std::size_t before = rest.size();
    (void)support::next_scalar(rest);
    const std::size_t width = before - rest.size();
    if (kept + width > kMaxCloseReasonBytes) break;
    kept += width;
  }
  return std::string(trimmed.substr(0, kept));
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

SignalingRequestPlan::~SignalingRequestPlan() { support::wipe_string(authorization); }

std::expected<SignalingRequestPlan, SignalingClientError> plan_signaling_request(const SignalingConnectOptions& o) {
  using K = SignalingClientError::Kind;
  if (support::trim_unicode_white_space(o.endpoint).empty() || o.endpoint.size() > kMaxSignalingEndpointBytes)
    return std::unexpected(K::InvalidEndpointLength);
  if (support::trim_unicode_white_space(o.session_id).empty() || o.session_id.size() > kMaxSignalingSessionIdBytes)
    return std::unexpected(K::InvalidSessionId);
  const std::string_view token_trimmed = support::trim_unicode_white_space(o.bearer_token);
  if (token_trimmed.empty() || token_trimmed.size() != o.bearer_token.size() ||
      o.bearer_token.size() > kMaxBearerTokenBytes)
    return std::unexpected(K::InvalidBearerToken);
  const auto in_range = [](std::chrono::nanoseconds d, std::chrono::seconds max) {
    return d >= std::chrono::seconds(1) && d <= max;
  };
  if (!in_range(o.heartbeat_interval, std::chrono::seconds(20))) return std::unexpected(K::InvalidHeartbeatInterval);
  if (!in_range(o.direct_connection_timeout, std::chrono::seconds(30)))
    return std::unexpected(K::InvalidDirectConnectionTimeout);
  auto parsed = support::parse_url(o.endpoint);
  if (!parsed) return std::unexpected(SignalingClientError::invalid_url(url_failure_of(parsed.error())));
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return std::unexpected(K::UnsupportedScheme);
  if (!parsed->has_host()) return std::unexpected(K::MissingHost);
  if (parsed->query || parsed->fragment) return std::unexpected(K::EndpointContainsQueryOrFragment);

  SignalingRequestPlan plan;
  plan.url = std::move(*parsed);
  plan.url.query = "sessionId=" + form_urlencode(o.session_id) + "&role=" + std::string(to_string(o.role));
  plan.target = plan.url.request_target();
  // A request line cannot carry white space or control bytes; the parser has encoded them.
  for (unsigned char c : plan.target)
    if (c <= 0x20 || c == 0x7F) return std::unexpected(SignalingClientError::web_socket("invalid request target"));
  plan.host_header = plan.url.host;
  if (plan.url.port) plan.host_header += ":" + std::to_string(*plan.url.port);
  // Only visible bytes, blanks and tabs may stand in a header value: a CR or LF would end it.
  for (unsigned char c : o.bearer_token)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::unexpected(K::InvalidAuthorizationHeader);
  plan.authorization = "Bearer " + o.bearer_token;
  return plan;
}

// ---------------------------------------------------------------- the task's queues

namespace {

using signaling_socket::ServerBinary;
using signaling_socket::ServerCloseFrame;
using signaling_socket::ServerEnded;
using signaling_socket::ServerItem;
using signaling_socket::ServerReadError;
using signaling_socket::ServerText;
using signaling_socket::SignalingSocket;

// A queue whose wait does not take the item, so that the loop can race it against its timers
// without losing anything.
template <typename T>
class Inbox {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    changes_.set(0);
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }
  Awaitable<void> readable() {
    for (;;) {
      const auto seen = changes_.version();
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) co_return;
      }
      (void)co_await changes_.changed(seen);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  support::Watch<int> changes_{0};
};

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
using LoopInbox = Inbox<LoopItem>;

struct MediaStallNotice {};
using StallQueue = support::UnboundedQueue<MediaStallNotice>;

using DataChannelResult = std::expected<SessionDataChannels, std::string>;
using TaskResult = std::expected<void, SignalingClientError>;

}  // namespace

// What the handle and the task share.
struct SignalingClient::Shared {
  SignalingRole role = SignalingRole::Controller;
  std::string session_id;
  support::Executor executor;
  std::optional<support::OneShot<std::string>::Sender> shutdown;
  std::optional<support::OneShot<DataChannelResult>::Receiver> data_channels;
  std::shared_ptr<support::UnboundedQueue<SignalingClientEvent>> events;
  std::shared_ptr<TrackUpdateWatch> video_track;  // controller
  bool video_track_taken = false;
  std::shared_ptr<HostVideoTrackState> host_track;  // host
  std::shared_ptr<VideoFeedback> feedback;          // host
  std::shared_ptr<StallQueue> stalls;               // controller
  // The task's end: nothing while it runs.
  std::shared_ptr<support::Watch<std::optional<std::expected<TaskResult, support::TaskFailure>>>> done;
  bool joined = false;
  std::shared_ptr<support::Guarded<SignalingPeerPtr>> current_peer;
};

namespace {

// ---------------------------------------------------------------- the task

using Clock = SteadyClock;

struct TaskInputs {
  std::unique_ptr<SignalingSocket> socket;
  TransportSignalingSession bridge;
  std::chrono::nanoseconds heartbeat_interval;
  std::chrono::nanoseconds direct_connection_timeout;
  std::optional<support::OneShot<DataChannelResult>::Sender> data_channels;
  std::shared_ptr<support::UnboundedQueue<SignalingClientEvent>> events;
  std::shared_ptr<TrackUpdateWatch> video_track;
  std::shared_ptr<HostVideoTrackState> host_track;
  std::shared_ptr<VideoFeedback> feedback;
  std::shared_ptr<StallQueue> stalls;
  std::optional<support::OneShot<std::string>::Receiver> shutdown;
  const support::WallClock* wall_clock = nullptr;
  support::RandomSource* random = nullptr;
  std::shared_ptr<support::Guarded<SignalingPeerPtr>> current_peer;
};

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
    if (auto failed = publish_host_track()) co_return std::unexpected(*failed);
    for (;;) {
      const auto now = Clock::now();
      LoopEnd end;
      if (heartbeat_armed() && now >= next_heartbeat_) {
        next_heartbeat_ += std::chrono::duration_cast<Clock::duration>(in_.heartbeat_interval);
        end = co_await on_heartbeat();
      } else if (auto due = peer_check_due(); due && now >= *due) {
        end = on_peer_check(now);
      } else if (attached_ && direct_deadline_ && now >= *direct_deadline_) {
        end = co_await on_direct_deadline();
      } else if (auto item = inbox_->try_pop()) {
        end = co_await on_item(std::move(*item));
      } else {
        std::optional<Clock::time_point> wake;
        if (heartbeat_armed()) wake = next_heartbeat_;
        if (attached_ && direct_deadline_ && (!wake || *direct_deadline_ < *wake)) wake = direct_deadline_;
        if (auto due = peer_check_due(); due && (!wake || *due < *wake)) wake = due;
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

  LoopEnd on_peer_check(Clock::time_point now) {
    if (disconnected_since_ && now >= *disconnected_since_ + kPeerDisconnectedLimit)
      return peer_gone(fill("WebRTC PeerConnection 断开超过 {} 秒", std::to_string(kPeerDisconnectedLimit.count())));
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
        return peer_gone(fill("超过 {} 秒未收到远端 WebRTC 数据", std::to_string(kPeerSilenceLimit.count())));
      }
    }
    return std::nullopt;
  }

  LoopEnd peer_gone(std::string reason) {
    sig_log()->warn("远程连接阶段: role={} stage=peer_gone reason={}", to_string(role_), reason);
    close_reason_ = std::move(reason);
    return TaskResult{};
  }

  bool heartbeat_armed() const { return attached_ && heartbeats_enabled_ && role_ == SignalingRole::Controller; }
  bool handed_over() const { return !in_.data_channels.has_value(); }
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
    if (!written) co_return std::unexpected(SignalingClientError::web_socket(written.error()));
    co_return std::expected<void, SignalingClientError>{};
  }

  // By value, and callers pass named values: GCC 12 mishandles temporaries that live across
  // a co_await (they are destroyed twice).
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
    if (auto* refused = std::get_if<ServerErrorMessage>(&*parsed))
      co_return SignalingClientError::server(refused->code, refused->message);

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
    }
    const bool is_offer = std::holds_alternative<OfferMessage>(*relayed);
    auto applied = co_await apply_signaling_message(in_.bridge, now_ms(), std::move(*relayed));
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

  // Names the current transport's video track in the host's slot (a new one after a fall-back).
  std::optional<SignalingClientError> publish_host_track() {
    if (!in_.host_track) return std::nullopt;
    if (published_for_ == in_.bridge.transport.get()) return std::nullopt;
    auto current = in_.host_track->current();
    if (!current) return SignalingClientError::video_track_unavailable("Host video track state is unavailable");
    auto info = in_.bridge.transport->local_video_track();
    auto writer = in_.bridge.transport->video_writer();
    if (!info || !writer) return std::nullopt;
    support::RandomSource& random = in_.random ? *in_.random : support::system_random();
    in_.host_track->replace(HostVideoTrack::create_with_ssrc(ex_, writer, info->ssrc, random));
    published_for_ = in_.bridge.transport.get();
    return std::nullopt;
  }

  Awaitable<LoopEnd> after_server_message() {
    if (auto failed = publish_host_track()) co_return TaskResult(std::unexpected(*failed));
    const auto& s = in_.bridge.session;
    if (s.state == SignalingSessionState::Connected && s.path == TransportPath::Direct) {
      direct_confirmed_ = true;
      direct_deadline_.reset();
    }
    if (role_ == SignalingRole::Controller && offer_started_ && !relay() && !direct_confirmed_ &&
        !fallback_requested_ && !direct_deadline_)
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
        if (handed_over()) co_return peer_gone("WebRTC PeerConnection 连接失败");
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
        auto stepped = apply_session_event(in_.bridge.session, now_ms(), SignalingEvent::Close);
        if (stepped) (void)co_await run_actions(std::move(*stepped));
        close_reason_ = handed_over() ? "WebRTC PeerConnection 已关闭" : "WebRTC PeerConnection 在数据通道就绪前关闭";
        co_return TaskResult{};
      }
      default:
        co_return std::nullopt;
    }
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
    auto closed = co_await in_.bridge.transport->close();
    if (closed) {
      in_.bridge.session.state = SignalingSessionState::Closed;
      in_.bridge.session.path.reset();
    }
    if (in_.video_track) {
      in_.video_track->set(
          TrackUpdate{track_registered_ ? fill("WebRTC 会话已结束: {}", final_text) : final_text + "; 视频轨道未就绪"});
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
  std::optional<std::string> close_reason_;
  std::uint64_t heartbeat_sequence_ = 0;
};

Awaitable<TaskResult> run_signaling_task(TaskInputs inputs) {
  SignalingTask task(std::move(inputs));
  auto r = co_await task.run();
  co_return r;
}

}  // namespace

// ---------------------------------------------------------------- connect

Awaitable<std::expected<SignalingClient, SignalingClientError>> connect_signaling(SignalingConnectOptions options,
                                                                                  SignalingClientSeams seams) {
  auto plan = plan_signaling_request(options);
  if (!plan) co_return std::unexpected(plan.error());
  auto executor = co_await asio::this_coro::executor;
  // The task and everything that touches the WebSocket run on this one strand.
  support::Executor strand = asio::make_strand(executor);
  auto opened = co_await asio::co_spawn(strand, SignalingSocket::open(strand, *plan), asio::use_awaitable);
  if (!opened) co_return std::unexpected(opened.error());
  auto socket = std::move(*opened);

  const support::WallClock& clock = seams.wall_clock ? *seams.wall_clock : support::system_wall_clock();
  auto session = new_signaling_session(options.session_id, options.role, unix_millis(clock.now()));
  if (!session) {
    socket->drop();
    co_return std::unexpected(
        SignalingClientError::bridge(TransportSignalingError::signaling(NestedError::of(session.error()))));
  }
  SignalingPeerFactory factory =
      seams.peer_factory ? seams.peer_factory : SignalingPeerFactory(&create_webrtc_signaling_peer);
  auto peer = co_await factory(options.transport, options.role);
  if (!peer) {
    socket->drop();
    co_return std::unexpected(SignalingClientError::bridge(TransportSignalingError::transport(peer.error())));
  }

  auto shared = std::make_shared<SignalingClient::Shared>();
  shared->role = options.role;
  shared->session_id = options.session_id;
  shared->executor = executor;
  auto [shutdown_tx, shutdown_rx] = support::OneShot<std::string>::make(strand);
  auto [channels_tx, channels_rx] = support::OneShot<DataChannelResult>::make(strand);
  shared->shutdown.emplace(std::move(shutdown_tx));
  shared->data_channels.emplace(std::move(channels_rx));
  shared->events = std::make_shared<support::UnboundedQueue<SignalingClientEvent>>();
  shared->current_peer = std::make_shared<support::Guarded<SignalingPeerPtr>>();

  TaskInputs in{};
  in.socket = std::move(socket);
  in.bridge.session = std::move(*session);
  in.bridge.config = options.transport;
  in.bridge.transport = std::move(*peer);
  in.bridge.factory = std::move(factory);
  in.heartbeat_interval = options.heartbeat_interval;
  in.direct_connection_timeout = options.direct_connection_timeout;
  in.data_channels.emplace(std::move(channels_tx));
  in.events = shared->events;
  in.shutdown.emplace(std::move(shutdown_rx));
  in.wall_clock = seams.wall_clock;
  in.random = seams.random;
  in.current_peer = shared->current_peer;
  if (options.role == SignalingRole::Controller) {
    shared->video_track =
        std::make_shared<TrackUpdateWatch>(TrackUpdate{std::optional<std::shared_ptr<VideoTrackBinding>>{}});
    shared->stalls = std::make_shared<StallQueue>();
    in.video_track = shared->video_track;
    in.stalls = shared->stalls;
  } else {
    shared->feedback = std::make_shared<VideoFeedback>(std::nullopt);
    in.feedback = shared->feedback;
    if (in.bridge.transport->local_video_track()) {
      shared->host_track = std::make_shared<HostVideoTrackState>();
      in.host_track = shared->host_track;
    }
  }

  using Done = std::optional<std::expected<TaskResult, support::TaskFailure>>;
  shared->done = std::make_shared<support::Watch<Done>>(Done{});
  auto done = shared->done;
  // Not a support::Task: dropping the handle must not cancel the task, which ends by itself
  // once it has seen the reason.
  asio::co_spawn(strand, run_signaling_task(std::move(in)), [done](std::exception_ptr e, TaskResult r) {
    if (!e) {
      done->set(Done{std::move(r)});
      return;
    }
    std::string text = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
    }
    done->set(Done{std::unexpected(support::TaskFailure{support::TaskFailure::Kind::Panicked, text})});
  });
  co_return SignalingClient(std::move(shared));
}

// ---------------------------------------------------------------- the handle

SignalingClient::SignalingClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
SignalingClient::SignalingClient(SignalingClient&&) noexcept = default;
SignalingClient& SignalingClient::operator=(SignalingClient&& other) noexcept {
  if (this != &other) {
    SignalingClient dropped(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

SignalingClient::~SignalingClient() {
  if (!shared_) return;
  if (shared_->shutdown) {
    (void)shared_->shutdown->send("client_handle_dropped");
    shared_->shutdown.reset();
  }
  if (shared_->stalls) shared_->stalls->close();
  if (shared_->events) shared_->events->close_and_clear();
}

SignalingRole SignalingClient::role() const { return shared_->role; }
const std::string& SignalingClient::session_id() const { return shared_->session_id; }

Awaitable<std::optional<SignalingClientEvent>> SignalingClient::next_signaling_event() {
  auto events = shared_->events;
  auto r = co_await events->receive();
  co_return r;
}

Awaitable<std::expected<void, SignalingClientError>> SignalingClient::await_signaling_task() {
  auto shared = shared_;
  if (shared->joined) co_return std::expected<void, SignalingClientError>{};
  using Done = std::optional<std::expected<TaskResult, support::TaskFailure>>;
  Done done = co_await shared->done->wait_for([](const Done& d) { return d.has_value(); });
  shared->joined = true;
  if (!*done) co_return std::unexpected(SignalingClientError::task_join(done->error().describe()));
  co_return **done;
}

Awaitable<std::expected<SessionDataChannels, SignalingClientError>> SignalingClient::take_data_channels() {
  auto shared = shared_;
  if (!shared->data_channels)
    co_return std::unexpected(SignalingClientError::data_channels_unavailable("数据通道已被获取"));
  auto receiver = std::move(*shared->data_channels);
  shared->data_channels.reset();
  auto got = co_await receiver.receive();
  if (got) {
    if (*got) co_return std::move(**got);
    co_return std::unexpected(SignalingClientError::data_channels_unavailable(got->error()));
  }
  auto ended = co_await await_signaling_task();
  if (!ended) co_return std::unexpected(ended.error());
  co_return std::unexpected(
      SignalingClientError::data_channels_unavailable("信令任务在数据通道就绪前结束，且未返回关闭原因"));
}

Awaitable<std::expected<std::shared_ptr<TrackUpdateWatch>, SignalingClientError>>
SignalingClient::wait_remote_video_track() {
  auto shared = shared_;
  if (!shared->video_track || shared->video_track_taken)
    co_return std::unexpected(SignalingClientError::video_track_unavailable("视频轨道订阅已被获取或当前角色不支持"));
  shared->video_track_taken = true;
  auto watch = shared->video_track;
  TrackUpdate value = co_await watch->wait_for([](const TrackUpdate& v) {
    if (auto* track = std::get_if<std::optional<std::shared_ptr<VideoTrackBinding>>>(&v)) return track->has_value();
    return true;
  });
  if (auto* text = std::get_if<std::string>(&value))
    co_return std::unexpected(SignalingClientError::video_track_unavailable(*text));
  if (std::holds_alternative<TrackUpdatesClosed>(value))
    co_return std::unexpected(SignalingClientError::video_track_unavailable("信令任务在视频轨道就绪前结束"));
  co_return watch;
}

std::shared_ptr<HostVideoTrackState> SignalingClient::host_video_track() const { return shared_->host_track; }

std::shared_ptr<VideoFeedback> SignalingClient::take_video_feedback() {
  return std::exchange(shared_->feedback, nullptr);
}

MediaStallNoticeSender SignalingClient::media_stall_sender() const {
  if (!shared_->stalls) return {};
  return [stalls = shared_->stalls] { return stalls->push(MediaStallNotice{}); };
}

std::shared_ptr<SignalingPeer> SignalingClient::current_peer() const {
  auto slot = shared_->current_peer->lock();
  if (!slot) return nullptr;
  return **slot;
}

Awaitable<std::expected<void, SignalingClientError>> SignalingClient::close(std::string reason) {
  auto shared = shared_;
  if (shared->shutdown) {
    (void)shared->shutdown->send(normalize_close_reason(reason));
    shared->shutdown.reset();
  }
  auto r = co_await await_signaling_task();
  co_return r;
}

Awaitable<std::expected<void, SignalingClientError>> shutdown_signaling_client(SignalingClient client,
                                                                               std::string reason) {
  auto r = co_await client.close(std::move(reason));
  co_return r;
}

}  // namespace velmar::remote_control
