// The data channels' SCTP elements: the stack builds ours, a standard peer (libwebrtc) and ours
// exchange messages of every size whole, and a transfer survives UDP loss.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gst/sctp/sctpsendmeta.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/hkdf_sha256.hpp"
#include "support/json.hpp"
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
// the network), each receiving side with a small partial-delivery point: the library hands
// every large message over in parts, and messages sent on several streams at once cross the
// joining of those parts whole, unchanged and in their order.
class ElementPair {
 public:
  explicit ElementPair(std::uint32_t partial_delivery_point) {
    pipeline_ = gst_pipeline_new(nullptr);
    for (int side = 0; side < 2; ++side) {
      enc_[side] = gst_element_factory_make("sctpenc", nullptr);
      dec_[side] = gst_element_factory_make("sctpdec", nullptr);
      wire_[side] = gst_element_factory_make("queue", nullptr);
      // Unbounded: a full queue would hold the library's sending thread, which may be the one
      // the other queue is waiting on.
      g_object_set(wire_[side], "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
      const guint id = 9100 + guint(side) + 2 * next_ids_++;
      g_object_set(enc_[side], "sctp-association-id", id, nullptr);
      g_object_set(dec_[side], "sctp-association-id", id, "partial-delivery-point", partial_delivery_point, nullptr);
      gst_bin_add_many(GST_BIN(pipeline_), enc_[side], dec_[side], wire_[side], nullptr);
      g_signal_connect(enc_[side], "sctp-association-established",
                       G_CALLBACK(+[](GstElement*, gboolean up, gpointer self) {
                         static_cast<ElementPair*>(self)->up_ += up ? 1 : 0;
                       }),
                       this);
      g_signal_connect(dec_[side], "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                         gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &ElementPair::on_message, self, nullptr);
                       }),
                       this);
    }
    for (int side = 0; side < 2; ++side) {
      EXPECT_TRUE(gst_element_link(enc_[side], wire_[side]));
      EXPECT_TRUE(gst_element_link(wire_[side], dec_[1 - side]));
    }
  }
  ~ElementPair() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  bool start() {
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    return velmar::testing::eventually([&] { return up_ == 2; }, 30s);
  }

  // Sends each message on its stream from side 0, one thread per stream.
  void send(const std::map<guint, std::vector<std::vector<std::uint8_t>>>& by_stream) {
    std::vector<std::thread> senders;
    for (const auto& [stream, messages] : by_stream) {
      GstPad* pad = gst_element_request_pad_simple(enc_[0], ("sink_" + std::to_string(stream)).c_str());
      ASSERT_NE(pad, nullptr);
      pads_.push_back(pad);
      senders.emplace_back([pad, &messages] {
        for (const auto& m : messages) {
          GstBuffer* b = gst_buffer_new_memdup(m.data(), m.size());
          gst_sctp_buffer_add_send_meta(b, 53, TRUE, GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE, 0);
          gst_pad_chain(pad, b);
        }
      });
    }
    for (auto& t : senders) t.join();
  }

  std::map<guint, std::vector<std::vector<std::uint8_t>>> received(std::size_t messages) {
    velmar::testing::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          std::size_t n = 0;
          for (const auto& [stream, list] : received_) n += list.size();
          return n >= messages;
        },
        60s);
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static GstPadProbeReturn on_message(GstPad* pad, GstPadProbeInfo* info, gpointer p) {
    auto* self = static_cast<ElementPair*>(p);
    guint stream = 0;
    std::sscanf(GST_PAD_NAME(pad), "src_%u", &stream);
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    std::vector<std::uint8_t> bytes(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, bytes.data(), bytes.size());
    std::lock_guard lock(self->mutex_);
    self->received_[stream].push_back(std::move(bytes));
    return GST_PAD_PROBE_OK;
  }

  static inline guint next_ids_ = 0;
  GstElement* pipeline_ = nullptr;
  GstElement* enc_[2]{};
  GstElement* dec_[2]{};
  GstElement* wire_[2]{};
  std::vector<GstPad*> pads_;
  std::atomic<int> up_{0};
  std::mutex mutex_;
  std::map<guint, std::vector<std::vector<std::uint8_t>>> received_;
};

