#pragma once
// The peer transport of a session: one WebRTC peer connection with its three data channels
// and the H.264 video track, its configuration (ICE servers, policy, bind addresses, the
// gathering time limit) and its errors. No type of the WebRTC stack appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_control/transport/dtls_fingerprint.hpp"
#include "remote_control/transport/media_track.hpp"
#include "remote_control/transport/signaling_role.hpp"
#include "support/async.hpp"
#include "support/environment.hpp"
#include "support/random.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

// ---------------------------------------------------------------- configuration

enum class IcePolicy { All = 0, Relay = 1 };
std::string_view to_string(IcePolicy policy);  // "All" / "Relay"

struct IceServerConfig {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct WebRtcTransportConfig {
  std::vector<IceServerConfig> ice_servers;
  IcePolicy ice_policy = IcePolicy::All;
  std::vector<std::string> udp_bind_addresses;
  std::chrono::nanoseconds gathering_timeout{0};
};

inline constexpr std::size_t kMaxIceServers = 8;
inline constexpr std::size_t kMaxIceUrlsPerServer = 4;
inline constexpr std::size_t kMaxIceUrlBytes = 2048;
inline constexpr std::size_t kMaxIceUsernameBytes = 256;
inline constexpr std::size_t kMaxIceCredentialBytes = 4096;
inline constexpr std::size_t kMaxBindAddresses = 4;
inline constexpr std::chrono::seconds kMaxGatheringTimeout{60};
inline constexpr std::chrono::seconds kDefaultGatheringTimeout{10};
inline constexpr std::string_view kDefaultBindAddress = "0.0.0.0:0";
// Comma-separated bind addresses that replace the configured ones (tests and the checker
// pin ICE to loopback with "127.0.0.1:0").
inline constexpr std::string_view kBindAddressesVariable = "REMOTE_UDP_BIND_ADDRESSES";

// The configuration built from a ticket's ICE servers: policy All, "0.0.0.0:0", 10 s.
WebRtcTransportConfig default_transport_config(std::vector<IceServerConfig> ice_servers);
// Replaces the bind addresses by those of REMOTE_UDP_BIND_ADDRESSES when it is set and
// non-empty (entries trimmed, empty entries skipped).
void apply_bind_address_override(WebRtcTransportConfig& config, const support::Environment& env);

// ---------------------------------------------------------------- errors

// An error of another module carried inside one of ours, kept as its two renderings so that
// this header does not depend on that module.
struct NestedError {
  std::string message;     // its display text
  std::string diagnostic;  // its diagnostic form
  template <typename E>
  static NestedError of(const E& e) {
    return NestedError{std::string(display_message(e)), diagnostic_form(e)};
  }
};

class TransportError {
 public:
  enum class Kind {
    TooManyIceServers,
    EmptyIceUrls,
    InvalidIceUrl,
    MissingTurnCredentials,
    UnexpectedStunCredentials,
    UsernameTooLong,
    CredentialTooLong,
    RelayRequiresTurn,
    InvalidBindAddress,
    TooManyBindAddresses,
    LocalBindAddressUnavailable,
    InvalidGatheringTimeout,
    WebRtc,
    VideoTrack,
    GatheringTimeout,
  };

  static TransportError too_many_ice_servers() { return {Kind::TooManyIceServers, std::uint64_t{kMaxIceServers}}; }
  static TransportError empty_ice_urls() { return {Kind::EmptyIceUrls, {}}; }
  static TransportError invalid_ice_url(std::string text) { return {Kind::InvalidIceUrl, std::move(text)}; }
  static TransportError missing_turn_credentials() { return {Kind::MissingTurnCredentials, {}}; }
  static TransportError unexpected_stun_credentials() { return {Kind::UnexpectedStunCredentials, {}}; }
  static TransportError username_too_long() { return {Kind::UsernameTooLong, std::uint64_t{kMaxIceUsernameBytes}}; }
  static TransportError credential_too_long() {
    return {Kind::CredentialTooLong, std::uint64_t{kMaxIceCredentialBytes}};
  }
  static TransportError relay_requires_turn() { return {Kind::RelayRequiresTurn, {}}; }
  static TransportError invalid_bind_address(std::string text) { return {Kind::InvalidBindAddress, std::move(text)}; }
  static TransportError too_many_bind_addresses() {
    return {Kind::TooManyBindAddresses, std::uint64_t{kMaxBindAddresses}};
  }
  static TransportError local_bind_address_unavailable() { return {Kind::LocalBindAddressUnavailable, {}}; }
  static TransportError invalid_gathering_timeout() { return {Kind::InvalidGatheringTimeout, {}}; }
  static TransportError web_rtc(std::string text) { return {Kind::WebRtc, std::move(text)}; }
  static TransportError video_track(NestedError inner) { return {Kind::VideoTrack, std::move(inner)}; }
  static TransportError gathering_timeout() { return {Kind::GatheringTimeout, {}}; }

