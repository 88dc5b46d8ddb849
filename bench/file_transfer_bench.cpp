// Figures of file transfer: a file (256 MiB, --size MiB) downloaded from the host worker and
// uploaded to it through the controller's flows, beside the same run's bare rate of 65,536-byte
// binary messages of the same total in each direction (after an unmeasured warm-up each way),
// and the peak resident size. Each copy's contents are checked against the source by a hash.
// --loss 0,3,1@40 lists the conditions: N drops N % of UDP in a network namespace of its own that
// holds only lo, N@R puts the controller and the host in two namespaces joined by a link of R ms
// round trip (vde2's wirefilter) that each drop N % of their incoming UDP (root; nftables, vde2).
// The bare rate of a pair of libwebrtc peers (bench/webrtc-anchor), a process for each in the
// namespace of our peer of its side, follows under the same condition, with ours ÷ libwebrtc and
// each transfer's time against the bare channel's and against libwebrtc's bare channel;
// --rounds K runs the list K times over and the closing table gives each round and the medians.
// Without --loss, root keeps the namespace it was started in (with its loss rule, if it has
// one) when that holds only lo, and otherwise makes a lossless one of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tests/testing/lossy_network.hpp"
#include "loopback_udp.hpp"
#include "namespace_runner.hpp"
#include "remote_control/files/file_channel.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "rounds.hpp"
#include "services/file_transfer/controller_transfers.hpp"
#include "services/file_transfer/host_file_worker.hpp"
#include "support/async.hpp"
#include "webrtc_anchor.hpp"

namespace {

using velmar::bench::median;

using namespace std::chrono_literals;
using namespace velmar;
using namespace velmar::remote_control;
using namespace velmar::services::file_transfer;
using support::Awaitable;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::uint64_t g_file_bytes = 256ull * 1024 * 1024;
// As many bare messages each way as the file holds.
int bare_messages() { return int(g_file_bytes / kFileChunkBytes); }

std::string text_of(const database::AppError& e) { return display_message(e); }
template <typename E>
std::string text_of(const E& e) {
  return display_message(e);
}
template <typename T, typename E>
T must(std::expected<T, E> r) {
  if (!r) throw std::runtime_error(text_of(r.error()));
  return std::move(*r);
}
template <typename E>
void must(std::expected<void, E> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
}

struct Session {
  std::shared_ptr<PeerTransport> controller, host;
  DataChannelPtr controller_file, host_file;
};

WebRtcTransportConfig config_at(const char* address) {
  auto config = default_transport_config({});
  config.udp_bind_addresses = {std::string(address) + ":0"};
  return config;
}

Awaitable<std::shared_ptr<PeerTransport>> make_peer(WebRtcTransportConfig c, SignalingRole role) {
  co_return std::make_shared<PeerTransport>(must(co_await create_peer_connection(std::move(c), role)));
}

Awaitable<Session> open_session(Session s) {
  must(co_await s.controller->create_local_offer());
  must(co_await s.controller->wait_ice_gathering_complete());
  using velmar::bench::udp_candidates_only;
  must(co_await s.host->apply_remote_offer(udp_candidates_only(must(co_await s.controller->local_description_sdp()))));
  must(co_await s.host->create_local_answer());
  must(co_await s.host->wait_ice_gathering_complete());
  must(co_await s.controller->apply_remote_answer(udp_candidates_only(must(co_await s.host->local_description_sdp()))));
  using Next = Awaitable<std::optional<DataChannelPtr>> (PeerTransport::*)();
  const Next queues[] = {&PeerTransport::next_control_channel, &PeerTransport::next_clipboard_channel,
                         &PeerTransport::next_file_channel};
  for (Next next : queues) {
    auto ch = co_await ((*s.host).*next)();
    if (!ch || !co_await (*ch)->wait_open(20s)) throw std::runtime_error("host channel missing");
    s.host_file = *ch;
  }
  s.controller_file = s.controller->created_data_channels()[2];
  if (!co_await s.controller_file->wait_open(20s)) throw std::runtime_error("controller channel did not open");
  co_return s;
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
  for (int i = 0; i < messages; ++i) must(co_await ch->send_binary(std::vector<std::uint8_t>(kFileChunkBytes, 0x5A)));
}

// MiB/s of bare_messages() 65,536-byte messages from one channel to the other.
double bare_rate(support::Runtime& rt, DataChannelPtr from, DataChannelPtr to) {
  const auto sctp_before = sctp::stack_counters();
  const std::uint64_t expected = std::uint64_t(bare_messages()) * kFileChunkBytes;
  auto counter = support::spawn(rt.executor(), count_bytes(to, expected));
  const auto t0 = Clock::now();
  rt.block_on(send_bulk(from, bare_messages()));
  const auto got = rt.block_on(counter.join()).value_or(0);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != expected) throw std::runtime_error("bare messages lost");
  std::printf("  SCTP during the bare messages: %s\n  %s\n",
              sctp::describe(sctp::stack_counters() - sctp_before).c_str(), sctp::describe_associations().c_str());
  return double(got) / (1024.0 * 1024.0) / secs;
}

