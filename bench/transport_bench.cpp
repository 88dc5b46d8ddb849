// Figures of the peer transport on loopback (ICE pinned to 127.0.0.1): offer to all channels
// open for the first and later sessions of a process, the round trip of a 200-byte text on
// remote-control, and the throughput of 65,536-byte binary messages with back-pressure beside
// the rate of plain loopback UDP on this machine.
// With --loss 0,3 each condition runs in a network namespace of its own that holds only lo and
// drops that share of UDP packets (root; nftables), and a pair of libwebrtc peers
// (bench/webrtc-anchor) is measured the same way right after ours, in the same namespace under
// the same rule, with ours ÷ libwebrtc; a table of all conditions closes the run. Without
// --loss, root runs the lossless condition that way.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback_udp.hpp"
#include "namespace_runner.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"
#include "support/coroutine_frame_warning.hpp"
#include "webrtc_anchor.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmar;
using namespace velmar::remote_control;
using support::Awaitable;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

WebRtcTransportConfig config() {
  auto c = default_transport_config({});
  c.udp_bind_addresses = {"127.0.0.1:0"};
  return c;
}

template <typename T>
T must(std::expected<T, TransportError> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
  return std::move(*r);
}
void must(std::expected<void, TransportError> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
}
void must(std::expected<void, TransportSignalingError> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
}

struct Session {
  std::shared_ptr<PeerTransport> controller, host;
  std::vector<DataChannelPtr> host_channels;
};

Awaitable<std::shared_ptr<PeerTransport>> make(SignalingRole role) {
  co_return std::make_shared<PeerTransport>(must(co_await create_peer_connection(config(), role)));
}

// Offer to every channel open on both sides.
Awaitable<Session> open_session() {
  Session s;
  s.controller = co_await make(SignalingRole::Controller);
  s.host = co_await make(SignalingRole::Host);
  must(co_await s.controller->create_local_offer());
  must(co_await s.controller->wait_ice_gathering_complete());
  auto offer = must(co_await s.controller->local_description_sdp());
  must(co_await s.host->apply_remote_offer(velmar::bench::udp_candidates_only(offer)));
  must(co_await s.host->create_local_answer());
  must(co_await s.host->wait_ice_gathering_complete());
  auto answer = must(co_await s.host->local_description_sdp());
  must(co_await s.controller->apply_remote_answer(velmar::bench::udp_candidates_only(answer)));
  using Next = Awaitable<std::optional<DataChannelPtr>> (PeerTransport::*)();
  const Next queues[] = {&PeerTransport::next_control_channel, &PeerTransport::next_clipboard_channel,
                         &PeerTransport::next_file_channel};
  for (Next q : queues) {
    auto ch = co_await ((*s.host).*q)();
    if (!ch || !co_await (*ch)->wait_open(20s)) throw std::runtime_error("host channel missing");
    s.host_channels.push_back(*ch);
  }
  for (auto& c : s.controller->created_data_channels())
    if (!co_await c->wait_open(20s)) throw std::runtime_error("controller channel did not open");
  co_return s;
}

Awaitable<void> close_session(Session s) {
  must(co_await s.controller->close());
  must(co_await s.host->close());
}

Awaitable<void> echo(DataChannelPtr ch) {
  while (auto ev = co_await ch->next_event())
    if (ev->kind == DataChannelEvent::Kind::Message && ev->is_text)
      co_await ch->send_text(std::string(ev->payload.begin(), ev->payload.end()));
}

Awaitable<std::vector<double>> round_trips(DataChannelPtr ch, int count) {
  std::vector<double> out;
  const std::string text = "{\"type\":\"INPUT\",\"grantVersion\":1,\"payload\":\"" + std::string(200 - 47, 'x') + "\"}";
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    must(co_await ch->send_text(text));
    for (;;) {
      auto ev = co_await ch->next_event();
      if (!ev) throw std::runtime_error("channel ended");
      if (ev->kind == DataChannelEvent::Kind::Message) break;
    }
    out.push_back(ms(Clock::now() - t0));
  }
  co_return out;
}

Awaitable<std::uint64_t> count_bytes(DataChannelPtr ch, std::uint64_t expected) {
  std::uint64_t got = 0;
  while (got < expected) {
    auto ev = co_await ch->next_event();
    if (!ev) break;
    if (ev->kind == DataChannelEvent::Kind::Message) got += ev->payload.size();
  }
  co_return got;
}

