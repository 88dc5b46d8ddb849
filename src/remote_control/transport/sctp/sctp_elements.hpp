#pragma once
// The SCTP encoder and decoder that the WebRTC stack builds for each connection's data
// channels, written on our own copy of the SCTP library so that the association's settings are
// ours: retransmission timers fitted to the path's round trip, data paced over it, short
// messages not held behind long ones, the INIT's retransmission, SACK delay, buffers for the
// channels' back-pressure, whole messages up to the announced size, and a stream reset that
// leaves only after everything sent before it. They are registered under
// the factory names the stack asks for ("sctpenc", "sctpdec") and speak what it expects of
// them: the same properties, signals, pads and the send and receive metas of its SCTP library.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <glib-object.h>

namespace velmar::remote_control::sctp {

// The largest message taken from the peer, the size our descriptions announce
// (a=max-message-size): a larger one is dropped whole and its stream reset.
inline constexpr std::size_t kLargestMessage = 4 * 1024 * 1024;

// A text message (PPID 51) with a U+0000 in it is handed to the stack as this text instead: the
// stack reads a text up to its first NUL, and would hand the channel a shortened message. The
// marker is not UTF-8 (an overlong NUL), so no valid text reads like it.
inline constexpr std::string_view kTextWithNulMarker = "\xC0\x80";

// Registers both elements in the process (once) and checks that the stack's factory names now
// make ours; the text of what went wrong otherwise.
std::expected<void, std::string> register_elements();

GType encoder_type();
GType decoder_type();

// The SCTP library's counters over every association of the process, for benches and logs.
struct StackCounters {
  std::uint64_t packets_received = 0;
  std::uint64_t data_chunks_sent = 0;         // every copy put on the way, first ones and resends
  std::uint64_t data_chunks_received = 0;     // every copy that arrived, duplicates too
  std::uint64_t chunks_retransmitted = 0;     // T3 and fast retransmissions together
  std::uint64_t fast_retransmissions = 0;     // chunks resent on missing reports
  std::uint64_t retransmission_timeouts = 0;  // T3-rtx expiries
  std::uint64_t init_timeouts = 0;            // INIT and COOKIE-ECHO timer expiries
  std::uint64_t timeouts_undone = 0;          // T3-rtx expiries the peer showed spurious (undone)
  std::uint64_t duplicates_received = 0;      // DATA chunks that came again: resent though not lost
  std::uint64_t data_refused = 0;             // DATA chunks a receiver dropped (its window or chunk limit)
};
StackCounters stack_counters();
std::string describe(const StackCounters& c);
inline StackCounters operator-(StackCounters a, const StackCounters& b) {
  a.packets_received -= b.packets_received;
  a.data_chunks_sent -= b.data_chunks_sent;
  a.data_chunks_received -= b.data_chunks_received;
  a.chunks_retransmitted -= b.chunks_retransmitted;
  a.fast_retransmissions -= b.fast_retransmissions;
  a.retransmission_timeouts -= b.retransmission_timeouts;
  a.init_timeouts -= b.init_timeouts;
  a.timeouts_undone -= b.timeouts_undone;
  a.duplicates_received -= b.duplicates_received;
  a.data_refused -= b.data_refused;
  return a;
}
inline StackCounters operator+(StackCounters a, const StackCounters& b) {
  a.packets_received += b.packets_received;
  a.data_chunks_sent += b.data_chunks_sent;
  a.data_chunks_received += b.data_chunks_received;
  a.chunks_retransmitted += b.chunks_retransmitted;
  a.fast_retransmissions += b.fast_retransmissions;
  a.retransmission_timeouts += b.retransmission_timeouts;
  a.init_timeouts += b.init_timeouts;
  a.timeouts_undone += b.timeouts_undone;
  a.duplicates_received += b.duplicates_received;
  a.data_refused += b.data_refused;
  return a;
}
// Each open association's congestion window, smoothed round trip and retransmission timer.
std::string describe_associations();

}  // namespace velmar::remote_control::sctp
