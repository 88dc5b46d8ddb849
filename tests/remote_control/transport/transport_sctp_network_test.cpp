// The data channels' SCTP across networks made for the test: UDP loss inside a namespace, a
// delayed link between two, a slow link: transfers arrive whole and texts are not held behind them.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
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
#include <stop_token>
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

// How long the machine kept this process's threads from running: a thread that asks for 1 ms of
// sleep again and again adds up how much later than that it woke (beyond the timer's own slack).
// On a starved machine a text waits for the CPU as well as for the link and the stack.
class StallMeter {
 public:
  StallMeter()
      : thread_([this](const std::stop_token& stop) {
          using namespace std::chrono;
          while (!stop.stop_requested()) {
            const auto asked = steady_clock::now();
            std::this_thread::sleep_for(1ms);
            const auto late = steady_clock::now() - asked - 1ms - kSlack;
            if (late > steady_clock::duration::zero()) held_ += duration_cast<nanoseconds>(late).count();
          }
        }) {}
  std::chrono::nanoseconds held() const { return std::chrono::nanoseconds(held_.load()); }

 private:
  static constexpr auto kSlack = std::chrono::microseconds(200);
  std::atomic<std::int64_t> held_{0};
  std::jthread thread_;
};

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
    std::chrono::nanoseconds stalled;  // what the machine had held the process back so far
  };
  std::vector<Moment> text_sent_at, text_arrived_at;
  StallMeter stalls;
  auto now = [&stalls] { return Moment{std::chrono::steady_clock::now(), sctp::stack_counters(), stalls.held()}; };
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
  for (auto* arrival : {&bulk_arrival, &text_arrival}) {
    auto joined = host_rt.block_on(arrival->join());
    ASSERT_TRUE(joined) << diagnostic_form(joined.error()) << "; " << stalled();
  }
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
  // buffers), and those resends count alike; the time it kept the process from running while the
  // text was on its way counts twice (the sender's threads, then the receiver's). Held behind the
  // bulk, a text waits for the rest of it.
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
    const auto stalled = text_arrived_at[i].stalled - text_sent_at[i].stalled;
    const auto allowed = (resent.fast_retransmissions > 0 ? 4 : 3) * round_trip + carrying_resends +
                         std::int64_t(resent.retransmission_timeouts) * kLongestResendTimer + 2 * stalled;
    longest_delay = std::max(longest_delay, delay);
    if (delay > allowed) {
      ADD_FAILURE() << "text " << i << " took " << ms(delay) << " ms at a round trip of " << ms(round_trip)
                    << " ms, with " << resent.chunks_retransmitted << " chunks resent on its way ("
                    << resent.retransmission_timeouts << " timeouts, the machine held the process back " << ms(stalled)
                    << " ms) at " << long(bulk_bytes_per_second / 1024)
                    << " KiB/s of bulk: it waited behind the bulk: " << order;
      break;
    }
  }
  if (loss > 0) {
    EXPECT_GT(link.dropped(), 0u) << "the loss rule never applied";
  }
  std::printf("round trip %lld ms, the longest text %lld ms, the machine held the process back %lld ms in all\n",
              ms(round_trip), ms(longest_delay), ms(stalls.held()));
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
