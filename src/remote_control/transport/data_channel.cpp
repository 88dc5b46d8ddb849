// The data channel of the peer connection and its SCTP helpers: the channel's state as the
// stack's callbacks report it, its sends (whole messages), its close, which waits until SCTP
// has taken what was handed to the stack, and the blocked sends that stopping would wait for.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/trace_points.hpp"
#include "remote_control/transport/peer_transport_internal.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/json.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control::peer_internal {
namespace {

// What our SCTP takes from the peer is what our descriptions announce.
static_assert(sctp::kLargestMessage == kMaxDataChannelMessageBytes);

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

}  // namespace

// ---------------------------------------------------------------- data channels

void ChannelShared::set_state(DataChannelState s) {
  state = int(s);
  state_watch.set(int(s));
}

void ChannelShared::push(DataChannelEvent::Kind kind) {
  DataChannelEvent e;
  e.kind = kind;
  (void)events.push(std::move(e));
}

void ChannelShared::opened() {
  int connecting = int(DataChannelState::Connecting);
  if (!state.compare_exchange_strong(connecting, int(DataChannelState::Open))) return;
  state_watch.set(int(DataChannelState::Open));
  push(DataChannelEvent::Kind::Open);
}

void ChannelShared::closing_seen() {
  if (state == int(DataChannelState::Closed)) return;
  set_state(DataChannelState::Closing);
  if (closing_here) {
    push(DataChannelEvent::Kind::Closing);
    closing_told = true;
    return;
  }
  // The peer's close: its last messages may still be on their way to us.
  std::lock_guard lock(end_mutex);
  if (!ended) closing_held = true;
}

void ChannelShared::close_seen_by_stack() {
  set_state(DataChannelState::Closed);
  release_stream();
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

void ChannelShared::release_stream() {
  // The stack's close: it has dropped the channel from its own lists just before.
  const int id = stream_id;
  if (id < 0 || !encoder || stream_released.exchange(true)) return;
  if (auto e = encoder->get()) g_signal_emit_by_name(e.get(), "stream-released", guint(id));
}

void ChannelShared::stream_given_up() {
  bool close = false;
  {
    std::lock_guard lock(end_mutex);
    stream_done = true;
    close = close_seen;
  }
  if (close) end_events();
}

void ChannelShared::end_events() {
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

void ChannelShared::queue(DataChannelEvent ev) {
  const bool message = ev.kind == DataChannelEvent::Kind::Message;
  const std::size_t bytes = ev.payload.size();
  if (events.push(std::move(ev)) || overflowed) return;
  tell_dropped(message, bytes);
}

void ChannelShared::tell_dropped(bool message, std::size_t bytes) {
  // A peer that goes on sending would otherwise write a line per message.
  if (dropped_after_end.fetch_add(1) == 0)
    log()->warn("数据通道 {} 已结束，其后到达的{}（{} 字节）被丢弃", label, message ? "消息" : "错误", bytes);
}

ChannelShared::~ChannelShared() {
  if (const std::uint64_t dropped = dropped_after_end.load(); dropped > 1)
    log()->warn("数据通道 {} 已结束后另有 {} 条到达的消息或错误被丢弃", label, dropped - 1);
}

void ChannelShared::deliver(GstWebRTCDataChannel* ch, bool is_text, std::vector<std::uint8_t> bytes) {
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
  queue_counted(ch, std::move(ev));
}

void ChannelShared::refuse_text_with_nul(GstWebRTCDataChannel* ch) {
  if (overflowed) return;
  DataChannelEvent ev;
  ev.kind = DataChannelEvent::Kind::Refused;
  ev.error = std::string(kTextWithNulText);
  queue_counted(ch, std::move(ev));
}

void ChannelShared::queue_counted(GstWebRTCDataChannel* ch, DataChannelEvent ev) {
  // Every reader ends at the Closing of a close made here, and the peer sends on until our close
  // reaches it, a full send buffer and more: what arrives behind the Closing has no reader, and
  // is dropped. Counted, it overflowed the bound and ended every channel of the connection (a
  // revocation's DECISION found its control channel closed behind an upload's file channel).
  if (closing_told) return tell_dropped(ev.kind == DataChannelEvent::Kind::Message, ev.payload.size());
  if (unread.fetch_add(cost(ev)) + cost(ev) > unread_limit) {
    overflow(ch);
    return;
  }
  queue(std::move(ev));
}

std::uint64_t ChannelShared::cost(const DataChannelEvent& ev) {
  const bool counted = ev.kind == DataChannelEvent::Kind::Message || ev.kind == DataChannelEvent::Kind::Error ||
                       ev.kind == DataChannelEvent::Kind::Refused;
  return counted ? ev.payload.size() + ev.error.size() + kQueuedEventBytes : 0;
}

void ChannelShared::push_error(DataChannelEvent ev) {
  unread += cost(ev);
  queue(std::move(ev));
}

void ChannelShared::taken(const DataChannelEvent& ev) { unread -= cost(ev); }

void ChannelShared::overflow(GstWebRTCDataChannel* ch) {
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

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* ch, bool created_here, std::chrono::milliseconds drain_limit,
                               std::shared_ptr<const std::atomic<std::uint64_t>> message_limit,
                               std::size_t unread_limit, std::function<void()> end_all,
                               std::shared_ptr<EncoderSlot> encoder)
    : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))),
      shared_(std::make_shared<ChannelShared>()),
      drain_limit_(drain_limit),
      message_limit_(std::move(message_limit)),
      encoder_(std::move(encoder)) {
  shared_->end_all = std::move(end_all);
  shared_->unread_limit = unread_limit;
  shared_->encoder = encoder_;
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
                   s.opened();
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
                   auto& s = from_holder<ChannelShared>(d);
                   // The stack would have cut it at its first NUL: refused, not shortened.
                   if (text && text == sctp::kTextWithNulMarker) return s.refuse_text_with_nul(self);
                   std::vector<std::uint8_t> payload;
                   if (text) payload.assign(text, text + std::strlen(text));
                   s.deliver(self, true, std::move(payload));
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
  // A channel announced by the peer is open when webrtcbin hands it over (its on-open follows);
  // one made here may have opened, or even closed, on webrtcbin's thread before the handlers
  // above were connected (a peer that refuses it at once).
  GstWebRTCDataChannelState st{};
  g_object_get(ch, "ready-state", &st, nullptr);
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) shared_->opened();
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) shared_->closing_seen();
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) shared_->close_seen_by_stack();
}

