// The peer connection on GStreamer's webrtcbin. Every webrtcbin callback copies what it needs
// and hands it over through thread-safe queues, flags and one-shot replies; nothing here waits
// on a webrtcbin thread, and the pipeline is stopped only from our own threads.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <sodium.h>

#include "platform/trace_points.hpp"
#include "remote_control/transport/dtls_fingerprint.hpp"
#include "remote_control/transport/gst_handles.hpp"
#include "remote_control/transport/transport.hpp"
#include "remote_control/transport/transport_fragments.hpp"
#include "support/log.hpp"
#include "support/secret_buffer.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::remote_control {
namespace {

namespace asio = support::asio;
using support::Awaitable;

constexpr std::string_view kLogTarget = "velmar_lib::remote_control::transport";
// How long the jitterbuffer waits for a missing packet before it gives it up (0 breaks
// playback). The host paces a frame over up to a few hundred milliseconds (a key frame at its
// bit rate) and every packet of it carries the frame's timestamp, so the wait must cover that
// pacing plus a round trip or two for the retransmission; less, and a repair arrives after its
// packet was declared lost. Packets in order pass at once, so without loss this costs nothing.
constexpr guint kJitterbufferLatencyMs = 600;
// The jitterbuffer starts once this many packets arrived in order instead of holding the first
// for its whole latency.
constexpr guint kFastStartPackets = 2;
// The host keeps what it sent this long for retransmission: a paced key frame, the round
// trip, and the receiver's retries.
constexpr guint kRetransmissionHistoryMs = 1500;
// RTCP bandwidth of each RTP session, in bytes a second. Feedback (retransmission requests,
// picture loss) may leave early only once per regular report interval, and the stack's default
// share of an assumed 64 kbit/s spaces reports about a second apart: longer than a request may
// wait. This spaces them a few tens of milliseconds apart (some kB/s beside megabits of video).
constexpr double kRtcpBytesPerSecond = 40000.0;
// Offer, answer and description changes normally settle in milliseconds; this only stops a
// stuck stack from hanging a session start.
constexpr auto kStackOperationLimit = std::chrono::seconds(15);
// Sends wait above this much buffered data until webrtcbin reports the low mark.
constexpr std::uint64_t kSendHighWater = 4 * 1024 * 1024;
constexpr std::uint64_t kSendLowWater = 1024 * 1024;
// A low-mark event can be missed between reading the amount and starting to wait; this
// bounds each wait so the amount is looked at again.
constexpr auto kSendRecheck = std::chrono::milliseconds(50);
// The stack reports a channel's close on its SCTP thread, while the stream's messages reach us
// from that stream's own queue thread: a message that arrived before the close can still be on
// its way. The channel's events end once the stack has given up the stream (everything it held
// has been handed over), or after this much time when it never says so.
constexpr auto kCloseDrainLimit = std::chrono::milliseconds(500);
// The stack resets a closing channel's stream as soon as its last message has left the
// channel's own queue, while that message may still be on its way into SCTP: the reset then
// drops it. A close waits until SCTP holds everything handed to the stack, this long at most,
// looking again this often.
constexpr auto kCloseHandOverLimit = std::chrono::seconds(2);
constexpr auto kCloseHandOverRecheck = std::chrono::milliseconds(1);

const support::Logger& log() {
  static const support::Logger l = support::logger(kLogTarget);
  return l;
}

// ---------------------------------------------------------------- stack start-up

struct StackState {
  std::once_flag once;
  support::Watch<std::optional<std::expected<void, std::string>>> ready{std::nullopt};
  std::thread warmer;
};

StackState& stack_state() {
  static StackState* s = new StackState();  // lives to the end of the process, like GStreamer
  return *s;
}

// A DTLS key and certificate (as PEM) of their own; empty when none can be made.
std::string new_certificate_pem() { return generate_dtls_certificate_pem(); }

// One made ahead, so that the first session does not wait for its key.
std::mutex spare_certificate_mutex;
std::string spare_certificate;

std::string take_certificate_pem() {
  {
    std::lock_guard lock(spare_certificate_mutex);
    if (!spare_certificate.empty()) return std::exchange(spare_certificate, std::string());
  }
  return new_certificate_pem();
}

std::expected<void, std::string> init_gstreamer_and_key() {
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    gst::ErrorPtr e(raw);
    return std::unexpected("GStreamer 初始化失败: " + gst::error_text(raw, "?"));
  }
  for (const char* name : {"webrtcbin", "appsrc", "appsink", "nicesrc", "dtlsdec", "sctpenc", "rtpbin"}) {
    gst::ObjectPtr<GstElementFactory> f(gst_element_factory_find(name));
    if (!f) return std::unexpected(std::string("缺少 GStreamer 元件 ") + name);
  }
  // Loads the DTLS elements, whose certificate type every connection makes its own from.
  gst::ElementPtr dtls(gst_element_factory_make("dtlsdec", nullptr));
  if (!dtls) return std::unexpected(std::string("无法创建 dtlsdec"));
  gst_object_ref_sink(dtls.get());
  gst::GCharsPtr pem;
  {
    gchar* p = nullptr;
    g_object_get(dtls.get(), "pem", &p, nullptr);
    pem.reset(p);
  }
  auto first = new_certificate_pem();
  std::lock_guard lock(spare_certificate_mutex);
  spare_certificate = std::move(first);
  return {};
}

// ---------------------------------------------------------------- small helpers

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// "turn:host:port?transport=udp" -> scheme "turn", rest "host:port?transport=udp".
std::pair<std::string, std::string> split_scheme(const std::string& url) {
  const auto colon = url.find(':');
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  std::string rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.erase(0, 2);
  return {scheme, rest};
}

PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

// The media ids of an SDP in m-line order.
std::vector<std::string> media_ids(const GstSDPMessage* sdp) {
  std::vector<std::string> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    const gchar* mid = gst_sdp_media_get_attribute_val(m, "mid");
    out.emplace_back(mid ? mid : "");
  }
  return out;
}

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

GstCaps* video_caps(const VideoNumbering& numbers, std::optional<std::uint32_t> ssrc) {
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
      G_TYPE_INT, int(kVideoClockRate), "payload", G_TYPE_INT, numbers.payload_type, "level-asymmetry-allowed",
      G_TYPE_STRING, "1", "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
      TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  for (const auto& [id, uri] : numbers.extensions)
    gst_caps_set_simple(caps, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
  if (ssrc) gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, guint(*ssrc), nullptr);
  return caps;
}

// "42e01f" and its kin: profile_idc 66 with constraint_set1 (Constrained Baseline).
bool constrained_baseline(std::string_view profile_level_id) {
  if (profile_level_id.size() != 6) return false;
  unsigned value = 0;
  for (char c : profile_level_id) {
    const int digit = g_ascii_xdigit_value(c);
    if (digit < 0) return false;
    value = value << 4 | unsigned(digit);
  }
  return (value >> 16) == 0x42 && ((value >> 8) & 0x40) != 0;
}

std::string fmtp_parameter(std::string_view fmtp, std::string_view name) {
  std::size_t at = 0;
  while (at <= fmtp.size()) {
    const auto end = std::min(fmtp.find(';', at), fmtp.size());
    std::string_view item = fmtp.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

// The offer's numbers for what we send: the H.264 payload type in packetization mode 1 (the
// first Constrained Baseline one, else the first), and the IDs of the extensions we know.
// Anything the offer does not name keeps our own number, or is left out for extensions.
VideoNumbering numbering_of_offer(const GstSDPMessage* sdp) {
  VideoNumbering ours;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    std::optional<int> baseline, any;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const std::string pt = gst_sdp_media_get_format(media, f);
      std::string rtpmap, fmtp;
      for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (!a->key || !a->value) continue;
        const std::string_view value = a->value;
        if (!value.starts_with(pt + " ")) continue;
        if (g_strcmp0(a->key, "rtpmap") == 0) rtpmap = value.substr(pt.size() + 1);
        if (g_strcmp0(a->key, "fmtp") == 0) fmtp = value.substr(pt.size() + 1);
      }
      if (g_ascii_strncasecmp(rtpmap.c_str(), "H264/90000", 10) != 0 ||
          fmtp_parameter(fmtp, "packetization-mode") != "1")
        continue;
      const int number = std::atoi(pt.c_str());
      if (number < 0 || number > 127) continue;
      if (!any) any = number;
      if (!baseline && constrained_baseline(fmtp_parameter(fmtp, "profile-level-id"))) baseline = number;
    }
    VideoNumbering numbers;
    numbers.payload_type = baseline.value_or(any.value_or(ours.payload_type));
    numbers.extensions.clear();
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || !a->value || g_strcmp0(a->key, "extmap") != 0) continue;
      // "ID[/direction] URI [attributes]"
      const std::string_view value = a->value;
      const auto space = value.find(' ');
      if (space == std::string_view::npos) continue;
      const int id = std::atoi(std::string(value.substr(0, value.find_first_of("/ "))).c_str());
      std::string_view uri = value.substr(space + 1);
      uri = uri.substr(0, uri.find(' '));
      const bool known =
          std::any_of(ours.extensions.begin(), ours.extensions.end(), [&](const auto& e) { return e.second == uri; });
      if (known && id >= 1 && id <= 255) numbers.extensions.emplace_back(id, std::string(uri));
    }
    return numbers;
  }
  return ours;
}

bool is_force_key_unit(GstEvent* ev, bool* all_headers) {
  const GstStructure* s = gst_event_get_structure(ev);
  if (!s || !gst_structure_has_name(s, "GstForceKeyUnit")) return false;
  gboolean all = FALSE;
  gst_structure_get_boolean(s, "all-headers", &all);
  *all_headers = all;
  return true;
}

GstEvent* upstream_force_key_unit(bool all_headers) {
  return gst_event_new_custom(
      GST_EVENT_CUSTOM_UPSTREAM,
      gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64, GST_CLOCK_TIME_NONE, "all-headers",
                        G_TYPE_BOOLEAN, gboolean(all_headers), "count", G_TYPE_UINT, 0u, nullptr));
}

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

bool is_data_channel_media(const GstSDPMedia* media) {
  return g_strcmp0(gst_sdp_media_get_media(media), "application") == 0 && gst_sdp_media_formats_len(media) == 1 &&
         g_strcmp0(gst_sdp_media_get_format(media, 0), "webrtc-datachannel") == 0;
}

// webrtcbin writes no a=max-message-size, so a peer would hold us to 65,536 bytes; both
// descriptions announce our own size instead.
void announce_message_size(GstSDPMedia* media) {
  for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
    if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, "max-message-size") == 0)
      gst_sdp_media_remove_attribute(media, i);
  }
  gst_sdp_media_add_attribute(media, "max-message-size", std::to_string(kMaxDataChannelMessageBytes).c_str());
}

