// The libwebrtc anchor beside our figures: bench/webrtc-anchor/anchor.mjs, one peer connection of
// the browsers' own stack per Node process, the offerer (in the controller's place) and the
// answerer (in the host's) each in the namespace our peer of that side ran in: the two ends of
// the delayed link, or both in the calling thread's namespace (one that holds only lo:
// libwebrtc then gathers 127.0.0.1 alone), under the same loss rule, right after our own
// measurement. VELMAR_ANCHOR_NODE names the node to run it with (default: node on PATH).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "namespace_runner.hpp"
#include "support/json.hpp"

namespace velmar::bench {

struct AnchorFigures {
  bool ran = false;
  char note[200] = {};                                            // why it did not run, or its failure
  double throughput = 0, round_trip_p50 = 0, round_trip_p99 = 0;  // transport
  double text_p50 = 0, text_p99 = 0;                              // transport: a stamped text's arrival
  double transfer_cpu_ms = 0, transfer_mib = 0;                   // transport: both processes' CPU, MiB moved
  double forward = 0, backward = 0;                               // bare, MiB/s each way
  WireCount wire;                                                 // its own share of the counters
};

inline void set_note(AnchorFigures& a, const std::string& text) {
  std::snprintf(a.note, sizeof a.note, "%s", text.c_str());
}

// Starts `command` with its stdout on a pipe, in the network namespace `ns` (-1: the calling
// thread's); the calling thread ends where it was.
inline FILE* start_in(int ns, const std::string& command) {
  const int back = ::open("/proc/thread-self/ns/net", O_RDONLY);
  if (ns >= 0) ::setns(ns, CLONE_NEWNET);
  FILE* p = ::popen(command.c_str(), "r");
  if (back >= 0) {
    ::setns(back, CLONE_NEWNET);
    ::close(back);
  }
  return p;
}

inline std::string read_all(FILE* p) {
  std::string out;
  if (p == nullptr) return out;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// mode "transport" or "bare"; `options` are handed to both processes (--seconds S, --messages N,
// --round-trips N); loss_percent for the wire check; link null on lo.
inline AnchorFigures run_webrtc_anchor(const char* mode, int loss_percent, const testing::DelayedLink* link,
                                       const std::string& options) {
  AnchorFigures a;
  const std::filesystem::path dir = VELMAR_BENCH_ANCHOR_DIR;
  if (!std::filesystem::exists(dir / "node_modules/@roamhq/wrtc-linux-x64/wrtc.node")) {
    set_note(a, "libwebrtc anchor not run: @roamhq/wrtc is not installed (cd bench/webrtc-anchor && npm ci)");
    return a;
  }
  const char* node_env = std::getenv("VELMAR_ANCHOR_NODE");
  const std::string node = node_env && *node_env ? node_env : "node";
  if (!testing::run_quietly("command -v '" + node + "'")) {
    set_note(a, "libwebrtc anchor not run: no node (" + node + ")");
    return a;
  }
  char meeting[] = "/tmp/velmar-anchor-XXXXXX";
  if (::mkdtemp(meeting) == nullptr) {
    set_note(a, "libwebrtc anchor not run: no temporary folder");
    return a;
  }
  auto command = [&](const char* role, const char* address) {
    return "'" + node + "' '" + (dir / "anchor.mjs").string() + "' " + mode + " --role " + role + " --dir " + meeting +
           " --address " + address + " " + options;
  };
  const WireCount before = wire_count(loss_percent, link);
  std::fflush(stdout);
  FILE* answer =
      start_in(link ? link->second : -1, command("answer", link ? testing::DelayedLink::kSecondAddress : "127.0.0.1"));
  FILE* offer =
      start_in(link ? link->first : -1, command("offer", link ? testing::DelayedLink::kFirstAddress : "127.0.0.1"));
  const std::string offer_line = read_all(offer);
  const std::string answer_line = read_all(answer);
  a.wire = wire_count(loss_percent, link) - before;
  testing::run_quietly(std::string("rm -rf '") + meeting + "'");

  auto parse = [&](const std::string& line, const char* role) -> std::optional<support::Json> {
    auto doc = support::parse_json_strict(line.substr(0, line.find_last_not_of("\r\n") + 1));
    if (!doc || !doc->is_object()) {
      set_note(a, std::string("libwebrtc anchor (") + role + ") gave no figures: " + line.substr(0, 120));
      return std::nullopt;
    }
    if (doc->contains("error")) {
      set_note(a, std::string("libwebrtc anchor (") + role + ") failed: " + doc->value("error", std::string()));
      return std::nullopt;
    }
    return std::move(*doc);
  };
  auto o = parse(offer_line, "offer");
  if (!o) return a;
  auto r = parse(answer_line, "answer");
  if (!r) return a;
  a.round_trip_p50 = o->value("round_trip_p50_ms", 0.0);
  a.round_trip_p99 = o->value("round_trip_p99_ms", 0.0);
  a.backward = o->value("backward_mib_s", 0.0);
  a.throughput = r->value("throughput_mib_s", 0.0);
  a.text_p50 = r->value("text_p50_ms", 0.0);
  a.text_p99 = r->value("text_p99_ms", 0.0);
  a.transfer_cpu_ms = o->value("transfer_cpu_ms", 0.0) + r->value("transfer_cpu_ms", 0.0);
  a.transfer_mib = r->value("transfer_mib", 0.0);
  a.forward = r->value("forward_mib_s", 0.0);
  a.ran = true;
  std::printf("libwebrtc anchor (%s, node %s, a process for each peer, pairs %s and %s): %s\n",
              o->value("package", std::string()).c_str(), o->value("node", std::string()).c_str(),
              o->value("selected_pair", std::string()).c_str(), r->value("selected_pair", std::string()).c_str(),
              describe_wire(loss_percent, a.wire).c_str());
  return a;
}

// A rate with one decimal (two below 10, three below 1), or "-" for none.
inline std::string rate(double v) {
  if (v <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 1 ? "%.3f" : v < 10 ? "%.2f" : "%.1f", v);
  return buf;
}

// CPU (ms) per MiB moved, or 0 when nothing moved.
inline double cpu_per_mib(double cpu_ms, double mib) { return mib > 0 ? cpu_ms / mib : 0; }

// "ours ÷ libwebrtc" of two rates, or "-" without the anchor's figure.
inline std::string ratio(double ours, double theirs) {
  if (theirs <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ours / theirs);
  return buf;
}

}  // namespace velmar::bench
