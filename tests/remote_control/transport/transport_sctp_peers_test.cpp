// The data channels' SCTP between whole peers on loopback: a standard peer (libwebrtc, or
// Chromium) and ours exchange messages of every size whole, and channels end at the peer.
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

}  // namespace
}  // namespace velmar::remote_control
