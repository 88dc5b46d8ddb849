// The libwebrtc anchor beside our figures: bench/webrtc-anchor/anchor.mjs, two peer connections
// of the browsers' own stack in one Node process, run in the calling thread's network
// namespace (one that holds only lo: libwebrtc then gathers 127.0.0.1 alone) under the same
// loss rule, right after our own measurement. VELMAR_ANCHOR_NODE names the node to run it with
// (default: node on PATH).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "namespace_runner.hpp"
#include "support/json.hpp"

namespace velmar::bench {

struct AnchorFigures {
  bool ran = false;
  char note[200] = {};                                            // why it did not run, or its failure
  double throughput = 0, round_trip_p50 = 0, round_trip_p99 = 0;  // transport
  double forward = 0, backward = 0;                               // bare, MiB/s each way
  WireCount wire;                                                 // its own share of the counters
};

inline void set_note(AnchorFigures& a, const std::string& text) {
  std::snprintf(a.note, sizeof a.note, "%s", text.c_str());
}

// mode "transport" or "bare"; loss_percent for the wire check.
inline AnchorFigures run_webrtc_anchor(const char* mode, int loss_percent) {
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
  const WireCount before = wire_count(loss_percent);
  const std::string command = "'" + node + "' '" + (dir / "anchor.mjs").string() + "' " + mode;
  std::fflush(stdout);
  FILE* p = ::popen(command.c_str(), "r");
  std::string line;
  if (p != nullptr) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p) != nullptr) line += buf;
    ::pclose(p);
  }
  a.wire = wire_count(loss_percent) - before;
  auto doc = support::parse_json_strict(line.substr(0, line.find_last_not_of("\r\n") + 1));
  if (!doc || !doc->is_object()) {
    set_note(a, "libwebrtc anchor gave no figures: " + line.substr(0, 120));
    return a;
  }
  if (doc->contains("error")) {
    set_note(a, "libwebrtc anchor failed: " + doc->value("error", std::string()));
    return a;
  }
  a.throughput = doc->value("throughput_mib_s", 0.0);
  a.round_trip_p50 = doc->value("round_trip_p50_ms", 0.0);
  a.round_trip_p99 = doc->value("round_trip_p99_ms", 0.0);
  a.forward = doc->value("forward_mib_s", 0.0);
  a.backward = doc->value("backward_mib_s", 0.0);
  a.ran = true;
  std::printf("libwebrtc anchor (%s, node %s, pair %s): %s\n", doc->value("package", std::string()).c_str(),
              doc->value("node", std::string()).c_str(), doc->value("selected_pair", std::string()).c_str(),
              describe_wire(loss_percent, a.wire).c_str());
  return a;
}

// A rate with one decimal, or "-" for none.
inline std::string rate(double v) {
  if (v <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// "ours ÷ libwebrtc" of two rates, or "-" without the anchor's figure.
inline std::string ratio(double ours, double theirs) {
  if (theirs <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ours / theirs);
  return buf;
}

}  // namespace velmar::bench