std::uint64_t GstDataChannel::buffered_amount() const {
  guint64 v = 0;
  g_object_get(channel_.get(), "buffered-amount", &v, nullptr);
  return v;
}

Awaitable<std::expected<void, TransportError>> GstDataChannel::send_text(std::string text) {
  // A string's characters are followed by its NUL.
  co_return co_await send(std::span(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size()), true);
}

Awaitable<std::expected<void, TransportError>> GstDataChannel::send_secret_text(support::SecretBuffer text) {
  const std::size_t size = text.size();
  const std::uint8_t nul = 0;
  text.append(std::span(&nul, 1));
  co_return co_await send(text.bytes().first(size), true);  // the buffer wipes itself when the send ends
}

Awaitable<std::expected<void, TransportError>> GstDataChannel::send_binary(std::vector<std::uint8_t> bytes) {
  co_return co_await send(bytes, false);
}

Awaitable<std::optional<DataChannelEvent>> GstDataChannel::next_event() {
  auto ev = co_await shared_->events.receive();
  if (ev) shared_->taken(*ev);
  co_return ev;
}

Awaitable<bool> GstDataChannel::wait_open(support::SteadyClock::duration limit) {
  auto r = co_await support::with_timeout(
      limit, shared_->state_watch.wait_for([](int s) { return s != int(DataChannelState::Connecting); }));
  co_return r&&* r == int(DataChannelState::Open);
}