  Kind kind() const { return kind_; }
  // The carried text of InvalidIceUrl, InvalidBindAddress and WebRtc; empty otherwise.
  std::string text() const;
  // The carried limit of the four limit variants; 0 otherwise.
  std::uint64_t limit() const;
  const NestedError* nested() const { return std::get_if<NestedError>(&payload_); }

  friend bool operator==(const TransportError& a, const TransportError& b) {
    return a.kind_ == b.kind_ && display_message(a) == display_message(b);
  }
  friend std::string display_message(const TransportError& e);
  friend std::string diagnostic_form(const TransportError& e);

 private:
  using Payload = std::variant<std::monostate, std::uint64_t, std::string, NestedError>;
  TransportError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view variant_name(TransportError::Kind kind);

// Errors of the offer and answer operations.
class TransportSignalingError {
 public:
  enum class Kind {
    Signaling,
    Transport,
    OfferRequiresController,
    OfferRequiresHost,
    AnswerRequiresController,
    AnswerRequiresHost,
    MissingDataChannel,
    InvalidDataChannelLabel,
    UnboundDescription,
  };

  static TransportSignalingError signaling(NestedError inner) { return {Kind::Signaling, std::move(inner)}; }
  static TransportSignalingError transport(TransportError inner) { return {Kind::Transport, std::move(inner)}; }
  static TransportSignalingError offer_requires_controller() { return {Kind::OfferRequiresController, {}}; }
  static TransportSignalingError offer_requires_host() { return {Kind::OfferRequiresHost, {}}; }
  static TransportSignalingError answer_requires_controller() { return {Kind::AnswerRequiresController, {}}; }
  static TransportSignalingError answer_requires_host() { return {Kind::AnswerRequiresHost, {}}; }
  static TransportSignalingError missing_data_channel(std::string label) {
    return {Kind::MissingDataChannel, std::move(label)};
  }
  // A peer's description whose media do not all run on one transport: the handshake binds one
  // DTLS connection, so a second one would carry media nobody authenticated. `why` names it.
  static TransportSignalingError unbound_description(std::string why) {
    return {Kind::UnboundDescription, Unbound{std::move(why)}};
  }
  static TransportSignalingError invalid_data_channel_label(std::string expected, std::string actual) {
    return {Kind::InvalidDataChannelLabel, LabelMismatch{std::move(expected), std::move(actual)}};
  }

  Kind kind() const { return kind_; }
  const TransportError* transport_error() const { return std::get_if<TransportError>(&payload_); }

  friend std::string display_message(const TransportSignalingError& e);
  friend std::string diagnostic_form(const TransportSignalingError& e);