// The largest message the peer takes, from its description's data-channel section: its
// a=max-message-size (0 = no limit), RFC 8841's 65,536 without one, never above our own.
std::uint64_t peer_message_limit(const GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (!is_data_channel_media(media)) continue;
    const gchar* v = gst_sdp_media_get_attribute_val(media, "max-message-size");
    if (!v) break;
    const std::string_view text(v);
    std::uint64_t n = 0;
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) break;
    for (char c : text) n = n * 10 + std::uint64_t(c - '0');
    return n == 0 ? kMaxDataChannelMessageBytes : std::min<std::uint64_t>(n, kMaxDataChannelMessageBytes);
  }
  return kDefaultDataChannelMessageBytes;
}

// Writes the video m-line as this system speaks it: webrtcbin orders (and in answers
// repeats) the H.264 format parameters as its caps merge them, and names the track after its
// transceiver rather than after the SSRC.
void normalize_local_sdp(GstSDPMessage* sdp, const std::optional<HostVideoTrackInfo>& video, int payload_type) {
  const std::string fmtp_prefix = std::to_string(payload_type) + " ";
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (is_data_channel_media(media)) announce_message_size(media);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || !a->value) continue;
      std::string value = a->value;
      std::string key = a->key;
      bool replace = false;
      if (key == "fmtp" && value.starts_with(fmtp_prefix)) {
        value = fmtp_prefix + std::string(kVideoFormatParameters);
        replace = true;
      } else if (key == "ssrc" && video) {
        const std::string msid = " msid:" + video->media_stream_id + " ";
        if (auto at = value.find(msid); at != std::string::npos) {
          value = value.substr(0, at) + msid + video->track_id;
          replace = true;
        }
      }
      if (!replace) continue;
      GstSDPAttribute attr{};
      gst_sdp_attribute_set(&attr, key.c_str(), value.c_str());
      gst_sdp_media_replace_attribute(media, i, &attr);
    }
  }
}

// ---------------------------------------------------------------- promises

using PromiseResult = std::expected<gst::StructurePtr, std::string>;

// A promise whose reply is copied on webrtcbin's thread and delivered to the waiting coroutine.
struct PromiseWait {
  gst::PromisePtr promise;
  support::OneShot<PromiseResult>::Receiver receiver;
};

PromiseWait make_promise(support::Executor ex) {
  auto [tx, rx] = support::OneShot<PromiseResult>::make(ex);
  auto* sender = new support::OneShot<PromiseResult>::Sender(std::move(tx));
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* s = static_cast<support::OneShot<PromiseResult>::Sender*>(data);
        if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
          s->send(std::unexpected(std::string("WebRTC 操作被中断")));
          return;
        }
        const GstStructure* reply = gst_promise_get_reply(promise);
        GError* err = nullptr;
        if (reply && gst_structure_has_field(reply, "error")) {
          gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
          gst::ErrorPtr owned(err);
          s->send(std::unexpected(gst::error_text(err, "未知错误")));
          return;
        }
        s->send(gst::StructurePtr(reply ? gst_structure_copy(reply) : nullptr));
      },
      sender, [](gpointer data) { delete static_cast<support::OneShot<PromiseResult>::Sender*>(data); });
  return PromiseWait{gst::PromisePtr(p), std::move(rx)};
}

Awaitable<PromiseResult> await_promise(PromiseWait& w, const char* what) {
  auto r = co_await support::with_timeout(kStackOperationLimit, w.receiver.receive());
  if (!r) co_return std::unexpected(std::string(what) + " 超时");
  if (!*r) co_return std::unexpected(std::string(what) + " 没有结果");
  co_return std::move(**r);
}

// ---------------------------------------------------------------- data channels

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

  void set_state(DataChannelState s) {
    state = int(s);
    state_watch.set(int(s));
  }
  void push(DataChannelEvent::Kind kind) {
    DataChannelEvent e;
    e.kind = kind;
    (void)events.push(std::move(e));
  }

  // The end of the channel. Sends are refused from the first notice of a close on; the events
  // end only once the stack is done with the stream, so that they keep their arrival order.
  std::mutex end_mutex;
  bool close_seen = false;                // the stack's on-close
  bool stream_done = false;               // the stack has given up the stream: nothing more comes from it
  bool closing_held = false;              // the peer's closing notice, given out with the close
  bool ended = false;                     // the Close event is queued and the queue closed
  std::atomic<bool> closing_here{false};  // we asked for the close

  // The bytes handed to the stack on this stream, the channel's own opening message (or its
  // acknowledgement) included; a close waits until SCTP has taken them all.
  std::atomic<std::uint64_t> handed{0};
  std::mutex close_mutex;
  bool close_asked = false;      // the close waits for its hand-over, or has been made
  bool connection_gone = false;  // the connection stops: no close is made after this

  void closing_seen() {
    if (state == int(DataChannelState::Closed)) return;
    set_state(DataChannelState::Closing);
    if (closing_here) return push(DataChannelEvent::Kind::Closing);
    // The peer's close: its last messages may still be on their way to us.
    std::lock_guard lock(end_mutex);
    if (!ended) closing_held = true;
  }
  void close_seen_by_stack() {
    set_state(DataChannelState::Closed);
    bool done = false;
    {
      std::lock_guard lock(end_mutex);
      close_seen = true;
      done = stream_done;
    }
    if (done) return end_events();
    std::thread([w = weak_from_this()] {
      std::this_thread::sleep_for(kCloseDrainLimit);
      if (auto self = w.lock()) self->end_events();
    }).detach();
  }
  void stream_given_up() {
    bool close = false;
    {
      std::lock_guard lock(end_mutex);
      stream_done = true;
      close = close_seen;
    }
    if (close) end_events();
  }
  // Queues the close (with the peer's held closing notice before it) and ends the events; once.
  void end_events() {
    bool closing = false;
    {
      std::lock_guard lock(end_mutex);
      if (ended) return;
      ended = true;
      closing = closing_held;
    }
    set_state(DataChannelState::Closed);
    if (closing) push(DataChannelEvent::Kind::Closing);
    DataChannelEvent e;
    e.kind = DataChannelEvent::Kind::Close;
    (void)events.push_and_close(std::move(e));
  }
  // What arrives after the end is lost: say so.
  void queue(DataChannelEvent ev) {
    const bool message = ev.kind == DataChannelEvent::Kind::Message;
    const std::size_t bytes = ev.payload.size();
    if (events.push(std::move(ev)) || overflowed) return;
    log()->warn("数据通道 {} 已结束，其后到达的{}（{} 字节）被丢弃", label, message ? "消息" : "错误", bytes);
  }
  // A received message, or one piece of a larger one.
  void deliver(GstWebRTCDataChannel* ch, bool is_text, std::vector<std::uint8_t> bytes) {
    if (overflowed) return;
    std::unique_lock lock(assembly_mutex);
    auto r = assembler.push(is_text, std::move(bytes));
    lock.unlock();
    DataChannelEvent ev;
    if (!r) {
      ev.kind = DataChannelEvent::Kind::Error;
      ev.error = std::move(r.error());
    } else if (*r) {
      ev.kind = DataChannelEvent::Kind::Message;
      ev.is_text = (*r)->is_text;
      ev.payload = std::move((*r)->payload);
    } else {
      return;
    }
    if (unread.fetch_add(cost(ev)) + cost(ev) > unread_limit) {
      overflow(ch);
      return;
    }
    queue(std::move(ev));
  }
  // What a queued message or error counts (the peer decides how many of them there are).
  static std::uint64_t cost(const DataChannelEvent& ev) {
    const bool counted = ev.kind == DataChannelEvent::Kind::Message || ev.kind == DataChannelEvent::Kind::Error;
    return counted ? ev.payload.size() + ev.error.size() + kQueuedEventBytes : 0;
  }
  void push_error(DataChannelEvent ev) {
    unread += cost(ev);
    queue(std::move(ev));
  }
  // An event taken off the queue no longer counts.
  void taken(const DataChannelEvent& ev) { unread -= cost(ev); }

  void overflow(GstWebRTCDataChannel* ch) {
    if (overflowed.exchange(true)) return;
    log()->error("数据通道 {} 未读消息超过 {} 字节，关闭该通道并结束会话", label, unread_limit);
    {
      std::lock_guard lock(end_mutex);
      ended = true;
    }
    events.close_and_clear();
    closing_here = true;
    gst_webrtc_data_channel_close(ch);
    if (end_all) end_all();
  }

  std::mutex assembly_mutex;
  FragmentAssembler assembler{kMaxDataChannelMessageBytes};
};

