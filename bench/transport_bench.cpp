// Figures of the peer transport: offer to all channels open for the first and later sessions of
// a process, the round trip of a 200-byte text on remote-control, and the rate of 65,536-byte
// binary messages with back-pressure (sends wait above 4 MiB buffered until 1 MiB is left) over
// the second half of 16 s, while a 200-byte text stamped with its send time goes on
// remote-control every 50 ms (how long each took to arrive is the text figure), with the SCTP
// stack's retransmissions, timeouts, window and round trip during the transfer, and the CPU both
// peers spent on each MiB it moved (by thread). Our host's peer runs in a process of its own,
// as each of the anchor's peers does.
// --rate R keeps the bulk sender (ours and the anchor's) to R MiB/s, so that the CPU per MiB of
// the two stacks is compared at one rate.
// --loss 0,3,1@40 lists the conditions: N drops N % of UDP in a network namespace of its own that
// holds only lo, N@R puts the controller and the host in two namespaces joined by a link of R ms
// round trip (vde2's wirefilter) that each drop N % of their incoming UDP (root; nftables, vde2).
// A pair of libwebrtc peers (bench/webrtc-anchor), a process for each, is measured the same way
// right after ours, each in the namespace of our peer of its side, with ours ÷ libwebrtc;
// --rounds K runs the list K times over and the closing table gives each round and the medians.
// Without --loss, root keeps the namespace it was started in (with its loss rule, if it has
// one) when that holds only lo, and otherwise makes a lossless one of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cpu_time.hpp"
#include "loopback_udp.hpp"
#include "namespace_runner.hpp"
#include "platform/stream_messages.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "rounds.hpp"
#include "support/async.hpp"
#include "support/coroutine_frame_warning.hpp"
#include "webrtc_anchor.hpp"