void GstDataChannel::close() {
  auto& s = *shared_;
  s.closing_here = true;
  std::unique_lock lock(s.close_mutex);
  // A stopped connection's stack may be gone already (a session that ends closes its channels
  // after the connection): the channel keeps a pointer to it that nothing clears.
  if (s.connection_gone) {
    s.close_asked = true;
    return;
  }
  if (s.state != int(DataChannelState::Open)) {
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
  std::thread([channel = gst::ObjectPtr<GstWebRTCDataChannel>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel_.get()))),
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

std::shared_ptr<void> GstDataChannel::hold_heartbeats() {
  struct Hold {
    gst::ElementPtr encoder;
    ~Hold() {
      if (encoder) g_signal_emit_by_name(encoder.get(), "hold-heartbeats", FALSE);
    }
  };
  auto hold = std::make_shared<Hold>();
  hold->encoder = encoder_ ? encoder_->get() : gst::ElementPtr{};
  if (!hold->encoder) return nullptr;
  g_signal_emit_by_name(hold->encoder.get(), "hold-heartbeats", TRUE);
  return hold;
}

std::optional<TransportProgress> GstDataChannel::transport_progress() const {
  const auto encoder = encoder_ ? encoder_->get() : gst::ElementPtr{};
  if (!encoder) return std::nullopt;
  GstStructure* raw = nullptr;
  g_signal_emit_by_name(encoder.get(), "progress", &raw);
  if (!raw) return std::nullopt;
  TransportProgress p;
  guint chunks = 0;
  guint64 acknowledged = 0, received = 0;
  const bool read =
      gst_structure_get(raw, "unacknowledged-chunks", G_TYPE_UINT, &chunks, "acknowledged-bytes", G_TYPE_UINT64,
                        &acknowledged, "received-bytes", G_TYPE_UINT64, &received, nullptr);
  gst_structure_free(raw);
  if (!read) return std::nullopt;
  p.unacknowledged_chunks = chunks;
  p.acknowledged_bytes = acknowledged;
  p.received_bytes = received;
  return p;
}

bool GstDataChannel::taken_by_sctp(GstElement* encoder, const ChannelShared& s) {
  const int id = s.stream_id;
  if (id < 0) return true;
  guint64 sent = 0;
  g_signal_emit_by_name(encoder, "bytes-sent", guint(id), &sent);
  return sent >= s.handed;
}

void GstDataChannel::read_stream_id(GstWebRTCDataChannel* ch, ChannelShared& s) {
  gint id = -1;
  g_object_get(ch, "id", &id, nullptr);
  if (id >= 0) s.stream_id = id;
}

Awaitable<std::expected<void, TransportError>> GstDataChannel::send(std::span<const std::uint8_t> bytes, bool text) {
  if (ready_state() != DataChannelState::Open)
    co_return std::unexpected(TransportError::web_rtc(std::string(kDataChannelClosedText)));
  // The stack sends a text up to its first NUL: a text with one cannot go whole.
  if (text && std::find(bytes.begin(), bytes.end(), std::uint8_t(0)) != bytes.end())
    co_return std::unexpected(TransportError::web_rtc(std::string(kTextWithNulText)));
  if (const std::uint64_t limit = message_limit_->load(); bytes.size() > limit)
    co_return std::unexpected(TransportError::web_rtc("数据通道消息过大: " + std::to_string(bytes.size()) +
                                                      " 字节，上限 " + std::to_string(limit) + " 字节"));
  if (buffered_amount() > kSendHighWater) {
    shared_->push(DataChannelEvent::Kind::BufferedAmountHigh);
    // The limit is on a buffer that does not drain: one that drains slowly (a long or lossy
    // path takes seconds to carry the 3 MiB down to the low mark) gives the wait more time with
    // each byte that leaves it.
    auto deadline = support::SteadyClock::now() + drain_limit_;
    std::uint64_t least = buffered_amount();
    while (buffered_amount() > kSendLowWater) {
      const auto seen = shared_->low_marks.version();
      const std::uint64_t now_buffered = buffered_amount();
      if (now_buffered <= kSendLowWater) break;
      if (now_buffered < least) {
        least = now_buffered;
        deadline = support::SteadyClock::now() + drain_limit_;
      }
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
  // An empty message is the stack's null one (sent with the PPID for empty messages).
  if (text) {
    platform::trace_point("dc_send", "text");
    const char* chars = bytes.empty() ? nullptr : reinterpret_cast<const char*>(bytes.data());
    ok = gst_webrtc_data_channel_send_string_full(channel_.get(), chars, &err);
    if (ok && chars) shared_->handed += std::strlen(chars);
  } else {
    gst::BytesPtr b(bytes.empty() ? nullptr : g_bytes_new(bytes.data(), bytes.size()));
    ok = gst_webrtc_data_channel_send_data_full(channel_.get(), b.get(), &err);
    if (ok) shared_->handed += bytes.size();
  }
  gst::ErrorPtr owned(err);
  if (!ok) co_return std::unexpected(TransportError::web_rtc(gst::error_text(err, "数据通道发送失败")));
  co_return std::expected<void, TransportError>{};
}

std::expected<void, TransportError> GstDataChannel::send_in_pieces(std::span<const std::uint8_t> bytes, bool text) {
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

// ---------------------------------------------------------------- SCTP helpers

// A send that the SCTP encoder cannot pass on (the peer's window is full, or the peer has gone)
// waits in the encoder's input, holding that pad's stream lock, until the association gives up,
// which can take minutes; stopping the pipeline waits for that lock. A flush on the encoder's
// inputs ends those waits at once.
void release_blocked_sends(GstElement* pipeline) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  std::vector<gst::ElementPtr> encoders;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    if (G_TYPE_CHECK_INSTANCE_TYPE(e, sctp::encoder_type())) encoders.emplace_back(GST_ELEMENT(gst_object_ref(e)));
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

// The SCTP decoder gives each announced stream a pad; the pad goes once the peer has reset the
// stream, after everything the peer sent on it before the reset has been handed over. A stream
// the peer uses unannounced gets none, and counts as a refused channel.
void watch_stream_ends(GstElement* pipeline, const std::shared_ptr<PeerShared>& shared) {
  using Holder = std::weak_ptr<PeerShared>;
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
        if (!G_TYPE_CHECK_INSTANCE_TYPE(e, sctp::decoder_type())) return;
        g_signal_connect_data(
            e, "pad-removed", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer h) {
              unsigned id = 0;
              if (std::sscanf(GST_OBJECT_NAME(pad), "src_%u", &id) != 1) return;
              if (auto s = static_cast<Holder*>(h)->lock()) s->stream_given_up(int(id));
            }),
            new Holder(*static_cast<Holder*>(d)), [](gpointer h, GClosure*) { delete static_cast<Holder*>(h); },
            GConnectFlags(0));
        g_signal_connect_data(
            e, "stream-refused", G_CALLBACK(+[](GstElement*, guint, gpointer h) {
              if (auto s = static_cast<Holder*>(h)->lock()) s->count_refusal();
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
        if (!G_TYPE_CHECK_INSTANCE_TYPE(e, sctp::encoder_type())) return;
        if (auto s = static_cast<Holder*>(d)->lock()) {
          std::lock_guard lock(s->mutex);
          s->encoder.reset(GST_ELEMENT(gst_object_ref(e)));
        }
      }),
      new Holder(slot), [](gpointer d, GClosure*) { delete static_cast<Holder*>(d); }, GConnectFlags(0));
}

}  // namespace velmar::remote_control::peer_internal

namespace velmar::remote_control {

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "?";
}

std::string_view to_string(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting:
      return "connecting";
    case DataChannelState::Open:
      return "open";
    case DataChannelState::Closing:
      return "closing";
    case DataChannelState::Closed:
      return "closed";
  }
  return "?";
}

std::string LocalIceCandidate::to_json() const {
  support::Json j = support::Json::object();
  j["candidate"] = candidate;
  j["sdpMid"] = sdp_mid ? support::Json(*sdp_mid) : support::Json(nullptr);
  j["sdpMLineIndex"] = sdp_mline_index ? support::Json(*sdp_mline_index) : support::Json(nullptr);
  return support::dump_json(j).value_or("{}");
}

support::Awaitable<void> wait_until_sent(const DataChannel& channel, support::SteadyClock::duration limit) {
  const auto until = support::SteadyClock::now() + limit;
  while (channel.buffered_amount() > 0 && channel.ready_state() == DataChannelState::Open &&
         support::SteadyClock::now() < until)
    (void)co_await support::sleep_for(std::chrono::milliseconds(10));
}

support::Awaitable<void> close_when_sent(DataChannel& channel, support::SteadyClock::duration limit) {
  const auto until = support::SteadyClock::now() + limit;
  co_await wait_until_sent(channel, limit);
  channel.close();
  while (channel.ready_state() != DataChannelState::Closed && support::SteadyClock::now() < until)
    (void)co_await support::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace velmar::remote_control