class GstDataChannel final : public DataChannel {
 public:
  // `created_here`: this side asked for the channel (and sends its opening message), rather
  // than the peer.
  GstDataChannel(GstWebRTCDataChannel* ch, bool created_here, std::chrono::milliseconds drain_limit,
                 std::shared_ptr<const std::atomic<std::uint64_t>> message_limit, std::size_t unread_limit,
                 std::function<void()> end_all, std::shared_ptr<EncoderSlot> encoder)
      : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))),
        shared_(std::make_shared<ChannelShared>()),
        drain_limit_(drain_limit),
        message_limit_(std::move(message_limit)),
        encoder_(std::move(encoder)) {
    shared_->end_all = std::move(end_all);
    shared_->unread_limit = unread_limit;
    gchar* l = nullptr;
    g_object_get(ch, "label", &l, nullptr);
    shared_->label = gst::take_string(l);
    gchar* protocol = nullptr;
    g_object_get(ch, "protocol", &protocol, nullptr);
    // The stack's opening message is 12 bytes and the label and protocol; its acknowledgement
    // one byte. Both go out on the channel's stream before anything of ours.
    shared_->handed = created_here ? 12 + shared_->label.size() + gst::take_string(protocol).size() : 1;
    read_stream_id(ch, *shared_);
    g_object_set(ch, "buffered-amount-low-threshold", guint64(kSendLowWater), nullptr);
    connect_shared(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* self, gpointer d) {
                     auto& s = from_holder<ChannelShared>(d);
                     read_stream_id(self, s);
                     s.set_state(DataChannelState::Open);
                     s.push(DataChannelEvent::Kind::Open);
                   }),
                   shared_);
    connect_shared(ch, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                     from_holder<ChannelShared>(d).close_seen_by_stack();
                   }),
                   shared_);
    connect_shared(ch, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* e, gpointer d) {
                     auto& s = from_holder<ChannelShared>(d);
                     DataChannelEvent ev;
                     ev.kind = DataChannelEvent::Kind::Error;
                     ev.error = gst::error_text(e, "数据通道错误");
                     s.push_error(std::move(ev));
                   }),
                   shared_);
    connect_shared(ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel* self, gchar* text, gpointer d) {
                     platform::trace_point("dc_received", "text");
                     std::vector<std::uint8_t> payload;
                     if (text) payload.assign(text, text + std::strlen(text));
                     from_holder<ChannelShared>(d).deliver(self, true, std::move(payload));
                   }),
                   shared_);
    connect_shared(ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel* self, GBytes* bytes, gpointer d) {
                     std::vector<std::uint8_t> payload;
                     if (bytes) {
                       gsize n = 0;
                       auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
                       if (p) payload.assign(p, p + n);
                     }
                     from_holder<ChannelShared>(d).deliver(self, false, std::move(payload));
                   }),
                   shared_);
    connect_shared(ch, "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                     auto& s = from_holder<ChannelShared>(d);
                     s.push(DataChannelEvent::Kind::BufferedAmountLow);
                     s.low_marks.set(s.low_marks.get() + 1);
                   }),
                   shared_);
    connect_shared(ch, "notify::ready-state", G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer d) {
                     auto& s = from_holder<ChannelShared>(d);
                     GstWebRTCDataChannelState st{};
                     g_object_get(obj, "ready-state", &st, nullptr);
                     if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) s.closing_seen();
                   }),
                   shared_);
    // A channel announced by the peer may already be open when webrtcbin hands it over.
    GstWebRTCDataChannelState st{};
    g_object_get(ch, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && shared_->state == int(DataChannelState::Connecting)) {
      shared_->set_state(DataChannelState::Open);
      shared_->push(DataChannelEvent::Kind::Open);
    }
  }

  const std::string& label() const override { return shared_->label; }
  std::uint64_t arrival_index() const override { return shared_->arrival; }
  DataChannelState ready_state() const override { return DataChannelState(shared_->state.load()); }
  std::uint64_t buffered_amount() const override {
    guint64 v = 0;
    g_object_get(channel_.get(), "buffered-amount", &v, nullptr);
    return v;
  }

  Awaitable<std::expected<void, TransportError>> send_text(std::string text) override {
    // A string's characters are followed by its NUL.
    co_return co_await send(std::span(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size()), true);
  }
  Awaitable<std::expected<void, TransportError>> send_secret_text(support::SecretBuffer text) override {
    const std::size_t size = text.size();
    const std::uint8_t nul = 0;
    text.append(std::span(&nul, 1));
    co_return co_await send(text.bytes().first(size), true);  // the buffer wipes itself when the send ends
  }
  Awaitable<std::expected<void, TransportError>> send_binary(std::vector<std::uint8_t> bytes) override {
    co_return co_await send(bytes, false);
  }

  Awaitable<std::optional<DataChannelEvent>> next_event() override {
    auto ev = co_await shared_->events.receive();
    if (ev) shared_->taken(*ev);
    co_return ev;
  }

  Awaitable<bool> wait_open(support::SteadyClock::duration limit) override {
    auto r = co_await support::with_timeout(
        limit, shared_->state_watch.wait_for([](int s) { return s != int(DataChannelState::Connecting); }));
    co_return r&&* r == int(DataChannelState::Open);
  }

  // Sends are refused from here on. The stack's close is made once SCTP has taken everything
  // handed to the stack (at once, mostly), from a thread of its own when it has to wait.
  void close() override {
    auto& s = *shared_;
    s.closing_here = true;
    std::unique_lock lock(s.close_mutex);
    if (s.connection_gone || s.state != int(DataChannelState::Open)) {
      s.close_asked = true;
      lock.unlock();
      gst_webrtc_data_channel_close(channel_.get());
      return;
    }
    if (s.close_asked) return;
    s.close_asked = true;
    s.set_state(DataChannelState::Closing);
    auto encoder = encoder_ ? encoder_->get() : gst::ElementPtr{};
    if (!encoder || taken_by_sctp(encoder.get(), s)) {
      lock.unlock();
      gst_webrtc_data_channel_close(channel_.get());
      return;
    }
    lock.unlock();
    std::thread([channel =
                     gst::ObjectPtr<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel_.get()))),
                 encoder = std::move(encoder), shared = shared_] {
      const auto until = std::chrono::steady_clock::now() + kCloseHandOverLimit;
      bool taken = false;
      while (!(taken = taken_by_sctp(encoder.get(), *shared)) && std::chrono::steady_clock::now() < until &&
             shared->state != int(DataChannelState::Closed)) {
        {
          std::lock_guard lock(shared->close_mutex);
          if (shared->connection_gone) return;
        }
        std::this_thread::sleep_for(kCloseHandOverRecheck);
      }
      std::lock_guard lock(shared->close_mutex);
      if (shared->connection_gone) return;
      if (!taken && shared->state != int(DataChannelState::Closed))
        log()->warn("数据通道 {} 关闭时仍有数据未交给 SCTP（已等待 {} 毫秒）", shared->label,
                    std::chrono::duration_cast<std::chrono::milliseconds>(kCloseHandOverLimit).count());
      gst_webrtc_data_channel_close(channel.get());
    }).detach();
  }

  const std::shared_ptr<ChannelShared>& shared_state() const { return shared_; }

 private:
  // SCTP has taken every byte handed to the stack on the channel's stream.
  static bool taken_by_sctp(GstElement* encoder, const ChannelShared& s) {
    const int id = s.stream_id;
    if (id < 0) return true;
    guint64 sent = 0;
    g_signal_emit_by_name(encoder, "bytes-sent", guint(id), &sent);
    return sent >= s.handed;
  }

  static void read_stream_id(GstWebRTCDataChannel* ch, ChannelShared& s) {
    gint id = -1;
    g_object_get(ch, "id", &id, nullptr);
    if (id >= 0) s.stream_id = id;
  }

  // The caller keeps the bytes alive until the send ends; a text is followed by a NUL byte,
  // which the stack's string call reads up to and which is not counted.
  Awaitable<std::expected<void, TransportError>> send(std::span<const std::uint8_t> bytes, bool text) {
    if (ready_state() != DataChannelState::Open)
      co_return std::unexpected(TransportError::web_rtc(std::string(kDataChannelClosedText)));
    if (const std::uint64_t limit = message_limit_->load(); bytes.size() > limit)
      co_return std::unexpected(TransportError::web_rtc("数据通道消息过大: " + std::to_string(bytes.size()) +
                                                        " 字节，上限 " + std::to_string(limit) + " 字节"));
    if (buffered_amount() > kSendHighWater) {
      shared_->push(DataChannelEvent::Kind::BufferedAmountHigh);
      const auto deadline = support::SteadyClock::now() + drain_limit_;
      while (buffered_amount() > kSendLowWater) {
        const auto seen = shared_->low_marks.version();
        if (buffered_amount() <= kSendLowWater) break;
        if (support::SteadyClock::now() >= deadline)
          co_return std::unexpected(TransportError::web_rtc("数据通道发送缓冲长时间未排空"));
        co_await support::with_timeout(kSendRecheck, shared_->low_marks.changed(seen));
        if (ready_state() != DataChannelState::Open)
          co_return std::unexpected(TransportError::web_rtc(std::string(kDataChannelClosedText)));
      }
    }
    std::lock_guard lock(send_mutex_);
    if (needs_fragments(text, bytes)) co_return send_in_pieces(bytes, text);
    GError* err = nullptr;
    gboolean ok = FALSE;
    if (text) {
      platform::trace_point("dc_send", "text");
      const char* chars = reinterpret_cast<const char*>(bytes.data());
      ok = gst_webrtc_data_channel_send_string_full(channel_.get(), chars, &err);
      if (ok) shared_->handed += std::strlen(chars);
    } else {
      gst::BytesPtr b(g_bytes_new(bytes.data(), bytes.size()));
      ok = gst_webrtc_data_channel_send_data_full(channel_.get(), b.get(), &err);
      if (ok) shared_->handed += bytes.size();
    }
    gst::ErrorPtr owned(err);
    if (!ok) co_return std::unexpected(TransportError::web_rtc(gst::error_text(err, "数据通道发送失败")));
    co_return std::expected<void, TransportError>{};
  }

  // A header and its pieces, back to back (the caller holds send_mutex_).
  std::expected<void, TransportError> send_in_pieces(std::span<const std::uint8_t> bytes, bool text) {
    const std::string header = fragment_header(text, bytes.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(channel_.get(), header.c_str(), &err);
    if (ok) shared_->handed += header.size();
    for (std::size_t at = 0; ok && at < bytes.size(); at += kDataChannelPieceBytes) {
      const std::size_t n = std::min(kDataChannelPieceBytes, bytes.size() - at);
      gst::BytesPtr piece(g_bytes_new(bytes.data() + at, n));
      ok = gst_webrtc_data_channel_send_data_full(channel_.get(), piece.get(), &err);
      if (ok) shared_->handed += n;
    }
    gst::ErrorPtr owned(err);
    if (!ok) return std::unexpected(TransportError::web_rtc(gst::error_text(err, "数据通道发送失败")));
    return {};
  }

  gst::ObjectPtr<GstWebRTCDataChannel> channel_;
  std::shared_ptr<ChannelShared> shared_;
  std::chrono::milliseconds drain_limit_;
  // Holds a message's pieces together against a send from another thread.
  std::mutex send_mutex_;
  // What the peer's description allows; 65,536 until it has been applied.
  std::shared_ptr<const std::atomic<std::uint64_t>> message_limit_;
  std::shared_ptr<EncoderSlot> encoder_;
};

// ---------------------------------------------------------------- video (controller)

struct BindingShared {
  support::UnboundedQueue<TrackReadItem> items;
};

class GstVideoTrackBinding final : public VideoTrackBinding {
 public:
  GstVideoTrackBinding(GstPad* sink_pad, std::shared_ptr<BindingShared> shared)
      : pad_(GST_PAD(gst_object_ref(sink_pad))), shared_(std::move(shared)) {}

  Awaitable<TrackReadItem> read() override {
    auto item = co_await shared_->items.receive();
    if (!item) co_return TrackReadItem{TrackEnded{}};
    co_return std::move(*item);
  }

  Awaitable<std::expected<void, std::string>> write_rtcp(std::vector<OutgoingRtcp> packets) override {
    for (const auto& p : packets) {
      // Receiver reports are written by webrtcbin's own RTCP scheduler; a picture loss
      // indication becomes the upstream key-unit request that makes the session send PLI.
      if (std::holds_alternative<PictureLossIndication>(p)) {
        if (!gst_pad_push_event(pad_.get(), upstream_force_key_unit(false)))
          co_return std::unexpected(std::string("关键帧请求未能送达 RTP 会话"));
      }
    }
    co_return std::expected<void, std::string>{};
  }

 private:
  gst::PadPtr pad_;
  std::shared_ptr<BindingShared> shared_;
};

// ---------------------------------------------------------------- video (host)

struct HostVideoShared {
  std::shared_ptr<VideoFeedback> feedback = std::make_shared<VideoFeedback>(std::nullopt);
  // The pipeline writes payload type 102; the wire carries the one the session agreed on.
  std::atomic<std::uint8_t> payload_type{kVideoPayloadType};
  std::atomic<std::uint32_t> pli{0};
  std::atomic<std::uint32_t> fir{0};
  std::atomic<bool> connected{false};
};

class GstRtpWriter final : public RtpPacketWriter {
 public:
  GstRtpWriter(GstElement* appsrc, std::shared_ptr<HostVideoShared> shared)
      : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))), shared_(std::move(shared)) {}

  Awaitable<std::expected<void, std::string>> write_rtp(std::vector<std::uint8_t> packet) override {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) co_return std::unexpected(std::string("RTP 包无效"));
    // Before the connection is up the track has no receiver: like any track without one,
    // the packet goes nowhere (and webrtcbin's pads are not linked yet).
    if (!shared_->connected) co_return std::expected<void, std::string>{};
    packet[1] = std::uint8_t((packet[1] & 0x80) | (shared_->payload_type.load() & 0x7F));
    GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), b);
    if (r != GST_FLOW_OK) co_return std::unexpected(std::string("RTP 包写入失败: ") + gst_flow_get_name(r));
    co_return std::expected<void, std::string>{};
  }

 private:
  gst::ElementPtr appsrc_;
  std::shared_ptr<HostVideoShared> shared_;
};