namespace {

using velmar::bench::median;

using namespace std::chrono_literals;
using namespace velmar;
using namespace velmar::remote_control;
using support::Awaitable;
using Clock = std::chrono::steady_clock;

int g_seconds = 16;  // of the timed transfer

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double now_ms() { return ms(Clock::now().time_since_epoch()); }

WebRtcTransportConfig config_at(const char* address) {
  auto c = default_transport_config({});
  c.udp_bind_addresses = {std::string(address) + ":0"};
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

// A 200-byte text like an input frame, carrying a tag (a time stamp or a word) in its payload;
// the anchor's texts are the same.
std::string text(const std::string& tag) {
  const std::string head = "{\"type\":\"INPUT\",\"grantVersion\":1,\"payload\":\"" + tag + ":";
  return head + std::string(200 - head.size() - 2, 'x') + "\"}";
}
std::string tag_of(const std::vector<std::uint8_t>& payload) {
  const std::string t(payload.begin(), payload.end());
  const auto at = t.find("\"payload\":\"");
  if (at == std::string::npos) return {};
  const auto from = at + 11;
  return t.substr(from, t.find(':', from) - from);
}

// The host's peer lives in a process of its own, as it does in a session and as each of the
// anchor's peers does: two peers in one process share one SCTP library and the lock our threads
// take to enter it, and on loopback each then waited for the other at about half of its entries.
// The two processes speak over a socket pair, each message its length and its bytes; the host's
// process answers each message of the controller's (host_process below).

// The largest message: a description, or the host's figures.
constexpr std::uint32_t kMessageMax = 1 << 20;
std::optional<std::string> read_message(int fd) {
  std::string m;
  if (!platform::get_text(fd, m, kMessageMax)) return std::nullopt;
  return m;
}
// Sends `m` and gives the reply after `head`, failing when the reply does not start with it.
std::string ask(int fd, const std::string& m, const std::string& head) {
  if (!platform::put_text(fd, m)) throw std::runtime_error("the host's process is gone");
  auto reply = read_message(fd);
  if (!reply || reply->rfind(head, 0) != 0)
    throw std::runtime_error("the host's process answered " + (reply ? reply->substr(0, 200) : "nothing") + " to " +
                             m.substr(0, m.find('\n')));
  return reply->substr(head.size());
}

Awaitable<std::shared_ptr<PeerTransport>> make(WebRtcTransportConfig c, SignalingRole role) {
  co_return std::make_shared<PeerTransport>(must(co_await create_peer_connection(std::move(c), role)));
}

Awaitable<std::string> local_offer(std::shared_ptr<PeerTransport> controller) {
  must(co_await controller->create_local_offer());
  must(co_await controller->wait_ice_gathering_complete());
  co_return velmar::bench::udp_candidates_only(must(co_await controller->local_description_sdp()));
}

Awaitable<std::string> answer_offer(std::shared_ptr<PeerTransport> host, std::string offer) {
  must(co_await host->apply_remote_offer(offer));
  must(co_await host->create_local_answer());
  must(co_await host->wait_ice_gathering_complete());
  co_return velmar::bench::udp_candidates_only(must(co_await host->local_description_sdp()));
}

// The host's three channels, once open.
Awaitable<std::vector<DataChannelPtr>> host_channels(std::shared_ptr<PeerTransport> host) {
  using Next = Awaitable<std::optional<DataChannelPtr>> (PeerTransport::*)();
  const Next queues[] = {&PeerTransport::next_control_channel, &PeerTransport::next_clipboard_channel,
                         &PeerTransport::next_file_channel};
  std::vector<DataChannelPtr> out;
  for (Next q : queues) {
    auto ch = co_await ((*host).*q)();
    if (!ch || !co_await (*ch)->wait_open(20s)) throw std::runtime_error("host channel missing");
    out.push_back(*ch);
  }
  co_return out;
}

Awaitable<void> apply_answer(std::shared_ptr<PeerTransport> controller, std::string answer) {
  must(co_await controller->apply_remote_answer(answer));
  for (auto& c : controller->created_data_channels())
    if (!co_await c->wait_open(20s)) throw std::runtime_error("controller channel did not open");
}

// The controller's side of a session, offer to every channel open on both sides.
std::shared_ptr<PeerTransport> open_session(support::Runtime& rt, int host, const char* address) {
  auto controller = rt.block_on(make(config_at(address), SignalingRole::Controller));
  const std::string answer = ask(host, "offer\n" + rt.block_on(local_offer(controller)), "answer\n");
  rt.block_on(apply_answer(controller, answer));
  ask(host, "opened?", "open");
  return controller;
}

// What the host's remote-control reader saw: round trips echoed, stamped texts timed.
struct ControlLog {
  std::mutex mutex;
  std::vector<double> late;  // ms from each stamp to its arrival
};

Awaitable<void> host_control(DataChannelPtr ch, std::shared_ptr<ControlLog> log) {
  while (auto ev = co_await ch->next_event()) {
    if (ev->kind != DataChannelEvent::Kind::Message || !ev->is_text) continue;
    const std::string tag = tag_of(ev->payload);
    if (tag == "rt") {
      co_await ch->send_text(std::string(ev->payload.begin(), ev->payload.end()));
    } else if (tag == "end") {
      co_await ch->send_text(text("bye"));
    } else if (!tag.empty()) {
      const double at = now_ms();
      char* end = nullptr;
      const double stamp = std::strtod(tag.c_str(), &end);
      if (end == tag.c_str()) continue;
      std::lock_guard lock(log->mutex);
      log->late.push_back(at - stamp);
    }
  }
}

Awaitable<std::vector<double>> round_trips(DataChannelPtr ch, int count) {
  std::vector<double> out;
  const std::string t = text("rt");
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    must(co_await ch->send_text(t));
    for (;;) {
      auto ev = co_await ch->next_event();
      if (!ev) throw std::runtime_error("channel ended");
      if (ev->kind == DataChannelEvent::Kind::Message) break;
    }
    out.push_back(ms(Clock::now() - t0));
  }
  co_return out;
}

// Arrivals of binary messages on a channel: when (ms) and the bytes so far, until it ends.
struct Arrivals {
  std::mutex mutex;
  std::vector<std::pair<double, std::uint64_t>> seen;
  // MiB of what arrived between two moments, and as MiB/s.
  double mib_between(double from, double to) {
    std::lock_guard lock(mutex);
    std::uint64_t before = 0, upto = 0;
    for (auto [t, b] : seen) {
      if (t < from) before = b;
      if (t <= to) upto = b;
    }
    return double(upto - before) / (1024.0 * 1024.0);
  }
  double rate_between(double from, double to) { return mib_between(from, to) / ((to - from) / 1000.0); }
};

Awaitable<void> record_arrivals(DataChannelPtr ch, std::shared_ptr<Arrivals> a) {
  std::uint64_t total = 0;
  while (auto ev = co_await ch->next_event()) {
    if (ev->kind != DataChannelEvent::Kind::Message || ev->is_text) continue;
    total += ev->payload.size();
    const double at = now_ms();
    std::lock_guard lock(a->mutex);
    a->seen.emplace_back(at, total);
  }
}

double g_rate = 0;  // MiB/s the bulk sender keeps to (--rate); 0: as fast as the channel takes it
Awaitable<void> send_for(DataChannelPtr ch, double until_ms) {
  const std::vector<std::uint8_t> block(kDefaultDataChannelMessageBytes, 0x5A);
  const double t0 = now_ms();
  double sent = 0;
  while (now_ms() < until_ms) {
    must(co_await ch->send_binary(block));
    sent += block.size();
    if (g_rate > 0) {
      const double due = t0 + sent / (g_rate * 1024 * 1024) * 1000.0;
      if (due > now_ms()) co_await support::sleep_for(std::chrono::microseconds(int64_t((due - now_ms()) * 1000)));
    }
  }
}

Awaitable<void> send_stamps(DataChannelPtr ch, double until_ms) {
  while (now_ms() < until_ms) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f", now_ms());
    must(co_await ch->send_text(text(stamp)));
    co_await support::sleep_for(50ms);
  }
}

