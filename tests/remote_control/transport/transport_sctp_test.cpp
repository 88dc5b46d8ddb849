// The data channels' SCTP elements: the stack builds ours, a standard peer (libwebrtc) and ours
// exchange messages of every size whole, and a transfer survives UDP loss.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gst/sctp/sctpsendmeta.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/sctp/sctp_association.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/hkdf_sha256.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/lossy_network.hpp"
#include "testing/peer_transport_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::remote_control {
namespace {

using namespace testing;
using support::Awaitable;

TEST(SctpElements, TheStacksFactoryNamesMakeOurs) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  for (auto [name, type] : {std::pair{"sctpenc", sctp::encoder_type()}, std::pair{"sctpdec", sctp::decoder_type()}}) {
    GstElement* e = gst_element_factory_make(name, nullptr);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(G_OBJECT_TYPE(e), type) << name << " is " << G_OBJECT_TYPE_NAME(e);
    // What the stack sets and calls on them.
    for (const char* property :
         {"sctp-association-id", name == std::string("sctpenc") ? "remote-sctp-port" : "local-sctp-port"})
      EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(e), property), nullptr) << name << " " << property;
    gst_object_unref(gst_object_ref_sink(e));
  }
  EXPECT_NE(g_signal_lookup("sctp-association-established", sctp::encoder_type()), 0u);
  EXPECT_NE(g_signal_lookup("bytes-sent", sctp::encoder_type()), 0u);
}

std::vector<std::uint8_t> pattern(std::size_t size, bool text) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i)
    v[i] = text ? std::uint8_t('a' + (i * 7 + i / 26) % 26) : std::uint8_t(i * 13 + i / 251);
  return v;
}

// Two of our encoder and decoder pairs joined pad to pad (a queue each way stands for DTLS and
// the network, with an identity that drops a share of the packets when asked), as the stack
// builds them: the two of a side share an id and a bin.
class ElementPair {
 public:
  struct Options {
    std::uint32_t partial_delivery_point = 0;  // 0: the elements' own
    double loss = 0;                           // of the packets each way
    guint first_id = 0;                        // 0: ids of its own
    std::chrono::milliseconds delay{0};        // each way, every packet alike
  };
  explicit ElementPair(Options options) {
    pipeline_ = gst_pipeline_new(nullptr);
    const guint base = options.first_id ? options.first_id : 9100 + 2 * next_ids_++;
    for (int side = 0; side < 2; ++side) {
      enc_[side] = gst_element_factory_make("sctpenc", nullptr);
      dec_[side] = gst_element_factory_make("sctpdec", nullptr);
      wire_[side] = gst_element_factory_make("queue", nullptr);
      loss_[side] = gst_element_factory_make("identity", nullptr);
      // Unbounded: a full queue would hold the library's sending thread, which may be the one
      // the other queue is waiting on.
      g_object_set(wire_[side], "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
      g_object_set(loss_[side], "drop-probability", gfloat(options.loss), nullptr);
      ids_[side] = base + guint(side);
      g_object_set(enc_[side], "sctp-association-id", ids_[side], nullptr);
      g_object_set(dec_[side], "sctp-association-id", ids_[side], nullptr);
      if (options.partial_delivery_point)
        g_object_set(dec_[side], "partial-delivery-point", options.partial_delivery_point, nullptr);
      gst_bin_add_many(GST_BIN(pipeline_), enc_[side], dec_[side], wire_[side], loss_[side], nullptr);
      record_->dec[side] = dec_[side];
      g_signal_connect_data(enc_[side], "sctp-association-established",
                            G_CALLBACK(+[](GstElement*, gboolean up, gpointer r) { of(r).up += up ? 1 : 0; }),
                            hold(record_), release, GConnectFlags(0));
      g_signal_connect_data(dec_[side], "pad-added", G_CALLBACK(+[](GstElement* d, GstPad* pad, gpointer r) {
                              Record& rec = of(r);
                              std::lock_guard lock(rec.mutex);
                              rec.pads_added[rec.side_of(d)].push_back(stream_of(pad));
                              gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &ElementPair::on_message, hold(held(r)),
                                                release_probe);
                            }),
                            hold(record_), release, GConnectFlags(0));
      g_signal_connect_data(dec_[side], "pad-removed", G_CALLBACK(+[](GstElement* d, GstPad* pad, gpointer r) {
                              Record& rec = of(r);
                              std::lock_guard lock(rec.mutex);
                              rec.pads_removed[rec.side_of(d)].push_back(stream_of(pad));
                            }),
                            hold(record_), release, GConnectFlags(0));
      g_signal_connect_data(dec_[side], "stream-refused", G_CALLBACK(+[](GstElement* d, guint stream, gpointer r) {
                              Record& rec = of(r);
                              std::lock_guard lock(rec.mutex);
                              rec.refused[rec.side_of(d)].push_back(stream);
                            }),
                            hold(record_), release, GConnectFlags(0));
    }
    for (int side = 0; side < 2; ++side) {
      EXPECT_TRUE(gst_element_link_many(enc_[side], wire_[side], loss_[side], dec_[1 - side], nullptr));
      GstPad* out = gst_element_get_static_pad(wire_[side], "src");
      gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &ElementPair::on_wire, &wires_[side], nullptr);
      gst_object_unref(out);
      wires_[side].delay = options.delay;
      if (options.delay.count() > 0) {
        GstPad* in = gst_element_get_static_pad(wire_[side], "sink");
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, &ElementPair::on_wire_in, &wires_[side], nullptr);
        gst_object_unref(in);
      }
    }
  }
  ~ElementPair() {
    for (int side = 0; side < 2; ++side) set_wire(side, Wire::Pass);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  // What the wire from one side to the other does with its packets: passes them, holds them
  // until it passes again (a late delivery), or drops them.
  enum class Wire { Pass, Hold, Drop };
  void set_wire(int from_side, Wire w) {
    auto& state = wires_[from_side];
    {
      std::lock_guard lock(state.mutex);
      state.mode = w;
    }
    state.changed.notify_all();
  }

  bool start() {
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    return wait_up();
  }
  bool wait_up() {
    return velmar::testing::eventually([&] { return record_->up == 2; }, 30s);
  }

  // A side's association starts with its encoder: held back, that side starts only on
  // start_side() (as the stack starts it once that side's DTLS is up).
  void hold_back(int side) { gst_element_set_locked_state(enc_[side], TRUE); }
  void start_side(int side) {
    gst_element_set_locked_state(enc_[side], FALSE);
    gst_element_sync_state_with_parent(enc_[side]);
  }
  bool begin() { return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }

  // A side takes a stream in use as the stack does a channel's: its input on the encoder. A
  // decoder hands over only what arrives on streams its side uses so, or that a message
  // announces.
  GstPad* use_stream(int side, guint stream) {
    const std::string name = "sink_" + std::to_string(stream);
    if (GstPad* existing = gst_element_get_static_pad(enc_[side], name.c_str())) {
      gst_object_unref(existing);
      return existing;
    }
    GstPad* pad = gst_element_request_pad_simple(enc_[side], name.c_str());
    EXPECT_NE(pad, nullptr);
    pads_.push_back(pad);
    return pad;
  }

  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    bool ordered = true;
    guint32 ppid = 53;
  };
  // Sends each list of messages on its stream from side 0, one thread per stream; side 1 uses
  // the streams too unless `announced` (then the first message announces the stream).
  void send(const std::map<guint, std::vector<Outgoing>>& by_stream, bool announced = false) {
    std::vector<std::thread> senders;
    for (const auto& [stream, messages] : by_stream) {
      if (!announced) use_stream(1, stream);
      GstPad* pad = use_stream(0, stream);
      senders.emplace_back([pad, &messages] {
        for (const auto& m : messages) {
          GstBuffer* b = gst_buffer_new_memdup(m.bytes.data(), m.bytes.size());
          gst_sctp_buffer_add_send_meta(b, m.ppid, m.ordered, GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE, 0);
          gst_pad_chain(pad, b);
        }
      });
    }
    for (auto& t : senders) t.join();
  }

  // What side 1 received, once it holds `messages` of them (or after a minute).
  std::map<guint, std::vector<std::vector<std::uint8_t>>> received(std::size_t messages) {
    velmar::testing::eventually(
        [&] {
          std::lock_guard lock(record_->mutex);
          std::size_t n = 0;
          for (const auto& [stream, list] : record_->received) n += list.size();
          return n >= messages;
        },
        60s);
    std::lock_guard lock(record_->mutex);
    return record_->received;
  }

  // The streams of the messages received on side 1, in the order they arrived.
  std::vector<guint> arrival_order() {
    std::lock_guard lock(record_->mutex);
    return record_->order;
  }

  struct Seen {
    std::vector<guint> added, removed, refused;
  };
  Seen seen(int side) {
    std::lock_guard lock(record_->mutex);
    return {record_->pads_added[side], record_->pads_removed[side], record_->refused[side]};
  }

  // The association of a side, as its elements hold it.
  std::shared_ptr<sctp::internal::Association> association(int side) {
    return sctp::internal::join(ids_[side], pipeline_);
  }

 private:
  struct WireState {
    std::mutex mutex;
    std::condition_variable changed;
    Wire mode = Wire::Pass;
    // A delay line: when each packet entered the queue; it leaves that long after.
    std::chrono::milliseconds delay{0};
    std::deque<std::chrono::steady_clock::time_point> entered;
  };

  static GstPadProbeReturn on_wire_in(GstPad*, GstPadProbeInfo*, gpointer p) {
    auto* state = static_cast<WireState*>(p);
    std::lock_guard lock(state->mutex);
    state->entered.push_back(std::chrono::steady_clock::now());
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn on_wire(GstPad*, GstPadProbeInfo*, gpointer p) {
    auto* state = static_cast<WireState*>(p);
    std::unique_lock lock(state->mutex);
    if (state->delay.count() > 0 && !state->entered.empty()) {
      const auto due = state->entered.front() + state->delay;
      state->entered.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
    }
    state->changed.wait(lock, [state] { return state->mode != Wire::Hold; });
    return state->mode == Wire::Drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }

  static guint stream_of(GstPad* pad) {
    guint stream = 0;
    std::sscanf(GST_PAD_NAME(pad), "src_%u", &stream);
    return stream;
  }
  // What the elements' signals and probes write: they hold it themselves, since an element can
  // outlive its pair. The association's thread holds a decoder while it hands something over;
  // when the pair goes meanwhile, the decoder ends on that thread later, and the pad removals of
  // that end must not reach the next pair (built where this one was) as removals of its own.
  struct Record {
    GstElement* dec[2]{};  // compared only
    std::atomic<int> up{0};
    std::mutex mutex;
    std::map<guint, std::vector<std::vector<std::uint8_t>>> received;
    std::vector<guint> pads_added[2], pads_removed[2], refused[2];
    std::vector<guint> order;
    int side_of(GstElement* decoder) const { return decoder == dec[0] ? 0 : 1; }
  };
  static gpointer hold(std::shared_ptr<Record> r) { return new std::shared_ptr<Record>(std::move(r)); }
  static void release(gpointer r, GClosure*) { delete static_cast<std::shared_ptr<Record>*>(r); }
  static void release_probe(gpointer r) { delete static_cast<std::shared_ptr<Record>*>(r); }
  static const std::shared_ptr<Record>& held(gpointer r) { return *static_cast<std::shared_ptr<Record>*>(r); }
  static Record& of(gpointer r) { return *held(r); }

  static GstPadProbeReturn on_message(GstPad* pad, GstPadProbeInfo* info, gpointer p) {
    Record& rec = of(p);
    if (GST_ELEMENT(GST_PAD_PARENT(pad)) != rec.dec[1]) return GST_PAD_PROBE_OK;
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    std::vector<std::uint8_t> bytes(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, bytes.data(), bytes.size());
    std::lock_guard lock(rec.mutex);
    rec.received[stream_of(pad)].push_back(std::move(bytes));
    rec.order.push_back(stream_of(pad));
    return GST_PAD_PROBE_OK;
  }

  static inline guint next_ids_ = 0;
  GstElement* pipeline_ = nullptr;
  GstElement* enc_[2]{};
  GstElement* dec_[2]{};
  GstElement* wire_[2]{};
  GstElement* loss_[2]{};
  guint ids_[2]{};
  std::vector<GstPad*> pads_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  WireState wires_[2];
};

