// The data channels' SCTP elements: the stack builds ours, a standard peer (libwebrtc) and ours
// exchange messages of every size whole, and a transfer survives UDP loss.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gst/gst.h>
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