// A quarter of the file's bytes (at least 4 MiB) from one channel to the other, unmeasured.
void warm_up(support::Runtime& rt, DataChannelPtr from, DataChannelPtr to) {
  const int messages = std::max(64, bare_messages() / 4);
  const std::uint64_t expected = std::uint64_t(messages) * kFileChunkBytes;
  auto counter = support::spawn(rt.executor(), count_bytes(to, expected));
  rt.block_on(send_bulk(from, messages));
  if (rt.block_on(counter.join()).value_or(0) != expected) throw std::runtime_error("warm-up messages lost");
}

void write_source(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
  for (std::uint64_t written = 0; written < g_file_bytes; written += block.size()) {
    block[0] = static_cast<char>(written >> 20);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// BLAKE2b of a file's contents, as hex.
std::string content_hash(const std::string& path) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), std::size_t(in.gcount()));
  unsigned char out[crypto_generichash_BYTES];
  crypto_generichash_final(&state, out, sizeof out);
  char hex[2 * sizeof out + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

long peak_resident_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Figures {
  int loss = 0, round_trip_ms = 0;
  bool ok = false;
  double load = 0;  // one-minute load average as the condition started
  double down = 0, up = 0, bare_down = 0, bare_up = 0;
  velmar::bench::WireCount wire;   // the whole condition's, the anchor's run included
  velmar::bench::WireCount probe;  // the plain UDP probe's
  velmar::bench::AnchorFigures anchor;
};

// Over a delayed link each peer is made by a runtime whose threads live in its own namespace
// (the stack opens its sockets on the thread that makes the peer).
Figures run(const velmar::testing::DelayedLink* link, int loss) {
  Figures fig;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  fig.load = load[0];
  if (link) link->enter(link->second);
  std::optional<support::Runtime> host_rt;
  if (link) host_rt.emplace(2);
  if (link) link->enter(link->first);
  support::Runtime rt(4);
  char pattern[] = "/tmp/file-transfer-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return fig;
  const fs::path dir = pattern;
  try {
    must(rt.block_on(prepare_peer_transport_stack()));
    Session made;
    made.controller =
        rt.block_on(make_peer(config_at(link ? link->kFirstAddress : "127.0.0.1"), SignalingRole::Controller));
    made.host = (host_rt ? *host_rt : rt)
                    .block_on(make_peer(config_at(link ? link->kSecondAddress : "127.0.0.1"), SignalingRole::Host));
    Session s = rt.block_on(open_session(std::move(made)));
    support::MapEnvironment env{{"HOME", dir.string()}};
    auto grant = std::make_shared<SharedSessionGrant>(AuthorizationGrant{
        {domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse}, 1, 4'000'000'000});
    auto start_worker = [&] {
      HostFileWorkerContext host{s.host_file, "bench-controller", grant, nullptr, platform::Folders(env),
                                 nullptr,     &rt.blocking_pool()};
      return support::spawn(rt.executor(), file_request_worker(std::move(host)));
    };
    FileTransferService service{(dir / "downloads").string(), std::make_shared<FileTransferSessionRegistry>(),
                                &rt.blocking_pool()};
    if (!rt.block_on(attach_session_file_channel(*service.registry, "bench", s.controller_file, "bench-host")))
      throw std::runtime_error("attach failed");
    const std::string source = (dir / "host-source.bin").string();
    write_source(source);

    // The association's first bulk leaves from a cold start (a small congestion window, the
    // sockets' and the stack's buffers still to grow): a warm-up each way, unmeasured, so that
    // the first bare rate is not the only figure that pays for it.
    warm_up(rt, s.host_file, s.controller_file);
    warm_up(rt, s.controller_file, s.host_file);
    // Each transfer right after the bare rate of its direction, so that both meet the same load.
    const double bare_down = bare_rate(rt, s.host_file, s.controller_file);
    auto worker = start_worker();
    auto sctp_before = sctp::stack_counters();
    auto t0 = Clock::now();
    const std::string saved =
        must(rt.block_on(download_to_local_directory(service, "bench", source, (dir / "downloads").string())));
    const double down_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  SCTP during the download: %s\n  %s\n", sctp::describe(sctp::stack_counters() - sctp_before).c_str(),
                sctp::describe_associations().c_str());
    if (fs::file_size(saved) != g_file_bytes) throw std::runtime_error("download incomplete");
    const std::string source_hash = content_hash(source);
    if (content_hash(saved) != source_hash)
      throw std::runtime_error("download corrupted: contents differ from the source");
    rt.block_on(worker.shutdown(10s));  // the bare messages to the host must reach the counter, not the worker

    const double bare_up = bare_rate(rt, s.controller_file, s.host_file);
    worker = start_worker();
    sctp_before = sctp::stack_counters();
    t0 = Clock::now();
    const std::uint64_t sent =
        must(rt.block_on(upload_local_file(service, "bench", saved, (dir / "host-upload.bin").string())));
    const double up_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  SCTP during the upload: %s\n  %s\n", sctp::describe(sctp::stack_counters() - sctp_before).c_str(),
                sctp::describe_associations().c_str());
    if (sent != g_file_bytes || fs::file_size(dir / "host-upload.bin") != g_file_bytes)
      throw std::runtime_error("upload incomplete");
    if (content_hash((dir / "host-upload.bin").string()) != source_hash)
      throw std::runtime_error("upload corrupted: contents differ from the source");
    std::printf("contents checked: download and upload match the source (BLAKE2b %.16s…)\n", source_hash.c_str());

    const double mib = double(g_file_bytes) / (1024.0 * 1024.0);
    const double down = mib / down_secs, up = mib / up_secs;
    std::printf(
        "bare 65,536-byte messages, %d each way: controller to host %.1f MiB/s, host to controller %.1f MiB/s\n",
        bare_messages(), bare_up, bare_down);
    // The cost of the file path: how much slower than the bare messages (negative: faster).
    std::printf(
        "download of %.0f MiB from the host worker: %.2f s = %.1f MiB/s (file path cost %+.1f %% of the bare rate)\n",
        mib, down_secs, down, 100.0 * (1.0 - down / bare_down));
    std::printf(
        "upload of %.0f MiB to the host worker: %.2f s = %.1f MiB/s (file path cost %+.1f %% of the bare rate)\n", mib,
        up_secs, up, 100.0 * (1.0 - up / bare_up));
    const double udp =
        velmar::bench::counted_apart(fig.probe, loss, link, [] { return velmar::bench::loopback_udp_mib_per_s(); });
    std::printf(
        "beside them: loopback UDP, 1,200-byte datagrams between two plain sockets: %.1f MiB/s (download %.1f %%, "
        "upload %.1f %% of it)\n",
        udp, udp > 0 ? down / udp * 100 : 0.0, udp > 0 ? up / udp * 100 : 0.0);
    std::printf("peak resident size: %.1f MiB\n", double(peak_resident_kib()) / 1024.0);
    must(rt.block_on(s.controller->close()));
    must(rt.block_on(s.host->close()));
    rt.block_on(worker.shutdown(10s));
    fig.down = down;
    fig.up = up;
    fig.bare_down = bare_down;
    fig.bare_up = bare_up;
    fig.ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "file_transfer_bench: %s\n", e.what());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return fig;
}

// Ours, then the anchor on the same link under the same rule.
Figures measure(const velmar::testing::DelayedLink* link, int loss, int) {
  Figures fig = run(link, loss);
  fig.anchor = velmar::bench::run_webrtc_anchor("bare", loss, link, "--messages " + std::to_string(bare_messages()));
  const auto& a = fig.anchor;
  if (a.ran)
    std::printf(
        "libwebrtc, bare 65,536-byte messages, %d each way: controller to host %.2f MiB/s, host to controller %.2f "
        "MiB/s; ours ÷ libwebrtc: controller to host %s, host to controller %s; download ÷ libwebrtc's bare %s, "
        "upload ÷ libwebrtc's bare %s\n",
        bare_messages(), a.forward, a.backward, velmar::bench::ratio(fig.bare_up, a.forward).c_str(),
        velmar::bench::ratio(fig.bare_down, a.backward).c_str(), velmar::bench::ratio(fig.down, a.backward).c_str(),
        velmar::bench::ratio(fig.up, a.forward).c_str());
  else
    std::printf("%s\n", a.note);
  return fig;
}

// A transfer's time against the bare channel's for the same bytes (1.00: as fast).
double time_ratio(double transfer_rate, double bare_rate) {
  return transfer_rate > 0 && bare_rate > 0 ? bare_rate / transfer_rate : 0;
}
std::string two_decimals(double v) {
  if (v <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

void print_row(const std::string& what, const Figures& f) {
  using velmar::bench::describe_wire;
  using velmar::bench::rate;
  using velmar::bench::ratio;
  const auto& a = f.anchor;
  const std::string rtt = f.round_trip_ms > 0 ? std::to_string(f.round_trip_ms) + " ms" : "lo";
  std::printf(
      "%s | %d %% | %s | %.1f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s\n", what.c_str(),
      f.loss, rtt.c_str(), f.load, rate(f.down).c_str(), rate(f.bare_down).c_str(), rate(a.backward).c_str(),
      ratio(f.bare_down, a.backward).c_str(), two_decimals(time_ratio(f.down, f.bare_down)).c_str(),
      two_decimals(time_ratio(f.down, a.backward)).c_str(), rate(f.up).c_str(), rate(f.bare_up).c_str(),
      rate(a.forward).c_str(), ratio(f.bare_up, a.forward).c_str(), two_decimals(time_ratio(f.up, f.bare_up)).c_str(),
      two_decimals(time_ratio(f.up, a.forward)).c_str(), describe_wire(f.loss, f.wire - a.wire - f.probe).c_str(),
      a.ran ? describe_wire(f.loss, a.wire).c_str() : a.note);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> conditions;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loss" && i + 1 < argc) {
      for (auto c : velmar::bench::parse_conditions(argv[++i])) conditions.push_back(c);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--size" && i + 1 < argc) {
      g_file_bytes = std::uint64_t(std::max(1, std::atoi(argv[++i]))) * 1024 * 1024;
    } else {
      std::fprintf(stderr, "usage: file_transfer_bench [--loss 0,3,5,0@40,1@100] [--size MiB] [--rounds K]\n");
      return 2;
    }
  }
  if (conditions.empty() && ::geteuid() != 0) {
    std::printf("libwebrtc anchor not run: it needs a network namespace of its own (root; --loss 0)\n");
    return run(nullptr, 0).ok ? 0 : 1;
  }
  std::vector<Figures> all = velmar::bench::run_rounds(conditions, rounds, &Figures::wire, measure);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f; %.0f MiB each way\n", load[0], load[1], load[2],
              double(g_file_bytes) / (1024.0 * 1024.0));
  std::printf(
      "round | UDP loss | round trip | load | download MiB/s | bare host to controller: ours | libwebrtc | ratio | "
      "download time ÷ bare: ours | libwebrtc's | upload MiB/s | bare controller to host: ours | libwebrtc | ratio | "
      "upload time ÷ bare: ours | libwebrtc's | wire (ours) | wire (libwebrtc)\n");
  int status = 0;
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    std::vector<double> down, up, down_vs_bare, up_vs_bare, down_vs_theirs, up_vs_theirs;
    for (int r = 0; r < rounds; ++r) {
      const Figures& f = all[std::size_t(r) * conditions.size() + c];
      if (!f.ok) {
        std::printf("%d | %d %% | %d ms | failed\n", r + 1, f.loss, f.round_trip_ms);
        status = 1;
        continue;
      }
      print_row(std::to_string(r + 1), f);
      down.push_back(f.down);
      up.push_back(f.up);
      down_vs_bare.push_back(time_ratio(f.down, f.bare_down));
      up_vs_bare.push_back(time_ratio(f.up, f.bare_up));
      if (f.anchor.ran) {
        down_vs_theirs.push_back(time_ratio(f.down, f.anchor.backward));
        up_vs_theirs.push_back(time_ratio(f.up, f.anchor.forward));
      }
    }
    const std::string rtt = conditions[c].second > 0 ? std::to_string(conditions[c].second) + " ms" : "lo";
    if (rounds > 1 && !down.empty())
      std::printf("median of %zu | %d %% | %s | - | %s | | | | %s | %s | %s | | | | %s | %s\n", down.size(),
                  conditions[c].first, rtt.c_str(), velmar::bench::rate(median(down)).c_str(),
                  two_decimals(median(down_vs_bare)).c_str(), two_decimals(median(down_vs_theirs)).c_str(),
                  velmar::bench::rate(median(up)).c_str(), two_decimals(median(up_vs_bare)).c_str(),
                  two_decimals(median(up_vs_theirs)).c_str());
  }
  return status;
}