// ---------------------------------------------------------------- the connection's shared state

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

  void remember(const std::shared_ptr<GstDataChannel>& ch) {
    std::lock_guard lock(mutex);
    channels.push_back(ch->shared_state());
  }
  // The connection stops: a close still waiting for its hand-over is not made any more (the
  // stack goes away under it).
  void connection_gone() {
    std::vector<std::shared_ptr<ChannelShared>> cs;
    {
      std::lock_guard lock(mutex);
      for (auto& w : channels)
        if (auto c = w.lock()) cs.push_back(std::move(c));
    }
    for (auto& c : cs) {
      std::lock_guard lock(c->close_mutex);
      c->connection_gone = true;
    }
  }
  void end_handed_out() {
    std::vector<std::weak_ptr<ChannelShared>> cs;
    std::vector<std::weak_ptr<BindingShared>> bs;
    {
      std::lock_guard lock(mutex);
      cs.swap(channels);
      bs.swap(bindings);
    }
    for (auto& w : cs) {
      if (auto c = w.lock()) c->end_events();
    }
    for (auto& w : bs) {
      if (auto b = w.lock()) {
        b->items.push(TrackEnded{});
        b->items.close();
      }
    }
  }

  // The stack has given up the SCTP stream `id` (its receiving queue stopped, what it held
  // handed over): the channels on it may end their events.
  void stream_given_up(int id) {
    std::vector<std::shared_ptr<ChannelShared>> on_it;
    {
      std::lock_guard lock(mutex);
      for (auto& w : channels)
        if (auto c = w.lock(); c && c->stream_id == id) on_it.push_back(std::move(c));
    }
    for (auto& c : on_it) c->stream_given_up();
  }

  // For a channel whose peer has let too much pile up: the session ends with the connection's
  // every channel.
  static std::function<void()> ender(const std::shared_ptr<PeerShared>& self) {
    return [w = std::weak_ptr<PeerShared>(self)] {
      if (auto s = w.lock()) s->end_handed_out();
    };
  }

  void close_queues() {
    candidates.close_and_clear();
    states.close_and_clear();
    control.close_and_clear();
    clipboard.close_and_clear();
    file.close_and_clear();
    tracks.close_and_clear();
  }
};

void on_local_candidate(GstElement*, guint mline, gchar* candidate, gpointer d) {
  auto& s = from_holder<PeerShared>(d);
  if (!candidate || !*candidate) {
    s.candidates.push(std::unexpected(std::string("WebRTC 协议栈给出了空的 ICE Candidate")));
    return;
  }
  LocalIceCandidate c;
  c.candidate = candidate;
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  c.sdp_mline_index = mline;
  {
    std::lock_guard lock(s.mutex);
    if (mline < s.local_mids.size() && !s.local_mids[mline].empty()) c.sdp_mid = s.local_mids[mline];
  }
  if (c.candidate.find(" typ relay") != std::string::npos) ++s.relay_candidates;
  s.candidates.push(std::move(c));
}

void on_gathering_state(GObject* obj, GParamSpec*, gpointer d) {
  auto& s = from_holder<PeerShared>(d);
  GstWebRTCICEGatheringState st{};
  g_object_get(obj, "ice-gathering-state", &st, nullptr);
  if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    s.gathering_complete = true;
    s.gathering.set(s.gathering.get() + 1);
  }
}

void on_connection_state(GObject* obj, GParamSpec*, gpointer d) {
  auto& s = from_holder<PeerShared>(d);
  GstWebRTCPeerConnectionState st{};
  g_object_get(obj, "connection-state", &st, nullptr);
  const auto mapped = map_state(st);
  if (s.host_video) s.host_video->connected = mapped == PeerConnectionState::Connected;
  s.states.push(mapped);
}

int label_rank(std::string_view label) {
  if (label == kControlChannelLabel) return 0;
  if (label == kClipboardChannelLabel) return 1;
  if (label == kFileChannelLabel) return 2;
  return -1;
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
  auto& s = from_holder<PeerShared>(d);
  gchar* raw_label = nullptr;
  g_object_get(ch, "label", &raw_label, nullptr);
  const std::string label = gst::take_string(raw_label);
  // Labels are compared exactly; any other channel is dropped without a word.
  const int rank = label_rank(label);
  if (rank < 0) return;
  // webrtcbin sends each channel's open request from the channel's own streaming thread, so
  // they can reach us out of creation order; the first of each label is held back until
  // the labels before it have arrived, which hands them over as control, clipboard, file.
  // A label already taken (on the controller every label: its own channels hold them) gets no
  // second channel: it is closed before anything it carries is kept.
  std::vector<std::shared_ptr<GstDataChannel>> release;
  bool duplicate = false;
  {
    std::lock_guard lock(s.mutex);
    duplicate = s.role == SignalingRole::Controller || s.first_seen[rank];
    if (!duplicate) {
      auto channel =
          std::make_shared<GstDataChannel>(ch, false, s.drain_limit, s.message_limit, s.unread_limit,
                                           PeerShared::ender(*static_cast<std::shared_ptr<PeerShared>*>(d)), s.encoder);
      s.channels.push_back(channel->shared_state());
      s.first_seen[rank] = true;
      s.held[rank] = std::move(channel);
      while (s.next_rank < 3 && s.held[s.next_rank]) release.push_back(std::move(s.held[s.next_rank++]));
      for (auto& c : release) c->shared_state()->arrival = s.arrivals++;
    }
  }
  if (duplicate) {
    log()->warn("关闭重复的数据通道 {}", label);
    gst_webrtc_data_channel_close(ch);
    return;
  }
  for (auto& c : release) {
    switch (label_rank(c->label())) {
      case 0:
        s.control.push(std::move(c));
        break;
      case 1:
        s.clipboard.push(std::move(c));
        break;
      default:
        s.file.push(std::move(c));
        break;
    }
  }
}

GstFlowReturn on_rtp_sample(GstAppSink* sink, gpointer d) {
  auto& b = *static_cast<BindingShared*>(d);
  gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buf = gst_sample_get_buffer(sample.get());
  GstMapInfo mi;
  if (buf && gst_buffer_map(buf, &mi, GST_MAP_READ)) {
    auto parsed = parse_rtp({mi.data, mi.size});
    gst_buffer_unmap(buf, &mi);
    if (parsed)
      b.items.push(std::move(*parsed));
    else
      b.items.push(TrackReadFailure{parsed.error()});
  }
  return GST_FLOW_OK;
}

// Sender reports of the host, read where the RTP session receives its (decrypted) RTCP.
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer d) {
  auto& b = from_holder<BindingShared>(d);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!buffer || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  std::vector<SenderReportInfo> reports;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SR) continue;
    guint32 ssrc = 0, rtptime = 0, packets = 0, octets = 0;
    guint64 ntp = 0;
    gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntp, &rtptime, &packets, &octets);
    reports.push_back(SenderReportInfo{ssrc, ntp});
  }
  gst_rtcp_buffer_unmap(&rtcp);
  if (!reports.empty()) b.items.push(std::move(reports));
}

void watch_sender_reports(GstElement* webrtc, const std::shared_ptr<BindingShared>& binding) {
  gst::ElementPtr rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (!rtpbin) return;
  GObject* raw = nullptr;
  // With max-bundle every stream shares session 0.
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw);
  gst::GObjectPtr<GObject> session(raw);
  if (session && g_signal_lookup("on-receiving-rtcp", G_OBJECT_TYPE(session.get())) != 0)
    connect_shared(session.get(), "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), binding);
}

// The stack's elements that retransmit and wait for retransmissions, kept to read their counts.
struct RepairElements {
  enum class Kind { Jitterbuffer, RetransmissionSender, RetransmissionReceiver };
  std::mutex mutex;
  std::vector<std::pair<Kind, gst::ElementPtr>> elements;

  void add(GstElement* e, Kind kind) {
    std::lock_guard lock(mutex);
    elements.emplace_back(kind, gst::ElementPtr(GST_ELEMENT(gst_object_ref(e))));
  }
  PeerTransport::VideoRepairStatistics read() {
    PeerTransport::VideoRepairStatistics out;
    std::lock_guard lock(mutex);
    for (auto& [kind, e] : elements) {
      auto number = [&](const GstStructure* st, const char* field) -> std::uint64_t {
        guint64 v64 = 0;
        guint v = 0;
        if (gst_structure_get_uint64(st, field, &v64)) return v64;
        if (gst_structure_get_uint(st, field, &v)) return v;
        return 0;
      };
      if (kind == Kind::Jitterbuffer) {
        GstStructure* raw = nullptr;
        g_object_get(e.get(), "stats", &raw, nullptr);
        gst::StructurePtr st(raw);
        if (!st) continue;
        out.pushed += number(st.get(), "num-pushed");
        out.lost += number(st.get(), "num-lost");
        out.late += number(st.get(), "num-late");
        out.duplicates += number(st.get(), "num-duplicates");
        out.retransmissions_asked += number(st.get(), "rtx-count");
        out.retransmissions_repaired += number(st.get(), "rtx-success-count");
        out.round_trip_ms = std::max<std::uint64_t>(out.round_trip_ms, number(st.get(), "rtx-rtt") / 1'000'000);
      } else if (kind == Kind::RetransmissionSender) {
        guint requests = 0, packets = 0;
        g_object_get(e.get(), "num-rtx-requests", &requests, "num-rtx-packets", &packets, nullptr);
        out.requests_received += requests;
        out.retransmitted += packets;
      }
    }
    return out;
  }
};

// The retransmission history holds packets by time (by default only the last 100 packets: less
// than one key frame). The elements appear inside webrtcbin once the session is negotiated.
void watch_repair_elements(GstElement* pipeline, const std::shared_ptr<RepairElements>& repair) {
  using Holder = std::shared_ptr<RepairElements>;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f) return;
        auto& r = **static_cast<Holder*>(d);
        if (g_strcmp0(GST_OBJECT_NAME(f), "rtpsession") == 0) {
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "rtcp-fraction") != nullptr)
            g_object_set(e, "rtcp-fraction", kRtcpBytesPerSecond, nullptr);
        } else if (g_strcmp0(GST_OBJECT_NAME(f), "rtprtxsend") == 0) {
          g_object_set(e, "max-size-time", kRetransmissionHistoryMs, "max-size-packets", 0u, nullptr);
          r.add(e, RepairElements::Kind::RetransmissionSender);
        } else if (g_strcmp0(GST_OBJECT_NAME(f), "rtprtxreceive") == 0) {
          r.add(e, RepairElements::Kind::RetransmissionReceiver);
        }
      }),
      new Holder(repair), [](gpointer d, GClosure*) { delete static_cast<Holder*>(d); }, GConnectFlags(0));
}

