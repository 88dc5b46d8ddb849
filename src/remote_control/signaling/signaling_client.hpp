#pragma once
// The signaling client of one session: connect_signaling opens the signaling WebSocket, creates
// the peer transport and starts the one task that drives both (offer, answer, candidates,
// heartbeats, relay fall-back, the hand-over of the data channels); SignalingClient is the
// session's handle on that task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "remote_control/signaling/signaling_message.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/media_track.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace velmar::remote_control {

// ---------------------------------------------------------------- errors

class SignalingClientError {
 public:
  enum class Kind {
    InvalidEndpointLength,
    InvalidSessionId,
    InvalidBearerToken,
    InvalidHeartbeatInterval,
    InvalidDirectConnectionTimeout,
    UnsupportedScheme,
    MissingHost,
    EndpointContainsQueryOrFragment,
    InvalidUrl,
    InvalidAuthorizationHeader,
    WebSocket,
    Bridge,
    Serialization,
    WrongSession,
    WrongRole,
    InvalidServerMessage,
    Server,
    TaskJoin,
    DataChannelsUnavailable,
    VideoTrackUnavailable,
  };
  // The URL reader's failure kinds that an endpoint of at most 2,048 bytes can give.
  enum class UrlFailure {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
  };

  SignalingClientError(Kind kind) : kind_(kind) {}  // NOLINT: the unit variants convert
  static SignalingClientError invalid_url(UrlFailure f) { return {Kind::InvalidUrl, f}; }
  static SignalingClientError web_socket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static SignalingClientError bridge(TransportSignalingError e) { return {Kind::Bridge, std::move(e)}; }
  static SignalingClientError serialization(support::JsonError e) { return {Kind::Serialization, std::move(e)}; }
  static SignalingClientError server(std::string code, std::string message) {
    return {Kind::Server, ServerRefusal{std::move(code), std::move(message)}};
  }
  static SignalingClientError task_join(std::string text) { return {Kind::TaskJoin, std::move(text)}; }
  static SignalingClientError data_channels_unavailable(std::string text) {
    return {Kind::DataChannelsUnavailable, std::move(text)};
  }
  static SignalingClientError video_track_unavailable(std::string text) {
    return {Kind::VideoTrackUnavailable, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The carried text of WebSocket, TaskJoin, DataChannelsUnavailable and VideoTrackUnavailable,
  // the JSON writer's text of Serialization; the code of Server; empty otherwise.
  std::string text() const;
  std::string server_message() const;
  const TransportSignalingError* bridge_error() const { return std::get_if<TransportSignalingError>(&payload_); }
  std::optional<UrlFailure> url_failure() const;

  friend std::string display_message(const SignalingClientError& e);
  friend std::string diagnostic_form(const SignalingClientError& e);

 private:
  struct ServerRefusal {
    std::string code;
    std::string message;
  };
  using Payload =
      std::variant<std::monostate, UrlFailure, std::string, TransportSignalingError, ServerRefusal, support::JsonError>;
  SignalingClientError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view variant_name(SignalingClientError::Kind kind);
// "empty host", ... as the URL reader names them.
std::string_view display_message(SignalingClientError::UrlFailure f);

// ---------------------------------------------------------------- options

inline constexpr std::size_t kMaxSignalingEndpointBytes = 2048;
inline constexpr std::size_t kMaxSignalingSessionIdBytes = 128;
inline constexpr std::size_t kMaxBearerTokenBytes = 8192;
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{10};
inline constexpr std::chrono::seconds kDefaultDirectConnectionTimeout{6};
// The control and clipboard channels must be open this long after the first connected state.
inline constexpr std::chrono::seconds kDataChannelWait{10};
inline constexpr std::size_t kMaxCloseReasonBytes = 256;

struct SignalingConnectOptions {
  std::string endpoint;
  std::string session_id;
  std::string bearer_token;  // secret: wiped when the options are released
  WebRtcTransportConfig transport;
  std::chrono::nanoseconds heartbeat_interval{kDefaultHeartbeatInterval};
  std::chrono::nanoseconds direct_connection_timeout{kDefaultDirectConnectionTimeout};
  SignalingRole role = SignalingRole::Controller;
  // Host: the peer's offer is answered by a CLOSE with this reason instead of an answer, and the
  // task ends (a host that cannot serve the controller gives it nothing of the connection).
  std::optional<std::string> refuse_offer_with;

  SignalingConnectOptions() = default;
  SignalingConnectOptions(SignalingConnectOptions&&) noexcept = default;
  SignalingConnectOptions& operator=(SignalingConnectOptions&&) noexcept = default;
  SignalingConnectOptions(const SignalingConnectOptions&) = default;
  SignalingConnectOptions& operator=(const SignalingConnectOptions&) = default;
  ~SignalingConnectOptions();
};

// The options of a session start: heartbeat every 10 s, a direct connection within 6 s.
SignalingConnectOptions signaling_connect_options(std::string_view endpoint, std::string_view session_id,
                                                  SignalingRole role, std::string_view bearer_token,
                                                  WebRtcTransportConfig transport);

// What connect_signaling opens and reads; tests replace the peer transport and the clock.
struct SignalingClientSeams {
  SignalingPeerFactory peer_factory;               // empty: the WebRTC transport
  const support::WallClock* wall_clock = nullptr;  // nullptr: the system clock
};

// Trimmed; empty becomes "client_shutdown"; whole characters up to 256 bytes.
std::string normalize_close_reason(std::string_view reason);

// ---------------------------------------------------------------- events and the hand-over

struct SessionReadyEvent {
  std::string session_id;
  SignalingRole role = SignalingRole::Controller;
  SignalingRole peer_role = SignalingRole::Host;
  friend bool operator==(const SessionReadyEvent&, const SessionReadyEvent&) = default;
};
struct SessionStateEvent {
  std::optional<TransportPath> path;
  SignalingSessionState state = SignalingSessionState::New;
  friend bool operator==(const SessionStateEvent&, const SessionStateEvent&) = default;
};
// What the signaling task reports to the holder, in order.
using SignalingClientEvent = std::variant<SessionReadyEvent, SessionStateEvent>;

// The (normalised) reason of the CLOSE the peer sent, once one has arrived.
using PeerCloseWatch = support::Watch<std::optional<std::string>>;

// The three channels, handed over once; the control and clipboard channels are open.
struct SessionDataChannels {
  DataChannelPtr control;
  DataChannelPtr clipboard;
  DataChannelPtr file;  // may be absent on the controller
};

// ---------------------------------------------------------------- the handle

class SignalingClient {
 public:
  struct Shared;
  SignalingClient() = default;  // an empty handle (moved-from state)
  explicit SignalingClient(std::shared_ptr<Shared> shared);
  SignalingClient(SignalingClient&&) noexcept;
  SignalingClient& operator=(SignalingClient&&) noexcept;
  // Without a close: the task is told "client_handle_dropped", sends CLOSE and ends by itself.
  ~SignalingClient();

  SignalingRole role() const;
  const std::string& session_id() const;

  // The next event; nothing once the task has ended and every event was read.
  support::Awaitable<std::optional<SignalingClientEvent>> next_signaling_event();
  // Waits (no limit of its own) for the data channels; once only.
  support::Awaitable<std::expected<SessionDataChannels, SignalingClientError>> take_data_channels();
  // Controller, once: waits until the remote video track has arrived and gives the watch that
  // names it (the controller video runtime follows later replacements there).
  support::Awaitable<std::expected<std::shared_ptr<TrackUpdateWatch>, SignalingClientError>> wait_remote_video_track();
  // Host: the current transport's outgoing video path (set again after a fall-back); nullptr on
  // the controller and when the transport has no video track.
  std::shared_ptr<LocalVideoPathWatch> host_video_path() const;
  // Host: the keyframe feedback of the video track, once; nullptr afterwards and on the controller.
  std::shared_ptr<VideoFeedback> take_video_feedback();
  // Controller: reports a media stall to the task; empty on the host.
  MediaStallNoticeSender media_stall_sender() const;
  // The WebRTC transport in use (selected pair, statistics); nullptr when the task has ended
  // or the transport is not a WebRTC one. Only for reading while the session runs.
  std::shared_ptr<SignalingPeer> current_peer() const;

  // Why the task ended ("远端信令 CLOSE: <reason>", the connection's end, its failure), once it
  // has; empty while it runs.
  std::string end_reason() const;
  // Waits for the task's end; success at once after the first wait.
  support::Awaitable<std::expected<void, SignalingClientError>> await_signaling_task();
  // The reason of the peer's CLOSE, once one has arrived.
  std::optional<std::string> peer_close_reason() const;
  // A wait for the task's end that outlives the handle: a holder that drops the handle (the
  // task then sends CLOSE and ends by itself) can still learn when that is done.
  std::function<support::Awaitable<void>()> task_end() const;
  // Sends the (normalised) reason once and waits for the task's end.
  support::Awaitable<std::expected<void, SignalingClientError>> close(std::string reason);

 private:
  std::shared_ptr<Shared> shared_;
};

support::Awaitable<std::expected<SignalingClient, SignalingClientError>> connect_signaling(
    SignalingConnectOptions options, SignalingClientSeams seams = {});
// close() on a handle that is consumed.
support::Awaitable<std::expected<void, SignalingClientError>> shutdown_signaling_client(SignalingClient client,
                                                                                        std::string reason);

// ---------------------------------------------------------------- checks (exposed for tests)

// The checks of connect_signaling's first step and the request it opens: the URL with the
// query appended, the request target and the Host header.
struct SignalingRequestPlan {
  support::ParsedUrl url;
  std::string target;
  std::string host_header;
  std::string authorization;  // secret
  SignalingRequestPlan() = default;
  SignalingRequestPlan(SignalingRequestPlan&&) noexcept = default;
  SignalingRequestPlan& operator=(SignalingRequestPlan&&) noexcept = default;
  ~SignalingRequestPlan();
};
std::expected<SignalingRequestPlan, SignalingClientError> plan_signaling_request(
    const SignalingConnectOptions& options);
// application/x-www-form-urlencoded serialisation of one value.
std::string form_urlencode(std::string_view value);

}  // namespace velmar::remote_control