 private:
  struct LabelMismatch {
    std::string expected;
    std::string actual;
  };
  struct Unbound {
    std::string why;
  };
  using Payload = std::variant<std::monostate, NestedError, TransportError, std::string, LabelMismatch, Unbound>;
  TransportSignalingError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view variant_name(TransportSignalingError::Kind kind);

// Diagnostic forms of the configuration; the ICE username and credential show as "<redacted>".
std::string diagnostic_form(IcePolicy policy);
std::string diagnostic_form(const IceServerConfig& server);
std::string diagnostic_form(const WebRtcTransportConfig& config);

// ---------------------------------------------------------------- checks

std::expected<void, TransportError> validate_transport_config(const WebRtcTransportConfig& config);
// True when a URL of any server begins with "turn:" or "turns:" (ASCII case ignored, no trimming).
bool has_turn_url(const std::vector<IceServerConfig>& servers);
// The rules for one ICE server of a ticket; the server kept with empty texts made absent.
std::expected<IceServerConfig, TransportError> check_ice_server(IceServerConfig server);

// Where the local address of a family is looked up: a UDP socket is connected (which sends
// nothing) to this address on port 3478 and its local address read back.
struct BindAddressDiscovery {
  std::string ipv4_probe = "192.0.2.1";
  std::string ipv6_probe = "2001:db8::1";
};
// The local address of one family, or nothing (socket error, unspecified or loopback result).
std::optional<std::string> discover_local_udp_address(bool ipv6, const BindAddressDiscovery& discovery);
// Unspecified addresses replaced by the discovered address of their family, port kept.
std::expected<std::vector<std::string>, TransportError> resolve_bind_addresses(
    const std::vector<std::string>& addresses, const BindAddressDiscovery& discovery = {});

// ---------------------------------------------------------------- events and channels

enum class PeerConnectionState { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
std::string_view to_string(PeerConnectionState state);

struct LocalIceCandidate {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  // {"candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...}
  std::string to_json() const;
};
// A gathered candidate, or the text of the failure to put it in its JSON form.
using LocalCandidateItem = std::expected<LocalIceCandidate, std::string>;

inline constexpr std::string_view kControlChannelLabel = "remote-control";
inline constexpr std::string_view kClipboardChannelLabel = "remote-clipboard";
inline constexpr std::string_view kFileChannelLabel = "remote-file";
// The largest message our descriptions announce (a=max-message-size) and that a channel
// sends when the peer announced as much: a clipboard frame takes up to 133,120 bytes and a
// directory listing on "remote-file" up to about 1 MiB.
inline constexpr std::size_t kMaxDataChannelMessageBytes = 4 * 1024 * 1024;
// What a peer whose description announces no size takes (RFC 8841).
inline constexpr std::size_t kDefaultDataChannelMessageBytes = 65536;
// What one channel holds of messages nobody has read yet (each event counted with
// kQueuedEventBytes on top of its payload). A peer that goes past it, such as one that fills a
// channel the handshake does not read, loses that channel and the session.
inline constexpr std::size_t kMaxUnreadDataChannelBytes = 4 * kMaxDataChannelMessageBytes;
// What a queued message costs beyond its payload: the event and its queue slot, the payload's
// own block and what the stack allocated on its way, with the allocator's overhead and the
// holes that blocks freed in between leave (about 200 bytes of live heap each, several times
// that in resident memory). Counted at this, a flood of tiny messages holds about as much
// memory as the bound says, whatever their size.
inline constexpr std::size_t kQueuedEventBytes = 1024;

// Channels the peer opens beyond the session's three (under a label we do not know, or one
// already taken) are closed on arrival; one more than this many ends the connection.
inline constexpr std::uint64_t kMaxRefusedDataChannels = 4;

enum class DataChannelState { Connecting, Open, Closing, Closed };
std::string_view to_string(DataChannelState state);

struct DataChannelEvent {
  enum class Kind { Message, Open, Error, Closing, Close, BufferedAmountLow, BufferedAmountHigh };
  Kind kind = Kind::Message;
  std::vector<std::uint8_t> payload;  // Message
  bool is_text = false;               // Message
  std::string error;                  // Error
};

// One data channel of the peer connection. Sends wait while too much is buffered (up to a
// bound), so a fast sender cannot grow the buffer without limit.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  // The order in which the peer's channels arrived (0 = first); 0 for channels created here.
  virtual std::uint64_t arrival_index() const = 0;
  virtual DataChannelState ready_state() const = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  virtual support::Awaitable<std::expected<void, TransportError>> send_text(std::string text) = 0;
  // A text that carries a secret (the handshake's PROVE): no copy on its way to the WebRTC
  // stack outlives the send unwiped.
  virtual support::Awaitable<std::expected<void, TransportError>> send_secret_text(support::SecretBuffer text) = 0;
  virtual support::Awaitable<std::expected<void, TransportError>> send_binary(std::vector<std::uint8_t> bytes) = 0;
  // Next event; nothing once the channel is closed and all events were read.
  virtual support::Awaitable<std::optional<DataChannelEvent>> next_event() = 0;
  // Waits (up to `limit`) until the channel is open; false when it closed or the limit passed.
  virtual support::Awaitable<bool> wait_open(support::SteadyClock::duration limit) = 0;
  // Refuses sends from now on and returns at once; the close reaches the peer after everything
  // sent before it (the stack is given a short while to take it).
  virtual void close() = 0;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

// The display text of a send on a channel that is not open.
inline constexpr std::string_view kDataChannelClosedText = "data channel closed";

// Waits until the channel has handed everything queued to the network, while it is open, at
// most `limit`: a last message must leave before the peer connection closes behind it.
support::Awaitable<void> wait_until_sent(const DataChannel& channel, support::SteadyClock::duration limit);
// The last message of a channel that closes now: once the queue is handed over, the channel is
// closed and awaited (at most `limit` in all). Its stream is reset only after the peer has
// acknowledged what was sent, so a peer connection closed afterwards loses nothing.
support::Awaitable<void> close_when_sent(DataChannel& channel, support::SteadyClock::duration limit);

// ---------------------------------------------------------------- the transport

// The local H.264 track of the host: takes the video pipeline's RTP packets (payload type
// 102, clock rate 90000, this SSRC) and reports the receiver's keyframe requests. The packets
// leave under the payload type of the offer the host answered (102 from our own peers).
struct HostVideoTrackInfo {
  std::uint32_t ssrc = 0;
  std::string media_stream_id;  // "remote-screen-stream"
  std::string track_id;         // "remote-screen-<ssrc>"
  std::string label;            // "远程屏幕"
};
inline constexpr std::uint8_t kVideoPayloadType = 102;
inline constexpr std::uint32_t kVideoClockRate = 90000;
inline constexpr std::size_t kVideoRtpMtu = 1200;
inline constexpr std::string_view kVideoFormatParameters =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::string_view kVideoMediaStreamId = "remote-screen-stream";
inline constexpr std::string_view kVideoTrackLabel = "远程屏幕";

// Which candidate types carry the connection once ICE has selected a pair.
struct SelectedCandidatePair {
  std::string local_type;  // "host", "srflx", "prflx", "relay"
  std::string remote_type;
  std::string local_address;  // ip:port
  std::string remote_address;
  bool relayed() const { return local_type == "relay" || remote_type == "relay"; }
};

struct PeerTransportOptions {
  BindAddressDiscovery discovery;
  support::RandomSource* random = nullptr;  // the SSRC source; nullptr = the system source
  // How long a send waits for the buffered amount to drain before it fails.
  std::chrono::milliseconds send_drain_timeout{30000};
  // What each channel holds of unread messages before it ends (tests take less, so that a
  // flood reaches it sooner).
  std::size_t max_unread_bytes = kMaxUnreadDataChannelBytes;
  // The DTLS key and certificate (PEM) of the connection; empty: a fresh one, as every session
  // has. Tests give two connections the same one to see the second refused by the binding.
  std::string dtls_certificate_pem;
};

class PeerTransport {
 public:
  PeerTransport(PeerTransport&&) noexcept;
  PeerTransport& operator=(PeerTransport&&) noexcept;
  // A transport that was not closed is closed here (the pipeline is stopped on this thread).
  ~PeerTransport();