// The host spreads a frame's packets over its pacing duration (a key frame can take several
// hundred milliseconds), so the jitterbuffer must not guess when the next packet is due: it
// would ask for packets not yet sent and then drop them as late. Retransmission requests
// still follow real gaps.
void on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer d) {
  GObjectClass* klass = G_OBJECT_GET_CLASS(jitterbuffer);
  if (g_object_class_find_property(klass, "rtx-next-seqnum") != nullptr)
    g_object_set(jitterbuffer, "rtx-next-seqnum", FALSE, nullptr);
  if (g_object_class_find_property(klass, "faststart-min-packets") != nullptr)
    g_object_set(jitterbuffer, "faststart-min-packets", kFastStartPackets, nullptr);
  from_holder<RepairElements>(d).add(jitterbuffer, RepairElements::Kind::Jitterbuffer);
}

void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer d) {
  auto& s = from_holder<PeerShared>(d);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || s.role != SignalingRole::Controller || !s.pipeline) return;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!sink) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
  auto binding_shared = std::make_shared<BindingShared>();
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_rtp_sample;
  callbacks.eos = [](GstAppSink*, gpointer data) { static_cast<BindingShared*>(data)->items.push(TrackEnded{}); };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, binding_shared.get(), nullptr);
  // The callbacks see the shared state itself; the appsink keeps it alive as its own data.
  g_object_set_data_full(G_OBJECT(sink), "velmar-binding", new std::shared_ptr<BindingShared>(binding_shared),
                         [](gpointer data) { delete static_cast<std::shared_ptr<BindingShared>*>(data); });
  gst_bin_add(GST_BIN(s.pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  gst::PadPtr sink_pad(gst_element_get_static_pad(sink, "sink"));
  if (gst_pad_link(pad, sink_pad.get()) != GST_PAD_LINK_OK) {
    log()->warn("远端视频 Track 无法连接到接收端");
    return;
  }
  watch_sender_reports(webrtc, binding_shared);
  {
    std::lock_guard lock(s.mutex);
    s.bindings.push_back(binding_shared);
  }
  log()->info("WebRTC Controller 已注册远端视频 Track");
  s.tracks.push(std::make_shared<GstVideoTrackBinding>(sink_pad.get(), std::move(binding_shared)));
}

GstPadProbeReturn on_host_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer d) {
  auto& v = from_holder<HostVideoShared>(d);
  bool all_headers = false;
  if (is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info), &all_headers)) {
    // rtpsession asks for a key unit with all headers for FIR and without for PLI.
    if (all_headers)
      ++v.fir;
    else
      ++v.pli;
    v.feedback->set(VideoFeedbackSnapshot{v.pli.load(), v.fir.load()});
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// ---------------------------------------------------------------- PeerTransport::Impl

// A send that the SCTP encoder cannot pass on (the peer's window is full, or the peer has gone)
// waits in the encoder's input, holding that pad's stream lock, until the association gives up,
// which can take minutes; stopping the pipeline waits for that lock. A flush on the encoder's
// inputs ends those waits at once.
static void release_blocked_sends(GstElement* pipeline) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  std::vector<gst::ElementPtr> encoders;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "sctpenc") == 0) encoders.emplace_back(GST_ELEMENT(gst_object_ref(e)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (const auto& e : encoders) {
    GstIterator* pads = gst_element_iterate_sink_pads(e.get());
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
      gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_flush_start());
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
  }
}

struct PeerTransport::Impl {
  SignalingRole role = SignalingRole::Controller;
  IcePolicy policy = IcePolicy::All;
  std::chrono::nanoseconds gathering_timeout{};
  std::shared_ptr<PeerShared> shared;
  gst::ElementPtr pipeline;
  gst::ElementPtr webrtc;
  gst::ElementPtr appsrc;
  std::vector<DataChannelPtr> created;
  std::optional<HostVideoTrackInfo> video;
  gst::ObjectPtr<GstWebRTCRTPTransceiver> video_transceiver;  // host only
  VideoNumbering numbering;
  std::shared_ptr<RtpPacketWriter> writer;
  std::shared_ptr<HostVideoShared> host_video;
  std::shared_ptr<RepairElements> repair = std::make_shared<RepairElements>();
  // Set by the first stop(), which may run on close()'s own thread.
  std::atomic<bool> closed{false};

  ~Impl() { stop(); }

  // Stops the pipeline; must not run on a webrtcbin thread (it joins them).
  void stop() {
    if (closed.exchange(true)) return;
    if (shared) shared->connection_gone();
    if (shared) shared->close_queues();
    for (auto& c : created) c->close();
    if (pipeline) {
      release_blocked_sends(pipeline.get());
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    if (shared) shared->end_handed_out();
  }
};

namespace {

std::expected<void, TransportError> configure_ice(GstElement* webrtc, const WebRtcTransportConfig& config,
                                                  const std::vector<std::string>& bind_addresses) {
  g_object_set(webrtc, "ice-transport-policy",
               config.ice_policy == IcePolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                     : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  bool stun_set = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      auto [scheme, rest] = split_scheme(trimmed(url));
      if (scheme == "stun" || scheme == "stuns") {
        // webrtcbin holds a single STUN server; the first one is used.
        if (stun_set) continue;
        const std::string uri = scheme + "://" + rest;
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
        stun_set = true;
      } else if (scheme == "turn" || scheme == "turns") {
        std::string user = server.username.value_or(""), pass = server.credential.value_or("");
        std::string uri = scheme + "://" + percent_encode(user) + ":" + percent_encode(pass) + "@" + rest;
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
        support::wipe_string(uri);
        support::wipe_string(user);
        support::wipe_string(pass);
        if (!ok) return std::unexpected(TransportError::invalid_ice_url(url));
      }
    }
  }
  gst::ObjectPtr<GstWebRTCICE> ice;
  {
    GstWebRTCICE* raw = nullptr;
    g_object_get(webrtc, "ice-agent", &raw, nullptr);
    ice.reset(raw);
  }
  if (!ice) return std::unexpected(TransportError::web_rtc("无法取得 ICE Agent"));
  std::optional<std::uint16_t> common_port;
  bool ports_differ = false;
  for (const auto& a : bind_addresses) {
    const bool v6 = a.starts_with("[");
    const auto colon = a.rfind(':');
    std::string ip = v6 ? a.substr(1, a.rfind(']') - 1) : a.substr(0, colon);
    const auto port = static_cast<std::uint16_t>(std::stoul(a.substr(colon + 1)));
    if (common_port && *common_port != port) ports_differ = true;
    common_port = port;
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice.get(), "add-local-ip-address", ip.c_str(), &ok);
    if (!ok) return std::unexpected(TransportError::invalid_bind_address(a));
  }
  // libnice takes one port range for all its sockets: a fixed port applies when every
  // address names the same one.
  if (common_port && *common_port != 0 && !ports_differ)
    g_object_set(ice.get(), "min-rtp-port", guint(*common_port), "max-rtp-port", guint(*common_port), nullptr);
  return {};
}

// The SCTP decoder drops what its queue still holds of a stream when the peer resets that
// stream, though the peer sent it before the reset. The reset waits here, on the SCTP thread
// and before the decoder sees it, until the stream's queue is empty and its queue thread has
// been quiet for a moment (the last message taken off the queue handed over), and never longer
// than kResetDrainLimit. A queue thread that has only just started may not run for tens of
// milliseconds on a busy machine: quiet alone does not mean empty.
constexpr auto kResetQuiet = std::chrono::milliseconds(30);
constexpr auto kResetDrainLimit = std::chrono::seconds(2);

// The decoder's stream pad keeps its queue (a GstDataQueue) right after the pad itself; the
// pointer found there is used only when it is one.
GObject* queue_of_stream_pad(GstPad* pad) {
  // Only the decoder's own pad type is read this way.
  if (g_strcmp0(G_OBJECT_TYPE_NAME(pad), "GstSctpDecPad") != 0) return nullptr;
  const GType queue_type = g_type_from_name("GstDataQueue");
  GTypeQuery q{};
  g_type_query(G_OBJECT_TYPE(pad), &q);
  if (queue_type == 0 || q.instance_size < sizeof(GstPad) + sizeof(gpointer)) return nullptr;
  gpointer p = nullptr;
  std::memcpy(&p, reinterpret_cast<const char*>(pad) + sizeof(GstPad), sizeof p);
  if (!p || !G_TYPE_CHECK_INSTANCE_TYPE(p, queue_type)) return nullptr;
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(p), "current-level-visible")) return nullptr;
  return G_OBJECT(p);
}
bool queue_empty(GObject* queue) {
  if (!queue) return true;
  guint items = 0;
  g_object_get(queue, "current-level-visible", &items, nullptr);
  return items == 0;
}

struct DecoderRegistry {
  std::mutex mutex;
  std::vector<std::unique_ptr<GWeakRef>> decoders;
};
DecoderRegistry& decoder_registry() {
  static auto* r = new DecoderRegistry();  // outlives every pipeline thread
  return *r;
}
void remember_decoder(GstElement* decoder) {
  auto& r = decoder_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.decoders, [](const std::unique_ptr<GWeakRef>& w) {
    GObject* o = static_cast<GObject*>(g_weak_ref_get(w.get()));
    if (o) g_object_unref(o);
    if (!o) g_weak_ref_clear(w.get());
    return o == nullptr;
  });
  for (const auto& w : r.decoders) {
    GObject* o = static_cast<GObject*>(g_weak_ref_get(w.get()));
    if (o) g_object_unref(o);
    if (o == G_OBJECT(decoder)) return;
  }
  auto w = std::make_unique<GWeakRef>();
  g_weak_ref_init(w.get(), decoder);
  r.decoders.push_back(std::move(w));
}
gst::ElementPtr decoder_of_association(guint id) {
  auto& r = decoder_registry();
  std::lock_guard lock(r.mutex);
  for (const auto& w : r.decoders) {
    GObject* o = static_cast<GObject*>(g_weak_ref_get(w.get()));
    if (!o) continue;
    guint own = 0;
    g_object_get(o, "sctp-association-id", &own, nullptr);
    if (own == id) return gst::ElementPtr(GST_ELEMENT(o));
    g_object_unref(o);
  }
  return {};
}

gboolean hold_stream_reset(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (n < 2 || !G_VALUE_HOLDS_OBJECT(&params[0]) || !G_VALUE_HOLDS_UINT(&params[1])) return TRUE;
  auto* association = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!association || !g_object_class_find_property(G_OBJECT_GET_CLASS(association), "association-id")) return TRUE;
  guint id = 0;
  g_object_get(association, "association-id", &id, nullptr);
  auto decoder = decoder_of_association(id);
  if (!decoder) return TRUE;
  const std::string name = "src_" + std::to_string(g_value_get_uint(&params[1]));
  gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(decoder.get(), name.c_str()));
  if (!pad) return TRUE;
  using Clock = std::chrono::steady_clock;
  using Last = std::shared_ptr<std::atomic<Clock::rep>>;
  auto last = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  const gulong probe = gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
        (*static_cast<Last*>(d))->store(Clock::now().time_since_epoch().count());
        return GST_PAD_PROBE_OK;
      },
      new Last(last), [](gpointer d) { delete static_cast<Last*>(d); });
  GObject* queue = queue_of_stream_pad(pad.get());
  const auto until = Clock::now() + kResetDrainLimit;
  while (Clock::now() < until &&
         (!queue_empty(queue) || Clock::now() - Clock::time_point(Clock::duration(last->load())) < kResetQuiet))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!queue_empty(queue)) log()->warn("SCTP 流 {} 重置时接收队列仍未取完", g_value_get_uint(&params[1]));
  if (probe != 0) gst_pad_remove_probe(pad.get(), probe);
  return TRUE;
}

