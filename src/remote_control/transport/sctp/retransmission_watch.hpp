#pragma once
// What an association's packets tell of its retransmissions: the SCTP packets we send (in clear,
// before DTLS) and those we receive (after it). A retransmission timeout resends the earliest
// chunks still unacknowledged; when the peer then reports one of those resent chunks as a
// duplicate (the duplicate TSNs of a SACK, RFC 4960 6.2), it had the first copy already and the
// timeout was spurious (RFC 3708): the data was not lost. When the first copy's acknowledgement
// came on its own before that report, it was late (the path's delay grew past the timer); when
// the report is the first acknowledgement of the chunk, the acknowledgements before it were lost.
// Chunks resent on a SACK's report of them missing (fast retransmission) are not counted: only
// retransmissions made while the peer reported nothing missing are timeouts'.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace velmar::remote_control::sctp {

class RetransmissionWatch {
 public:
  // A packet the library sends (an SCTP common header and its chunks).
  void sent(const std::uint8_t* packet, std::size_t size);
  // A packet from the peer, before the library reads it.
  void received(const std::uint8_t* packet, std::size_t size);
  // The timeouts shown spurious since the last call.
  struct Spurious {
    bool timeout = false;  // a timeout was spurious
    bool late = false;     // one of them for an acknowledgement that came late
  };
  Spurious take_spurious();

 private:
  void data_sent(std::uint32_t tsn);
  void sack_received(const std::uint8_t* chunk, std::size_t length, bool nr);

  std::mutex mutex_;
  bool any_sent_ = false;
  std::uint32_t highest_sent_ = 0;  // TSN
  bool any_acked_ = false;
  std::uint32_t cumulative_ack_ = 0;  // from the peer's SACKs
  bool missing_reported_ = false;     // that SACK reported TSNs missing (gap blocks)
  // Resent while nothing was reported missing, and whether acknowledged since, before any report
  // of it as a duplicate.
  std::map<std::uint32_t, bool> resent_unreported_;
  std::deque<std::uint32_t> awaiting_ack_;  // of those, the ones not acknowledged yet
  std::uint32_t pruned_at_ = 0;             // the cumulative TSN when old ones were last let go
  Spurious spurious_;
};

}  // namespace velmar::remote_control::sctp