  SignalingRole role() const;
  bool is_host() const { return role() == SignalingRole::Host; }
  IcePolicy ice_policy() const;
  std::chrono::nanoseconds gathering_timeout() const;

  // Offer and answer, each for one role only.
  support::Awaitable<std::expected<void, TransportSignalingError>> create_local_offer();
  support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_offer(std::string sdp);
  support::Awaitable<std::expected<void, TransportSignalingError>> create_local_answer();
  support::Awaitable<std::expected<void, TransportSignalingError>> apply_remote_answer(std::string sdp);
  // The candidate is added as received; one made only of white space is refused.
  support::Awaitable<std::expected<void, TransportError>> add_remote_candidate(
      std::string candidate, std::optional<std::string> sdp_mid, std::optional<std::uint32_t> sdp_mline_index);
  support::Awaitable<std::expected<void, TransportError>> wait_ice_gathering_complete();
  support::Awaitable<std::expected<std::string, TransportError>> local_description_sdp();
  support::Awaitable<std::expected<void, TransportError>> close();

  // Queues filled by the event handler.
  support::Awaitable<std::optional<LocalCandidateItem>> next_local_candidate();
  // A candidate already gathered, without waiting; nothing when none is queued.
  std::optional<LocalCandidateItem> try_next_local_candidate();
  support::Awaitable<std::optional<PeerConnectionState>> next_connection_state();
  support::Awaitable<std::optional<DataChannelPtr>> next_control_channel();
  support::Awaitable<std::optional<DataChannelPtr>> next_clipboard_channel();
  support::Awaitable<std::optional<DataChannelPtr>> next_file_channel();
  support::Awaitable<std::optional<std::shared_ptr<VideoTrackBinding>>> next_remote_track();