// The library hands every message longer than a small partial-delivery point over in parts:
// messages sent on several streams at once cross the joining of those parts whole, unchanged
// and in their order.
TEST(SctpElements, MessagesHandedOverInPartsOnSeveralStreamsAtOnceArriveWhole) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({.partial_delivery_point = 16 * 1024});
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  std::map<guint, std::vector<ElementPair::Outgoing>> sent;
  std::size_t count = 0;
  for (guint stream : {1u, 3u, 4u, 7u}) {
    // Sizes around and well past the point, each stream's bytes its own.
    for (std::size_t size : {std::size_t(16 * 1024), std::size_t(300'001), std::size_t(1 << 20), std::size_t(70'000)}) {
      auto m = pattern(size + stream, false);
      for (std::size_t i = 0; i < m.size(); i += 997) m[i] = std::uint8_t(stream);
      sent[stream].push_back({std::move(m)});
      ++count;
    }
  }
  pair.send(sent);
  const auto got = pair.received(count);
  for (const auto& [stream, messages] : sent) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    auto it = got.find(stream);
    ASSERT_NE(it, got.end()) << "nothing arrived";
    ASSERT_EQ(it->second.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(it->second[i].size(), messages[i].bytes.size()) << "message " << i;
      EXPECT_TRUE(it->second[i] == messages[i].bytes) << "message " << i << " changed";
    }
  }
}

std::vector<ElementPair::Outgoing> blocks(std::size_t count, std::size_t size, bool text = false) {
  std::vector<ElementPair::Outgoing> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({pattern(size, text)});
  return out;
}

// The sending side's retransmission timer fires while its data is outstanding: once because the
// acknowledgements were held up on their way back (late, not lost), once because the data was
// lost. The peer reports the resent chunk of the first as a duplicate, and only that timeout is
// undone.
TEST(SctpElements, OnlyATimeoutTheAcknowledgementsProveSpuriousIsUndone) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  struct Case {
    const char* name;
    int wire_side;  // 1: the acknowledgements' way back, 0: the data's way
    ElementPair::Wire wire;
    bool undone;
  };
  const Case cases[] = {{"acknowledgements held", 1, ElementPair::Wire::Hold, true},
                        {"data dropped", 0, ElementPair::Wire::Drop, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElementPair pair({});
    ASSERT_TRUE(pair.start()) << "the two associations did not come up";
    const auto bulk = blocks(128, 65536);
    std::thread sender([&] { pair.send({{1, bulk}}); });
    pair.received(4);  // the transfer is under way
    const auto before = sctp::stack_counters();
    pair.set_wire(c.wire_side, c.wire);
    const bool fired = velmar::testing::eventually(
        [&] { return sctp::stack_counters().retransmission_timeouts > before.retransmission_timeouts; }, 30s);
    pair.set_wire(c.wire_side, ElementPair::Wire::Pass);
    sender.join();
    ASSERT_TRUE(fired) << "the retransmission timer never fired";
    EXPECT_EQ(pair.received(bulk.size())[1].size(), bulk.size());
    EXPECT_EQ(sctp::stack_counters().timeouts_undone > before.timeouts_undone, c.undone)
        << sctp::describe(sctp::stack_counters() - before);
  }
}