Awaitable<void> wait_for_tag(DataChannelPtr ch, std::string tag) {
  while (auto ev = co_await ch->next_event())
    if (ev->kind == DataChannelEvent::Kind::Message && tag_of(ev->payload) == tag) co_return;
  throw std::runtime_error("channel ended before " + tag);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

// One condition's figures, as a child process hands them to the table.
struct Figures {
  int loss = 0, round_trip_ms = 0;
  bool ok = false;
  double load = 0;  // one-minute load average as the condition started
  double throughput = 0, round_trip_p50 = 0, round_trip_p99 = 0, text_p50 = 0, text_p99 = 0;
  double transfer_cpu_ms = 0, transfer_mib = 0;  // both peers' CPU over the timed transfer, what it moved
  sctp::StackCounters sctp;                      // during the timed transfer
  velmar::bench::WireCount wire;                 // the whole condition's, the anchor's run included
  velmar::bench::WireCount probe;                // the plain UDP probe's
  velmar::bench::AnchorFigures anchor;
};

// How many round trips to time: 2,000 on lo, about 10 s of them across a link.
int round_trip_count(int round_trip_ms) { return round_trip_ms > 0 ? std::max(50, 10000 / round_trip_ms) : 2000; }

// What the host's process read over the timed transfer (between "start" and "stop") and of
// what arrived (on "report"), as bytes over the socket pair: both processes are this program.
struct HostTransfer {
  double cpu_ms = 0;
  sctp::StackCounters sctp;
  char windows[512] = {};
  char threads[512] = {};
};
struct HostArrivals {
  double throughput = 0, mib = 0, text_p50 = 0, text_p99 = 0;
  std::size_t texts = 0;
  char seconds[512] = {};
};
template <class T>
std::string bytes_of(const T& t) {
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}
template <class T>
T from_bytes(const std::string& b) {
  T t{};
  if (b.size() != sizeof t) throw std::runtime_error("the host's process sent " + std::to_string(b.size()) + " bytes");
  std::memcpy(&t, b.data(), sizeof t);
  return t;
}
void copy_into(char (&to)[512], const std::string& from) { std::snprintf(to, sizeof to, "%s", from.c_str()); }

// The option that makes this program the host's process: --host-process FD ADDRESS.
constexpr const char* kHostProcess = "--host-process";

// The host's peer, in the process of its own: one session at a time, each offer answered, until
// the controller's process closes its end. Returns the exit status.
int host_process(int fd, const char* address) {
  support::Runtime rt(4);
  try {
    must(rt.block_on(prepare_peer_transport_stack()));
    std::shared_ptr<PeerTransport> host;
    std::vector<DataChannelPtr> channels;
    auto log = std::make_shared<ControlLog>();
    auto arrivals = std::make_shared<Arrivals>();
    std::optional<support::Task<void>> reader, recorder;
    sctp::StackCounters sctp_before;
    double cpu_before = 0;
    std::map<std::string, double> threads_before;
    while (auto m = read_message(fd)) {
      std::string reply;
      if (m->rfind("offer\n", 0) == 0) {
        host = rt.block_on(make(config_at(address), SignalingRole::Host));
        reply = "answer\n" + rt.block_on(answer_offer(host, m->substr(6)));
      } else if (*m == "opened?") {
        channels = rt.block_on(host_channels(host));
        log = std::make_shared<ControlLog>();
        arrivals = std::make_shared<Arrivals>();
        reader.emplace(support::spawn(rt.executor(), host_control(channels[0], log)));
        recorder.emplace(support::spawn(rt.executor(), record_arrivals(channels[2], arrivals)));
        reply = "open";
      } else if (*m == "start") {
        sctp_before = sctp::stack_counters();
        cpu_before = velmar::bench::self_cpu_seconds();
        threads_before = velmar::bench::cpu_by_thread_kind();
        reply = "started";
      } else if (*m == "stop") {
        HostTransfer t;
        t.cpu_ms = (velmar::bench::self_cpu_seconds() - cpu_before) * 1000.0;
        copy_into(t.threads, velmar::bench::describe_thread_cpu(threads_before, velmar::bench::cpu_by_thread_kind()));
        t.sctp = sctp::stack_counters() - sctp_before;
        copy_into(t.windows, sctp::describe_associations());
        reply = "stopped\n" + bytes_of(t);
      } else if (m->rfind("report ", 0) == 0) {
        // "report <start ms> <end ms> <seconds>"
        double start = 0, until = 0;
        int seconds = 0;
        std::sscanf(m->c_str() + 7, "%lf %lf %d", &start, &until, &seconds);
        HostArrivals a;
        a.throughput = arrivals->rate_between(start + (until - start) / 2, until);
        a.mib = arrivals->mib_between(start, until);
        {
          std::lock_guard lock(log->mutex);
          a.texts = log->late.size();
          a.text_p50 = percentile(log->late, 0.5);
          a.text_p99 = percentile(log->late, 0.99);
        }
        std::string each;
        for (int k = 0; k < seconds; ++k) {
          char b[16];
          std::snprintf(b, sizeof b, "%s%.2f", k ? " " : "",
                        arrivals->rate_between(start + k * 1000.0, start + (k + 1) * 1000.0));
          each += b;
        }
        copy_into(a.seconds, each);
        reply = "reported\n" + bytes_of(a);
      } else if (*m == "close") {
        must(rt.block_on(host->close()));
        if (recorder) (void)rt.block_on(recorder->join());
        if (reader) (void)rt.block_on(reader->join());
        reader.reset();
        recorder.reset();
        channels.clear();
        host.reset();
        reply = "closed";
      } else {
        reply = "unknown message";
      }
      if (!platform::put_text(fd, reply)) break;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transport_bench, the host's process: %s\n", e.what());
    return 1;
  }
}

// Starts the host's process (in the link's second namespace) and, at its end, waits for it.
// Starts the host's process, this program run again (a fork alone would keep none of the
// threads the libraries of a process that has already run a round depend on), in the link's
// second namespace, and at its end waits for it.
class HostProcess {
 public:
  HostProcess(const velmar::testing::DelayedLink* link, const char* address) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const std::string fd = std::to_string(pair[1]);
    if (link) link->enter(link->second);  // the child starts where this thread is
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(pair[1], F_SETFD, 0);  // kept across exec
      ::execl("/proc/self/exe", "transport_bench", kHostProcess, fd.c_str(), address, nullptr);
      ::_exit(127);
    }
    if (link) link->enter(link->first);
    ::close(pair[1]);
    fd_ = pid_ > 0 ? pair[0] : -1;
    if (pid_ < 0) ::close(pair[0]);
  }
  ~HostProcess() {
    if (fd_ >= 0) ::close(fd_);  // its reading ends, and with it the process
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  int fd() const { return fd_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

Figures run(const velmar::testing::DelayedLink* link, int loss, int round_trip_ms) {
  Figures fig;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  fig.load = load[0];
  HostProcess host_process(link, link ? link->kSecondAddress : "127.0.0.1");
  const int host = host_process.fd();
  support::Runtime rt(4);
  const char* address = link ? link->kFirstAddress : "127.0.0.1";
  auto close_session = [&](std::shared_ptr<PeerTransport> controller) {
    must(rt.block_on(controller->close()));
    ask(host, "close", "closed");
  };
  try {
    if (host < 0) throw std::runtime_error("the host's process did not start");
    const auto t_stack = Clock::now();
    must(rt.block_on(prepare_peer_transport_stack()));
    const double stack_ms = ms(Clock::now() - t_stack);
    std::vector<double> setup;
    for (int i = 0; i < 6; ++i) {
      const auto t0 = Clock::now();
      auto controller = open_session(rt, host, address);
      setup.push_back(ms(Clock::now() - t0));
      if (i + 1 < 6) {
        close_session(std::move(controller));
        continue;
      }
      auto control = controller->created_data_channels()[0];
      auto rtt = rt.block_on(round_trips(control, 50 + round_trip_count(round_trip_ms)));
      rtt.erase(rtt.begin(), rtt.begin() + 50);  // the first ones warm the path
      fig.round_trip_p50 = percentile(rtt, 0.5);
      fig.round_trip_p99 = percentile(rtt, 0.99);
      std::printf("data channel round trip, 200-byte text, %zu samples: median %.3f ms, p99 %.3f ms\n", rtt.size(),
                  fig.round_trip_p50, fig.round_trip_p99);

      ask(host, "start", "started");
      const auto sctp_before = sctp::stack_counters();
      const double cpu_before = velmar::bench::self_cpu_seconds();
      const auto threads_before = velmar::bench::cpu_by_thread_kind();
      const double start = now_ms(), until = start + g_seconds * 1000.0;
      auto stamps = support::spawn(rt.executor(), send_stamps(control, until));
      rt.block_on(send_for(controller->created_data_channels()[2], until));
      const double our_cpu_ms = (velmar::bench::self_cpu_seconds() - cpu_before) * 1000.0;
      const auto threads_after = velmar::bench::cpu_by_thread_kind();
      const auto our_sctp = sctp::stack_counters() - sctp_before;
      const std::string windows = sctp::describe_associations();
      const auto theirs = from_bytes<HostTransfer>(ask(host, "stop", "stopped\n"));
      fig.transfer_cpu_ms = our_cpu_ms + theirs.cpu_ms;
      fig.sctp = our_sctp + theirs.sctp;
      (void)rt.block_on(stamps.join());
      must(rt.block_on(control->send_text(text("end"))));
      rt.block_on(wait_for_tag(control, "bye"));
      char report[96];
      std::snprintf(report, sizeof report, "report %.3f %.3f %d", start, until, g_seconds);
      const auto arrived = from_bytes<HostArrivals>(ask(host, report, "reported\n"));
      fig.throughput = arrived.throughput;
      fig.transfer_mib = arrived.mib;
      fig.text_p50 = arrived.text_p50;
      fig.text_p99 = arrived.text_p99;
      std::printf("200-byte texts during the transfer, %zu: arrived after median %.1f ms, p99 %.1f ms\n", arrived.texts,
                  fig.text_p50, fig.text_p99);
      std::printf("  SCTP during the transfer: %s\n  the controller's %s\n  the host's %s\n",
                  sctp::describe(fig.sctp).c_str(), windows.c_str(), theirs.windows);
      std::printf("  MiB/s in each second: %s\n", arrived.seconds);
      std::printf("65,536-byte binary messages with back-pressure for %d s: %.2f MiB/s over the second half\n",
                  g_seconds, fig.throughput);
      std::printf("  CPU of both peers (a process each) over the %d s: %.0f ms for %.1f MiB, %.1f ms per MiB\n",
                  g_seconds, fig.transfer_cpu_ms, fig.transfer_mib,
                  velmar::bench::cpu_per_mib(fig.transfer_cpu_ms, fig.transfer_mib));
      std::printf("  by thread, the controller's process (%.0f ms): %s\n  the host's (%.0f ms): %s\n", our_cpu_ms,
                  velmar::bench::describe_thread_cpu(threads_before, threads_after).c_str(), theirs.cpu_ms,
                  theirs.threads);
      close_session(std::move(controller));
      if (!link) {
        const double udp = velmar::bench::counted_apart(fig.probe, loss, nullptr,
                                                        [] { return velmar::bench::loopback_udp_mib_per_s(); });
        std::printf(
            "  beside it: loopback UDP, 1,200-byte datagrams between two plain sockets: %.1f MiB/s (ours %.1f %% of "
            "it)\n",
            udp, udp > 0 ? fig.throughput / udp * 100 : 0.0);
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

// Ours, then the anchor on the same link under the same rule.
Figures measure(const velmar::testing::DelayedLink* link, int loss, int round_trip_ms) {
  Figures fig = run(link, loss, round_trip_ms);
  std::string options =
      "--round-trips " + std::to_string(round_trip_count(round_trip_ms)) + " --seconds " + std::to_string(g_seconds);
  if (g_rate > 0) options += " --rate " + std::to_string(g_rate);
  fig.anchor = velmar::bench::run_webrtc_anchor("transport", loss, link, options);
  const auto& a = fig.anchor;
  if (a.ran)
    std::printf(
        "libwebrtc: round trip median %.3f ms, p99 %.3f ms; texts during the transfer arrived after median %.1f ms, "
        "p99 %.1f ms; 65,536-byte messages with back-pressure %.2f MiB/s over the second half; ours ÷ libwebrtc %s; "
        "CPU of both processes over the transfer %.0f ms for %.1f MiB, %.1f ms per MiB (ours ÷ libwebrtc %s)\n",
        a.round_trip_p50, a.round_trip_p99, a.text_p50, a.text_p99, a.throughput,
        velmar::bench::ratio(fig.throughput, a.throughput).c_str(), a.transfer_cpu_ms, a.transfer_mib,
        velmar::bench::cpu_per_mib(a.transfer_cpu_ms, a.transfer_mib),
        velmar::bench::ratio(velmar::bench::cpu_per_mib(fig.transfer_cpu_ms, fig.transfer_mib),
                             velmar::bench::cpu_per_mib(a.transfer_cpu_ms, a.transfer_mib))
            .c_str());
  else
    std::printf("%s\n", a.note);
  return fig;
}

double our_cpu_per_mib(const Figures& f) { return velmar::bench::cpu_per_mib(f.transfer_cpu_ms, f.transfer_mib); }
double their_cpu_per_mib(const Figures& f) {
  return velmar::bench::cpu_per_mib(f.anchor.transfer_cpu_ms, f.anchor.transfer_mib);
}

void print_row(const char* what, const Figures& f) {
  using velmar::bench::describe_wire;
  const auto& a = f.anchor;
  auto or_dash = [&](double v, const char* format) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return a.ran ? std::string(buf) : std::string("-");
  };
  const std::string rtt = f.round_trip_ms > 0 ? std::to_string(f.round_trip_ms) + " ms" : "lo";
  std::printf(
      "%s | %d %% | %s | %.1f | %s | %s | %s | %.1f | %s | %s | %.1f | %s | %.1f | %s | %.2f | %s | %llu | %llu | %llu "
      "| "
      "%llu | %s | %s\n",
      what, f.loss, rtt.c_str(), f.load, velmar::bench::rate(f.throughput).c_str(),
      velmar::bench::rate(a.throughput).c_str(), velmar::bench::ratio(f.throughput, a.throughput).c_str(),
      our_cpu_per_mib(f), or_dash(their_cpu_per_mib(f), "%.1f").c_str(),
      velmar::bench::ratio(our_cpu_per_mib(f), their_cpu_per_mib(f)).c_str(), f.text_p50,
      or_dash(a.text_p50, "%.1f").c_str(), f.text_p99, or_dash(a.text_p99, "%.1f").c_str(), f.round_trip_p50,
      or_dash(a.round_trip_p50, "%.2f").c_str(), static_cast<unsigned long long>(f.sctp.retransmission_timeouts),
      static_cast<unsigned long long>(f.sctp.fast_retransmissions),
      static_cast<unsigned long long>(f.sctp.duplicates_received),
      static_cast<unsigned long long>(f.sctp.data_chunks_sent -
                                      std::min(f.sctp.data_chunks_sent, f.sctp.data_chunks_received)),
      describe_wire(f.loss, f.wire - a.wire - f.probe).c_str(), a.ran ? describe_wire(f.loss, a.wire).c_str() : a.note);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == kHostProcess) return host_process(std::atoi(argv[2]), argv[3]);
  std::vector<std::pair<int, int>> conditions;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loss" && i + 1 < argc) {
      for (auto c : velmar::bench::parse_conditions(argv[++i])) conditions.push_back(c);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rate" && i + 1 < argc) {
      g_rate = std::atof(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      g_seconds = std::max(2, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: transport_bench [--loss 0,3,0@10,1@40,3@100] [--rounds K] [--seconds S] [--rate MiB/s]\n");
      return 2;
    }
  }
  if (conditions.empty() && ::geteuid() != 0) {
    std::printf("libwebrtc anchor not run: it needs a network namespace of its own (root; --loss 0)\n");
    return run(nullptr, 0, 0).ok ? 0 : 1;
  }
  std::vector<Figures> all = velmar::bench::run_rounds(conditions, rounds, &Figures::wire, measure);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nload average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf(
      "round | UDP loss | round trip | load | MiB/s: ours | libwebrtc | ratio | CPU ms per MiB: ours | libwebrtc | "
      "ratio | text arrival p50 ms: ours | libwebrtc "
      "| "
      "p99 ms: ours | libwebrtc | idle round trip p50 ms: ours | libwebrtc | T3 timeouts | fast retransmissions | "
      "resent though not lost | DATA chunks lost on the way | wire (ours) | wire (libwebrtc)\n");
  int status = 0;
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    std::vector<double> ours, theirs, ratios, text50, text99, their50, their99, cpu, their_cpu, cpu_ratios, loads;
    for (int r = 0; r < rounds; ++r) {
      const Figures& f = all[std::size_t(r) * conditions.size() + c];
      const std::string what = std::to_string(r + 1);
      if (!f.ok) {
        std::printf("%s | %d %% | %d ms | failed\n", what.c_str(), f.loss, f.round_trip_ms);
        status = 1;
        continue;
      }
      print_row(what.c_str(), f);
      ours.push_back(f.throughput);
      cpu.push_back(our_cpu_per_mib(f));
      loads.push_back(f.load);
      text50.push_back(f.text_p50);
      text99.push_back(f.text_p99);
      if (f.anchor.ran && f.anchor.throughput > 0) {
        theirs.push_back(f.anchor.throughput);
        ratios.push_back(f.throughput / f.anchor.throughput);
        their50.push_back(f.anchor.text_p50);
        their99.push_back(f.anchor.text_p99);
        their_cpu.push_back(their_cpu_per_mib(f));
        if (their_cpu_per_mib(f) > 0) cpu_ratios.push_back(our_cpu_per_mib(f) / their_cpu_per_mib(f));
      }
    }
    auto one_decimal = [](const std::vector<double>& v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", median(v));
      return v.empty() ? std::string("-") : std::string(buf);
    };
    const std::string rtt = conditions[c].second > 0 ? std::to_string(conditions[c].second) + " ms" : "lo";
    if (rounds > 1 && !ours.empty())
      std::printf("median of %zu | %d %% | %s | %.1f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s\n", ours.size(),
                  conditions[c].first, rtt.c_str(), median(loads), velmar::bench::rate(median(ours)).c_str(),
                  velmar::bench::rate(theirs.empty() ? 0 : median(theirs)).c_str(),
                  ratios.empty() ? "-" : velmar::bench::ratio(median(ratios), 1).c_str(), one_decimal(cpu).c_str(),
                  one_decimal(their_cpu).c_str(),
                  cpu_ratios.empty() ? "-" : velmar::bench::ratio(median(cpu_ratios), 1).c_str(),
                  one_decimal(text50).c_str(), one_decimal(their50).c_str(), one_decimal(text99).c_str(),
                  one_decimal(their99).c_str());
  }
  return status;
}
