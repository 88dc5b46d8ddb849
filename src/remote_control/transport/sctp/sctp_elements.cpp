// The SCTP encoder and decoder on the SCTP library (AF_CONN: the packets travel through the
// elements' pads, to and from DTLS). One association per encoder and decoder pair, found by
// their shared "sctp-association-id". The library calls us on its own threads (the timer thread
// below, and whichever thread hands it a packet or a message): those callbacks only copy and
// queue; what reaches GStreamer (pads, signals) happens on the association's own worker thread,
// and nothing calls the library while holding a lock that a callback takes.
#include "remote_control/transport/sctp/sctp_elements.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sctp/sctpsendmeta.h>

#include "remote_control/transport/sctp/sctp_association.hpp"

namespace velmar::remote_control::sctp {
namespace {

using namespace internal;

// ---------------------------------------------------------------- the elements

struct EncoderState {
  guint association_id = 1;
  guint remote_port = 0;
  bool sock_stream = false;
  std::shared_ptr<Association> association;
  GstPad* src = nullptr;  // owned by the element
  std::mutex push_mutex;  // packets leave from several of the library's threads
  bool events_sent = false;
  std::mutex sent_mutex;
  std::map<guint, guint64> sent;  // bytes the library has taken, per stream
};

struct Encoder {
  GstElement parent;
  EncoderState* state;
};
struct EncoderClass {
  GstElementClass parent;
};

struct DecoderState {
  guint association_id = 1;
  guint local_port = 0;
  guint partial_delivery_point = 0;
  std::shared_ptr<Association> association;
  GstPad* sink = nullptr;
  std::mutex pads_mutex;
  std::set<std::uint16_t> refused;  // streams the peer used unannounced, until it resets them
  // Streams whose channel the peer has ended (reset), until the stack has forgotten the channel
  // (the encoder's "stream-released"): a new pad before that would go to the old channel.
  std::set<std::uint16_t> ended;
  // What the peer sent on an ended stream to open a new channel there, held until the release.
  std::map<std::uint16_t, std::vector<Work>> held;
  // Streams whose channel the stack forgot before the peer's reset (its own close, or an
  // error): the reset, when it comes, leaves the stream free at once.
  std::set<std::uint16_t> released;
  // Streams whose channel ended here for a message above the announced size, until the peer's
  // reset: what it sent on them before it learnt of the end is dropped without counting.
  std::set<std::uint16_t> cut;
};

struct Decoder {
  GstElement parent;
  DecoderState* state;
};
struct DecoderClass {
  GstElementClass parent;
};

enum { kEncProp0, kEncPropAssociationId, kEncPropRemotePort, kEncPropSockStream };
enum { kDecProp0, kDecPropAssociationId, kDecPropLocalPort, kDecPropPartialDeliveryPoint };

guint signal_established = 0;
guint signal_ended = 0;
guint signal_stream_refused = 0;
// What an ended stream holds for the channel that the peer opens on it again, at most.
constexpr std::size_t kHeldMessages = 64;
GstElementClass* encoder_parent_class = nullptr;
GstElementClass* decoder_parent_class = nullptr;

GstStaticPadTemplate enc_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate enc_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-sctp"));
GstStaticPadTemplate dec_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-sctp"));
GstStaticPadTemplate dec_src_template =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

EncoderState& enc(gpointer p) { return *reinterpret_cast<Encoder*>(p)->state; }
DecoderState& dec(gpointer p) { return *reinterpret_cast<Decoder*>(p)->state; }

std::shared_ptr<Association> encoder_association(GstElement* e) {
  auto& s = enc(e);
  GST_OBJECT_LOCK(e);
  if (!s.association) {
    s.association = join(s.association_id, GST_OBJECT_PARENT(e));
    s.association->set_encoder(e);
    s.association->set_remote_port(std::uint16_t(s.remote_port));
  }
  auto a = s.association;
  GST_OBJECT_UNLOCK(e);
  return a;
}

std::shared_ptr<Association> decoder_association(GstElement* d) {
  auto& s = dec(d);
  GST_OBJECT_LOCK(d);
  if (!s.association) {
    s.association = join(s.association_id, GST_OBJECT_PARENT(d));
    s.association->set_decoder(d);
    s.association->set_local_port(std::uint16_t(s.local_port));
    s.association->set_partial_delivery_point(s.partial_delivery_point);
  }
  auto a = s.association;
  GST_OBJECT_UNLOCK(d);
  return a;
}

}  // namespace

void internal::push_packet(GstElement* encoder, const void* data, std::size_t length) {
  auto& s = enc(encoder);
  std::lock_guard lock(s.push_mutex);
  if (!GST_PAD_IS_ACTIVE(s.src)) return;
  if (!s.events_sent) {
    gchar* id = g_strdup_printf("sctpenc-%08x", g_random_int());
    gst_pad_push_event(s.src, gst_event_new_stream_start(id));
    g_free(id);
    gst_pad_push_event(s.src, gst_event_new_caps(gst_caps_new_empty_simple("application/x-sctp")));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(s.src, gst_event_new_segment(&segment));
    s.events_sent = true;
  }
  // One allocation for the bytes and their memory; the DTLS encoder takes them at once.
  GstBuffer* b = gst_buffer_new_allocate(nullptr, length, nullptr);
  gst_buffer_fill(b, 0, data, length);
  gst_pad_push(s.src, b);
}

namespace {}  // namespace

void internal::emit_established(GstElement* encoder, bool up, const std::string& reason) {
  g_signal_emit(encoder, signal_established, 0, gboolean(up));
  if (!up) g_signal_emit(encoder, signal_ended, 0, reason.c_str());
}

guint stream_of_pad(GstPad* pad) { return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(pad), "velmar-sctp-stream")); }