// Side 1 starts seconds after side 0 (its DTLS came up later), and side 0's INITs of that
// time reach it only then: the association's first round trip is still that of the path, not
// the wait, and side 0's path, given up on after so many INIT timeouts, carries its first
// message at once rather than after the library's 30 s heartbeat interval.
TEST(SctpElements, APeerThatStartsSecondsLaterLeavesNoTraceOfTheWait) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({});
  pair.hold_back(1);
  pair.set_wire(0, ElementPair::Wire::Hold);
  const auto before = sctp::stack_counters();
  const auto waited_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.begin());
  // More INIT timeouts than the library allows a path (5) before it takes the path for down.
  ASSERT_TRUE(velmar::testing::eventually(
      [&] { return sctp::stack_counters().init_timeouts >= before.init_timeouts + 6; }, 60s));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waited_from);
  pair.start_side(1);  // its INIT is on its way
  pair.set_wire(0, ElementPair::Wire::Pass);
  ASSERT_TRUE(pair.wait_up()) << "the two associations did not come up";
  auto sock = pair.association(0)->socket();
  ASSERT_TRUE(sock);
  struct sctp_status st {};
  socklen_t len = sizeof st;
  ASSERT_EQ(usrsctp_getsockopt(sock->s, IPPROTO_SCTP, SCTP_STATUS, &st, &len), 0);
  EXPECT_LT(std::chrono::milliseconds(st.sstat_primary.spinfo_srtt), waited / 4)
      << "side 0's round trip counts the " << waited.count() << " ms it waited for side 1";
  const auto first = blocks(1, 1000);
  pair.send({{1, first}});
  // Well short of the heartbeat interval, on the busiest machine.
  const auto sent_at = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.received(1).count(1), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 20s) << "the first message waited for a heartbeat";
}

// Both sides resend their INIT before either hears the other (both ways held up at the start),
// and each then gets the other's INITs before the answers to its own: the association still
// comes up.
TEST(SctpElements, TwoSidesThatBothResentTheirInitComeUp) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({});
  for (int side = 0; side < 2; ++side) pair.set_wire(side, ElementPair::Wire::Hold);
  const auto before = sctp::stack_counters();
  ASSERT_TRUE(pair.begin());
  ASSERT_TRUE(velmar::testing::eventually(
      [&] { return sctp::stack_counters().init_timeouts >= before.init_timeouts + 4; }, 60s));
  for (int side = 0; side < 2; ++side) pair.set_wire(side, ElementPair::Wire::Pass);
  ASSERT_TRUE(pair.wait_up()) << "the two associations did not come up";
  pair.send({{1, blocks(1, 1000)}});
  EXPECT_EQ(pair.received(1).count(1), 1u);
}

// A lossless transfer across a 40 ms round trip, long enough for many retransmission timeouts
// of the sender: its acknowledgements keep coming, each restarting the timer (RFC 4960 6.3.2
// R3), and it never fires.
TEST(SctpElements, ASteadyTransferOnALosslessPathNeverTimesOut) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({.delay = 20ms});
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  const auto bulk = blocks(512, 65536);
  const auto before = sctp::stack_counters();
  pair.send({{1, bulk}});
  EXPECT_EQ(pair.received(bulk.size())[1].size(), bulk.size());
  const auto during = sctp::stack_counters() - before;
  EXPECT_EQ(during.retransmission_timeouts, 0u) << sctp::describe(during);
}

// Texts handed to the association while a bulk transfer fills its queue do not wait behind the
// bulk: the data leaves side 0 only once both are queued, and every text arrives before the
// second bulk message does.
TEST(SctpElements, TextsQueuedBehindABulkTransferOvertakeIt) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({});
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  const auto bulk = blocks(48, 65536);
  const auto texts = blocks(20, 200, true);
  pair.set_wire(0, ElementPair::Wire::Hold);
  pair.send({{1, bulk}});
  pair.send({{3, texts}});
  pair.set_wire(0, ElementPair::Wire::Pass);
  pair.received(bulk.size() + texts.size());
  const auto order = pair.arrival_order();
  std::size_t texts_seen = 0, bulk_before_last_text = 0, bulk_seen = 0;
  for (guint stream : order) {
    if (stream == 3 && ++texts_seen == texts.size()) bulk_before_last_text = bulk_seen;
    if (stream == 1) ++bulk_seen;
  }
  EXPECT_EQ(texts_seen, texts.size());
  EXPECT_LE(bulk_before_last_text, 1u) << "the texts waited behind the bulk messages";
}

// The partial deliveries above, now under 5 % loss each way: the library retransmits while a
// message is handed over in parts, and unordered messages on the same streams, small enough to
// arrive whole meanwhile, are told apart from the message in parts.
TEST(SctpElements, MessagesInPartsAndUnorderedOnesBesideThemSurviveLoss) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({.partial_delivery_point = 16 * 1024, .loss = 0.05});
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  std::map<guint, std::vector<ElementPair::Outgoing>> sent;
  std::size_t count = 0;
  const auto before = sctp::stack_counters();
  for (guint stream : {1u, 4u, 6u}) {
    for (int i = 0; i < 90; ++i) {
      const bool large = i % 3 == 1;
      auto m = pattern(large ? 200'000 + std::size_t(i) * 1000 : 3000 + std::size_t(i), false);
      m[0] = std::uint8_t(stream);
      m[1] = std::uint8_t(i);
      sent[stream].push_back({std::move(m), large});  // the small ones unordered
      ++count;
    }
  }
  pair.send(sent);
  const auto got = pair.received(count);
  const auto during = sctp::stack_counters() - before;
  EXPECT_GT(during.chunks_retransmitted, 0u) << "nothing was lost: " << sctp::describe(during);
  for (const auto& [stream, messages] : sent) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    auto it = got.find(stream);
    ASSERT_NE(it, got.end()) << "nothing arrived";
    ASSERT_EQ(it->second.size(), messages.size());
    // Each arrived once and unchanged; the ordered ones in their order.
    std::vector<int> ordered_seen;
    std::set<int> seen;
    for (const auto& m : it->second) {
      ASSERT_GE(m.size(), 2u);
      const int i = m[1];
      ASSERT_LT(std::size_t(i), messages.size()) << "a message that was never sent";
      EXPECT_TRUE(m == messages[std::size_t(i)].bytes) << "message " << i << " arrived changed (" << m.size()
                                                       << " bytes of " << messages[std::size_t(i)].bytes.size() << ")";
      EXPECT_TRUE(seen.insert(i).second) << "message " << i << " arrived twice";
      if (messages[std::size_t(i)].ordered) ordered_seen.push_back(i);
    }
    EXPECT_TRUE(std::is_sorted(ordered_seen.begin(), ordered_seen.end()));
  }
}

