#pragma once
// A network namespace of the caller's own, holding only `lo`, whose input hook drops a share of
// all UDP packets at random (nftables): the peers' ICE, media and data channel traffic each way.
// unshare moves the calling thread and what it starts afterwards, so a process calls this
// before it starts any thread of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace velmar::testing {

inline bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string drop_udp_share(int loss_percent) {
  if (loss_percent <= 0) return {};
  const std::string rule =
      "nft add table inet loss && nft add chain inet loss input '{ type filter hook input priority 0; }' && "
      "nft add rule inet loss input meta l4proto udp numgen random mod 100 '<' " +
      std::to_string(loss_percent) + " counter drop";
  if (!run_quietly(rule)) return "无法设置丢包规则 (需要 nftables)";
  return {};
}

// Why the namespace could not be made, or empty once the caller is inside it.
inline std::string enter_lossy_network(int loss_percent) {
  if (::unshare(CLONE_NEWNET) != 0) return "无法创建网络命名空间 (unshare -n 需要 root 或 CAP_SYS_ADMIN)";
  if (!run_quietly("ip link set lo up")) return "无法启用命名空间内的 lo";
  return drop_udp_share(loss_percent);
}

// UDP packets the rule dropped so far; 0 without the rule.
inline unsigned long long lossy_network_dropped() {
  FILE* p = ::popen("nft list table inet loss 2>/dev/null", "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  const auto at = out.find("packets ");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 8, nullptr, 10);
}

// Two namespaces, each dropping the given share of its incoming UDP, joined by a link that
// delays each direction by half the round trip (this kernel has no netem): a vde2 hub with the
// tap velA (10.77.0.1) in the first, wirefilter with the tap velB (10.77.0.2) in the second.
// The two pass packets over Unix datagram sockets, whose queue a namespace holds to 10 unless
// told otherwise: a burst beyond it, or a wire process the peers' threads keep off the processor
// for a moment, is lost on a lossless link. Each namespace's queue is raised and the two run
// ahead of the peers.
// The caller's thread ends in the first; a thread enters either with setns.
struct DelayedLink {
  static constexpr const char* kFirstAddress = "10.77.0.1";
  static constexpr const char* kSecondAddress = "10.77.0.2";
  int first = -1, second = -1;  // the namespaces
  std::string dir, error;

  bool enter(int ns) const { return ::setns(ns, CLONE_NEWNET) == 0; }
  unsigned long long dropped() const {
    const int back = ::open("/proc/thread-self/ns/net", O_RDONLY);
    unsigned long long n = 0;
    for (int ns : {first, second})
      if (ns >= 0 && enter(ns)) n += lossy_network_dropped();
    if (back >= 0) {
      ::setns(back, CLONE_NEWNET);
      ::close(back);
    }
    return n;
  }
  ~DelayedLink() {
    for (const char* name : {"/switch.pid", "/filter.pid"}) {
      std::ifstream in(dir + name);
      long pid = 0;
      if (in >> pid && pid > 0) ::kill(pid_t(pid), SIGTERM);
    }
    if (first >= 0) ::close(first);
    if (second >= 0) ::close(second);
    if (!dir.empty()) run_quietly("rm -rf '" + dir + "'");
  }
};

inline bool wait_for_tap(const std::string& name) {
  for (int i = 0; i < 100; ++i) {
    if (run_quietly("ip link show " + name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// bytes_per_second > 0 also caps the link's rate each way (wirefilter queues what is above it).
inline void make_delayed_link(DelayedLink& l, int round_trip_ms, int loss_percent, long bytes_per_second = 0) {
  char dir[] = "/tmp/velmar-link-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    l.error = "mkdtemp";
    return;
  }
  l.dir = dir;
  const std::string sw = l.dir + "/switch";
  auto side = [&](const std::string& start, const char* tap, const char* address) -> int {
    if (::unshare(CLONE_NEWNET) != 0) {
      l.error = "无法创建网络命名空间 (unshare -n 需要 root 或 CAP_SYS_ADMIN)";
      return -1;
    }
    if (!run_quietly("ip link set lo up") || !run_quietly("sysctl -qw net.unix.max_dgram_qlen=1024") ||
        !run_quietly("nice -n -10 " + start) || !wait_for_tap(tap) ||
        !run_quietly(std::string("ip addr add ") + address + "/24 dev " + tap + " && ip link set " + tap + " up")) {
      l.error = "无法建立延迟链路 (需要 vde2): " + start;
      return -1;
    }
    if (auto e = drop_udp_share(loss_percent); !e.empty()) {
      l.error = e;
      return -1;
    }
    return ::open("/proc/thread-self/ns/net", O_RDONLY);
  };
  l.first = side("vde_switch --hub --tap velA -s " + sw + " --daemon --pidfile " + l.dir + "/switch.pid", "velA",
                 DelayedLink::kFirstAddress);
  if (l.first < 0) return;
  const std::string rate = bytes_per_second > 0 ? " -b " + std::to_string(bytes_per_second) : "";
  l.second = side("wirefilter -v " + sw + ":tap://velB -d " + std::to_string(round_trip_ms / 2) + rate +
                      " --daemon --pidfile " + l.dir + "/filter.pid",
                  "velB", DelayedLink::kSecondAddress);
  if (l.second < 0) return;
  l.enter(l.first);
}

}  // namespace velmar::testing
