// The peer connection on GStreamer's webrtcbin: PeerTransport, its Impl and the connection's
// shared state. Every webrtcbin callback copies what it needs and hands it over through
// thread-safe queues, flags and one-shot replies; nothing here waits on a webrtcbin thread, and
// the pipeline is stopped only from our own threads. The data channel, the video track, the
// rewrites of the descriptions and the DTLS certificates have files of their own
// (peer_transport_internal.hpp names them).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "remote_control/transport/peer_transport_internal.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/diagnostic.hpp"
#include "support/log.hpp"
#include "support/secret_buffer.hpp"
#include "support/unbounded_queue.hpp"
#include "support/url.hpp"

namespace velmar::remote_control {
namespace peer_internal {
namespace {

constexpr std::string_view kLogTarget = "velmar_lib::remote_control::transport";

}  // namespace

const support::Logger& log() {
  static const support::Logger l = support::logger(kLogTarget);
  return l;
}

}  // namespace peer_internal

using namespace peer_internal;

namespace {

namespace asio = support::asio;

// How long the jitterbuffer waits for a missing packet before it gives it up (0 breaks
// playback). The host paces a frame over up to a few hundred milliseconds (a key frame at its
// bit rate) and every packet of it carries the frame's timestamp, so the wait must cover that
// pacing plus a round trip or two for the retransmission; less, and a repair arrives after its
// packet was declared lost. Packets in order pass at once, so without loss this costs nothing.
constexpr guint kJitterbufferLatencyMs = 600;
// Offer, answer and description changes normally settle in milliseconds; this only stops a
// stuck stack from hanging a session start.
constexpr auto kStackOperationLimit = std::chrono::seconds(15);

// ---------------------------------------------------------------- small helpers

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

}  // namespace

// ---------------------------------------------------------------- the connection's shared state

namespace peer_internal {

void PeerShared::remember(const std::shared_ptr<GstDataChannel>& ch) {
  std::lock_guard lock(mutex);
  channels.push_back(ch->shared_state());
}

void PeerShared::connection_gone() {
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

void PeerShared::end_handed_out() {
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

void PeerShared::stream_given_up(int id) {
  std::vector<std::shared_ptr<ChannelShared>> on_it;
  {
    std::lock_guard lock(mutex);
    for (auto& w : channels)
      if (auto c = w.lock(); c && c->stream_id == id) on_it.push_back(std::move(c));
  }
  for (auto& c : on_it) c->stream_given_up();
}

void PeerShared::count_refusal() {
  std::uint64_t refusals = 0;
  {
    std::lock_guard lock(mutex);
    refusals = ++refused_channels;
  }
  // A peer that goes on opening channels is not one of ours: the connection ends with every
  // channel handed out, as for a channel that piles up unread messages.
  if (refusals == kMaxRefusedDataChannels + 1) {
    log()->error("对端打开的多余数据通道超过 {} 个，结束本次连接", kMaxRefusedDataChannels);
    end_handed_out();
  }
}

std::function<void()> PeerShared::ender(const std::shared_ptr<PeerShared>& self) {
  return [w = std::weak_ptr<PeerShared>(self)] {
    if (auto s = w.lock()) s->end_handed_out();
  };
}

void PeerShared::peer_ended(std::string reason, bool association) {
  if (stopping) return;
  bool first = false;
  {
    std::lock_guard lock(mutex);
    if (peer_end_said || (peer_end && !association)) return;
    first = !peer_end;
    peer_end = std::move(reason);
    peer_end_said = association;
    log()->warn("对端结束了 WebRTC 连接: {}", *peer_end);
  }
  if (first) states.push(PeerConnectionState::Closed);
}

void PeerShared::close_queues() {
  candidates.close_and_clear();
  states.close_and_clear();
  control.close_and_clear();
  clipboard.close_and_clear();
  file.close_and_clear();
  tracks.close_and_clear();
}

}  // namespace peer_internal

namespace {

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

// A label the peer chose, for a log line: quoted with its unprintable characters written out, and
// no more than its first bytes.
std::string label_for_log(std::string_view label) {
  constexpr std::size_t kShown = 64;
  if (label.size() <= kShown) return support::diag_text(label);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  return support::diag_text(label.substr(0, cut)) + "…（共 " + std::to_string(label.size()) + " 字节）";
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
  // Labels are compared exactly.
  const int rank = label_rank(label);
  // webrtcbin sends each channel's open request from the channel's own streaming thread, so
  // they can reach us out of creation order; the first of each label is held back until
  // the labels before it have arrived, which hands them over as control, clipboard, file.
  // A label already taken (on the controller every label: its own channels hold them) gets no
  // second channel: it is closed before anything it carries is kept.
  // A channel under a label we do not know is closed the same way: the stack keeps threads and
  // buffers for every channel it holds open, whoever asked for it.
  std::vector<std::shared_ptr<GstDataChannel>> release;
  bool refused = false;
  {
    std::lock_guard lock(s.mutex);
    refused = rank < 0 || s.role == SignalingRole::Controller || s.first_seen[rank];
    if (!refused) {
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
  if (refused) {
    if (rank < 0)
      log()->warn("关闭未知标签的数据通道 {}", label_for_log(label));
    else
      log()->warn("关闭重复的数据通道 {}", label);
    // Closed as the session's channels close: once SCTP holds the acknowledgement the stack has
    // just handed over for it, so that its stream's reset comes after it (one that overtook it
    // left the peer an acknowledgement on a stream already ended). Nothing it carries is kept
    // for anyone, nor can it end the connection by piling up.
    auto refusing =
        std::make_shared<GstDataChannel>(ch, false, s.drain_limit, s.message_limit, s.unread_limit, nullptr, s.encoder);
    refusing->shared_state()->overflowed = true;  // what it carries is dropped unread
    refusing->shared_state()->events.close_and_clear();
    s.remember(refusing);  // a close still waiting when the connection stops is not made
    refusing->close();
    s.count_refusal();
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

}  // namespace

// ---------------------------------------------------------------- PeerTransport::Impl

void PeerTransport::Impl::stop() {
  if (closed.exchange(true)) return;
  if (shared) shared->stopping = true;
  // Our own channels are closed while the stack still runs; no close reaches it afterwards.
  for (auto& c : created) c->close();
  if (shared) shared->connection_gone();
  if (shared) shared->close_queues();
  if (pipeline) {
    release_blocked_sends(pipeline.get());
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  if (shared) shared->end_handed_out();
}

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
        std::string uri = scheme + "://" + support::percent_encode(user, support::is_url_unreserved) + ":" +
                          support::percent_encode(pass, support::is_url_unreserved) + "@" + rest;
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

// The peer's end of the connection, which the stack's own states do not tell: a standard peer
// that closes aborts the SCTP association ("Close called") and closes DTLS (close_notify), and
// the stack, whose ICE stays connected until the peer's consent runs out, would report the
// connection up for seconds more. Either ends it here, with what the peer said.
void watch_peer_end(GstElement* pipeline, const std::shared_ptr<PeerShared>& shared) {
  using Holder = std::weak_ptr<PeerShared>;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        const auto holder = [d] { return new Holder(*static_cast<Holder*>(d)); };
        const auto drop = [](gpointer h, GClosure*) { delete static_cast<Holder*>(h); };
        if (G_TYPE_CHECK_INSTANCE_TYPE(e, sctp::encoder_type())) {
          g_signal_connect_data(e, "association-ended", G_CALLBACK(+[](GstElement*, const gchar* reason, gpointer h) {
                                  if (auto s = static_cast<Holder*>(h)->lock())
                                    s->peer_ended(reason ? reason : "SCTP 关联已结束", true);
                                }),
                                holder(), drop, GConnectFlags(0));
          return;
        }
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f || g_strcmp0(GST_OBJECT_NAME(f), "dtlsdec") != 0) return;
        g_signal_connect_data(e, "notify::connection-state", G_CALLBACK(+[](GObject* o, GParamSpec* spec, gpointer h) {
                                if (!G_IS_PARAM_SPEC_ENUM(spec)) return;
                                gint state = 0;
                                g_object_get(o, "connection-state", &state, nullptr);
                                const GEnumValue* value = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, state);
                                if (!value || g_strcmp0(value->value_nick, "closed") != 0) return;
                                if (auto s = static_cast<Holder*>(h)->lock())
                                  s->peer_ended("对端关闭了 DTLS 连接（close_notify）", false);
                              }),
                              holder(), drop, GConnectFlags(0));
      }),
      new Holder(shared), [](gpointer d, GClosure*) { delete static_cast<Holder*>(d); }, GConnectFlags(0));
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
  shorten_receive_path(impl->pipeline.get());
  {
    std::string pem =
        options.dtls_certificate_pem.empty() ? take_certificate_pem() : std::exchange(options.dtls_certificate_pem, {});
    const auto own = pem_certificate_sha256(pem);
    if (!own) co_return std::unexpected(TransportError::web_rtc("无法生成本连接的 DTLS 证书"));
    impl->shared->own_certificate = *own;
    fresh_dtls_certificates(impl->pipeline.get(), std::move(pem));
  }
  watch_stream_ends(impl->pipeline.get(), impl->shared);
  watch_peer_end(impl->pipeline.get(), impl->shared);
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

Awaitable<std::expected<void, TransportSignalingError>> set_remote(PeerTransport::Impl& impl, const std::string& text,
                                                                   bool offer) {
  const auto malformed = [](const char* what) {
    return std::unexpected(TransportSignalingError::transport(TransportError::web_rtc(what)));
  };
  if (trimmed(text).rfind("v=", 0) != 0) co_return malformed("SDP 格式无效");
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw) co_return malformed("SDP 格式无效");
  gst::SdpPtr sdp(raw);
  if (gst_sdp_message_medias_len(sdp.get()) == 0) co_return malformed("SDP 没有媒体段");
  // The handshake binds the one DTLS connection the data channels run on. Media on a transport
  // of its own would run over a DTLS connection nobody checked (a relay could end it and take
  // the screen), so a description that splits the media is refused before the stack sees it.
  if (auto why = unbound_media(sdp.get()))
    co_return std::unexpected(TransportSignalingError::unbound_description(std::move(*why)));
  canonical_fingerprints(sdp.get());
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
  if (!done) co_return std::unexpected(TransportSignalingError::transport(TransportError::web_rtc(done.error())));
  impl.shared->message_limit->store(message_limit);
  co_return std::expected<void, TransportSignalingError>{};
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
  co_return co_await set_remote(*impl_, sdp, true);
}

Awaitable<std::expected<void, TransportSignalingError>> PeerTransport::create_local_answer() {
  if (impl_->role != SignalingRole::Host) co_return std::unexpected(TransportSignalingError::answer_requires_host());
  co_return as_signaling(co_await create_and_set_local(*impl_, false));
}

Awaitable<std::expected<void, TransportSignalingError>> PeerTransport::apply_remote_answer(std::string sdp) {
  if (impl_->role != SignalingRole::Controller)
    co_return std::unexpected(TransportSignalingError::answer_requires_controller());
  co_return co_await set_remote(*impl_, sdp, false);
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
std::optional<std::string> PeerTransport::peer_end_reason() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->peer_end;
}
PeerTransport::VideoRepairStatistics PeerTransport::video_repair_statistics() const { return impl_->repair->read(); }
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