// What the peer sends on a stream reaches the stack (which makes a channel, with threads of
// its own, for every stream it is given) only when the stream is announced (its first message
// a DCEP DATA_CHANNEL_OPEN) or one the stack uses already. A message on any other stream is
// dropped and the stream closed at the peer, once, however many follow; a reset of a stream
// nobody used is told too. Both count as refused channels above.
TEST(SctpElements, OnlyAnnouncedOrUsedStreamsReachTheStack) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({});
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  const std::vector<std::uint8_t> open = {0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 'x'};
  const std::vector<std::uint8_t> data = {'h', 'i'};
  pair.send({{2, {{data}}}});                                                 // a stream side 1 uses
  pair.send({{5, {{open, true, 50}, {data}}}}, true);                         // announced
  pair.send({{7, {{data}, {data}, {data}}}, {8, {{open, true, 53}}}}, true);  // neither (8: not DCEP)
  const auto got = pair.received(3);
  EXPECT_EQ(got.count(2), 1u);
  EXPECT_EQ(got.count(5), 1u);
  EXPECT_EQ(got.at(5).size(), 2u);
  EXPECT_EQ(got.count(7), 0u) << "an unannounced stream reached the stack";
  EXPECT_EQ(got.count(8), 0u) << "a DCEP-like message under another payload id announced a stream";
  ASSERT_TRUE(velmar::testing::eventually([&] { return pair.seen(1).refused.size() >= 2; }, 20s));
  auto seen = pair.seen(1);
  std::sort(seen.refused.begin(), seen.refused.end());
  EXPECT_EQ(seen.refused, (std::vector<guint>{7, 8})) << "each refused stream is told once";
  std::sort(seen.added.begin(), seen.added.end());
  EXPECT_EQ(seen.added, (std::vector<guint>{2, 5}));
  // Side 1 closed the streams it refused: side 0, which sends on them, sees their ends.
  EXPECT_TRUE(velmar::testing::eventually(
      [&] {
        auto removed = pair.seen(0).removed;
        return std::count(removed.begin(), removed.end(), 7u) == 1 &&
               std::count(removed.begin(), removed.end(), 8u) == 1;
      },
      20s));
  // A reset of a stream nobody used: told, and no pad for it.
  const std::uint16_t unused = 11;
  pair.association(0)->reset_outgoing(std::span(&unused, 1));
  EXPECT_TRUE(velmar::testing::eventually(
      [&] {
        auto refused = pair.seen(1).refused;
        return std::count(refused.begin(), refused.end(), 11u) == 1;
      },
      20s));
  seen = pair.seen(1);
  EXPECT_EQ(std::count(seen.added.begin(), seen.added.end(), 11u), 0);
  EXPECT_TRUE(seen.removed.empty());
}

// A reset of every stream ends every stream here, the ones that carried messages and one that
// the stack uses but that never did: as the library sends it (it names each stream, in several
// requests, some of which name only streams nobody used and count as refused: the peer ends
// everything anyway), and as a request that names no stream (RFC 6525: all of them), which is
// what the library hands over for one (the notification is built here as it builds it).
TEST(SctpStreamResets, AResetOfEveryStreamEndsThemAll) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "each stream named" : "no stream named");
    ElementPair pair({});
    ASSERT_TRUE(pair.start()) << "the two associations did not come up";
    pair.send({{1, {{{'a'}}}}, {3, {{{'b'}}}}});
    pair.use_stream(1, 6);
    ASSERT_EQ(pair.received(2).size(), 2u);
    if (listed) {
      pair.association(0)->reset_outgoing({});
    } else {
      std::vector<std::uint8_t> raw(sizeof(struct sctp_stream_reset_event));
      auto* event = reinterpret_cast<struct sctp_stream_reset_event*>(raw.data());
      event->strreset_type = SCTP_STREAM_RESET_EVENT;
      event->strreset_flags = SCTP_STREAM_RESET_INCOMING_SSN;
      event->strreset_length = std::uint32_t(raw.size());
      pair.association(1)->on_notification(*reinterpret_cast<const union sctp_notification*>(raw.data()), raw.size());
    }
    EXPECT_TRUE(velmar::testing::eventually(
        [&] {
          auto removed = pair.seen(1).removed;
          std::sort(removed.begin(), removed.end());
          return removed == std::vector<guint>{1, 3, 6};
        },
        20s))
        << "the streams ended: " << ::testing::PrintToString(pair.seen(1).removed);
    if (!listed) {
      EXPECT_TRUE(pair.seen(1).refused.empty()) << ::testing::PrintToString(pair.seen(1).refused);
    }
  }
}

// Two connections of one process whose encoder and decoder pairs have the same id (the stack
// draws it at random from 65,535) keep an association each: what one carries reaches only its
// own peer.
TEST(SctpElements, PairsWithTheSameIdKeepTheirOwnAssociations) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair first({.first_id = 9000});
  ElementPair second({.first_id = 9000});
  ASSERT_TRUE(first.start()) << "the first pair did not come up";
  ASSERT_TRUE(second.start()) << "the second pair did not come up";
  EXPECT_NE(first.association(0), second.association(0));
  first.send({{1, {{{'1', 's', 't'}}}}});
  second.send({{1, {{{'2', 'n', 'd'}}}}});
  const auto a = first.received(1);
  const auto b = second.received(1);
  ASSERT_EQ(a.count(1), 1u);
  ASSERT_EQ(b.count(1), 1u);
  EXPECT_EQ(a.at(1), (std::vector<std::vector<std::uint8_t>>{{'1', 's', 't'}}));
  EXPECT_EQ(b.at(1), (std::vector<std::vector<std::uint8_t>>{{'2', 'n', 'd'}}));
}

// A message above the size we announce is dropped whole, whether the library hands it over at
// once or in parts, and its stream ends at both sides (a reset each way) instead of going on
// with a gap nobody sees: what came before it arrives, what follows it on that stream does not
// and counts as nothing refused, and the other streams go on.
TEST(SctpElements, AMessageAboveTheAnnouncedSizeEndsItsStream) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  for (std::uint32_t point : {0u, 256u * 1024}) {
    SCOPED_TRACE(point ? "handed over in parts" : "handed over at once");
    ElementPair pair({.partial_delivery_point = point});
    ASSERT_TRUE(pair.start()) << "the two associations did not come up";
    auto largest = pattern(sctp::kLargestMessage, false);
    auto above = pattern(sctp::kLargestMessage + 1, false);
    above[0] = 0xAB;
    const std::vector<std::uint8_t> after = {'a', 'f', 't', 'e', 'r'};
    pair.send({{1, {{largest}, {above}, {after}}}});
    EXPECT_TRUE(velmar::testing::eventually(
        [&] {
          const auto removed = pair.seen(1).removed;
          return std::count(removed.begin(), removed.end(), 1u) == 1;
        },
        20s))
        << "the receiver's stream did not end";
    EXPECT_TRUE(velmar::testing::eventually(
        [&] {
          const auto removed = pair.seen(0).removed;
          return std::count(removed.begin(), removed.end(), 1u) == 1;
        },
        20s))
        << "the sender was not told (its stream was not reset)";
    pair.send({{2, {{after}}}});
    const auto got = pair.received(2);
    ASSERT_EQ(got.count(1), 1u);
    ASSERT_EQ(got.at(1).size(), 1u) << "a message after the one above the size arrived on its stream";
    EXPECT_TRUE(got.at(1)[0] == largest);
    ASSERT_EQ(got.count(2), 1u) << "the other stream stopped";
    EXPECT_EQ(got.at(2), (std::vector<std::vector<std::uint8_t>>{after}));
    EXPECT_TRUE(pair.seen(0).refused.empty() && pair.seen(1).refused.empty());
  }
}