TEST(SctpElements, MessagesHandedOverInPartsOnSeveralStreamsAtOnceArriveWhole) {
  support::Runtime rt{1};
  ASSERT_TRUE(rt.block_on(prepare_peer_transport_stack()).has_value());
  ElementPair pair(16 * 1024);
  ASSERT_TRUE(pair.start()) << "the two associations did not come up";
  std::map<guint, std::vector<std::vector<std::uint8_t>>> sent;
  std::size_t count = 0;
  for (guint stream : {1u, 3u, 4u, 7u}) {
    // Sizes around and well past the point, each stream's bytes its own.
    for (std::size_t size : {std::size_t(16 * 1024), std::size_t(300'001), std::size_t(1 << 20), std::size_t(70'000)}) {
      auto m = pattern(size + stream, false);
      for (std::size_t i = 0; i < m.size(); i += 997) m[i] = std::uint8_t(stream);
      sent[stream].push_back(std::move(m));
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
      EXPECT_EQ(it->second[i].size(), messages[i].size()) << "message " << i;
      EXPECT_TRUE(it->second[i] == messages[i]) << "message " << i << " changed";
    }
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

TEST_P(StandardPeer, MessagesOfEverySizeCrossWholeBothWays) {
  const auto& kind = GetParam();
  const std::filesystem::path source = VELMAR_SOURCE_DIR;
  const std::filesystem::path modules = source / kind.modules;
  if (!std::filesystem::exists(modules / kind.needs))
    GTEST_SKIP() << kind.needs << " is not installed (cd " << kind.modules << " && npm ci)";
  if (kind.name == std::string("Chromium") && ::access("/usr/bin/chromium", X_OK) != 0)
    GTEST_SKIP() << "Debian's chromium is not installed";
  std::string node;
  for (const char* d : {"/usr/bin", "/usr/local/bin"})
    if (node.empty() && ::access((std::string(d) + "/node").c_str(), X_OK) == 0) node = std::string(d) + "/node";
  ASSERT_FALSE(node.empty()) << "node is needed for this test";
  velmar::testing::TempDir dir;
  auto peer = velmar::testing::ChildProcess::spawn(
      node, {(source / "tests/remote_control/transport" / kind.script).string(), modules.string(), dir.path().string(),
             std::string(kControlChannelLabel)});
  ASSERT_TRUE(peer);

  support::Runtime rt{4};
  auto host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  ASSERT_TRUE(velmar::testing::eventually([&] { return std::filesystem::exists(dir / "offer.sdp"); }, 60s))
      << peer->read_rest(1s);
  rt.block_on(must_ok(host->apply_remote_offer(velmar::testing::read_text_file(dir / "offer.sdp"))));
  rt.block_on(must_ok(host->create_local_answer()));
  rt.block_on(must_ok(host->wait_ice_gathering_complete()));
  {
    std::ofstream(dir / "answer.tmp") << must(rt.block_on(host->local_description_sdp()));
    std::filesystem::rename(dir / "answer.tmp", dir / "answer.sdp");
  }
  auto arrived = rt.block_on(support::with_timeout(30s, host->next_control_channel()));
  ASSERT_TRUE(arrived && *arrived) << "the standard peer's channel did not arrive";
  auto channel = **arrived;
  ASSERT_TRUE(rt.block_on(channel->wait_open(30s)));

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
    auto got = rt.block_on(next_message(channel));
    EXPECT_EQ(got.is_text, c.text);
    EXPECT_EQ(got.payload.size(), c.size);
    EXPECT_TRUE(got.payload == sent);
  }
  rt.block_on(host->close());
}

INSTANTIATE_TEST_SUITE_P(Peers, StandardPeer,
                         ::testing::Values(StandardPeerKind{"libwebrtc", "standard_peer.mjs", "bench/webrtc-anchor",
                                                            "node_modules/@roamhq/wrtc-linux-x64/wrtc.node"},
                                           StandardPeerKind{"Chromium", "chromium_peer.mjs", "web",
                                                            "node_modules/playwright-core/package.json"}),
                         [](const ::testing::TestParamInfo<StandardPeerKind>& p) { return std::string(p.param.name); });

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

}  // namespace
}  // namespace velmar::remote_control