Awaitable<void> send_bulk(DataChannelPtr ch, int messages) {
  std::vector<std::uint8_t> block(kDefaultDataChannelMessageBytes, 0x5A);
  for (int i = 0; i < messages; ++i) must(co_await ch->send_binary(block));
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

// One condition's figures, as a child process hands them to the table.
struct Figures {
  int loss = 0, round_trip_ms = 0;
  bool ok = false;
  double throughput = 0, round_trip_p50 = 0, round_trip_p99 = 0;
  velmar::bench::WireCount wire;   // the whole condition's, the anchor's run included
  velmar::bench::WireCount probe;  // the plain UDP probe's
  velmar::bench::AnchorFigures anchor;
};

Figures run(int loss) {
  Figures fig;
  support::Runtime rt(4);
  try {
    const auto t_stack = Clock::now();
    must(rt.block_on(prepare_peer_transport_stack()));
    const double stack_ms = ms(Clock::now() - t_stack);
    std::vector<double> setup;
    for (int i = 0; i < 6; ++i) {
      const auto t0 = Clock::now();
      auto s = rt.block_on(open_session());
      setup.push_back(ms(Clock::now() - t0));
      if (i + 1 < 6)
        rt.block_on(close_session(std::move(s)));
      else {
        auto host_control = s.host_channels[0];
        auto echoing = support::spawn(rt.executor(), echo(host_control));
        auto control = s.controller->created_data_channels()[0];
        rt.block_on(round_trips(control, 50));  // warm the path
        auto rtt = rt.block_on(round_trips(control, 2000));
        fig.round_trip_p50 = percentile(rtt, 0.5);
        fig.round_trip_p99 = percentile(rtt, 0.99);
        std::printf("data channel round trip, 200-byte text, %zu samples: median %.3f ms, p99 %.3f ms\n", rtt.size(),
                    fig.round_trip_p50, fig.round_trip_p99);

        const int messages = 1024;  // 64 MiB
        auto file_rx = s.host_channels[2];
        auto file_tx = s.controller->created_data_channels()[2];
        const auto expected = std::uint64_t(messages) * kDefaultDataChannelMessageBytes;
        auto counter = support::spawn(rt.executor(), count_bytes(file_rx, expected));
        const auto sctp_before = sctp::stack_counters();
        const auto t1 = Clock::now();
        rt.block_on(send_bulk(file_tx, messages));
        auto got = rt.block_on(counter.join());
        std::printf("  SCTP during the transfer: %s\n  %s\n",
                    sctp::describe(sctp::stack_counters() - sctp_before).c_str(),
                    sctp::describe_associations().c_str());
        const double secs = std::chrono::duration<double>(Clock::now() - t1).count();
        const double mib = double(got.value_or(0)) / (1024.0 * 1024.0);
        fig.throughput = mib / secs;
        const double udp = velmar::bench::counted_apart(fig.probe, loss, nullptr,
                                                        [] { return velmar::bench::loopback_udp_mib_per_s(); });
        std::printf("65,536-byte binary messages with back-pressure: %.0f MiB in %.2f s = %.1f MiB/s\n", mib, secs,
                    fig.throughput);
        std::printf(
            "  beside it: loopback UDP, 1,200-byte datagrams between two plain sockets: %.1f MiB/s (ours %.1f %% of "
            "it)\n",
            udp, udp > 0 ? fig.throughput / udp * 100 : 0.0);
        rt.block_on(close_session(std::move(s)));
      }
    }
    std::vector<double> later(setup.begin() + 1, setup.end());
    std::printf("stack start with the DTLS key (prepare_peer_transport_stack, once per process): %.1f ms\n", stack_ms);
    std::printf("create both peers + offer to all channels open, first session after that: %.1f ms\n", setup[0]);
    std::printf("create both peers + offer to all channels open, later sessions (%zu): median %.1f ms, max %.1f ms\n",
                later.size(), percentile(later, 0.5), *std::max_element(later.begin(), later.end()));
    fig.ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transport_bench: %s\n", e.what());
  }
  return fig;
}

Figures run_in_namespace(int loss) {
  return velmar::bench::run_in_namespace(loss, 0, &Figures::wire, [loss](const velmar::testing::DelayedLink*) {
    Figures fig = run(loss);
    fig.anchor = velmar::bench::run_webrtc_anchor("transport", loss);
    if (fig.anchor.ran)
      std::printf(
          "libwebrtc: round trip median %.3f ms, p99 %.3f ms; 65,536-byte messages with back-pressure %.1f MiB/s; "
          "ours ÷ libwebrtc %s\n",
          fig.anchor.round_trip_p50, fig.anchor.round_trip_p99, fig.anchor.throughput,
          velmar::bench::ratio(fig.throughput, fig.anchor.throughput).c_str());
    else
      std::printf("%s\n", fig.anchor.note);
    return fig;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> conditions;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loss" && i + 1 < argc) {
      for (auto [loss, round_trip_ms] : velmar::bench::parse_conditions(argv[++i])) conditions.push_back(loss);
    } else {
      std::fprintf(stderr, "usage: transport_bench [--loss 0,3]\n");
      return 2;
    }
  }
  if (conditions.empty()) {
    if (::geteuid() != 0) {
      std::printf("libwebrtc anchor not run: it needs a network namespace of its own (root; --loss 0)\n");
      return run(0).ok ? 0 : 1;
    }
    conditions.push_back(0);
  }
  std::vector<Figures> all;
  for (int loss : conditions) all.push_back(run_in_namespace(loss));
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf(
      "UDP loss | wire (ours) | MiB/s: ours | libwebrtc | ratio | round trip p50 ms: ours | libwebrtc | p99 ms: ours | "
      "libwebrtc | wire (libwebrtc)\n");
  int status = 0;
  for (const auto& f : all) {
    if (!f.ok) {
      std::printf("%d %% | failed\n", f.loss);
      status = 1;
      continue;
    }
    using velmar::bench::describe_wire;
    const auto& a = f.anchor;
    auto ms_or_dash = [&](double v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.3f", v);
      return a.ran ? std::string(buf) : std::string("-");
    };
    std::printf("%d %% | %s | %.1f | %s | %s | %.3f | %s | %.3f | %s | %s\n", f.loss,
                describe_wire(f.loss, f.wire - a.wire - f.probe).c_str(), f.throughput,
                velmar::bench::rate(a.throughput).c_str(), velmar::bench::ratio(f.throughput, a.throughput).c_str(),
                f.round_trip_p50, ms_or_dash(a.round_trip_p50).c_str(), f.round_trip_p99,
                ms_or_dash(a.round_trip_p99).c_str(), a.ran ? describe_wire(f.loss, a.wire).c_str() : a.note);
  }
  return status;
}
