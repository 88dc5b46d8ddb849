#pragma once
// The peer transport of a session: one WebRTC peer connection with its three data channels
// and the H.264 video track. No type of the WebRTC stack appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/transport/config_checks.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/dtls_fingerprint.hpp"
#include "remote_control/transport/media_track.hpp"
#include "remote_control/transport/signaling_role.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"
#include "support/random.hpp"

namespace velmar::remote_control {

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
  // Why the connection ended from the peer's side (it aborted or shut down the SCTP
  // association, or closed DTLS), once it has: the connection-state queue then gives closed.
  std::optional<std::string> peer_end_reason() const;

  // What the stack itself counted of the video's repair so far: on the controller its
  // jitterbuffer, on the host its retransmission history.
  struct VideoRepairStatistics {
    std::uint64_t pushed = 0, lost = 0, late = 0, duplicates = 0;
    std::uint64_t retransmissions_asked = 0, retransmissions_repaired = 0;
    std::uint64_t round_trip_ms = 0;                         // the jitterbuffer's estimate from retransmissions
    std::uint64_t requests_received = 0, retransmitted = 0;  // host
    // Host, for a peer without a retransmission stream: packets asked for again on the media
    // stream, and those sent again there.
    std::uint64_t media_resend_requests = 0, media_resent = 0;
    // Host: requests for packets asked for again too soon, or past the share resends may take.
    std::uint64_t resends_refused = 0;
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