  // Controller: the channels it created, in the order control, clipboard, file; host: empty.
  const std::vector<DataChannelPtr>& created_data_channels() const;
  // One more channel, from either side, under any label: a session opens its three with the
  // connection and never more, so this plays a peer that breaks that rule (a second channel
  // under a taken label, a channel from the host), whose channel the other side closes.
  std::expected<DataChannelPtr, TransportError> open_extra_data_channel(std::string_view label);
  // Host: the local video track; nothing on the controller.
  std::optional<HostVideoTrackInfo> local_video_track() const;
  std::shared_ptr<RtpPacketWriter> video_writer() const;
  std::shared_ptr<VideoFeedback> video_feedback() const;

  // The pair ICE selected, once connected.
  support::Awaitable<std::optional<SelectedCandidatePair>> selected_candidate_pair();

  // Packets received from the network so far (media, RTCP, DTLS); STUN is not counted.
  std::uint64_t inbound_packets() const;

  // What the stack itself counted of the video's repair so far: on the controller its
  // jitterbuffer, on the host its retransmission history.
  struct VideoRepairStatistics {
    std::uint64_t pushed = 0, lost = 0, late = 0, duplicates = 0;
    std::uint64_t retransmissions_asked = 0, retransmissions_repaired = 0;
    std::uint64_t round_trip_ms = 0;                         // the jitterbuffer's estimate from retransmissions
    std::uint64_t requests_received = 0, retransmitted = 0;  // host
  };
  VideoRepairStatistics video_repair_statistics() const;
  // The certificate fingerprints of both ends as the descriptions name them; an error when a
  // description names none, or when our certificate served an earlier connection.
  std::expected<DtlsFingerprints, TransportError> dtls_fingerprints() const;

  struct Impl;

 private:
  friend support::Awaitable<std::expected<PeerTransport, TransportError>> create_peer_connection(WebRtcTransportConfig,
                                                                                                 SignalingRole,
                                                                                                 PeerTransportOptions);
  explicit PeerTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the peer connection of one session (the controller also its three data channels and
// the receive-only video transceiver, the host its video track).
support::Awaitable<std::expected<PeerTransport, TransportError>> create_peer_connection(WebRtcTransportConfig config,
                                                                                        SignalingRole role,
                                                                                        PeerTransportOptions options);
support::Awaitable<std::expected<PeerTransport, TransportError>> create_peer_connection(WebRtcTransportConfig config,
                                                                                        SignalingRole role);
support::Awaitable<std::expected<void, TransportError>> wait_ice_gathering_complete(PeerTransport& transport);
support::Awaitable<std::expected<std::string, TransportError>> local_description_sdp(PeerTransport& transport);
support::Awaitable<std::expected<void, TransportError>> close_peer_transport(PeerTransport& transport);

// Initialises the WebRTC stack and generates a first connection's DTLS key, once; later calls
// return at once. create_peer_connection calls it; the program calls it early so that the first
// session does not pay for the key. Every connection has a key and certificate of its own.
support::Awaitable<std::expected<void, TransportError>> prepare_peer_transport_stack();

}  // namespace velmar::remote_control