// Once the association's type exists (it does once a decoder has a stream).
void hold_stream_resets() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return;
  const GType type = g_type_from_name("GstSctpAssociation");
  if (type == 0) return;
  const guint signal = g_signal_lookup("stream-reset", type);
  if (signal == 0) return;
  g_signal_add_emission_hook(signal, 0, hold_stream_reset, nullptr, nullptr);
  installed = true;
}

// The SCTP decoder gives each incoming stream a pad with its own queue thread, the one that
// hands the stream's messages to its channel; the pad goes once the stream has been reset and
// that thread has stopped, so nothing of the stream is on its way any more.
void watch_stream_ends(GstElement* pipeline, const std::shared_ptr<PeerShared>& shared) {
  using Holder = std::weak_ptr<PeerShared>;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f || g_strcmp0(GST_OBJECT_NAME(f), "sctpdec") != 0) return;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "sctp-association-id") != nullptr) {
          remember_decoder(e);
          g_signal_connect(e, "pad-added", G_CALLBACK(+[](GstElement*, GstPad*, gpointer) { hold_stream_resets(); }),
                           nullptr);
        }
        g_signal_connect_data(
            e, "pad-removed", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer h) {
              unsigned id = 0;
              if (std::sscanf(GST_OBJECT_NAME(pad), "src_%u", &id) != 1) return;
              if (auto s = static_cast<Holder*>(h)->lock()) s->stream_given_up(int(id));
            }),
            new Holder(*static_cast<Holder*>(d)), [](gpointer h, GClosure*) { delete static_cast<Holder*>(h); },
            GConnectFlags(0));
      }),
      new Holder(shared), [](gpointer d, GClosure*) { delete static_cast<Holder*>(d); }, GConnectFlags(0));
}

// The connection's SCTP encoder, for the closes that wait until SCTP has taken their data.
void remember_encoder(GstElement* pipeline, const std::shared_ptr<EncoderSlot>& slot) {
  using Holder = std::weak_ptr<EncoderSlot>;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f || g_strcmp0(GST_OBJECT_NAME(f), "sctpenc") != 0) return;
        if (g_signal_lookup("bytes-sent", G_OBJECT_TYPE(e)) == 0) return;
        if (auto s = static_cast<Holder*>(d)->lock()) {
          std::lock_guard lock(s->mutex);
          s->encoder.reset(GST_ELEMENT(gst_object_ref(e)));
        }
      }),
      new Holder(slot), [](gpointer d, GClosure*) { delete static_cast<Holder*>(d); }, GConnectFlags(0));
}

void switch_off_upnp(GstElement* pipeline) {
  // libnice probes for UPnP port mapping (SSDP multicast) unless told not to; its agent is
  // reachable through the nicesrc elements, which exist before gathering starts.
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer) {
                     GstElementFactory* f = gst_element_get_factory(e);
                     if (!f || g_strcmp0(GST_OBJECT_NAME(f), "nicesrc") != 0) return;
                     GObject* agent = nullptr;
                     g_object_get(e, "agent", &agent, nullptr);
                     if (agent) {
                       g_object_set(agent, "upnp", FALSE, nullptr);
                       g_object_unref(agent);
                     }
                   }),
                   nullptr);
}

// A key and certificate of their own for every DTLS element of the connection: the stack would
// otherwise give every connection of the process the same one, and the handshake's binding to
// the connection could then be replayed on another. The decoder is added to the pipeline before
// its encoder leaves NULL and takes the decoder's DTLS connection, so setting the key here makes
// the connection that both use anew with it (the decoder already has its connection id).
void fresh_dtls_certificates(GstElement* pipeline, std::string pem) {
  auto* owned = new std::string(std::move(pem));
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer data) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f || g_strcmp0(GST_OBJECT_NAME(f), "dtlsdec") != 0) return;
        g_object_set(e, "pem", static_cast<std::string*>(data)->c_str(), nullptr);
      }),
      owned,
      +[](gpointer data, GClosure*) {
        auto* text = static_cast<std::string*>(data);
        sodium_memzero(text->data(), text->size());  // it holds the private key
        delete text;
      },
      GConnectFlags(0));
}

// The stack writes into a=fingerprint a digest over everything its certificate property holds,
// which for a key of our own is the certificate and the private key together: no peer could
// check it, and it is not the certificate's. The description names the certificate's digest.
void name_own_certificate(GstSDPMessage* sdp, const CertificateFingerprint& fingerprint) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value = "sha-256 ";
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i) value += ':';
    value += kHex[fingerprint[i] >> 4];
    value += kHex[fingerprint[i] & 0xF];
  }
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
    if (g_strcmp0(a->key, "fingerprint") != 0) continue;
    GstSDPAttribute attr{};
    gst_sdp_attribute_set(&attr, "fingerprint", value.c_str());
    gst_sdp_message_replace_attribute(sdp, i, &attr);
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (g_strcmp0(a->key, "fingerprint") != 0) continue;
      GstSDPAttribute attr{};
      gst_sdp_attribute_set(&attr, "fingerprint", value.c_str());
      gst_sdp_media_replace_attribute(media, i, &attr);
    }
  }
}

std::mutex used_fingerprints_mutex;
std::vector<CertificateFingerprint> used_fingerprints;  // local certificates of this process's connections

// Counts what the ICE sources push downstream: any packet from the peer shows it is still there
// (libnice keeps its STUN traffic to itself).
void count_inbound_packets(GstElement* pipeline, const std::shared_ptr<std::atomic<std::uint64_t>>& counter) {
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f || g_strcmp0(GST_OBJECT_NAME(f), "nicesrc") != 0) return;
        GstPad* pad = gst_element_get_static_pad(e, "src");
        if (!pad) return;
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            +[](GstPad*, GstPadProbeInfo*, gpointer c) -> GstPadProbeReturn {
              (*static_cast<Counter*>(c))->fetch_add(1, std::memory_order_relaxed);
              return GST_PAD_PROBE_OK;
            },
            new Counter(*static_cast<Counter*>(d)), [](gpointer c) { delete static_cast<Counter*>(c); });
        gst_object_unref(pad);
      }),
      new Counter(counter), [](gpointer d, GClosure*) { delete static_cast<Counter*>(d); }, GConnectFlags(0));
}

std::uint32_t draw_ssrc(support::RandomSource& random) {
  std::uint8_t b[4];
  random.fill(b);
  const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return v == 0 ? 1 : v;
}

std::expected<void, TransportError> add_host_track(PeerTransport::Impl& impl, support::RandomSource& random) {
  const std::uint32_t ssrc = draw_ssrc(random);
  HostVideoTrackInfo info{ssrc, std::string(kVideoMediaStreamId), "remote-screen-" + std::to_string(ssrc),
                          std::string(kVideoTrackLabel)};
  GstElement* src = gst_element_factory_make("appsrc", "video-src");
  if (!src) return std::unexpected(TransportError::web_rtc("无法创建 appsrc"));
  gst::CapsPtr caps(video_caps(impl.numbering, ssrc));
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps.get(), nullptr);
  gst_bin_add(GST_BIN(impl.pipeline.get()), src);
  impl.appsrc.reset(GST_ELEMENT(gst_object_ref(src)));
  gst::PadPtr sink(gst_element_request_pad_simple(impl.webrtc.get(), "sink_%u"));
  gst::PadPtr srcpad(gst_element_get_static_pad(src, "src"));
  if (!sink || !srcpad || gst_pad_link(srcpad.get(), sink.get()) != GST_PAD_LINK_OK)
    return std::unexpected(TransportError::web_rtc("无法把视频 Track 接入 webrtcbin"));
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid"))
    g_object_set(sink.get(), "msid", info.media_stream_id.c_str(), nullptr);
  gst::ObjectPtr<GstWebRTCRTPTransceiver> tr;
  {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_object_get(sink.get(), "transceiver", &raw, nullptr);
    tr.reset(raw);
  }
  if (!tr) return std::unexpected(TransportError::web_rtc("视频 Track 没有 transceiver"));
  g_object_set(tr.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
  gst::CapsPtr prefs(video_caps(impl.numbering, std::nullopt));
  g_object_set(tr.get(), "codec-preferences", prefs.get(), nullptr);
  impl.video_transceiver = std::move(tr);
  impl.host_video = std::make_shared<HostVideoShared>();
  impl.shared->host_video = impl.host_video;
  auto* holder = new std::shared_ptr<HostVideoShared>(impl.host_video);
  gst_pad_add_probe(srcpad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_host_upstream_event, holder,
                    [](gpointer data) { delete static_cast<std::shared_ptr<HostVideoShared>*>(data); });
  impl.writer = std::make_shared<GstRtpWriter>(src, impl.host_video);
  impl.video = std::move(info);
  return {};
}

// Before the answer: what we send takes the offer's numbers.
void take_offer_numbering(PeerTransport::Impl& impl, const GstSDPMessage* offer) {
  if (!impl.video_transceiver || !impl.video || !impl.appsrc) return;
  impl.numbering = numbering_of_offer(offer);
  gst::CapsPtr prefs(video_caps(impl.numbering, std::nullopt));
  g_object_set(impl.video_transceiver.get(), "codec-preferences", prefs.get(), nullptr);
  gst::CapsPtr caps(video_caps(impl.numbering, impl.video->ssrc));
  g_object_set(impl.appsrc.get(), "caps", caps.get(), nullptr);
  impl.host_video->payload_type = std::uint8_t(impl.numbering.payload_type);
}

std::expected<void, TransportError> add_receive_transceiver(PeerTransport::Impl& impl) {
  gst::CapsPtr caps(video_caps(impl.numbering, std::nullopt));
  GstWebRTCRTPTransceiver* raw = nullptr;
  g_signal_emit_by_name(impl.webrtc.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(),
                        &raw);
  gst::ObjectPtr<GstWebRTCRTPTransceiver> tr(raw);
  if (!tr) return std::unexpected(TransportError::web_rtc("无法添加接收视频的 transceiver"));
  g_object_set(tr.get(), "do-nack", TRUE, nullptr);
  return {};
}