namespace {

GstFlowReturn encoder_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  const gst::BufferPtr owned(buffer);
  auto* e = GST_ELEMENT(parent);
  auto a = encoder_association(e);
  const guint stream = stream_of_pad(pad);
  GstSctpSendMeta* meta = gst_sctp_buffer_get_send_meta(buffer);
  const guint32 ppid = meta ? meta->ppid : 53;
  const bool ordered = meta ? meta->ordered : true;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
  // An empty message travels as one zero byte with its own PPID (RFC 8831).
  static const std::uint8_t zero = 0;
  const void* data = map.size ? static_cast<const void*>(map.data) : &zero;
  const std::size_t size = map.size ? map.size : 1;
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = std::uint16_t(stream);
  spa.sendv_sndinfo.snd_ppid = g_htonl(ppid);
  spa.sendv_sndinfo.snd_flags = ordered ? 0 : SCTP_UNORDERED;
  if (meta && !enc(e).sock_stream && meta->pr != GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_value = meta->pr_param;
    spa.sendv_prinfo.pr_policy = meta->pr == GST_SCTP_SEND_META_PARTIAL_RELIABILITY_TTL   ? SCTP_PR_SCTP_TTL
                                 : meta->pr == GST_SCTP_SEND_META_PARTIAL_RELIABILITY_RTX ? SCTP_PR_SCTP_RTX
                                                                                          : SCTP_PR_SCTP_BUF;
  } else {
    send_reliably(spa);
  }
  GstFlowReturn ret = GST_FLOW_OK;
  for (;;) {
    if (GST_PAD_IS_FLUSHING(pad)) {
      ret = GST_FLOW_FLUSHING;
      break;
    }
    auto sock = a->socket();
    if (!sock || a->closed()) {
      // The association is gone: what is sent now cannot arrive.
      break;
    }
    ssize_t n = 0;
    int failed = 0;
    {
      const auto in = enter_library();
      n = usrsctp_sendv(sock->s, data, size, nullptr, 0, &spa, socklen_t(sizeof spa), SCTP_SENDV_SPA, 0);
      if (n < 0) failed = errno;
    }
    if (n >= 0) {
      a->taken(size);
      auto& s = enc(e);
      std::lock_guard lock(s.sent_mutex);
      s.sent[stream] += map.size;
      break;
    }
    if (failed == EWOULDBLOCK || failed == EAGAIN || failed == ENOBUFS) {
      a->wait_writable();
      continue;
    }
    log()->warn("SCTP 流 {} 发送失败: {}", stream, std::strerror(failed));
    break;
  }
  gst_buffer_unmap(buffer, &map);
  return ret;
}