// A standard peer (libwebrtc for Node, or Chromium) offers a channel that we answer, and
// echoes each message back: every size arrives whole at it (it tells what it received) and back
// at us.
struct StandardPeerKind {
  const char* name;
  const char* script;   // under tests/remote_control/transport
  const char* modules;  // the folder whose node_modules the script loads from
  const char* needs;    // a file there without which the peer cannot run
};

class StandardPeer : public ::testing::TestWithParam<StandardPeerKind> {};

const StandardPeerKind kLibwebrtc{"libwebrtc", "standard_peer.mjs", "bench/webrtc-anchor",
                                  "node_modules/@roamhq/wrtc-linux-x64/wrtc.node"};
const StandardPeerKind kChromium{"Chromium", "chromium_peer.mjs", "web", "node_modules/playwright-core/package.json"};

// Why the peer cannot run here; empty when it can.
std::string missing_for(const StandardPeerKind& kind) {
  const std::filesystem::path modules = std::filesystem::path(VELMAR_SOURCE_DIR) / kind.modules;
  if (!std::filesystem::exists(modules / kind.needs))
    return std::string(kind.needs) + " is not installed (cd " + kind.modules + " && npm ci)";
  if (kind.name == std::string("Chromium") && ::access("/usr/bin/chromium", X_OK) != 0)
    return "Debian's chromium is not installed";
  return {};
}

struct AnsweredPeer {
  std::unique_ptr<velmar::testing::ChildProcess> peer;
  std::shared_ptr<PeerTransport> host;
  DataChannelPtr channel;  // the one the peer opened, open
};

// Starts the standard peer (with its ACTIONS, when given) in its own process and answers its
// offer as the host, up to the peer's channel open.
AnsweredPeer answer_standard_peer(support::Runtime& rt, const StandardPeerKind& kind, const std::filesystem::path& dir,
                                  const std::string& actions = "") {
  const std::filesystem::path source = VELMAR_SOURCE_DIR;
  std::string node;
  for (const char* d : {"/usr/bin", "/usr/local/bin"})
    if (node.empty() && ::access((std::string(d) + "/node").c_str(), X_OK) == 0) node = std::string(d) + "/node";
  if (node.empty()) throw std::runtime_error("node is needed for this test");
  std::vector<std::string> args = {(source / "tests/remote_control/transport" / kind.script).string(),
                                   (source / kind.modules).string(), dir.string(), std::string(kControlChannelLabel)};
  if (!actions.empty()) args.push_back(actions);
  AnsweredPeer a;
  a.peer = velmar::testing::ChildProcess::spawn(node, args);
  if (!a.peer) throw std::runtime_error("the standard peer did not start");
  a.host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  if (!velmar::testing::eventually([&] { return std::filesystem::exists(dir / "offer.sdp"); }, 60s))
    throw std::runtime_error("no offer from the standard peer: " + a.peer->read_rest(1s));
  rt.block_on(must_ok(a.host->apply_remote_offer(velmar::testing::read_text_file(dir / "offer.sdp"))));
  rt.block_on(must_ok(a.host->create_local_answer()));
  rt.block_on(must_ok(a.host->wait_ice_gathering_complete()));
  {
    std::ofstream(dir / "answer.tmp") << must(rt.block_on(a.host->local_description_sdp()));
    std::filesystem::rename(dir / "answer.tmp", dir / "answer.sdp");
  }
  auto arrived = rt.block_on(support::with_timeout(30s, a.host->next_control_channel()));
  if (!arrived || !*arrived) throw std::runtime_error("the standard peer's channel did not arrive");
  a.channel = **arrived;
  if (!rt.block_on(a.channel->wait_open(30s))) throw std::runtime_error("the standard peer's channel did not open");
  return a;
}

// Lets the standard peer run its actions.
void start_actions(const std::filesystem::path& dir) { std::ofstream(dir / "go") << "go"; }

TEST_P(StandardPeer, MessagesOfEverySizeCrossWholeBothWays) {
  const auto& kind = GetParam();
  if (auto why = missing_for(kind); !why.empty()) GTEST_SKIP() << why;
  velmar::testing::TempDir dir;
  support::Runtime rt{4};
  auto [peer, host, channel] = answer_standard_peer(rt, kind, dir.path());
  // The next message back, counting the channel's notices that it opened on the way.
  int opens = 0;
  const auto next_message_back = [&, ch = channel] {
    for (;;) {
      auto ev = rt.block_on(support::with_timeout(20s, ch->next_event()));
      if (!ev || !*ev) throw std::runtime_error("no message back");
      if ((*ev)->kind == DataChannelEvent::Kind::Open) ++opens;
      if ((*ev)->kind == DataChannelEvent::Kind::Message) return std::move(**ev);
    }
  };

  struct Case {
    std::size_t size;
    bool text;
  };
  const Case cases[] = {{1, false},     {1, true},       {65536, false},  {65536, true},
                        {133120, true}, {133120, false}, {262144, false}, {262144, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.text ? " text" : " binary"));
    const auto sent = pattern(c.size, c.text);
    auto r = c.text ? rt.block_on(channel->send_text(std::string(sent.begin(), sent.end())))
                    : rt.block_on(channel->send_binary(sent));
    ASSERT_TRUE(r) << display_message(r.error());
    // At the peer: one message of this size and kind.
    std::optional<std::string> line;
    do {
      line = peer->read_line(30s);
      ASSERT_TRUE(line) << "the standard peer told nothing more";
    } while (line->find("\"bytes\"") == std::string::npos);
    auto told = support::parse_json_strict(*line);
    ASSERT_TRUE(told && told->is_object()) << *line;
    EXPECT_EQ(told->value("bytes", std::size_t(0)), c.size) << *line;
    EXPECT_EQ(told->value("kind", std::string()), c.text ? "text" : "binary") << *line;
    EXPECT_EQ(told->value("label", std::string()), channel->label()) << *line;
    // Back here: the same message, whole.
    auto got = next_message_back();
    EXPECT_EQ(got.is_text, c.text);
    EXPECT_EQ(got.payload.size(), c.size);
    EXPECT_TRUE(got.payload == sent);
  }
  EXPECT_EQ(opens, 1) << "the channel told the session it opened more than once";
  rt.block_on(host->close());
}