std::expected<void, TransportError> create_channels(PeerTransport::Impl& impl) {
  for (auto label : {kControlChannelLabel, kClipboardChannelLabel, kFileChannelLabel}) {
    GstWebRTCDataChannel* raw = nullptr;
    const std::string l(label);
    // No options: ordered, reliable, announced in band, stream id chosen by the stack.
    g_signal_emit_by_name(impl.webrtc.get(), "create-data-channel", l.c_str(), nullptr, &raw);
    gst::ObjectPtr<GstWebRTCDataChannel> ch(raw);
    if (!ch) return std::unexpected(TransportError::web_rtc("无法创建数据通道 " + l));
    auto channel = std::make_shared<GstDataChannel>(ch.get(), true, impl.shared->drain_limit,
                                                    impl.shared->message_limit, impl.shared->unread_limit,
                                                    PeerShared::ender(impl.shared), impl.shared->encoder);
    impl.shared->remember(channel);
    impl.created.push_back(std::move(channel));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- public operations

Awaitable<std::expected<void, TransportError>> prepare_peer_transport_stack() {
  auto& st = stack_state();
  std::call_once(st.once, [&st] {
    st.warmer = std::thread([&st] { st.ready.set(init_gstreamer_and_key()); });
    st.warmer.detach();
  });
  auto r = co_await st.ready.wait_for([](const auto& v) { return v.has_value(); });
  if (!*r) co_return std::unexpected(TransportError::web_rtc(r->error()));
  co_return std::expected<void, TransportError>{};
}

Awaitable<std::expected<PeerTransport, TransportError>> create_peer_connection(WebRtcTransportConfig config,
                                                                               SignalingRole role,
                                                                               PeerTransportOptions options) {
  if (auto v = validate_transport_config(config); !v) co_return std::unexpected(v.error());
  auto bind = resolve_bind_addresses(config.udp_bind_addresses, options.discovery);
  if (!bind) co_return std::unexpected(bind.error());
  if (auto p = co_await prepare_peer_transport_stack(); !p) co_return std::unexpected(p.error());

  auto impl = std::make_unique<PeerTransport::Impl>();
  impl->role = role;
  impl->policy = config.ice_policy;
  impl->gathering_timeout = config.gathering_timeout;
  impl->shared = std::make_shared<PeerShared>();
  impl->shared->role = role;
  impl->shared->drain_limit = options.send_drain_timeout;
  impl->shared->unread_limit = options.max_unread_bytes;

  GstElement* pipeline = gst_pipeline_new(role == SignalingRole::Host ? "remote-host-peer" : "remote-controller-peer");
  if (!pipeline) co_return std::unexpected(TransportError::web_rtc("无法创建 GStreamer pipeline"));
  impl->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(pipeline)));
  impl->shared->pipeline = impl->pipeline.get();
  switch_off_upnp(impl->pipeline.get());
  {
    std::string pem = take_certificate_pem();
    const auto own = pem_certificate_sha256(pem);
    if (!own) co_return std::unexpected(TransportError::web_rtc("无法生成本连接的 DTLS 证书"));
    impl->shared->own_certificate = *own;
    fresh_dtls_certificates(impl->pipeline.get(), std::move(pem));
  }
  watch_stream_ends(impl->pipeline.get(), impl->shared);
  remember_encoder(impl->pipeline.get(), impl->shared->encoder);
  count_inbound_packets(impl->pipeline.get(), impl->shared->inbound);
  watch_repair_elements(impl->pipeline.get(), impl->repair);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!webrtc) co_return std::unexpected(TransportError::web_rtc("无法创建 webrtcbin"));
  gst_bin_add(GST_BIN(impl->pipeline.get()), webrtc);
  impl->webrtc.reset(GST_ELEMENT(gst_object_ref(webrtc)));
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", kJitterbufferLatencyMs,
               nullptr);
  if (auto c = configure_ice(webrtc, config, *bind); !c) co_return std::unexpected(c.error());

  connect_shared(webrtc, "on-ice-candidate", G_CALLBACK(on_local_candidate), impl->shared);
  connect_shared(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), impl->shared);
  connect_shared(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), impl->shared);
  connect_shared(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), impl->shared);
  connect_shared(webrtc, "pad-added", G_CALLBACK(on_pad_added), impl->shared);
  if (gst::ElementPtr rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")); rtpbin)
    connect_shared(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), impl->repair);

  if (role == SignalingRole::Host) {
    auto& random = options.random ? *options.random : support::system_random();
    if (auto t = add_host_track(*impl, random); !t) co_return std::unexpected(t.error());
  } else {
    if (auto t = add_receive_transceiver(*impl); !t) co_return std::unexpected(t.error());
  }
  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    co_return std::unexpected(TransportError::web_rtc("webrtcbin 无法启动"));
  if (role == SignalingRole::Controller) {
    if (auto c = create_channels(*impl); !c) co_return std::unexpected(c.error());
  }
  co_return PeerTransport(std::move(impl));
}

// Not a coroutine: GCC 12 destroys a defaulted class argument of a coroutine twice.
Awaitable<std::expected<PeerTransport, TransportError>> create_peer_connection(WebRtcTransportConfig config,
                                                                               SignalingRole role) {
  return create_peer_connection(std::move(config), role, PeerTransportOptions{});
}

PeerTransport::PeerTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerTransport::PeerTransport(PeerTransport&&) noexcept = default;
PeerTransport& PeerTransport::operator=(PeerTransport&&) noexcept = default;
PeerTransport::~PeerTransport() = default;

SignalingRole PeerTransport::role() const { return impl_->role; }
IcePolicy PeerTransport::ice_policy() const { return impl_->policy; }
std::chrono::nanoseconds PeerTransport::gathering_timeout() const { return impl_->gathering_timeout; }

namespace {

Awaitable<std::expected<void, TransportError>> create_and_set_local(PeerTransport::Impl& impl, bool offer) {
  auto ex = co_await asio::this_coro::executor;
  auto created = make_promise(ex);
  g_signal_emit_by_name(impl.webrtc.get(), offer ? "create-offer" : "create-answer", nullptr, created.promise.get());
  auto reply = co_await await_promise(created, offer ? "create-offer" : "create-answer");
  if (!reply) co_return std::unexpected(TransportError::web_rtc(reply.error()));
  GstWebRTCSessionDescription* raw = nullptr;
  if (!*reply ||
      !gst_structure_get(reply->get(), offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr))
    co_return std::unexpected(
        TransportError::web_rtc(offer ? "webrtcbin 没有给出 Offer" : "webrtcbin 没有给出 Answer"));
  gst::DescriptionPtr desc(raw);
  normalize_local_sdp(desc->sdp, impl.video, impl.numbering.payload_type);
  name_own_certificate(desc->sdp, impl.shared->own_certificate);
  gst::GCharsPtr local_text(gst_sdp_message_as_text(desc->sdp));
  {
    std::lock_guard lock(impl.shared->mutex);
    impl.shared->local_mids = media_ids(desc->sdp);
    if (local_text) impl.shared->local_fingerprint = sdp_sha256_fingerprint(local_text.get());
  }
  auto set = make_promise(ex);
  g_signal_emit_by_name(impl.webrtc.get(), "set-local-description", desc.get(), set.promise.get());
  auto done = co_await await_promise(set, "set-local-description");
  if (!done) co_return std::unexpected(TransportError::web_rtc(done.error()));
  co_return std::expected<void, TransportError>{};
}

Awaitable<std::expected<void, TransportError>> set_remote(PeerTransport::Impl& impl, const std::string& text,
                                                          bool offer) {
  if (trimmed(text).rfind("v=", 0) != 0) co_return std::unexpected(TransportError::web_rtc("SDP 格式无效"));
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw)
    co_return std::unexpected(TransportError::web_rtc("SDP 格式无效"));
  gst::SdpPtr sdp(raw);
  if (gst_sdp_message_medias_len(sdp.get()) == 0) co_return std::unexpected(TransportError::web_rtc("SDP 没有媒体段"));
  {
    std::lock_guard lock(impl.shared->mutex);
    impl.shared->remote_mids = media_ids(sdp.get());
    impl.shared->remote_fingerprint = sdp_sha256_fingerprint(text);
  }
  const std::uint64_t message_limit = peer_message_limit(sdp.get());
  if (offer) take_offer_numbering(impl, sdp.get());
  gst::DescriptionPtr desc(gst_webrtc_session_description_new(
      offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp.release()));
  auto ex = co_await asio::this_coro::executor;
  auto set = make_promise(ex);
  g_signal_emit_by_name(impl.webrtc.get(), "set-remote-description", desc.get(), set.promise.get());
  auto done = co_await await_promise(set, "set-remote-description");
  if (!done) co_return std::unexpected(TransportError::web_rtc(done.error()));
  impl.shared->message_limit->store(message_limit);
  co_return std::expected<void, TransportError>{};
}

std::expected<void, TransportSignalingError> as_signaling(std::expected<void, TransportError> r) {
  if (!r) return std::unexpected(TransportSignalingError::transport(std::move(r.error())));
  return {};
}

}  // namespace

Awaitable<std::expected<void, TransportSignalingError>> PeerTransport::create_local_offer() {
  if (impl_->role != SignalingRole::Controller)
    co_return std::unexpected(TransportSignalingError::offer_requires_controller());
  co_return as_signaling(co_await create_and_set_local(*impl_, true));
}

Awaitable<std::expected<void, TransportSignalingError>> PeerTransport::apply_remote_offer(std::string sdp) {
  if (impl_->role != SignalingRole::Host) co_return std::unexpected(TransportSignalingError::offer_requires_host());
  co_return as_signaling(co_await set_remote(*impl_, sdp, true));
}

Awaitable<std::expected<void, TransportSignalingError>> PeerTransport::create_local_answer() {
  if (impl_->role != SignalingRole::Host) co_return std::unexpected(TransportSignalingError::answer_requires_host());
  co_return as_signaling(co_await create_and_set_local(*impl_, false));
}

Awaitable<std::expected<void, TransportSignalingError>> PeerTransport::apply_remote_answer(std::string sdp) {
  if (impl_->role != SignalingRole::Controller)
    co_return std::unexpected(TransportSignalingError::answer_requires_controller());
  co_return as_signaling(co_await set_remote(*impl_, sdp, false));
}

Awaitable<std::expected<void, TransportError>> PeerTransport::add_remote_candidate(std::string candidate,
                                                                                   std::optional<std::string> sdp_mid,
                                                                                   std::optional<std::uint32_t> mline) {
  if (trimmed(candidate).empty()) co_return std::unexpected(TransportError::web_rtc("远端 ICE Candidate 不能为空"));
  guint index = 0;
  if (mline) {
    index = *mline;
  } else if (sdp_mid) {
    std::lock_guard lock(impl_->shared->mutex);
    const auto& mids = impl_->shared->remote_mids;
    for (guint i = 0; i < mids.size(); ++i)
      if (mids[i] == *sdp_mid) {
        index = i;
        break;
      }
  }
  // webrtcbin queues this behind the descriptions applied before, in call order.
  g_signal_emit_by_name(impl_->webrtc.get(), "add-ice-candidate", index, candidate.c_str());
  co_return std::expected<void, TransportError>{};
}

