// Runs one loss/delay condition of a bench in a child process inside namespaces of its own and
// hands its figures back through a pipe. The parent starts no thread, so each child begins
// single-threaded, as unshare and setns need.
// A condition that is printed has been applied: the loss rule is there before the run, and
// after it the counters show that it met the traffic (UDP packets reached the input hook and
// about the share asked for was dropped; ICE did not carry the run over TCP, which a UDP rule
// never touches). Otherwise the bench says so.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tests/testing/lossy_network.hpp"

namespace velmar::bench {

// What the namespace's input hook saw: every UDP and TCP packet (counted before the loss rule)
// and the UDP packets that rule dropped.
// Also the datagrams the kernel dropped itself because a receiving socket's buffer was full
// (RcvbufErrors): losses of the run's own making, beside the rule's.
// Across a link, the UDP each namespace sent into it and took from it: the link is programs in
// user space that can drop what they cannot take (a full queue, a starved process), which no
// count of arrivals shows.
struct WireCount {
  unsigned long long udp = 0, tcp = 0, dropped = 0;
  bool loss_rule = false;  // the loss table was there when the count was read
  unsigned long long buffer_full = 0;
  unsigned long long link_sent = 0, link_arrived = 0;  // UDP into and out of the link (not lo)
  unsigned long long link_lost() const { return link_sent - std::min(link_sent, link_arrived); }
  WireCount operator-(const WireCount& before) const {
    WireCount d = *this;
    d.udp -= before.udp;
    d.tcp -= before.tcp;
    d.dropped -= before.dropped;
    d.buffer_full -= before.buffer_full;
    d.link_sent -= before.link_sent;
    d.link_arrived -= before.link_arrived;
    return d;
  }
  WireCount& operator+=(const WireCount& o) {
    udp += o.udp;
    tcp += o.tcp;
    dropped += o.dropped;
    loss_rule = loss_rule && o.loss_rule;
    buffer_full += o.buffer_full;
    link_sent += o.link_sent;
    link_arrived += o.link_arrived;
    return *this;
  }
};

// RcvbufErrors of the calling thread's namespace (/proc/net/snmp: a header line, then values).
inline unsigned long long udp_buffer_full() {
  FILE* f = std::fopen("/proc/thread-self/net/snmp", "r");
  if (f == nullptr) return 0;
  char header[1024], values[1024];
  unsigned long long found = 0;
  while (std::fgets(header, sizeof header, f) != nullptr && std::fgets(values, sizeof values, f) != nullptr) {
    if (std::strncmp(header, "Udp:", 4) != 0) continue;
    std::vector<std::string> names;
    for (char* t = std::strtok(header + 4, " \n"); t != nullptr; t = std::strtok(nullptr, " \n")) names.emplace_back(t);
    std::size_t i = 0;
    for (char* t = std::strtok(values + 4, " \n"); t != nullptr; t = std::strtok(nullptr, " \n"), ++i)
      if (i < names.size() && names[i] == "RcvbufErrors") found = std::strtoull(t, nullptr, 10);
    break;
  }
  std::fclose(f);
  return found;
}

inline std::string nft_list(const char* table) {
  FILE* p = ::popen((std::string("nft list table inet ") + table + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// The packet counter of the rule that holds `match` in a listed table.
inline unsigned long long nft_packets(const std::string& listing, const std::string& match) {
  const auto rule = listing.find(match);
  if (rule == std::string::npos) return 0;
  const auto at = listing.find("packets ", rule);
  return at == std::string::npos ? 0 : std::strtoull(listing.c_str() + at + 8, nullptr, 10);
}

// Counters of all UDP and TCP arriving in the calling thread's namespace, ahead of the loss
// table's chain (priority 0), and of the UDP sent out of it and taken in other than on lo.
inline bool count_wire() {
  return testing::run_quietly(
      "nft add table inet wire && nft add chain inet wire input '{ type filter hook input priority -10; }' && "
      "nft add rule inet wire input meta l4proto udp counter && nft add rule inet wire input meta l4proto tcp counter "
      "&& nft add rule inet wire input iifname != lo meta l4proto udp counter && "
      "nft add chain inet wire output '{ type filter hook output priority -10; }' && "
      "nft add rule inet wire output oifname != lo meta l4proto udp counter");
}

// The counts in the calling thread's namespace; loss_percent > 0 asks for the loss rule.
inline WireCount wire_count(int loss_percent) {
  const std::string wire = nft_list("wire");
  WireCount c;
  c.udp = nft_packets(wire, "l4proto udp");
  c.tcp = nft_packets(wire, "l4proto tcp");
  c.buffer_full = udp_buffer_full();
  c.link_arrived = nft_packets(wire, "iifname != \"lo\"");
  c.link_sent = nft_packets(wire, "oifname != \"lo\"");
  if (loss_percent > 0) {
    const std::string loss = nft_list("loss");
    const std::string rule = "numgen random mod 100 < " + std::to_string(loss_percent) + " counter";
    c.loss_rule = loss.find(rule) != std::string::npos && loss.find("hook input") != std::string::npos;
    c.dropped = nft_packets(loss, "numgen random");
  } else {
    c.loss_rule = true;
  }
  return c;
}

// Summed over the link's two namespaces, or of the caller's own; the calling thread ends where
// it was.
inline WireCount wire_count(int loss_percent, const testing::DelayedLink* link) {
  if (link == nullptr) return wire_count(loss_percent);
  const int back = ::open("/proc/thread-self/ns/net", O_RDONLY);
  WireCount sum;
  sum.loss_rule = true;
  for (int ns : {link->first, link->second})
    if (ns >= 0 && link->enter(ns)) sum += wire_count(loss_percent);
  if (back >= 0) {
    ::setns(back, CLONE_NEWNET);
    ::close(back);
  }
  return sum;
}

// f(), with the packets it sends kept apart from the run's own count (a plain UDP probe's
// datagrams would hide a run that went over TCP).
template <class F>
auto counted_apart(WireCount& apart, int loss_percent, const testing::DelayedLink* link, F f) {
  const WireCount before = wire_count(loss_percent, link);
  auto result = f();
  apart = wire_count(loss_percent, link) - before;
  return result;
}

// Empty when the counts show the loss condition met the run's traffic, else why it did not.
// A share of UDP this far from the one asked for is many standard deviations off.
inline std::string loss_not_applied(int loss_percent, const WireCount& c) {
  if (!c.loss_rule) return "the nftables loss rule was missing";
  if (c.tcp * 20 > c.udp + c.tcp)
    return std::to_string(c.tcp) + " TCP packets beside " + std::to_string(c.udp) +
           " UDP: ICE carried the traffic over TCP, which the UDP loss rule does not touch";
  if (loss_percent <= 0) return c.dropped == 0 ? "" : std::to_string(c.dropped) + " packets dropped without loss";
  if (c.udp < 100) return "only " + std::to_string(c.udp) + " UDP packets reached the rule";
  const double share = 100.0 * double(c.dropped) / double(c.udp);
  if (share < loss_percent * 0.5 || share > loss_percent * 2.0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%llu of %llu UDP packets dropped (%.2f %%)", c.dropped, c.udp, share);
    return buf;
  }
  return {};
}

// "dropped D of U UDP (S %), T TCP, B lost to full socket buffers[, the link lost L of N]", after
// "NOT APPLIED: why" where it was not.
inline std::string describe_wire(int loss_percent, const WireCount& c) {
  const std::string why = loss_not_applied(loss_percent, c);
  char buf[256];
  int n =
      std::snprintf(buf, sizeof buf, "dropped %llu of %llu UDP (%.2f %%), %llu TCP, %llu lost to full socket buffers",
                    c.dropped, c.udp, c.udp ? 100.0 * double(c.dropped) / double(c.udp) : 0.0, c.tcp, c.buffer_full);
  if (c.link_sent > 0 && n > 0 && std::size_t(n) < sizeof buf)
    std::snprintf(buf + n, sizeof buf - std::size_t(n), ", the link lost %llu of %llu UDP", c.link_lost(), c.link_sent);
  return why.empty() ? std::string(buf) : "NOT APPLIED: " + why + " (" + buf + ")";
}

// A description with its TCP candidates left out. The benches' peers then meet only over UDP,
// where the loss rule drops its share; given a TCP pair, ICE may pick it when the first UDP
// checks are lost, and the run goes on untouched by the loss.
inline std::string udp_candidates_only(const std::string& sdp) {
  std::string out;
  for (std::size_t at = 0; at < sdp.size();) {
    const auto end = std::min(sdp.find('\n', at), sdp.size());
    const std::string line = sdp.substr(at, end + 1 - at);
    at = end + 1;
    if (line.rfind("a=candidate:", 0) == 0) {
      // a=candidate:foundation component transport ...
      const auto t0 = line.find(' ', line.find(' ') + 1) + 1;
      const std::string transport = line.substr(t0, line.find(' ', t0) - t0);
      if (transport == "TCP" || transport == "tcp") continue;
    }
    out += line;
  }
  return out;
}

// Conditions from a --loss list: N (N % UDP loss on lo) or N@R (N % loss each way across a link of
// R ms round trip), as (N, R) with R = 0 on lo.
inline std::vector<std::pair<int, int>> parse_conditions(const std::string& list) {
  std::vector<std::pair<int, int>> conditions;
  for (std::size_t at = 0; at < list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    const auto sep = item.find('@');
    conditions.emplace_back(std::atoi(item.c_str()), sep == std::string::npos ? 0 : std::atoi(item.c_str() + sep + 1));
    at = comma + 1;
  }
  return conditions;
}

// Whether the calling thread's network namespace holds an interface besides lo: the machine's
// own network (or one joined to it), where the benches send nothing.
inline bool network_beyond_loopback() {
  FILE* f = std::fopen("/proc/thread-self/net/dev", "r");
  if (f == nullptr) return true;
  bool beyond = false;
  char line[512];
  for (int n = 0; std::fgets(line, sizeof line, f) != nullptr; ++n) {
    if (n < 2) continue;  // the two header lines
    const char* name = line + std::strspn(line, " ");
    if (std::strncmp(name, "lo:", 3) != 0) beyond = true;
  }
  std::fclose(f);
  return beyond;
}

// The share of UDP that the calling thread's namespace already drops (its table "inet loss", the
// rule of lossy_network.hpp), 0 without one.
inline int given_loss_percent() {
  const std::string loss = nft_list("loss");
  const auto at = loss.find("numgen random mod 100 < ");
  return at == std::string::npos ? 0 : std::atoi(loss.c_str() + at + 24);
}

// measure(nullptr) in the network namespace the bench was started in, as it is: its loss rule, if
// it has one, is the condition's (read, not changed). The counters of the wire check go in for
// the run and are taken out again.
template <class Figures, class Measure>
Figures run_in_given_namespace(WireCount Figures::*wire, Measure measure) {
  const int loss = given_loss_percent();
  const bool counting = nft_list("wire").empty() && count_wire();
  std::printf("== the namespace the bench was started in, as it is: UDP loss %d %% (%s)\n", loss,
              loss > 0 ? "its own nftables rule" : "no loss rule");
  Figures fig = measure(nullptr);
  fig.loss = loss;
  fig.round_trip_ms = 0;
  if (counting) {
    fig.*wire = wire_count(loss);
    testing::run_quietly("nft delete table inet wire");
    std::printf("== UDP loss %d %%: %s\n", loss, describe_wire(loss, fig.*wire).c_str());
  } else {
    fig.*wire = WireCount{};
    (fig.*wire).loss_rule = true;
    std::printf("== the wire was not counted (nftables unavailable here, or a table \"wire\" already there)\n");
  }
  return fig;
}

// measure(link) gives the figures (link is null on lo); what the wire counters saw over the
// whole run goes into the figures' member `wire`. A child that reports nothing leaves `ok`
// false, and so does a condition whose loss rule is missing before the run.
template <class Figures, class Measure>
Figures run_in_namespace(int loss, int round_trip_ms, WireCount Figures::*wire, Measure measure) {
  static_assert(std::is_trivially_copyable_v<Figures>, "the figures cross a pipe as bytes");
  Figures fig{};
  fig.loss = loss;
  fig.round_trip_ms = round_trip_ms;
  int fds[2];
  if (::pipe(fds) != 0) return fig;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // In a scope of its own: _exit runs no destructor, and the link's end stops its switch and filter.
    const Figures measured = [&] {
      Figures out{};
      testing::DelayedLink link;
      std::string error;
      if (round_trip_ms > 0) {
        testing::make_delayed_link(link, round_trip_ms, loss);
        error = link.error;
        for (int ns : {link.first, link.second})
          if (error.empty() && !(link.enter(ns) && count_wire())) error = "无法设置计数规则 (需要 nftables)";
        link.enter(link.first);
      } else {
        error = testing::enter_lossy_network(loss);
        if (error.empty() && !count_wire()) error = "无法设置计数规则 (需要 nftables)";
      }
      const testing::DelayedLink* on = round_trip_ms > 0 ? &link : nullptr;
      if (error.empty() && !wire_count(loss, on).loss_rule) error = "the nftables loss rule is not in place";
      if (!error.empty()) {
        std::fprintf(stderr, "UDP loss %d %% NOT APPLIED, condition skipped: %s\n", loss, error.c_str());
      } else {
        std::printf(
            "== UDP loss %d %%, round trip %s\n", loss,
            round_trip_ms > 0 ? (std::to_string(round_trip_ms) + " ms (two namespaces, vde2 link)").c_str() : "lo");
        out = measure(on);
        out.*wire = wire_count(loss, on);
        std::printf("== UDP loss %d %%: %s\n", loss, describe_wire(loss, out.*wire).c_str());
      }
      out.loss = loss;
      out.round_trip_ms = round_trip_ms;
      return out;
    }();
    std::fflush(stdout);
    [[maybe_unused]] auto w = ::write(fds[1], &measured, sizeof measured);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (child > 0) {
    if (::read(fds[0], &fig, sizeof fig) != ssize_t(sizeof fig)) fig.ok = false;
    ::waitpid(child, nullptr, 0);
  }
  ::close(fds[0]);
  return fig;
}

// The figures of a bench's condition list, round after round (each round in the order of the
// list), each condition in namespaces of its own; measure(link, loss, round_trip_ms) runs one.
// With an empty list (root), one condition per round: the namespace the bench was started in, as
// it is, when it holds only lo (one made for the bench, its loss rule included), else a lossless
// one of its own; the list then names it.
template <class Figures, class Measure>
std::vector<Figures> run_rounds(std::vector<std::pair<int, int>>& conditions, int rounds, WireCount Figures::*wire,
                                Measure measure) {
  std::vector<Figures> all;
  if (!conditions.empty()) {
    for (int r = 0; r < rounds; ++r)
      for (auto [loss, rtt] : conditions)
        all.push_back(run_in_namespace(
            loss, rtt, wire, [&, loss, rtt](const testing::DelayedLink* link) { return measure(link, loss, rtt); }));
    return all;
  }
  for (int r = 0; r < rounds; ++r) {
    if (network_beyond_loopback()) {
      std::printf("== started in a network namespace with more than lo: a lossless one of its own instead\n");
      all.push_back(run_in_namespace(0, 0, wire, [&](const testing::DelayedLink*) { return measure(nullptr, 0, 0); }));
    } else {
      all.push_back(run_in_given_namespace(
          wire, [&](const testing::DelayedLink*) { return measure(nullptr, given_loss_percent(), 0); }));
    }
  }
  conditions.emplace_back(all.front().loss, 0);
  return all;
}

}  // namespace velmar::bench