// A standard peer that closes its connection (pc.close()) aborts the SCTP association and
// closes DTLS, while its ICE stays connected for seconds more: the connection reports closed
// here at once, with what the peer said, rather than after the peer's silence.
TEST_P(StandardPeer, APeersCloseEndsTheConnectionWithItsReason) {
  const auto& kind = GetParam();
  if (auto why = missing_for(kind); !why.empty()) GTEST_SKIP() << why;
  velmar::testing::TempDir dir;
  support::Runtime rt{4};
  auto [peer, host, channel] = answer_standard_peer(rt, kind, dir.path(), R"([{"close": true}])");
  const auto asked = std::chrono::steady_clock::now();
  start_actions(dir.path());
  bool closed = false;
  while (!closed) {
    auto state = rt.block_on(support::with_timeout(10s, host->next_connection_state()));
    ASSERT_TRUE(state && *state) << "the connection did not report closed";
    closed = **state == PeerConnectionState::Closed;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  // Its DTLS close may come first; the association's word follows at once.
  const std::string abort = "对端中止了 SCTP 关联（ABORT: Close called）";
  EXPECT_TRUE(velmar::testing::eventually([&] { return host->peer_end_reason() == abort; }, 5s))
      << host->peer_end_reason().value_or("(no reason)");
  std::printf("%s: closed %lld ms after the peer was asked to close (its start included)\n", kind.name,
              static_cast<long long>(took.count()));
  rt.block_on(host->close());
}

INSTANTIATE_TEST_SUITE_P(Peers, StandardPeer, ::testing::Values(kLibwebrtc, kChromium),
                         [](const ::testing::TestParamInfo<StandardPeerKind>& p) { return std::string(p.param.name); });

// A text with U+0000 in it, which the stack would hand over cut at the NUL, arrives as a
// refusal in its place (no failure of the channel); the channel goes on. Each host channel tells the session once that
// it is open.
TEST(StandardPeerTexts, ATextWithNulIsRefusedNotShortened) {
  if (auto why = missing_for(kLibwebrtc); !why.empty()) GTEST_SKIP() << why;
  velmar::testing::TempDir dir;
  support::Runtime rt{4};
  const support::Json actions = support::Json::array({{{"text", std::string("ab\0cd", 5)}}, {{"text", "after"}}});
  auto [peer, host, channel] = answer_standard_peer(rt, kLibwebrtc, dir.path(), actions.dump());
  start_actions(dir.path());
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "message after") {
    auto ev = rt.block_on(support::with_timeout(20s, channel->next_event()));
    ASSERT_TRUE(ev && *ev) << "seen: " << ::testing::PrintToString(seen);
    const auto& e = **ev;
    if (e.kind == DataChannelEvent::Kind::Open) seen.push_back("open");
    if (e.kind == DataChannelEvent::Kind::Error) seen.push_back("error " + e.error);
    if (e.kind == DataChannelEvent::Kind::Refused) seen.push_back("refused " + e.error);
    if (e.kind == DataChannelEvent::Kind::Message)
      seen.push_back("message " + std::string(e.payload.begin(), e.payload.end()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "refused " + std::string(kTextWithNulText), "message after"}));
  // Nor does a text with one go out shortened.
  auto sent = rt.block_on(channel->send_text(std::string("ab\0cd", 5)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), kTextWithNulText);
  rt.block_on(host->close());
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A standard peer that opens channels negotiated out of band (announced by no message) and
// sends on each, or only closes them: the stack makes no channel for their streams (each would
// cost a thread and buffers), and sending on more than kMaxRefusedDataChannels of them ends the
// connection like refused channels do.
TEST(StandardPeerStreams, UnannouncedStreamsCostNothingAndTooManyEndTheConnection) {
  if (auto why = missing_for(kLibwebrtc); !why.empty()) GTEST_SKIP() << why;
  for (const int messages : {1, 0}) {
    SCOPED_TRACE(messages ? "a message on each" : "only a close");
    velmar::testing::TempDir dir;
    support::Runtime rt{4};
    constexpr int kStreams = 200;
    const support::Json actions =
        support::Json::array({{{"negotiated", 100}, {"count", kStreams}, {"messages", messages}}});
    auto [peer, host, channel] = answer_standard_peer(rt, kLibwebrtc, dir.path(), actions.dump());
    const std::size_t threads_before = thread_count();
    start_actions(dir.path());
    std::optional<std::string> line;
    do {
      line = peer->read_line(60s);
      ASSERT_TRUE(line) << "the standard peer did not finish";
    } while (line->find("\"done\"") == std::string::npos);
    if (messages) {
      // The connection ended: the host's channel ends.
      bool ended = false;
      while (auto ev = rt.block_on(support::with_timeout(20s, channel->next_event()))) {
        if (!*ev || (*ev)->kind == DataChannelEvent::Kind::Close) {
          ended = true;
          break;
        }
      }
      EXPECT_TRUE(ended) << "the host's channel stayed open";
    }
    const std::size_t threads_after = thread_count();
    EXPECT_LT(threads_after, threads_before + kStreams / 10) << "threads before: " << threads_before;
    std::printf("threads: %zu before the %d streams, %zu after\n", threads_before, kStreams, threads_after);
    rt.block_on(host->close());
  }
}

// Channels closed in the same moment each reset their stream (one reset waits for the one
// before it): every channel ends at the peer, after its last message.
TEST(SctpStreamResets, ChannelsClosedTogetherAllEndAtThePeerAfterTheirMessages) {
  support::Runtime rt{4};
  auto controller = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller));
  auto host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  rt.block_on(negotiate(controller, host));
  auto at_host = rt.block_on(host_channels(host));
  const auto& created = controller->created_data_channels();
  rt.block_on(wait_all_open(created));
  for (const auto& ch : created) ASSERT_TRUE(rt.block_on(ch->send_text("last on " + ch->label())));
  for (const auto& ch : created) ch->close();
  for (const auto& ch : at_host) {
    SCOPED_TRACE(ch->label());
    EXPECT_EQ(rt.block_on(next_message(ch)).payload.size(), std::string("last on " + ch->label()).size());
    bool closed = false;
    while (auto ev = rt.block_on(support::with_timeout(20s, ch->next_event()))) {
      if (!*ev) break;
      if ((*ev)->kind == DataChannelEvent::Kind::Close) closed = true;
    }
    EXPECT_TRUE(closed) << "the channel did not end at the peer";
  }
  rt.block_on(controller->close());
  rt.block_on(host->close());
}

constexpr const char* kLossyChild = "VELMAR_TEST_LOSSY_SCTP_CHILD";

// Inside a network namespace that drops 3 % of all UDP packets each way (the test runs itself
// again there, so that every thread of the peers lives in it): a transfer on the file channel
// arrives complete and unchanged.
TEST(SctpOverLossyNetwork, ATransferArrivesCompleteAtThreePercentLoss) {
  if (std::getenv(kLossyChild) == nullptr) {
    if (!velmar::testing::run_quietly("unshare -n true"))
      GTEST_SKIP() << "network namespaces cannot be made here (unshare -n)";
    ASSERT_TRUE(velmar::testing::run_quietly("command -v nft")) << "nft (Debian's nftables) is needed for this test";
    const std::string command = std::string(kLossyChild) + "=1 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=SctpOverLossyNetwork.ATransferArrivesCompleteAtThreePercentLoss";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the run inside the lossy namespace failed (its output is above)";
    return;
  }
  const auto error = velmar::testing::enter_lossy_network(3);
  ASSERT_TRUE(error.empty()) << error;

  support::Runtime rt{4};
  auto controller = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller));
  auto host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  // UDP only, so that the whole transfer meets the loss rule.
  auto udp_only = [](std::string sdp) {
    std::string out;
    for (std::size_t at = 0; at < sdp.size();) {
      const std::size_t end = std::min(sdp.find('\n', at), sdp.size() - 1) + 1;
      const std::string line = sdp.substr(at, end - at);
      std::string lower = line;
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (!(line.starts_with("a=candidate:") && lower.find(" tcp ") != std::string::npos)) out += line;
      at = end;
    }
    return out;
  };
  rt.block_on(negotiate(controller, host, udp_only, udp_only));
  auto at_host = rt.block_on(host_channels(host));
  const auto& created = controller->created_data_channels();
  rt.block_on(wait_all_open(created));

  constexpr std::size_t kMessages = 128, kMessageBytes = 65536;
  const std::vector<std::uint8_t> key = {'s', 'c', 't', 'p'};
  std::vector<std::uint8_t> sent_all, got_all;
  auto send_all = [&]() -> Awaitable<void> {
    for (std::size_t i = 0; i < kMessages; ++i) {
      auto m = pattern(kMessageBytes, false);
      m[0] = std::uint8_t(i);
      m[1] = std::uint8_t(i >> 8);
      sent_all.insert(sent_all.end(), m.begin(), m.end());
      co_await must_ok(created[2]->send_binary(std::move(m)));
    }
  };
  auto receive_all = [&]() -> Awaitable<void> {
    while (got_all.size() < kMessages * kMessageBytes) {
      auto m = co_await next_message(at_host[2]);
      got_all.insert(got_all.end(), m.payload.begin(), m.payload.end());
    }
  };
  auto receiving = support::spawn(rt.executor(), receive_all());
  rt.block_on(send_all());
  rt.block_on(receiving.join());
  const auto dropped = velmar::testing::lossy_network_dropped();
  // About 7,000 packets carry the transfer: 3 % of them is well above this.
  EXPECT_GT(dropped, 100u) << "the loss rule hardly applied";
  EXPECT_EQ(got_all.size(), sent_all.size());
  EXPECT_EQ(support::hmac_sha256(key, got_all), support::hmac_sha256(key, sent_all));
  std::printf("lossy transfer: %zu bytes checked, %llu UDP packets dropped, %s\n", got_all.size(), dropped,
              sctp::describe(sctp::stack_counters()).c_str());
  rt.block_on(controller->close());
  rt.block_on(host->close());
}

