// The video track of the peer connection: on the controller the receiving end of the host's
// track (its RTP packets and the host's sender reports), on the host the sending track (its RTP
// writer and the receiver's key-unit requests), and on both the stack's elements that repair
// what the network lost.
#include <algorithm>
#include <string>

#include "remote_control/transport/peer_transport_internal.hpp"

namespace velmar::remote_control::peer_internal {
namespace {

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

}  // namespace

// ---------------------------------------------------------------- video (controller)

namespace {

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

GstFlowReturn on_rtp_sample(GstAppSink* sink, gpointer d) {
  auto& b = *static_cast<BindingShared*>(d);
  gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buf = gst_sample_get_buffer(sample.get());
  GstMapInfo mi;
  if (buf && gst_buffer_map(buf, &mi, GST_MAP_READ)) {
    auto parsed = parse_rtp({mi.data, mi.size});
    gst_buffer_unmap(buf, &mi);
    if (!parsed)
      b.items.push(TrackReadFailure{parsed.error()});
    else if (b.hand_over.wakes(*parsed))
      b.items.push(std::move(*parsed));
    else
      b.items.push_quietly(std::move(*parsed));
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

}  // namespace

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

// ---------------------------------------------------------------- video (host)

namespace {

class GstRtpWriter final : public RtpPacketWriter {
 public:
  explicit GstRtpWriter(std::shared_ptr<HostVideoShared> shared) : shared_(std::move(shared)) {}

  Awaitable<std::expected<void, std::string>> write_rtp(std::vector<std::uint8_t> packet) override {
    co_return try_write_rtp(std::move(packet));
  }

  // The appsrc queues whatever it is given (its block property is off): a push never waits.
  bool never_waits() const override { return true; }

  std::expected<void, std::string> try_write_rtp(std::vector<std::uint8_t> packet) override {
    if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::unexpected(std::string("RTP 包无效"));
    // Before the connection is up the track has no receiver: like any track without one,
    // the packet goes nowhere (and webrtcbin's pads are not linked yet).
    if (!shared_->connected) return {};
    packet[1] = std::uint8_t((packet[1] & 0x80) | (shared_->payload_type.load() & 0x7F));
    shared_->sent.remember(packet);
    shared_->resends.sent(packet.size());
    GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(shared_->appsrc.get()), b);
    if (r != GST_FLOW_OK) return std::unexpected(std::string("RTP 包写入失败: ") + gst_flow_get_name(r));
    return {};
  }

 private:
  std::shared_ptr<HostVideoShared> shared_;
};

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

std::uint32_t draw_ssrc(support::RandomSource& random) {
  std::uint8_t b[4];
  random.fill(b);
  const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return v == 0 ? 1 : v;
}

}  // namespace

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
  impl.host_video->ssrc = ssrc;
  impl.host_video->appsrc.reset(GST_ELEMENT(gst_object_ref(src)));
  impl.shared->host_video = impl.host_video;
  {
    std::lock_guard lock(impl.repair->mutex);
    impl.repair->host_video = impl.host_video;
  }
  auto* holder = new std::shared_ptr<HostVideoShared>(impl.host_video);
  gst_pad_add_probe(srcpad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_host_upstream_event, holder,
                    [](gpointer data) { delete static_cast<std::shared_ptr<HostVideoShared>*>(data); });
  resend_without_retransmission_stream(impl.pipeline.get(), impl.host_video);
  impl.writer = std::make_shared<GstRtpWriter>(impl.host_video);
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

// ---------------------------------------------------------------- video repair (both sides)

PeerTransport::VideoRepairStatistics RepairElements::read() {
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
  if (host_video) {
    out.media_resend_requests = host_video->media_resend_requests.load();
    out.media_resent = host_video->media_resent.load();
    out.resends_refused = host_video->resends_refused.load();
  }
  return out;
}

void ResendLimit::sent(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  budget_ = std::min(double(kBurstBytes), budget_ + kShare * double(bytes));
}

bool ResendLimit::allow(std::uint16_t sequence, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Last& last = last_[sequence % last_.size()];
  if (last.used && last.sequence == sequence && now - last.at < kInterval) return false;
  if (budget_ < double(bytes)) return false;
  budget_ -= double(bytes);
  last = Last{true, sequence, now};
  return true;
}

void SentPacketHistory::remember(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12) return;
  const auto sequence = std::uint16_t((packet[2] << 8) | packet[3]);
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[sequence % kPackets];
  slot.used = true;
  slot.sequence = sequence;
  slot.bytes.assign(packet.begin(), packet.end());
}

std::optional<std::vector<std::uint8_t>> SentPacketHistory::find(std::uint16_t sequence) const {
  std::lock_guard lock(mutex_);
  const Slot& slot = slots_[sequence % kPackets];
  if (!slot.used || slot.sequence != sequence) return std::nullopt;
  return slot.bytes;
}

namespace {

// The retransmission element sends a requested packet only on a retransmission stream the
// peer took for the media's payload type; without one it takes the request and sends nothing.
bool has_retransmission_stream(GstElement* rtxsend, std::uint8_t payload_type) {
  GstStructure* raw = nullptr;
  g_object_get(rtxsend, "payload-type-map", &raw, nullptr);
  gst::StructurePtr map(raw);
  return map && gst_structure_has_field(map.get(), std::to_string(payload_type).c_str());
}

// Seen on the retransmission element's source pad, before the element takes the request: the
// RTP session turns each NACKed sequence number into one such event.
GstPadProbeReturn on_retransmission_request(GstPad* pad, GstPadProbeInfo* info, gpointer d) {
  const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
  if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
  auto& video = from_holder<HostVideoShared>(d);
  guint sequence = 0, ssrc = 0;
  if (!gst_structure_get_uint(s, "seqnum", &sequence) || !gst_structure_get_uint(s, "ssrc", &ssrc) ||
      ssrc != video.ssrc.load())
    return GST_PAD_PROBE_OK;
  gst::ElementPtr rtxsend(gst_pad_get_parent_element(pad));
  if (!rtxsend) return GST_PAD_PROBE_OK;
  auto packet = video.sent.find(std::uint16_t(sequence));
  // Asked too soon again, or past the share: the request goes no further, on either stream.
  if (packet && !video.resends.allow(std::uint16_t(sequence), packet->size(), ResendLimit::Clock::now())) {
    ++video.resends_refused;
    return GST_PAD_PROBE_DROP;
  }
  if (has_retransmission_stream(rtxsend.get(), video.payload_type.load())) return GST_PAD_PROBE_OK;
  ++video.media_resend_requests;
  if (!packet) return GST_PAD_PROBE_OK;
  // The same bytes under the same sequence number, behind what the track queued already.
  if (gst_app_src_push_buffer(GST_APP_SRC(video.appsrc.get()), gst_buffer_new_memdup(packet->data(), packet->size())) ==
      GST_FLOW_OK)
    ++video.media_resent;
  return GST_PAD_PROBE_OK;
}

}  // namespace

void resend_without_retransmission_stream(GstElement* pipeline, const std::shared_ptr<HostVideoShared>& video) {
  using Holder = std::shared_ptr<HostVideoShared>;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f) return;
        if (g_strcmp0(GST_OBJECT_NAME(f), "rtprtxsend") == 0) {
          gst::PadPtr src(gst_element_get_static_pad(e, "src"));
          if (src)
            gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_retransmission_request,
                              new Holder(*static_cast<Holder*>(d)), [](gpointer h) { delete static_cast<Holder*>(h); });
        } else if (g_strcmp0(GST_OBJECT_NAME(f), "srtpenc") == 0) {
          // SRTP refuses a packet index it protected before unless told otherwise; a packet sent
          // again is the same payload under the same index, which keeps the keystream safe. Its
          // window reaches as far back as the history.
          g_object_set(e, "allow-repeat-tx", TRUE, "replay-window-size", guint(SentPacketHistory::kPackets), nullptr);
        }
      }),
      new Holder(video), [](gpointer d, GClosure*) { delete static_cast<Holder*>(d); }, GConnectFlags(0));
}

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

}  // namespace velmar::remote_control::peer_internal
