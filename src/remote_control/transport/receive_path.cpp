// The way of a received packet. The stack's receive bin reads it on its ICE source's thread and
// hands it to a queue, whose own thread takes it on to DTLS (and from there to SCTP or SRTP):
// for every packet a wake-up of another thread, which costs about a sixth of the CPU a data
// channel spends. The queue is there for the time before the connection is up: the stack then
// holds packets back from DTLS, and a packet held on the source's own thread would also hold up
// the ICE checks that the source reads on that thread. Once the stack lets packets through for
// the first time, the queue is drained and taken out of the way: the source's pad is linked to
// DTLS directly. Should the stack hold packets back again later (ICE lost its pair), those that
// arrive meanwhile are dropped before its hold, as the queue's leaky mode dropped old ones,
// instead of holding the source's thread; SCTP resends what mattered.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "remote_control/transport/peer_transport_internal.hpp"

namespace velmar::remote_control::peer_internal {
namespace {

// How long the source waits for the queue to drain before it goes the short way; past it the
// packets keep going through the queue.
constexpr auto kDrainLimit = std::chrono::milliseconds(200);
// The queue's leaky mode: "downstream" while the stack holds packets back, "no" once it passes them.
constexpr int kLeakyNo = 0;

struct Shortcut {
  gst::ElementPtr queue;
  gst::PadPtr up;          // what feeds the queue (the ICE source's side)
  gst::PadPtr queue_sink;  // the queue's own pads
  gst::PadPtr queue_src;
  gst::PadPtr down;  // DTLS's input

  std::mutex mutex;
  std::condition_variable done;
  bool passed = false;    // the stack has let packets through once
  bool taken = false;     // the short way is linked
  bool gave_up = false;   // the queue did not drain in time: the way stays as it was
  bool relinked = false;  // set by the queue's idle probe, for the waiting source
  bool held = false;      // the stack holds packets back again (after the short way was taken)
};

int leaky_of(GstElement* queue) {
  gint leaky = kLeakyNo;
  g_object_get(queue, "leaky", &leaky, nullptr);
  return leaky;
}

guint queued_buffers(GstElement* queue) {
  guint n = 0;
  g_object_get(queue, "current-level-buffers", &n, nullptr);
  return n;
}

// On the queue's output, once nothing is on its way through it: the source's pad goes straight
// to DTLS. The source's thread waits meanwhile, so nothing enters the queue behind what drains.
GstPadProbeReturn relink_when_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& s = *static_cast<Shortcut*>(data);
  if (queued_buffers(s.queue.get()) > 0) return GST_PAD_PROBE_OK;  // called again at its next idle moment
  std::lock_guard lock(s.mutex);
  if (!s.gave_up) {
    gst_pad_unlink(s.up.get(), s.queue_sink.get());
    gst_pad_unlink(s.queue_src.get(), s.down.get());
    s.relinked = gst_pad_link_full(s.up.get(), s.down.get(), GST_PAD_LINK_CHECK_NOTHING) == GST_PAD_LINK_OK;
    if (!s.relinked) {
      // Back as it was: the queue stays in the way.
      gst_pad_link_full(s.up.get(), s.queue_sink.get(), GST_PAD_LINK_CHECK_NOTHING);
      gst_pad_link_full(s.queue_src.get(), s.down.get(), GST_PAD_LINK_CHECK_NOTHING);
      s.gave_up = true;
    }
  }
  s.done.notify_all();
  return GST_PAD_PROBE_REMOVE;
}

// Every packet and query the source sends, on its thread.
GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& s = *static_cast<Shortcut*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM) {
    // As the queue did: serialized queries would wait behind the stream.
    std::lock_guard lock(s.mutex);
    return s.taken && GST_QUERY_IS_SERIALIZED(GST_PAD_PROBE_INFO_QUERY(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  std::unique_lock lock(s.mutex);
  if (s.taken) return s.held ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  if (!s.passed || s.gave_up) return GST_PAD_PROBE_OK;
  s.relinked = false;
  lock.unlock();
  gst_pad_add_probe(s.queue_src.get(), GST_PAD_PROBE_TYPE_IDLE, relink_when_idle, &s, nullptr);
  lock.lock();
  if (!s.done.wait_for(lock, kDrainLimit, [&] { return s.relinked || s.gave_up; })) s.gave_up = true;
  s.taken = s.relinked;
  if (s.taken) log()->debug("接收路径: ICE 源直接交给 DTLS（队列已绕过）");
  // The packet goes on to whatever the source's pad is linked to now.
  return GST_PAD_PROBE_OK;
}

void on_leaky(GObject* queue, GParamSpec*, gpointer data) {
  auto& s = *static_cast<Shortcut*>(data);
  const bool passes = leaky_of(GST_ELEMENT(queue)) == kLeakyNo;
  std::lock_guard lock(s.mutex);
  if (passes) s.passed = true;
  s.held = !passes;
}

}  // namespace

void shorten_receive_path(GstElement* pipeline) {
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin* bin, GstElement* e, gpointer) {
                     GstElementFactory* f = gst_element_get_factory(e);
                     if (!f || g_strcmp0(GST_OBJECT_NAME(f), "queue") != 0) return;
                     if (g_strcmp0(G_OBJECT_TYPE_NAME(bin), "TransportReceiveBin") != 0) return;
                     auto s = std::make_shared<Shortcut>();
                     s->queue.reset(GST_ELEMENT(gst_object_ref(e)));
                     s->queue_sink.reset(gst_element_get_static_pad(e, "sink"));
                     s->queue_src.reset(gst_element_get_static_pad(e, "src"));
                     if (!s->queue_sink || !s->queue_src) return;
                     s->up.reset(gst_pad_get_peer(s->queue_sink.get()));
                     s->down.reset(gst_pad_get_peer(s->queue_src.get()));
                     if (!s->up || !s->down) return;  // not the stack's layout: left as it is
                     // Each holder of the state keeps it alive: the probe on the source's pad and the handler.
                     auto* probe_state = new std::shared_ptr<Shortcut>(s);
                     gst_pad_add_probe(
                         s->up.get(),
                         GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                         GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM),
                         +[](GstPad* pad, GstPadProbeInfo* info, gpointer d) {
                           return on_upstream(pad, info, static_cast<std::shared_ptr<Shortcut>*>(d)->get());
                         },
                         probe_state, [](gpointer d) { delete static_cast<std::shared_ptr<Shortcut>*>(d); });
                     connect_shared(e, "notify::leaky", G_CALLBACK(+[](GObject* q, GParamSpec* p, gpointer d) {
                                      on_leaky(q, p, &from_holder<Shortcut>(d));
                                    }),
                                    s);
                   }),
                   nullptr);
}

}  // namespace velmar::remote_control::peer_internal
