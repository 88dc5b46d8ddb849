#pragma once
// The controller's reception statistics of the host's RTP (RFC 3550): packets received and
// expected, the loss since the last report, the interarrival jitter, and the receiver report
// built from them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "remote_control/transport/media_track.hpp"
#include "support/clock.hpp"
#include "support/random.hpp"

namespace velmar::remote_control {

struct RtpReceiveStatistics {
  std::optional<std::uint32_t> media_ssrc;
  support::SteadyClock::duration report_interval = std::chrono::seconds(1);
  std::optional<support::SteadyClock::time_point> last_report_time;
  std::optional<support::SteadyClock::time_point> last_arrival_time;
  std::optional<support::SteadyClock::time_point> last_sender_report_arrival;
  std::uint64_t received = 0;
  std::uint64_t expected_at_last_report = 0;
  std::uint64_t received_at_last_report = 0;
  std::set<std::uint32_t> seen;  // extended sequence numbers of the last 8192
  double jitter = 0;             // RTP timestamp units
  std::uint32_t local_ssrc = 1;
  std::uint32_t base_sequence = 0;
  std::uint32_t highest_sequence = 0;
  std::uint32_t last_rtp_timestamp = 0;
  std::uint32_t last_sender_report = 0;  // middle 32 bits of the host's NTP time
};

// The local SSRC comes from the random source (never 0).
std::expected<RtpReceiveStatistics, std::string> new_receive_statistics(support::RandomSource& random);
// Counts one packet; a receiver report when one is due.
std::optional<ReceiverReport> update_receive_statistics(RtpReceiveStatistics& s, std::uint32_t ssrc,
                                                        std::uint16_t sequence, std::uint32_t timestamp,
                                                        support::SteadyClock::time_point now);
ReceiverReport build_receiver_report(RtpReceiveStatistics& s, support::SteadyClock::time_point now);

}  // namespace velmar::remote_control