constexpr const char* kLinkChild = "VELMAR_TEST_SCTP_LINK_CHILD";

// Runs the current test again in a child process, which makes its namespaces while it has only
// its first thread (as unshare and setns need): the test's outcome is the child's, or a skip
// where namespaces cannot be made. Called outside that child (kLinkChild unset).
void run_in_link_child() {
  if (!velmar::testing::run_quietly("unshare -n true")) GTEST_SKIP() << "network namespaces cannot be made here";
  for (const char* tool : {"nft", "vde_switch", "wirefilter"})
    ASSERT_TRUE(velmar::testing::run_quietly(std::string("command -v ") + tool))
        << tool << " (Debian's nftables and vde2) is needed for this test";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = std::string(kLinkChild) + "=1 /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=" + info->test_suite_name() + "." + info->name();
  EXPECT_EQ(std::system(command.c_str()), 0) << "the run across the link failed (its output is above)";
}

WebRtcTransportConfig config_at(const char* address) {
  auto c = loopback_config();
  c.udp_bind_addresses = {std::string(address) + ":0"};
  return c;
}

// Across a link of 100 ms round trip between two network namespaces, a peer in each (so that
// every thread of each peer lives on its side), each side dropping the given share of its
// incoming UDP: a bulk transfer on the file channel arrives whole and unchanged, and texts sent
// on the control channel right after the bulk was handed over arrive whole and in order, each
// within a few round trips and what the resends made while it was on its way cost, not behind
// the bulk (which takes seconds).
class SctpAcrossADelayedLink : public ::testing::TestWithParam<int> {};

TEST_P(SctpAcrossADelayedLink, ABulkTransferArrivesWholeAndTextsPassIt) {
  const int loss = GetParam();
  if (std::getenv(kLinkChild) == nullptr) return run_in_link_child();
  velmar::testing::DelayedLink link;
  velmar::testing::make_delayed_link(link, 100, loss);
  ASSERT_TRUE(link.error.empty()) << link.error;
  ASSERT_TRUE(link.enter(link.second));
  support::Runtime host_rt{4};
  ASSERT_TRUE(link.enter(link.first));
  support::Runtime rt{4};
  auto controller =
      rt.block_on(make_peer(config_at(velmar::testing::DelayedLink::kFirstAddress), SignalingRole::Controller));
  auto host = host_rt.block_on(make_peer(config_at(velmar::testing::DelayedLink::kSecondAddress), SignalingRole::Host));
  rt.block_on(negotiate(controller, host));
  auto at_host = rt.block_on(host_channels(host));
  const auto& created = controller->created_data_channels();
  rt.block_on(wait_all_open(created));

  // The round trip as the channels see it, the link's and what the machine adds to it at the
  // moment: the middle one of a few texts there and back before the bulk (at 1 % loss one of
  // them may wait for its resend).
  constexpr int kPings = 5;
  auto echo_pings = [&]() -> Awaitable<void> {
    for (int i = 0; i < kPings; ++i) {
      auto m = co_await next_message(at_host[0]);
      co_await must_ok(at_host[0]->send_text(std::string(m.payload.begin(), m.payload.end())));
    }
  };
  auto echoing = support::spawn(host_rt.executor(), echo_pings());
  auto pings = [&]() -> Awaitable<std::chrono::steady_clock::duration> {
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < kPings; ++i) {
      const auto at = std::chrono::steady_clock::now();
      co_await must_ok(created[0]->send_text("ping " + std::to_string(i)));
      co_await next_message(created[0]);
      took.push_back(std::chrono::steady_clock::now() - at);
    }
    std::ranges::sort(took);
    co_return took[kPings / 2];
  };
  const auto round_trip = rt.block_on(pings());
  ASSERT_TRUE(host_rt.block_on(echoing.join()));

  const std::size_t messages = loss > 0 ? 32 : 64, texts = 20;
  std::mutex mutex;
  std::string order;  // 'b' for a bulk message, 't' for a text, as they arrived
  std::vector<std::uint8_t> bulk_sent, bulk_got;
  std::vector<std::string> texts_sent, texts_got;
  // Each text's send and arrival, with the stack's counters at each.
  struct Moment {
    std::chrono::steady_clock::time_point at;
    sctp::StackCounters counters;
  };
  std::vector<Moment> text_sent_at, text_arrived_at;
  auto now = [] { return Moment{std::chrono::steady_clock::now(), sctp::stack_counters()}; };
  std::chrono::steady_clock::time_point bulk_done_at{};
  auto receive_bulk = [&]() -> Awaitable<void> {
    while (bulk_got.size() < messages * 65536) {
      // Waited for while packets arrive: on a starved machine the link loses packets, and the
      // bulk's resends (timers at most 1 s apart) take as long as they take.
      auto m = co_await next_message(at_host[2], *host);
      std::lock_guard lock(mutex);
      bulk_got.insert(bulk_got.end(), m.payload.begin(), m.payload.end());
      order += 'b';
      bulk_done_at = std::chrono::steady_clock::now();
    }
  };
  auto receive_texts = [&]() -> Awaitable<void> {
    while (texts_got.size() < texts) {
      auto m = co_await next_message(at_host[0], *host);
      const auto arrived = now();
      std::lock_guard lock(mutex);
      texts_got.emplace_back(m.payload.begin(), m.payload.end());
      text_arrived_at.push_back(arrived);
      order += 't';
    }
  };
  auto bulk_arrival = support::spawn(host_rt.executor(), receive_bulk());
  auto text_arrival = support::spawn(host_rt.executor(), receive_texts());
  auto send_all = [&]() -> Awaitable<void> {
    for (std::size_t i = 0; i < messages; ++i) {
      auto m = pattern(65536, false);
      m[0] = std::uint8_t(i);
      bulk_sent.insert(bulk_sent.end(), m.begin(), m.end());
      co_await must_ok(created[2]->send_binary(std::move(m)));
    }
    {
      // What arrived before the texts were sent did not hold them back.
      std::lock_guard lock(mutex);
      order += '|';
    }
    for (std::size_t i = 0; i < texts; ++i) {
      texts_sent.push_back("{\"type\":\"INPUT\",\"n\":" + std::to_string(i) + ",\"p\":\"" + std::string(160, 'x') +
                           "\"}");
      text_sent_at.push_back(now());
      co_await must_ok(created[0]->send_text(texts_sent.back()));
    }
  };
  const auto bulk_started_at = std::chrono::steady_clock::now();
  rt.block_on(send_all());
  auto stalled = [&] {
    std::lock_guard lock(mutex);
    return std::to_string(bulk_got.size()) + " of " + std::to_string(messages * 65536) + " bytes, " +
           std::to_string(texts_got.size()) + " texts, order " + order + ", link dropped " +
           std::to_string(link.dropped()) + ", " + sctp::describe(sctp::stack_counters());
  };
  ASSERT_TRUE(host_rt.block_on(bulk_arrival.join())) << stalled();
  ASSERT_TRUE(host_rt.block_on(text_arrival.join())) << stalled();
  const std::vector<std::uint8_t> key = {'l', 'i', 'n', 'k'};
  EXPECT_EQ(bulk_got.size(), bulk_sent.size());
  EXPECT_EQ(support::hmac_sha256(key, bulk_got), support::hmac_sha256(key, bulk_sent));
  EXPECT_EQ(texts_got, texts_sent);
  // A text goes in the first room the window has (the bulk filled it), behind at most the
  // packets already paced onto the link, and crosses it: within a round trip or two. What was
  // resent while it was on its way delays it: its own packet, lost, waits for the peer's reports
  // of it missing (about a round trip) or a retransmission timer (at most 1 s); the bulk's
  // resends go before it and take the link as long as their bytes take at the bulk's rate (twice
  // that: the window was cut). A starved machine's lossless link loses packets too (full socket
  // buffers), and those resends count alike. Held behind the bulk, a text waits for the rest of it.
  constexpr auto kLongestResendTimer = std::chrono::seconds(1);
  constexpr double kBytesPerChunk = 1200;  // a resent chunk's packet
  auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const double bulk_bytes_per_second =
      double(bulk_got.size()) / std::chrono::duration<double>(bulk_done_at - bulk_started_at).count();
  ASSERT_EQ(text_arrived_at.size(), texts);
  std::chrono::steady_clock::duration longest_delay{};
  for (std::size_t i = 0; i < texts; ++i) {
    const auto delay = text_arrived_at[i].at - text_sent_at[i].at;
    const auto resent = text_arrived_at[i].counters - text_sent_at[i].counters;
    const auto carrying_resends =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
            2 * kBytesPerChunk * double(resent.chunks_retransmitted) / bulk_bytes_per_second));
    const auto allowed = (resent.fast_retransmissions > 0 ? 4 : 3) * round_trip + carrying_resends +
                         std::int64_t(resent.retransmission_timeouts) * kLongestResendTimer;
    longest_delay = std::max(longest_delay, delay);
    if (delay > allowed) {
      ADD_FAILURE() << "text " << i << " took " << ms(delay) << " ms at a round trip of " << ms(round_trip)
                    << " ms, with " << resent.chunks_retransmitted << " chunks resent on its way ("
                    << resent.retransmission_timeouts << " timeouts) at " << long(bulk_bytes_per_second / 1024)
                    << " KiB/s of bulk: it waited behind the bulk: " << order;
      break;
    }
  }
  if (loss > 0) {
    EXPECT_GT(link.dropped(), 0u) << "the loss rule never applied";
  }
  std::printf("round trip %lld ms, the longest text %lld ms\n", ms(round_trip), ms(longest_delay));
  std::printf("across the link at %d %% loss: %zu bytes and %zu texts checked, arrival order %s, %s\n", loss,
              bulk_got.size(), texts_got.size(), order.c_str(), sctp::describe(sctp::stack_counters()).c_str());
  rt.block_on(controller->close());
  host_rt.block_on(host->close());
}