gboolean encoder_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
      encoder_association(GST_ELEMENT(parent))->wake_writers();
      break;
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
    case GST_EVENT_STREAM_START:
    case GST_EVENT_EOS:
    case GST_EVENT_FLUSH_STOP:
      break;
    default:
      return gst_pad_event_default(pad, parent, event);
  }
  const gst::EventPtr handled(event);  // taken here, ends here
  return TRUE;
}

GstPad* encoder_request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar* name, const GstCaps*) {
  guint stream = 0;
  if (!name || std::sscanf(name, "sink_%u", &stream) != 1 || stream > 65534) return nullptr;
  gchar* pad_name = g_strdup_printf("sink_%u", stream);
  if (gst::PadPtr(gst_element_get_static_pad(element, pad_name))) {
    g_free(pad_name);
    return nullptr;
  }
  GstPad* pad = gst_pad_new_from_template(templ, pad_name);
  g_free(pad_name);
  g_object_set_data(G_OBJECT(pad), "velmar-sctp-stream", GUINT_TO_POINTER(stream));
  gst_pad_set_chain_function(pad, encoder_chain);
  gst_pad_set_event_function(pad, encoder_sink_event);
  if (GST_STATE(element) > GST_STATE_READY) gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(element, pad);
  return pad;
}

void encoder_release_pad(GstElement* element, GstPad* pad) {
  const guint stream = stream_of_pad(pad);
  // Whatever the channel's last push still carries goes into SCTP before the reset.
  GST_PAD_STREAM_LOCK(pad);
  GST_PAD_STREAM_UNLOCK(pad);
  const std::uint16_t id = std::uint16_t(stream);
  encoder_association(element)->reset_outgoing(std::span(&id, 1));
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(element, pad);
}

void encoder_hold_heartbeats(GstElement* element, gboolean hold) {
  encoder_association(element)->hold_heartbeats(hold);
}

void encoder_stream_released(GstElement* element, guint stream) {
  if (stream > G_MAXUINT16) return;
  Work w;
  w.kind = Work::Kind::Released;
  w.stream = std::uint16_t(stream);
  encoder_association(element)->queue_work(std::move(w));
}

GstStructure* encoder_progress(GstElement* element) {
  const auto p = encoder_association(element)->progress();
  return gst_structure_new("velmar-sctp-progress", "unacknowledged-chunks", G_TYPE_UINT, guint(p.unacknowledged_chunks),
                           "acknowledged-bytes", G_TYPE_UINT64, guint64(p.acknowledged_bytes), "received-bytes",
                           G_TYPE_UINT64, guint64(p.received_bytes), nullptr);
}

guint64 encoder_bytes_sent(GstElement* element, guint stream) {
  auto& s = enc(element);
  std::lock_guard lock(s.sent_mutex);
  auto it = s.sent.find(stream);
  return it == s.sent.end() ? 0 : it->second;
}

GstStateChangeReturn encoder_change_state(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    std::lock_guard lock(enc(element).push_mutex);
    enc(element).events_sent = false;
  }
  const GstStateChangeReturn ret = encoder_parent_class->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) return ret;
  // The handshake starts once the output pad is active, so that the first INIT goes out.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !encoder_association(element)->start())
    return GST_STATE_CHANGE_FAILURE;
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) encoder_association(element)->stop();
  return ret;
}

void encoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& s = enc(object);
  switch (id) {
    case kEncPropAssociationId:
      GST_OBJECT_LOCK(object);
      s.association_id = g_value_get_uint(value);
      s.association.reset();
      GST_OBJECT_UNLOCK(object);
      break;
    case kEncPropRemotePort: {
      GST_OBJECT_LOCK(object);
      s.remote_port = g_value_get_uint(value);
      auto a = s.association;
      GST_OBJECT_UNLOCK(object);
      if (a) a->set_remote_port(std::uint16_t(s.remote_port));
      break;
    }
    case kEncPropSockStream:
      s.sock_stream = g_value_get_boolean(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void encoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& s = enc(object);
  switch (id) {
    case kEncPropAssociationId:
      g_value_set_uint(value, s.association_id);
      break;
    case kEncPropRemotePort:
      g_value_set_uint(value, s.remote_port);
      break;
    case kEncPropSockStream:
      g_value_set_boolean(value, s.sock_stream);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void encoder_finalize(GObject* object) {
  auto* self = reinterpret_cast<Encoder*>(object);
  if (self->state->association) self->state->association->stop();
  delete self->state;
  G_OBJECT_CLASS(encoder_parent_class)->finalize(object);
}

void encoder_class_init(gpointer klass, gpointer) {
  encoder_parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = encoder_set_property;
  oc->get_property = encoder_get_property;
  oc->finalize = encoder_finalize;
  ec->change_state = encoder_change_state;
  ec->request_new_pad = encoder_request_new_pad;
  ec->release_pad = encoder_release_pad;
  g_object_class_install_property(
      oc, kEncPropAssociationId,
      g_param_spec_uint("sctp-association-id", "SCTP association id",
                        "The same for the encoder and decoder of one association; set before any pad is requested", 0,
                        G_MAXUINT, 1, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kEncPropRemotePort,
      g_param_spec_uint("remote-sctp-port", "Remote SCTP port", "The peer's SCTP port (0: 5000)", 0, G_MAXUINT16, 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kEncPropSockStream,
      g_param_spec_boolean("use-sock-stream", "Reliable and ordered",
                           "Every message is sent reliably; the channels' partial reliability is not used", FALSE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  signal_established = g_signal_new("sctp-association-established", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                    nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  // The association went down (after "sctp-association-established" with FALSE), and why: the
  // peer aborted it or shut it down, or it lost the peer.
  signal_ended = g_signal_new("association-ended", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                              nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  g_signal_new_class_handler("bytes-sent", G_TYPE_FROM_CLASS(klass), GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(encoder_bytes_sent), nullptr, nullptr, nullptr, G_TYPE_UINT64, 1, G_TYPE_UINT);
  // TRUE takes a hold on frequent heartbeats, FALSE gives one back.
  g_signal_new_class_handler("hold-heartbeats", G_TYPE_FROM_CLASS(klass),
                             GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(encoder_hold_heartbeats),
                             nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  // How far the association has come (a structure the caller frees): the chunks it holds that
  // the peer has not acknowledged ("unacknowledged-chunks"), and since it began the bytes the
  // peer has acknowledged ("acknowledged-bytes") and those that arrived from it ("received-bytes").
  g_signal_new_class_handler("progress", G_TYPE_FROM_CLASS(klass), GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(encoder_progress), nullptr, nullptr, nullptr, GST_TYPE_STRUCTURE, 0);
  // The stack has forgotten the channel of a stream (the channel's close): a channel the peer
  // opens on it again gets a pad of its own from then on.
  g_signal_new_class_handler("stream-released", G_TYPE_FROM_CLASS(klass),
                             GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(encoder_stream_released),
                             nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  gst_element_class_add_static_pad_template(ec, &enc_sink_template);
  gst_element_class_add_static_pad_template(ec, &enc_src_template);
  gst_element_class_set_static_metadata(ec, "SCTP encoder", "Encoder/Network/SCTP",
                                        "Sends the data channels' messages over an SCTP association", "Corvane");
}

void encoder_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<Encoder*>(instance);
  self->state = new EncoderState();
  self->state->src =
      gst_pad_new_from_template(gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "src"), "src");
  gst_element_add_pad(GST_ELEMENT(self), self->state->src);
}

// Decoder.

GstPad* stream_pad(GstElement* decoder, std::uint16_t stream, bool create) {
  gchar* name = g_strdup_printf("src_%u", guint(stream));
  GstPad* pad = gst_element_get_static_pad(decoder, name);
  if (!pad && create) {
    pad = gst_pad_new_from_template(gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(decoder), "src_%u"), name);
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_active(pad, TRUE);
    gst_object_ref(pad);
    gst_element_add_pad(decoder, pad);  // the stack links its channel here
    gchar* id = g_strdup_printf("sctpdec-%08x-%u", g_random_int(), guint(stream));
    gst_pad_push_event(pad, gst_event_new_stream_start(id));
    g_free(id);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
  }
  g_free(name);
  return pad;
}

// The stack knows a stream when it sends on it: the channel it made for the stream (its own, or
// one the peer announced) has its input on the encoder.
bool stack_uses(GstElement* encoder, std::uint16_t stream) {
  if (!encoder) return false;
  gchar* name = g_strdup_printf("sink_%u", guint(stream));
  const gst::PadPtr pad(gst_element_get_static_pad(encoder, name));
  g_free(name);
  return pad != nullptr;
}

// A message that announces a channel (RFC 8832: DATA_CHANNEL_OPEN on the DCEP payload id).
bool opens_channel(const Work& w) {
  constexpr std::uint32_t kDcepPpid = 50;
  constexpr std::uint8_t kDataChannelOpen = 0x03;
  std::uint8_t first = 0;
  return w.ppid == kDcepPpid && w.buffer && gst_buffer_extract(w.buffer.get(), 0, &first, 1) == 1 &&
         first == kDataChannelOpen;
}

bool is_text_with_nul(const Work& w) {
  constexpr std::uint32_t kStringPpid = 51, kStringPartialPpid = 54;
  if ((w.ppid != kStringPpid && w.ppid != kStringPartialPpid) || !w.buffer) return false;
  GstMapInfo map;
  if (!gst_buffer_map(w.buffer.get(), &map, GST_MAP_READ)) return false;
  const bool nul = std::memchr(map.data, 0, map.size) != nullptr;
  gst_buffer_unmap(w.buffer.get(), &map);
  return nul;
}

// The peer has reset its stream: everything it sent before is delivered above. The pad goes,
// which tells the stack; a stream that the stack uses but that never carried anything gets its
// pad first.
void end_incoming(DecoderState& s, GstElement* decoder, GstElement* encoder, std::uint16_t stream) {
  const gst::PadPtr pad(stream_pad(decoder, stream, stack_uses(encoder, stream)));
  if (!pad) return;
  if (s.released.erase(stream) == 0) s.ended.insert(stream);
  gst_pad_set_active(pad.get(), FALSE);
  gst_element_remove_pad(decoder, pad.get());
}

std::vector<std::uint16_t> streams_of_pads(GstElement* element, GstPadDirection direction) {
  std::vector<std::uint16_t> out;
  GST_OBJECT_LOCK(element);
  for (GList* l = direction == GST_PAD_SRC ? element->srcpads : element->sinkpads; l; l = l->next) {
    guint n = 0;
    if (std::sscanf(GST_PAD_NAME(GST_PAD(l->data)), direction == GST_PAD_SRC ? "src_%u" : "sink_%u", &n) == 1 &&
        n <= G_MAXUINT16)
      out.push_back(std::uint16_t(n));
  }
  GST_OBJECT_UNLOCK(element);
  return out;
}

}  // namespace

void internal::deliver_to_decoder(GstElement* decoder, GstElement* encoder, Work& w) {
  auto& s = dec(decoder);
  std::unique_lock lock(s.pads_mutex);
  if (w.kind == Work::Kind::Oversized) {
    // The message is gone, and the channel must not go on as if it had come: the stream ends
    // here (the stack closes its channel) and is reset toward the peer, whose channel closes.
    if (!gst::PadPtr(stream_pad(decoder, w.stream, false)))
      return;  // nothing open on it: dropped like anything else sent there
    s.cut.insert(w.stream);
    end_incoming(s, decoder, encoder, w.stream);
    lock.unlock();
    decoder_association(decoder)->reset_outgoing(std::span(&w.stream, 1));
    return;
  }
  if (w.kind == Work::Kind::Released) {
    if (s.ended.erase(w.stream) == 0) {
      if (gst::PadPtr(stream_pad(decoder, w.stream, false))) s.released.insert(w.stream);
      return;
    }
    const auto it = s.held.find(w.stream);
    if (it == s.held.end()) return;
    std::vector<Work> waiting = std::move(it->second);
    s.held.erase(it);
    lock.unlock();
    for (auto& m : waiting) deliver_to_decoder(decoder, encoder, m);  // the first opens the channel
    return;
  }
  if (w.kind == Work::Kind::Message) {
    gst::PadPtr pad(stream_pad(decoder, w.stream, false));
    if (!pad && s.cut.contains(w.stream)) return;
    // A stream gets a pad (and the stack a channel, with its threads and buffers) only when a
    // message on it announces a channel, or when the stack uses it already. What a peer sends on
    // any other stream is dropped, and the stream is closed: once, until the peer resets it.
    if (!pad && !s.refused.contains(w.stream) && !s.ended.contains(w.stream) &&
        (opens_channel(w) || stack_uses(encoder, w.stream)))
      pad.reset(stream_pad(decoder, w.stream, true));
    // A stream whose channel has ended carries a new one (RFC 8831), but the stack tells a
    // channel by its stream and forgets an ended one only after its own close: a new pad in the
    // meantime would go to the old channel, which answers no open. What opens the new channel,
    // and what follows it, waits for the release.
    if (!pad && !s.refused.contains(w.stream) && s.ended.contains(w.stream)) {
      auto it = s.held.find(w.stream);
      if (it == s.held.end() && (opens_channel(w) || stack_uses(encoder, w.stream)))
        it = s.held.emplace(w.stream, std::vector<Work>{}).first;
      if (it != s.held.end() && it->second.size() < kHeldMessages) {
        it->second.push_back(std::move(w));
        return;
      }
      if (it != s.held.end()) s.held.erase(it);
    }
    if (!pad) {
      if (!s.refused.insert(w.stream).second) return;
      const bool reused = s.ended.contains(w.stream);
      lock.unlock();
      if (reused)
        log()->warn("SCTP 流 {} 的通道已结束，其后收到的消息未开启新通道或超过 {} 条，已丢弃并关闭该流", w.stream,
                    kHeldMessages);
      else
        log()->warn("SCTP 流 {} 未经数据通道公告即收到消息，已丢弃并关闭该流", w.stream);
      decoder_association(decoder)->reset_outgoing(std::span(&w.stream, 1));
      g_signal_emit(decoder, signal_stream_refused, 0, guint(w.stream));
      return;
    }
    if (is_text_with_nul(w))
      w.buffer.reset(gst_buffer_new_memdup(kTextWithNulMarker.data(), kTextWithNulMarker.size()));
    gst_sctp_buffer_add_receive_meta(w.buffer.get(), w.ppid);
    const GstFlowReturn r = gst_pad_push(pad.get(), w.buffer.release());
    if (r != GST_FLOW_OK && r != GST_FLOW_FLUSHING && r != GST_FLOW_NOT_LINKED)
      log()->debug("SCTP 流 {} 的消息未被接收: {}", w.stream, gst_flow_get_name(r));
    return;
  }
  // A request that names no stream resets them all (RFC 6525).
  std::vector<std::uint16_t> streams = w.streams;
  if (streams.empty()) {
    std::set<std::uint16_t> all;
    for (auto n : streams_of_pads(decoder, GST_PAD_SRC)) all.insert(n);
    if (encoder)
      for (auto n : streams_of_pads(encoder, GST_PAD_SINK)) all.insert(n);
    all.insert(s.refused.begin(), s.refused.end());
    all.insert(s.cut.begin(), s.cut.end());
    for (const auto& [n, messages] : s.held) all.insert(n);
    streams.assign(all.begin(), all.end());
  }
  // A stream we closed for what the peer sent on it is done with, and so is one whose channel
  // has ended already; one that carried an announced channel, or that the stack uses, ends. A
  // request that names none of those (the close of a channel nobody announced) counts like a
  // message on an unannounced stream, once.
  std::optional<std::uint16_t> unknown;
  bool known = false;
  // A new channel that the peer ends before the stack has released the stream: what it held
  // goes, and our side of the stream is reset too, which ends the channel at the peer.
  std::vector<std::uint16_t> dropped;
  for (const std::uint16_t stream : streams) {
    if (s.refused.erase(stream) > 0 || s.cut.erase(stream) > 0) {
      known = true;
      continue;
    }
    if (s.held.erase(stream) > 0) {
      known = true;
      dropped.push_back(stream);
      continue;
    }
    const bool has_pad = gst::PadPtr(stream_pad(decoder, stream, false)) != nullptr;
    if (!has_pad && !stack_uses(encoder, stream)) {
      if (s.ended.contains(stream))
        known = true;
      else if (!unknown)
        unknown = stream;
      continue;
    }
    known = true;
    end_incoming(s, decoder, encoder, stream);
  }
  lock.unlock();
  if (!dropped.empty()) decoder_association(decoder)->reset_outgoing(dropped);
  if (unknown && !known) {
    log()->warn("SCTP 流 {} 未经数据通道公告即被对端重置", *unknown);
    g_signal_emit(decoder, signal_stream_refused, 0, guint(*unknown));
  }
}

namespace {

GstFlowReturn decoder_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  const gst::BufferPtr owned(buffer);
  auto a = decoder_association(GST_ELEMENT(parent));
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    a->packet_in(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  return GST_FLOW_OK;
}

gboolean decoder_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
    case GST_EVENT_STREAM_START:
    case GST_EVENT_EOS:
      break;
    default:
      return gst_pad_event_default(pad, parent, event);
  }
  const gst::EventPtr handled(event);  // taken here, ends here
  return TRUE;
}

void decoder_reset_stream(GstElement* element, guint stream) {
  const std::uint16_t id = std::uint16_t(stream);
  decoder_association(element)->reset_outgoing(std::span(&id, 1));
}

GstStateChangeReturn decoder_change_state(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) (void)decoder_association(element);
  return decoder_parent_class->change_state(element, transition);
}

void decoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& s = dec(object);
  switch (id) {
    case kDecPropAssociationId:
      GST_OBJECT_LOCK(object);
      s.association_id = g_value_get_uint(value);
      s.association.reset();
      GST_OBJECT_UNLOCK(object);
      break;
    case kDecPropLocalPort: {
      GST_OBJECT_LOCK(object);
      s.local_port = g_value_get_uint(value);
      auto a = s.association;
      GST_OBJECT_UNLOCK(object);
      if (a) a->set_local_port(std::uint16_t(s.local_port));
      break;
    }
    case kDecPropPartialDeliveryPoint: {
      GST_OBJECT_LOCK(object);
      s.partial_delivery_point = g_value_get_uint(value);
      auto a = s.association;
      GST_OBJECT_UNLOCK(object);
      if (a) a->set_partial_delivery_point(s.partial_delivery_point);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void decoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& s = dec(object);
  switch (id) {
    case kDecPropAssociationId:
      g_value_set_uint(value, s.association_id);
      break;
    case kDecPropLocalPort:
      g_value_set_uint(value, s.local_port);
      break;
    case kDecPropPartialDeliveryPoint:
      g_value_set_uint(value, s.partial_delivery_point);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void decoder_finalize(GObject* object) {
  auto* self = reinterpret_cast<Decoder*>(object);
  if (self->state->association) self->state->association->stop();
  delete self->state;
  G_OBJECT_CLASS(decoder_parent_class)->finalize(object);
}

void decoder_class_init(gpointer klass, gpointer) {
  decoder_parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = decoder_set_property;
  oc->get_property = decoder_get_property;
  oc->finalize = decoder_finalize;
  ec->change_state = decoder_change_state;
  g_object_class_install_property(
      oc, kDecPropAssociationId,
      g_param_spec_uint("sctp-association-id", "SCTP association id",
                        "The same for the encoder and decoder of one association; set before any pad is requested", 0,
                        G_MAXUINT16, 1, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kDecPropLocalPort,
      g_param_spec_uint("local-sctp-port", "Local SCTP port", "Our own SCTP port (0: 5000)", 0, G_MAXUINT16, 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kDecPropPartialDeliveryPoint,
      g_param_spec_uint("partial-delivery-point", "Partial delivery point",
                        "Messages longer than this many bytes are handed over in parts and joined again (0: past "
                        "the largest message announced); set before the association starts",
                        0, G_MAXUINT32, 0, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // A stream the peer sent on, or reset, without announcing a channel on it.
  signal_stream_refused = g_signal_new("stream-refused", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                       nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  g_signal_new_class_handler("reset-stream", G_TYPE_FROM_CLASS(klass),
                             GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(decoder_reset_stream),
                             nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  gst_element_class_add_static_pad_template(ec, &dec_sink_template);
  gst_element_class_add_static_pad_template(ec, &dec_src_template);
  gst_element_class_set_static_metadata(ec, "SCTP decoder", "Decoder/Network/SCTP",
                                        "Hands the data channels the messages of an SCTP association", "Corvane");
}

void decoder_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<Decoder*>(instance);
  self->state = new DecoderState();
  self->state->sink =
      gst_pad_new_from_template(gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "sink"), "sink");
  gst_pad_set_chain_function(self->state->sink, decoder_chain);
  gst_pad_set_event_function(self->state->sink, decoder_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->state->sink);
}

}  // namespace

GType encoder_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(EncoderClass);
    info.class_init = encoder_class_init;
    info.instance_size = sizeof(Encoder);
    info.instance_init = encoder_init;
    return g_type_register_static(GST_TYPE_ELEMENT, "VelmarSctpEncoder", &info, GTypeFlags(0));
  }();
  return type;
}

GType decoder_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(DecoderClass);
    info.class_init = decoder_class_init;
    info.instance_size = sizeof(Decoder);
    info.instance_init = decoder_init;
    return g_type_register_static(GST_TYPE_ELEMENT, "VelmarSctpDecoder", &info, GTypeFlags(0));
  }();
  return type;
}

std::expected<void, std::string> register_elements() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] {
    start_library();
    // Above the stock plug-in's rank; registering under its names replaces its features.
    if (!gst_element_register(nullptr, "sctpenc", GST_RANK_PRIMARY + 1, encoder_type()) ||
        !gst_element_register(nullptr, "sctpdec", GST_RANK_PRIMARY + 1, decoder_type())) {
      result = std::unexpected(std::string("无法注册 SCTP 元件"));
      return;
    }
    for (auto [name, type] : {std::pair{"sctpenc", encoder_type()}, std::pair{"sctpdec", decoder_type()}}) {
      const gst::ElementPtr e(gst_element_factory_make(name, nullptr));
      if (e) gst_object_ref_sink(e.get());
      const bool ours = e && G_OBJECT_TYPE(e.get()) == type;
      const std::string made = e ? G_OBJECT_TYPE_NAME(e.get()) : "无";
      if (!ours) {
        result = std::unexpected(std::string("元件 ") + name + " 仍由 " + made + " 提供，而非本程序的 SCTP 实现");
        return;
      }
    }
  });
  return result;
}

}  // namespace velmar::remote_control::sctp
