#pragma once
// What the pieces of the peer connection share, for the transport's own .cpp files only (it
// shows GStreamer types, like gst_handles.hpp): peer_transport.cpp holds the peer class, its
// Impl and the connection's shared state; data_channel.cpp the data channel and its SCTP
// helpers; peer_video.cpp the video track of either side; sdp_rewrites.cpp the rewrites of the
// descriptions; dtls_certificate.cpp the stack's start-up and the connections' certificates;
// receive_path.cpp the shorter way of received packets to DTLS.
// Every webrtcbin callback copies what it needs and hands it over through thread-safe queues,
// flags and one-shot replies; nothing waits on a webrtcbin thread, and the pipeline is stopped
// only from our own threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/dtls_fingerprint.hpp"
#include "remote_control/transport/gst_handles.hpp"
#include "remote_control/transport/media_track.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "remote_control/transport/transport_fragments.hpp"
#include "support/log.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::remote_control::peer_internal {

using support::Awaitable;

// "velmar_lib::remote_control::transport", for every piece of the peer connection.
const support::Logger& log();

// Connects a handler whose user data is a heap copy of a shared pointer, released by GLib
// when the handler goes away: the callback's state outlives every call webrtcbin makes.
template <typename T>
gulong connect_shared(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& state) {
  auto* holder = new std::shared_ptr<T>(state);
  return g_signal_connect_data(
      instance, signal, cb, holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); },
      GConnectFlags(0));
}
template <typename T>
T& from_holder(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

// ---------------------------------------------------------------- the descriptions (sdp_rewrites.cpp)

// The numbers of the video m-line: our own when we offer; when we answer, those of the offer
// (an answer may not renumber what the offer numbered, RFC 8285 and RFC 3264 section 6.1).
struct VideoNumbering {
  int payload_type = kVideoPayloadType;
  std::vector<std::pair<int, std::string>> extensions = {
      {1, "urn:ietf:params:rtp-hdrext:sdes:mid"},
      {2, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"},
      {3, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
      {4, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}};
};

std::vector<std::string> media_ids(const GstSDPMessage* sdp);
// Why the description does not put every media section into one BUNDLE group on one transport
// (ICE credentials and certificate); nothing when it does.
std::optional<std::string> unbound_media(const GstSDPMessage* sdp);
// The peer's certificate fingerprints as the stack compares them across sections (the same
// text for the same certificate): each section's under the functions it names, in small
// letters, their values in capitals, sha-256 first.
void canonical_fingerprints(GstSDPMessage* sdp);
GstCaps* video_caps(const VideoNumbering& numbers, std::optional<std::uint32_t> ssrc);
VideoNumbering numbering_of_offer(const GstSDPMessage* sdp);
std::uint64_t peer_message_limit(const GstSDPMessage* sdp);
void normalize_local_sdp(GstSDPMessage* sdp, const std::optional<HostVideoTrackInfo>& video, int payload_type);
void name_own_certificate(GstSDPMessage* sdp, const CertificateFingerprint& fingerprint);

// ---------------------------------------------------------------- DTLS certificates (dtls_certificate.cpp)

std::string take_certificate_pem();
void fresh_dtls_certificates(GstElement* pipeline, std::string pem);

// ---------------------------------------------------------------- the receive path (receive_path.cpp)

// Once the connection is up, what its ICE source reads goes to DTLS on the source's own thread,
// past the queue the stack puts between them (one thread less, and one wake-up less, for each
// packet received).
void shorten_receive_path(GstElement* pipeline);

// ---------------------------------------------------------------- data channels (data_channel.cpp)

// The connection's SCTP encoder, once the stack has made it: it counts, per stream, the bytes
// that SCTP has taken.
struct EncoderSlot {
  std::mutex mutex;
  gst::ElementPtr encoder;

  gst::ElementPtr get() {
    std::lock_guard lock(mutex);
    return gst::ElementPtr(encoder ? GST_ELEMENT(gst_object_ref(encoder.get())) : nullptr);
  }
};

struct ChannelShared : std::enable_shared_from_this<ChannelShared> {
  std::string label;
  std::uint64_t arrival = 0;
  std::atomic<int> state{int(DataChannelState::Connecting)};
  // The SCTP stream of the channel; -1 until the stack has given it one.
  std::atomic<int> stream_id{-1};
  support::UnboundedQueue<DataChannelEvent> events;
  // The queued messages' bytes (kQueuedEventBytes each on top); past the bound the channel is
  // closed and `end_all` ends every channel of the connection.
  std::atomic<std::uint64_t> unread{0};
  std::size_t unread_limit = kMaxUnreadDataChannelBytes;
  std::atomic<bool> overflowed{false};
  std::function<void()> end_all;
  support::Watch<std::uint64_t> low_marks{0};
  support::Watch<int> state_watch{int(DataChannelState::Connecting)};

  void set_state(DataChannelState s);
  void push(DataChannelEvent::Kind kind);
  // The stack says the channel is open: Open once, and only from Connecting.
  void opened();

  // The end of the channel. Sends are refused from the first notice of a close on; the events
  // end only once the stack is done with the stream, so that they keep their arrival order.
  std::mutex end_mutex;
  bool close_seen = false;                // the stack's on-close
  bool stream_done = false;               // the stack has given up the stream: nothing more comes from it
  bool closing_held = false;              // the peer's closing notice, given out with the close
  bool ended = false;                     // the Close event is queued and the queue closed
  std::atomic<bool> closing_here{false};  // we asked for the close
  std::atomic<bool> closing_told{false};  // and its Closing is queued: nothing behind it is read

  // The bytes handed to the stack on this stream, the channel's own opening message (or its
  // acknowledgement) included; a close waits until SCTP has taken them all.
  std::atomic<std::uint64_t> handed{0};
  std::mutex close_mutex;
  bool close_asked = false;      // the close waits for its hand-over, or has been made
  bool connection_gone = false;  // the connection stops: nothing of the stack is called after this

  // The connection's SCTP encoder, told once the stack has forgotten the channel, so that the
  // peer's next channel on the stream reaches a channel of its own.
  std::shared_ptr<EncoderSlot> encoder;
  std::atomic<bool> stream_released{false};
  void release_stream();

  // What arrived after the end and was dropped: the first is told at once, the rest are
  // counted and told once when the channel goes.
  std::atomic<std::uint64_t> dropped_after_end{0};
  ~ChannelShared();

  void closing_seen();
  void close_seen_by_stack();
  void stream_given_up();
  // Queues the close (with the peer's held closing notice before it) and ends the events; once.
  void end_events();
  // What arrives after the end is lost: say so, once per channel.
  void queue(DataChannelEvent ev);
  void tell_dropped(bool message, std::size_t bytes);
  // A received message, or one piece of a larger one.
  void deliver(GstWebRTCDataChannel* ch, bool is_text, std::vector<std::uint8_t> bytes);
  // A received text with U+0000 in it: a refusal in its place.
  void refuse_text_with_nul(GstWebRTCDataChannel* ch);
  // Queues a message or error within the channel's bound of unread bytes.
  void queue_counted(GstWebRTCDataChannel* ch, DataChannelEvent ev);
  // What a queued message or error counts (the peer decides how many of them there are).
  static std::uint64_t cost(const DataChannelEvent& ev);
  void push_error(DataChannelEvent ev);
  // An event taken off the queue no longer counts.
  void taken(const DataChannelEvent& ev);

  void overflow(GstWebRTCDataChannel* ch);

  std::mutex assembly_mutex;
  FragmentAssembler assembler{kMaxDataChannelMessageBytes};
};

class GstDataChannel final : public DataChannel {
 public:
  // `created_here`: this side asked for the channel (and sends its opening message), rather
  // than the peer.
  GstDataChannel(GstWebRTCDataChannel* ch, bool created_here, std::chrono::milliseconds drain_limit,
                 std::shared_ptr<const std::atomic<std::uint64_t>> message_limit, std::size_t unread_limit,
                 std::function<void()> end_all, std::shared_ptr<EncoderSlot> encoder);

  const std::string& label() const override { return shared_->label; }
  std::uint64_t arrival_index() const override { return shared_->arrival; }
  DataChannelState ready_state() const override { return DataChannelState(shared_->state.load()); }
  std::uint64_t buffered_amount() const override;
  bool overflowed() const override { return shared_->overflowed.load(); }

  Awaitable<std::expected<void, TransportError>> send_text(std::string text) override;
  Awaitable<std::expected<void, TransportError>> send_secret_text(support::SecretBuffer text) override;
  Awaitable<std::expected<void, TransportError>> send_binary(std::vector<std::uint8_t> bytes) override;

  Awaitable<std::optional<DataChannelEvent>> next_event() override;

  Awaitable<bool> wait_open(support::SteadyClock::duration limit) override;

  // Sends are refused from here on. The stack's close is made once SCTP has taken everything
  // handed to the stack (at once, mostly), from a thread of its own when it has to wait.
  void close() override;
  std::shared_ptr<void> hold_heartbeats() override;
  std::optional<TransportProgress> transport_progress() const override;

  const std::shared_ptr<ChannelShared>& shared_state() const { return shared_; }

 private:
  // SCTP has taken every byte handed to the stack on the channel's stream.
  static bool taken_by_sctp(GstElement* encoder, const ChannelShared& s);

  static void read_stream_id(GstWebRTCDataChannel* ch, ChannelShared& s);

  // The caller keeps the bytes alive until the send ends; a text is followed by a NUL byte,
  // which the stack's string call reads up to and which is not counted.
  Awaitable<std::expected<void, TransportError>> send(std::span<const std::uint8_t> bytes, bool text);

  // A header and its pieces, back to back (the caller holds send_mutex_).
  std::expected<void, TransportError> send_in_pieces(std::span<const std::uint8_t> bytes, bool text);

  gst::ObjectPtr<GstWebRTCDataChannel> channel_;
  std::shared_ptr<ChannelShared> shared_;
  std::chrono::milliseconds drain_limit_;
  // Holds a message's pieces together against a send from another thread.
  std::mutex send_mutex_;
  // What the peer's description allows; 65,536 until it has been applied.
  std::shared_ptr<const std::atomic<std::uint64_t>> message_limit_;
  std::shared_ptr<EncoderSlot> encoder_;
};

struct PeerShared;

void release_blocked_sends(GstElement* pipeline);
void watch_stream_ends(GstElement* pipeline, const std::shared_ptr<PeerShared>& shared);
void remember_encoder(GstElement* pipeline, const std::shared_ptr<EncoderSlot>& slot);

// ---------------------------------------------------------------- video (peer_video.cpp)

// The controller's receiving end of the track.
struct BindingShared {
  support::UnboundedQueue<TrackReadItem> items;
  PictureHandOver hand_over;  // used on the appsink's streaming thread only
};

// The packets the host sent last, as they went to the stack, by sequence number: what a peer
// without a retransmission stream asks for again is sent again from here, unchanged, on the
// media stream itself (RFC 4585's generic NACK).
class SentPacketHistory {
 public:
  static constexpr std::size_t kPackets = 1024;  // a divisor of 65,536: one slot per number in reach

  void remember(std::span<const std::uint8_t> packet);
  // The packet sent under `sequence`, if it is still among the last kPackets.
  std::optional<std::vector<std::uint8_t>> find(std::uint16_t sequence) const;

 private:
  struct Slot {
    bool used = false;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> bytes;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_ = std::vector<Slot>(kPackets);
};

// What the host sends again when asked: each packet at most once in kInterval (a repeated request
// sooner is the same loss asked twice), and in all no more than kShare of what it sent the first
// time, beyond a burst of kBurstBytes (a key frame's repair), so that a short request (a NACK of a
// kilobyte names hundreds of packets) cannot ask for megabytes, as often as it likes.
class ResendLimit {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  static constexpr double kShare = 0.5;
  static constexpr std::size_t kBurstBytes = 1024 * 1024;
  using Clock = std::chrono::steady_clock;

  // A packet sent the first time.
  void sent(std::size_t bytes);
  // Whether the packet of `sequence` (of `bytes`) may go again now; counted when it may.
  bool allow(std::uint16_t sequence, std::size_t bytes, Clock::time_point now);

 private:
  struct Last {
    bool used = false;
    std::uint16_t sequence = 0;
    Clock::time_point at{};
  };
  std::mutex mutex_;
  double budget_ = double(kBurstBytes);
  std::vector<Last> last_ = std::vector<Last>(1024);
};

struct HostVideoShared {
  std::shared_ptr<VideoFeedback> feedback = std::make_shared<VideoFeedback>(std::nullopt);
  // The pipeline writes payload type 102; the wire carries the one the session agreed on.
  std::atomic<std::uint8_t> payload_type{kVideoPayloadType};
  std::atomic<std::uint32_t> ssrc{0};
  std::atomic<std::uint32_t> pli{0};
  std::atomic<std::uint32_t> fir{0};
  std::atomic<bool> connected{false};
  // The track's source: what is written, and what is sent again without a retransmission stream.
  gst::ElementPtr appsrc;
  SentPacketHistory sent;
  ResendLimit resends;
  // Packets the peer asked for again while the session has no retransmission stream, and those
  // found in the history and sent again; requests of either kind past the limit.
  std::atomic<std::uint64_t> media_resend_requests{0};
  std::atomic<std::uint64_t> media_resent{0};
  std::atomic<std::uint64_t> resends_refused{0};
};

// The stack's elements that retransmit and wait for retransmissions, kept to read their counts.
struct RepairElements {
  enum class Kind { Jitterbuffer, RetransmissionSender, RetransmissionReceiver };
  std::mutex mutex;
  std::vector<std::pair<Kind, gst::ElementPtr>> elements;

  // Host only: the track whose resends without a retransmission stream are counted too.
  std::shared_ptr<HostVideoShared> host_video;

  void add(GstElement* e, Kind kind) {
    std::lock_guard lock(mutex);
    elements.emplace_back(kind, gst::ElementPtr(GST_ELEMENT(gst_object_ref(e))));
  }
  PeerTransport::VideoRepairStatistics read();
};

void watch_repair_elements(GstElement* pipeline, const std::shared_ptr<RepairElements>& repair);
// Host: answers retransmission requests on the media stream itself while the session has no
// retransmission stream, and lets the SRTP encoder send such a packet again.
void resend_without_retransmission_stream(GstElement* pipeline, const std::shared_ptr<HostVideoShared>& video);
void on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer d);
void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer d);
std::expected<void, TransportError> add_host_track(PeerTransport::Impl& impl, support::RandomSource& random);
void take_offer_numbering(PeerTransport::Impl& impl, const GstSDPMessage* offer);
std::expected<void, TransportError> add_receive_transceiver(PeerTransport::Impl& impl);

// ---------------------------------------------------------------- the connection's shared state (peer_transport.cpp)

struct PeerShared {
  SignalingRole role = SignalingRole::Controller;
  std::chrono::milliseconds drain_limit{30000};
  std::size_t unread_limit = kMaxUnreadDataChannelBytes;
  std::shared_ptr<std::atomic<std::uint64_t>> message_limit =
      std::make_shared<std::atomic<std::uint64_t>>(kDefaultDataChannelMessageBytes);
  support::UnboundedQueue<LocalCandidateItem> candidates;
  support::UnboundedQueue<PeerConnectionState> states;
  support::UnboundedQueue<DataChannelPtr> control, clipboard, file;
  support::UnboundedQueue<std::shared_ptr<VideoTrackBinding>> tracks;
  std::atomic<bool> gathering_complete{false};
  support::Watch<std::uint64_t> gathering{0};  // a new version on every gathering change
  std::atomic<std::uint64_t> relay_candidates{0};
  std::atomic<std::uint64_t> arrivals{0};
  std::shared_ptr<std::atomic<std::uint64_t>> inbound = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex;
  std::vector<std::string> local_mids;
  std::vector<std::string> remote_mids;
  std::optional<CertificateFingerprint> local_fingerprint;   // a=fingerprint of our description
  std::optional<CertificateFingerprint> remote_fingerprint;  // and of the peer's
  bool fingerprint_registered = false;
  CertificateFingerprint own_certificate{};     // of the key made for this connection
  std::shared_ptr<HostVideoShared> host_video;  // host only
  GstElement* pipeline = nullptr;               // not owned; for adding the receiver's appsink
  std::shared_ptr<EncoderSlot> encoder = std::make_shared<EncoderSlot>();
  // Everything handed out, so that closing the connection also ends their event streams:
  // a stopped pipeline does not always get to report the close itself.
  std::vector<std::weak_ptr<ChannelShared>> channels;
  std::vector<std::weak_ptr<BindingShared>> bindings;
  // The first channel of each label in hand-over order, held until its turn.
  bool first_seen[3] = {false, false, false};
  std::shared_ptr<GstDataChannel> held[3];
  int next_rank = 0;
  // Channels closed on arrival (a label we do not know, or one already taken) and streams the
  // peer used without announcing a channel.
  std::uint64_t refused_channels = 0;
  // Set as this side stops the connection: what ends then is not the peer's doing.
  std::atomic<bool> stopping{false};
  std::optional<std::string> peer_end;  // why the peer ended it, once it has
  bool peer_end_said = false;           // ... in the association's own words

  void remember(const std::shared_ptr<GstDataChannel>& ch);
  // The connection stops: a close still waiting for its hand-over is not made any more (the
  // stack goes away under it).
  void connection_gone();
  void end_handed_out();
  // One more channel or stream refused; one past kMaxRefusedDataChannels ends the connection.
  void count_refusal();

  // The stack has given up the SCTP stream `id` (its receiving queue stopped, what it held
  // handed over): the channels on it may end their events.
  void stream_given_up(int id);

  // For a channel whose peer has let too much pile up: the session ends with the connection's
  // every channel.
  static std::function<void()> ender(const std::shared_ptr<PeerShared>& self);

  void close_queues();
  // The peer ended the connection: the state queue gives closed at the first word of it. What
  // the association says (an ABORT's cause) is kept over a DTLS close that came first.
  void peer_ended(std::string reason, bool association);
};

}  // namespace velmar::remote_control::peer_internal

namespace velmar::remote_control {

struct PeerTransport::Impl {
  SignalingRole role = SignalingRole::Controller;
  IcePolicy policy = IcePolicy::All;
  std::chrono::nanoseconds gathering_timeout{};
  std::shared_ptr<peer_internal::PeerShared> shared;
  gst::ElementPtr pipeline;
  gst::ElementPtr webrtc;
  gst::ElementPtr appsrc;
  std::vector<DataChannelPtr> created;
  std::optional<HostVideoTrackInfo> video;
  gst::ObjectPtr<GstWebRTCRTPTransceiver> video_transceiver;  // host only
  peer_internal::VideoNumbering numbering;
  std::shared_ptr<RtpPacketWriter> writer;
  std::shared_ptr<peer_internal::HostVideoShared> host_video;
  std::shared_ptr<peer_internal::RepairElements> repair = std::make_shared<peer_internal::RepairElements>();
  // Set by the first stop(), which may run on close()'s own thread.
  std::atomic<bool> closed{false};

  ~Impl() { stop(); }

  // Stops the pipeline; must not run on a webrtcbin thread (it joins them).
  void stop();
};

}  // namespace velmar::remote_control
