// Figures of file transfer on loopback (ICE pinned to 127.0.0.1): 256 MiB downloaded from the
// host worker and 256 MiB uploaded to it through the controller's flows, beside the same run's
// bare rate of 65,536-byte binary messages in each direction, and the peak resident size. Each
// copy's contents are checked against the source by a hash.
// With --loss 0,3,5 each condition runs in a network namespace of its own that drops that share
// of UDP packets (root; nftables); 0@100 puts the two peers in two namespaces joined by a link of
// 100 ms round trip (vde2). A table of all conditions closes the run. On lo, the bare rate of a
// pair of libwebrtc peers (bench/webrtc-anchor) follows in the same namespace under the same
// rule, with ours ÷ libwebrtc. Without --loss, root runs the lossless condition that way.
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
#include "remote_control/transport/transport_config.hpp"
#include "services/file_transfer/controller_transfers.hpp"
#include "services/file_transfer/host_file_worker.hpp"
#include "support/async.hpp"
#include "webrtc_anchor.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmar;
using namespace velmar::remote_control;
using namespace velmar::services::file_transfer;
using support::Awaitable;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 256ull * 1024 * 1024;
constexpr int kBareMessages = 4096;  // 256 MiB each way, as much as each file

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

// MiB/s of kBareMessages 65,536-byte messages from one channel to the other.
double bare_rate(support::Runtime& rt, DataChannelPtr from, DataChannelPtr to) {
  const std::uint64_t expected = std::uint64_t(kBareMessages) * kFileChunkBytes;
  auto counter = support::spawn(rt.executor(), count_bytes(to, expected));
  const auto t0 = Clock::now();
  rt.block_on(send_bulk(from, kBareMessages));
  const auto got = rt.block_on(counter.join()).value_or(0);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != expected) throw std::runtime_error("bare messages lost");
  return double(got) / (1024.0 * 1024.0) / secs;
}

void write_source(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
  for (std::uint64_t written = 0; written < kFileBytes; written += block.size()) {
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
  double down = 0, up = 0, bare_down = 0, bare_up = 0;
  velmar::bench::WireCount wire;   // the whole condition's, the anchor's run included
  velmar::bench::WireCount probe;  // the plain UDP probe's
  velmar::bench::AnchorFigures anchor;
};

// Over a delayed link each peer is made by a runtime whose threads live in its own namespace
// (the stack opens its sockets on the thread that makes the peer).
Figures run(const velmar::testing::DelayedLink* link, int loss) {
  Figures fig;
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

    // Each transfer right after the bare rate of its direction, so that both meet the same load.
    const double bare_down = bare_rate(rt, s.host_file, s.controller_file);
    auto worker = start_worker();
    auto t0 = Clock::now();
    const std::string saved =
        must(rt.block_on(download_to_local_directory(service, "bench", source, (dir / "downloads").string())));
    const double down_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (fs::file_size(saved) != kFileBytes) throw std::runtime_error("download incomplete");
    const std::string source_hash = content_hash(source);
    if (content_hash(saved) != source_hash)
      throw std::runtime_error("download corrupted: contents differ from the source");
    rt.block_on(worker.shutdown(10s));  // the bare messages to the host must reach the counter, not the worker

    const double bare_up = bare_rate(rt, s.controller_file, s.host_file);
    worker = start_worker();
    t0 = Clock::now();
    const std::uint64_t sent =
        must(rt.block_on(upload_local_file(service, "bench", saved, (dir / "host-upload.bin").string())));
    const double up_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (sent != kFileBytes || fs::file_size(dir / "host-upload.bin") != kFileBytes)
      throw std::runtime_error("upload incomplete");
    if (content_hash((dir / "host-upload.bin").string()) != source_hash)
      throw std::runtime_error("upload corrupted: contents differ from the source");
    std::printf("contents checked: download and upload match the source (BLAKE2b %.16s…)\n", source_hash.c_str());

    const double mib = double(kFileBytes) / (1024.0 * 1024.0);
    const double down = mib / down_secs, up = mib / up_secs;
    std::printf(
        "bare 65,536-byte messages, %d each way: controller to host %.1f MiB/s, host to controller %.1f MiB/s\n",
        kBareMessages, bare_up, bare_down);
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

Figures run_in_namespace(int loss, int round_trip_ms) {
  return velmar::bench::run_in_namespace(
      loss, round_trip_ms, &Figures::wire, [loss](const velmar::testing::DelayedLink* link) {
        Figures fig = run(link, loss);
        if (link) {
          velmar::bench::set_note(fig.anchor, "libwebrtc anchor not run: it runs on lo only");
          return fig;
        }
        fig.anchor = velmar::bench::run_webrtc_anchor("bare", loss);
        if (fig.anchor.ran)
          std::printf(
              "libwebrtc, bare 65,536-byte messages, %d each way: %.1f MiB/s and %.1f MiB/s; ours ÷ libwebrtc: "
              "controller to host %s, host to controller %s\n",
              kBareMessages, fig.anchor.forward, fig.anchor.backward,
              velmar::bench::ratio(fig.bare_up, fig.anchor.forward).c_str(),
              velmar::bench::ratio(fig.bare_down, fig.anchor.backward).c_str());
        else
          std::printf("%s\n", fig.anchor.note);
        return fig;
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> conditions;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loss" && i + 1 < argc) {
      for (auto c : velmar::bench::parse_conditions(argv[++i])) conditions.push_back(c);
    } else {
      std::fprintf(stderr, "usage: file_transfer_bench [--loss 0,3,5,0@1,0@100]\n");
      return 2;
    }
  }
  if (conditions.empty()) {
    if (::geteuid() != 0) {
      std::printf("libwebrtc anchor not run: it needs a network namespace of its own (root; --loss 0)\n");
      return run(nullptr, 0).ok ? 0 : 1;
    }
    conditions.emplace_back(0, 0);
  }
  std::vector<Figures> all;
  for (auto [loss, rtt] : conditions) all.push_back(run_in_namespace(loss, rtt));
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf(
      "UDP loss | round trip | wire (ours) | download MiB/s | upload MiB/s | bare controller to host: ours | "
      "libwebrtc | ratio | bare host to controller: ours | libwebrtc | ratio | wire (libwebrtc)\n");
  int status = 0;
  for (const auto& f : all) {
    const std::string rtt = f.round_trip_ms > 0 ? std::to_string(f.round_trip_ms) + " ms" : "lo";
    if (!f.ok) {
      std::printf("%d %% | %s | failed\n", f.loss, rtt.c_str());
      status = 1;
      continue;
    }
    using velmar::bench::describe_wire;
    const auto& a = f.anchor;
    std::printf("%d %% | %s | %s | %.1f | %.1f | %.1f | %s | %s | %.1f | %s | %s | %s\n", f.loss, rtt.c_str(),
                describe_wire(f.loss, f.wire - a.wire - f.probe).c_str(), f.down, f.up, f.bare_up,
                velmar::bench::rate(a.forward).c_str(), velmar::bench::ratio(f.bare_up, a.forward).c_str(), f.bare_down,
                velmar::bench::rate(a.backward).c_str(), velmar::bench::ratio(f.bare_down, a.backward).c_str(),
                a.ran ? describe_wire(f.loss, a.wire).c_str() : a.note);
  }
  return status;
}