INSTANTIATE_TEST_SUITE_P(Loss, SctpAcrossADelayedLink, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "Percent"; });

// A send waits while the channel's buffer drains, however long a slow path takes to carry it
// down to the low mark, as long as it drains: across a link of 1 MiB/s the 3 MiB from the high
// to the low mark take 3 s, past the peers' 2 s limit on a buffer that does not drain, and every
// send still goes through and every byte arrives. Once the link is cut, the buffer stops
// draining and a send fails after that limit.
TEST(DataChannelOnASlowLink, SendsWaitAsLongAsTheBufferDrains) {
  if (std::getenv(kLinkChild) == nullptr) return run_in_link_child();
  velmar::testing::DelayedLink link;
  velmar::testing::make_delayed_link(link, 40, 0, 1024 * 1024);
  ASSERT_TRUE(link.error.empty()) << link.error;
  PeerTransportOptions options;
  options.send_drain_timeout = 2s;
  ASSERT_TRUE(link.enter(link.second));
  support::Runtime host_rt{4};
  ASSERT_TRUE(link.enter(link.first));
  support::Runtime rt{4};
  auto controller = rt.block_on(
      make_peer(config_at(velmar::testing::DelayedLink::kFirstAddress), SignalingRole::Controller, options));
  auto host = host_rt.block_on(
      make_peer(config_at(velmar::testing::DelayedLink::kSecondAddress), SignalingRole::Host, options));
  rt.block_on(negotiate(controller, host));
  auto at_host = rt.block_on(host_channels(host));
  const auto& created = controller->created_data_channels();
  rt.block_on(wait_all_open(created));

  // Past the association's send buffer (8 MiB) and the channel's high mark (4 MiB) behind it.
  constexpr std::size_t kMessages = 14 * 16, kMessageBytes = 65536;
  std::vector<std::uint8_t> got;
  auto receive_all = [&]() -> Awaitable<void> {
    while (got.size() < kMessages * kMessageBytes) {
      auto m = co_await next_message(at_host[2]);
      got.insert(got.end(), m.payload.begin(), m.payload.end());
    }
  };
  auto receiving = support::spawn(host_rt.executor(), receive_all());
  std::vector<std::uint8_t> sent;
  bool waited = false;
  auto send_all = [&]() -> Awaitable<void> {
    for (std::size_t i = 0; i < kMessages; ++i) {
      auto m = pattern(kMessageBytes, false);
      m[0] = std::uint8_t(i);
      sent.insert(sent.end(), m.begin(), m.end());
      waited = waited || created[2]->buffered_amount() > 4 * 1024 * 1024;
      co_await must_ok(created[2]->send_binary(std::move(m)));
    }
  };
  rt.block_on(send_all());
  ASSERT_TRUE(host_rt.block_on(receiving.join()));
  EXPECT_TRUE(waited) << "the channel's buffer never reached its high mark";
  const std::vector<std::uint8_t> key = {'s', 'l', 'o', 'w'};
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(support::hmac_sha256(key, got), support::hmac_sha256(key, sent));

  for (int ns : {link.first, link.second}) {
    ASSERT_TRUE(link.enter(ns));
    ASSERT_TRUE(velmar::testing::run_quietly(
        "nft add table inet cut && nft add chain inet cut input '{ type filter hook input priority -20; }' && "
        "nft add rule inet cut input meta l4proto udp drop"));
  }
  ASSERT_TRUE(link.enter(link.first));
  auto send_until_refused = [&]() -> Awaitable<std::string> {
    for (;;) {
      auto r = co_await created[2]->send_binary(pattern(kMessageBytes, false));
      if (!r) co_return display_message(r.error());
    }
  };
  EXPECT_NE(rt.block_on(send_until_refused()).find("数据通道发送缓冲长时间未排空"), std::string::npos);
  rt.block_on(controller->close());
  host_rt.block_on(host->close());
}

}  // namespace
}  // namespace velmar::remote_control
