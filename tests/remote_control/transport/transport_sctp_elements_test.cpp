// The data channels' SCTP elements on their own: two of our encoder and decoder pairs joined
// pad to pad, as the stack builds them, exchange messages of every size whole, through partial
// deliveries, loss, held-up handshakes and stream resets.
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
#include "testing/byte_pattern.hpp"
#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/lossy_network.hpp"
#include "testing/peer_transport_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::remote_control {
namespace {

using namespace testing;
using support::Awaitable;
using velmar::testing::pattern;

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

  GstElement* encoder(int side) const { return enc_[side]; }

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

// A still association that asks for a heartbeat each second both ways (a session's) lets the
// timer thread rest: its heartbeats and their answers leave the last packet that keeps the timers
// at their full rate where it was, and a message moves it on.
TEST(SctpElements, HeartbeatsAloneLeaveTheTimersAtRest) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({});
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  for (int side = 0; side < 2; ++side) pair.association(side)->hold_heartbeats(true);
  const auto received = [] { return sctp::stack_counters().packets_received; };
  const auto more = [&](std::uint64_t packets) {
    const auto until = received() + packets;
    return velmar::testing::eventually([&] { return received() >= until; }, 20s);
  };
  // The handshake's last packets are through once the first heartbeats are.
  ASSERT_TRUE(more(2)) << "no heartbeats";
  const auto quiet = sctp::internal::last_timer_packet();
  ASSERT_TRUE(more(4)) << "no heartbeats";
  EXPECT_EQ(sctp::internal::last_timer_packet(), quiet) << "a heartbeat brought the timers' full rate back";
  pair.send({{1, {{{'a'}}}}});
  EXPECT_EQ(pair.received(1).at(1).size(), 1u);
  EXPECT_GT(sctp::internal::last_timer_packet(), quiet);
}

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

// The encoder's "progress" tells what the peer has acknowledged of what the association took
// (not what it still holds for the peer), the chunks still unacknowledged, and what arrived from
// the peer: with the acknowledgements held up on their way back, the data sent stays
// unacknowledged, and once they pass it is all acknowledged, and all arrived at the peer.
TEST(SctpElements, ProgressTellsWhatThePeerAcknowledgedAndWhatArrived) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair({});
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  struct Progress {
    guint chunks = 0;
    guint64 acknowledged = 0, received = 0;
  };
  const auto progress = [&](int side) {
    GstStructure* raw = nullptr;
    g_signal_emit_by_name(pair.encoder(side), "progress", &raw);
    Progress p;
    EXPECT_NE(raw, nullptr);
    if (!raw) return p;
    EXPECT_TRUE(gst_structure_get(raw, "unacknowledged-chunks", G_TYPE_UINT, &p.chunks, "acknowledged-bytes",
                                  G_TYPE_UINT64, &p.acknowledged, "received-bytes", G_TYPE_UINT64, &p.received,
                                  nullptr));
    gst_structure_free(raw);
    return p;
  };
  const auto bulk = blocks(16, 65536);
  const guint64 bytes = 16 * 65536;
  pair.set_wire(1, ElementPair::Wire::Hold);
  pair.send({{1, bulk}});  // into the send buffer, which holds it whole
  ASSERT_TRUE(velmar::testing::eventually([&] { return progress(0).chunks > 0; }, 20s)) << "nothing went out";
  EXPECT_LT(progress(0).acknowledged, bytes) << "acknowledged while the acknowledgements were held";
  pair.set_wire(1, ElementPair::Wire::Pass);
  EXPECT_TRUE(velmar::testing::eventually(
      [&] {
        const Progress p = progress(0);
        return p.acknowledged >= bytes && p.chunks == 0;
      },
      30s))
      << progress(0).acknowledged << " bytes acknowledged, " << progress(0).chunks << " chunks unacknowledged";
  EXPECT_EQ(pair.received(bulk.size()).at(1).size(), bulk.size());
  EXPECT_GE(progress(1).received, bytes);
  EXPECT_EQ(progress(1).acknowledged, 0u) << "side 1 sent nothing";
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
  {
    const auto in = sctp::internal::enter_library();
    ASSERT_EQ(usrsctp_getsockopt(sock->s, IPPROTO_SCTP, SCTP_STATUS, &st, &len), 0);
  }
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

// A stream whose channel the peer has ended carries a new one (RFC 8831): the new channel's
// open, and what follows it, wait until the stack has let the old channel go (the encoder's
// "stream-released"), and then reach it in order, on a pad of its own. A peer that sends more
// than the decoder holds meanwhile has the stream refused, as a stream never announced; one that
// ends the new channel first leaves nothing behind, and has its end answered.
TEST(SctpStreamResets, AnEndedStreamCarriesANewChannelOnceTheStackHasLetTheOldOneGo) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  struct Row {
    const char* name;
    std::size_t messages;  // behind the new channel's open
    bool ended_again;      // the peer resets the stream again before the release
  };
  const Row rows[] = {{"a new channel", 3, false},
                      {"more than the decoder holds", 64, false},
                      {"a new channel that the peer ends at once", 3, true}};
  const std::vector<std::uint8_t> open = {0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 'x'};
  const guint stream = 5;
  const std::uint16_t id = stream;
  const auto count = [&](const std::vector<guint>& streams) {
    return std::count(streams.begin(), streams.end(), stream);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ElementPair pair({});
    ASSERT_TRUE(pair.start()) << "the two associations did not come up";
    pair.send({{stream, {{open, true, 50}, {{'a'}}}}}, true);
    ASSERT_EQ(pair.received(2).at(stream).size(), 2u);
    pair.association(0)->reset_outgoing(std::span(&id, 1));
    ASSERT_TRUE(velmar::testing::eventually([&] { return count(pair.seen(1).removed) == 1; }, 20s));

    std::vector<ElementPair::Outgoing> again = {{open, true, 50}};
    for (std::size_t i = 0; i < row.messages; ++i) again.push_back({{'b', std::uint8_t(i)}});
    pair.send({{stream, again}}, true);
    if (row.ended_again) {
      pair.association(0)->reset_outgoing(std::span(&id, 1));
      // The decoder answers with its own reset, which ends the stream at the peer.
      ASSERT_TRUE(velmar::testing::eventually([&] { return count(pair.seen(0).removed) == 1; }, 20s));
    }
    // A message behind them on another stream: once it is in, they have all been taken.
    pair.send({{2, {{{'z'}}}}});
    pair.received(3);
    EXPECT_EQ(count(pair.seen(1).added), 1) << "a pad for the new channel before the release";
    EXPECT_EQ(pair.received(3).at(stream).size(), 2u);
    const bool refused = row.messages >= 64;
    EXPECT_EQ(count(pair.seen(1).refused), refused ? 1 : 0);

    g_signal_emit_by_name(pair.encoder(1), "stream-released", stream);
    if (!refused && !row.ended_again) {
      const auto got = pair.received(3 + again.size()).at(stream);
      ASSERT_EQ(got.size(), 2 + again.size());
      for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(got[2 + i], again[i].bytes) << "message " << i;
      EXPECT_EQ(count(pair.seen(1).added), 2);
      continue;
    }
    // Nothing is left to hand over: behind the release, another message, and still no pad.
    pair.send({{2, {{{'y'}}}}});
    EXPECT_EQ(pair.received(4).at(2).size(), 2u);
    EXPECT_EQ(count(pair.seen(1).added), 1);
    EXPECT_EQ(pair.received(4).at(stream).size(), 2u);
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

}  // namespace
}  // namespace velmar::remote_control