Awaitable<std::expected<void, TransportError>> PeerTransport::wait_ice_gathering_complete() {
  auto& s = *impl_->shared;
  // Relay-only gathering that ends without a relay candidate (a refused TURN credential, an
  // unreachable server) is a gathering that never produced anything usable: keep waiting so
  // that the time limit reports it instead of a connection that silently stays "new".
  const bool need_relay = impl_->policy == IcePolicy::Relay;
  auto done = [&s, need_relay] {
    return s.gathering_complete.load() && (!need_relay || s.relay_candidates.load() > 0);
  };
  if (done()) co_return std::expected<void, TransportError>{};
  auto wait = [](PeerShared& shared, bool relay) -> Awaitable<void> {
    co_await shared.gathering.wait_for([&shared, relay](std::uint64_t) {
      return shared.gathering_complete.load() && (!relay || shared.relay_candidates.load() > 0);
    });
  };
  const auto limit = std::chrono::duration_cast<support::SteadyClock::duration>(impl_->gathering_timeout);
  auto r = co_await support::with_timeout(limit, wait(s, need_relay));
  if (!r && !done()) co_return std::unexpected(TransportError::gathering_timeout());
  co_return std::expected<void, TransportError>{};
}

Awaitable<std::expected<std::string, TransportError>> PeerTransport::local_description_sdp() {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(impl_->webrtc.get(), "local-description", &raw, nullptr);
  gst::DescriptionPtr desc(raw);
  if (!desc || !desc->sdp) co_return std::unexpected(TransportError::web_rtc("本地 SDP 尚未设置"));
  std::string text = gst::take_string(gst_sdp_message_as_text(desc->sdp));
  if (text.empty()) co_return std::unexpected(TransportError::web_rtc("本地 SDP 尚未设置"));
  co_return text;
}

Awaitable<std::expected<void, TransportError>> PeerTransport::close() {
  if (!impl_ || impl_->closed) co_return std::expected<void, TransportError>{};
  // Stopping joins webrtcbin's threads, which may take a while: do it on a thread of its own
  // and wake this task when it is done.
  // The thread is joined on every way out of this frame: a cancelled wait, or the frame
  // destroyed with its run time, must not leave a joinable thread behind (std::terminate)
  // nor one that still stops a pipeline its owner is about to free.
  auto [tx, rx] = support::OneShot<bool>::make(co_await asio::this_coro::executor);
  Impl* impl = impl_.get();
  std::jthread stopper([impl, sender = std::move(tx)]() mutable {
    impl->stop();
    sender.send(true);
  });
  // The wait is not cancellable: the frame joins the stopper on every way out anyway, and a
  // receive cancelled while the stopper's send is on its way makes that send complete an
  // operation that is gone (the channel still believes a receiver waits).
  auto r = co_await asio::co_spawn(co_await asio::this_coro::executor, rx.receive(),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!r) co_return std::unexpected(TransportError::web_rtc("关闭 WebRTC 连接失败"));
  co_return std::expected<void, TransportError>{};
}

Awaitable<std::optional<LocalCandidateItem>> PeerTransport::next_local_candidate() {
  co_return co_await impl_->shared->candidates.receive();
}
std::optional<LocalCandidateItem> PeerTransport::try_next_local_candidate() {
  return impl_->shared->candidates.try_pop();
}
Awaitable<std::optional<PeerConnectionState>> PeerTransport::next_connection_state() {
  co_return co_await impl_->shared->states.receive();
}
Awaitable<std::optional<DataChannelPtr>> PeerTransport::next_control_channel() {
  co_return co_await impl_->shared->control.receive();
}
Awaitable<std::optional<DataChannelPtr>> PeerTransport::next_clipboard_channel() {
  co_return co_await impl_->shared->clipboard.receive();
}
Awaitable<std::optional<DataChannelPtr>> PeerTransport::next_file_channel() {
  co_return co_await impl_->shared->file.receive();
}
Awaitable<std::optional<std::shared_ptr<VideoTrackBinding>>> PeerTransport::next_remote_track() {
  co_return co_await impl_->shared->tracks.receive();
}

const std::vector<DataChannelPtr>& PeerTransport::created_data_channels() const { return impl_->created; }
std::expected<DataChannelPtr, TransportError> PeerTransport::open_extra_data_channel(std::string_view label) {
  GstWebRTCDataChannel* raw = nullptr;
  const std::string l(label);
  g_signal_emit_by_name(impl_->webrtc.get(), "create-data-channel", l.c_str(), nullptr, &raw);
  gst::ObjectPtr<GstWebRTCDataChannel> ch(raw);
  if (!ch) return std::unexpected(TransportError::web_rtc("无法创建数据通道 " + l));
  auto channel = std::make_shared<GstDataChannel>(ch.get(), true, impl_->shared->drain_limit,
                                                  impl_->shared->message_limit, impl_->shared->unread_limit,
                                                  PeerShared::ender(impl_->shared), impl_->shared->encoder);
  impl_->shared->remember(channel);
  return channel;
}
std::uint64_t PeerTransport::inbound_packets() const { return impl_->shared->inbound->load(std::memory_order_relaxed); }
PeerTransport::VideoRepairStatistics PeerTransport::video_repair_statistics() const { return impl_->repair->read(); }

namespace {

// The DTLS transport that the data channels (and, bundled, every stream) run on.
gst::ObjectPtr<GstWebRTCDTLSTransport> bundle_dtls_transport(GstElement* webrtc) {
  gst::ObjectPtr<GstWebRTCSCTPTransport> sctp;
  {
    GstWebRTCSCTPTransport* raw = nullptr;
    g_object_get(webrtc, "sctp-transport", &raw, nullptr);
    sctp.reset(raw);
  }
  if (!sctp) return nullptr;
  GstWebRTCDTLSTransport* raw = nullptr;
  g_object_get(sctp.get(), "transport", &raw, nullptr);
  return gst::ObjectPtr<GstWebRTCDTLSTransport>(raw);
}

std::optional<CertificateFingerprint> certificate_property_sha256(GstWebRTCDTLSTransport* dtls, const char* name) {
  gchar* raw = nullptr;
  g_object_get(dtls, name, &raw, nullptr);
  gst::GCharsPtr pem(raw);
  if (!pem) return std::nullopt;
  auto digest = pem_certificate_sha256(pem.get());
  sodium_memzero(pem.get(), std::strlen(pem.get()));  // our own holds the private key too
  return digest;
}

}  // namespace

std::expected<DtlsFingerprints, TransportError> PeerTransport::dtls_fingerprints() const {
  auto& shared = *impl_->shared;
  DtlsFingerprints out;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.local_fingerprint || !shared.remote_fingerprint)
      return std::unexpected(TransportError::web_rtc("会话描述缺少 DTLS 证书指纹"));
    out.local = *shared.local_fingerprint;
    out.remote = *shared.remote_fingerprint;
  }
  // The stack takes any certificate the peer shows: what the descriptions name binds nothing
  // unless the DTLS connection really runs with those two certificates. A relay that passes both
  // descriptions on untouched but ends DTLS itself is caught here.
  auto dtls = bundle_dtls_transport(impl_->webrtc.get());
  if (!dtls) return std::unexpected(TransportError::web_rtc("没有 DTLS 连接"));
  const auto local = certificate_property_sha256(dtls.get(), "certificate");
  const auto remote = certificate_property_sha256(dtls.get(), "remote-certificate");
  if (!local || *local != out.local) return std::unexpected(TransportError::web_rtc("本端 DTLS 证书与会话描述不符"));
  if (!remote || *remote != out.remote) return std::unexpected(TransportError::web_rtc("对端 DTLS 证书与会话描述不符"));
  std::lock_guard lock(used_fingerprints_mutex);
  std::lock_guard own_lock(shared.mutex);
  if (!shared.fingerprint_registered) {
    if (std::find(used_fingerprints.begin(), used_fingerprints.end(), out.local) != used_fingerprints.end())
      return std::unexpected(TransportError::web_rtc("本端 DTLS 证书已被其他连接使用"));
    used_fingerprints.push_back(out.local);
    shared.fingerprint_registered = true;
  }
  return out;
}
std::optional<HostVideoTrackInfo> PeerTransport::local_video_track() const { return impl_->video; }
std::shared_ptr<RtpPacketWriter> PeerTransport::video_writer() const { return impl_->writer; }
std::shared_ptr<VideoFeedback> PeerTransport::video_feedback() const {
  return impl_->host_video ? impl_->host_video->feedback : nullptr;
}

Awaitable<std::optional<SelectedCandidatePair>> PeerTransport::selected_candidate_pair() {
  // The ICE agent knows the selected pair; webrtcbin's statistics swap the candidate types in
  // this version and have no pair on a receive-only peer.
  gst::ObjectPtr<GstWebRTCSCTPTransport> sctp;
  gst::ObjectPtr<GstWebRTCDTLSTransport> dtls;
  {
    GstWebRTCSCTPTransport* raw = nullptr;
    g_object_get(impl_->webrtc.get(), "sctp-transport", &raw, nullptr);
    sctp.reset(raw);
  }
  if (sctp) {
    GstWebRTCDTLSTransport* raw = nullptr;
    g_object_get(sctp.get(), "transport", &raw, nullptr);
    dtls.reset(raw);
  }
  if (!dtls) co_return std::nullopt;
  gst::ObjectPtr<GstWebRTCICETransport> ice_transport;
  {
    GstWebRTCICETransport* raw = nullptr;
    g_object_get(dtls.get(), "transport", &raw, nullptr);
    ice_transport.reset(raw);
  }
  gst::ObjectPtr<GstWebRTCICE> ice;
  {
    GstWebRTCICE* raw = nullptr;
    g_object_get(impl_->webrtc.get(), "ice-agent", &raw, nullptr);
    ice.reset(raw);
  }
  if (!ice_transport || !ice || g_strcmp0(G_OBJECT_TYPE_NAME(ice_transport.get()), "GstWebRTCNiceTransport") != 0)
    co_return std::nullopt;
  // GstWebRTCNiceTransport's public struct carries its stream; the type name was checked above.
  struct NiceTransportView {
    GstWebRTCICETransport parent;
    GstWebRTCICEStream* stream;
  };
  auto* stream = reinterpret_cast<NiceTransportView*>(ice_transport.get())->stream;
  GstWebRTCICECandidateStats *l = nullptr, *r = nullptr;
  const gboolean ok = gst_webrtc_ice_get_selected_pair(ice.get(), stream, &l, &r);
  gst::CandidateStatsPtr local(l), remote(r);
  if (!ok || !local || !remote) co_return std::nullopt;
  SelectedCandidatePair pair;
  pair.local_type = local->type ? local->type : "";
  pair.remote_type = remote->type ? remote->type : "";
  pair.local_address = std::string(local->ipaddr ? local->ipaddr : "") + ":" + std::to_string(local->port);
  pair.remote_address = std::string(remote->ipaddr ? remote->ipaddr : "") + ":" + std::to_string(remote->port);
  co_return pair;
}

Awaitable<std::expected<void, TransportError>> wait_ice_gathering_complete(PeerTransport& t) {
  co_return co_await t.wait_ice_gathering_complete();
}
Awaitable<std::expected<std::string, TransportError>> local_description_sdp(PeerTransport& t) {
  co_return co_await t.local_description_sdp();
}
Awaitable<std::expected<void, TransportError>> close_peer_transport(PeerTransport& t) { co_return co_await t.close(); }

}  // namespace velmar::remote_control
