/*
 * Turns the RTP packets of one media source into loss, jitter and receiver report figures.
 * update_receive_statistics widens the 16-bit sequence number against the highest so far, updates
 * the counts, and calls build_receiver_report once the interval has passed. That call stores the
 * totals it reported, so the next loss fraction covers what came since. The functions share one
 * RtpReceiveStatistics without locking, so calls on it must not overlap.
 */
#include "remote_control/video/rtp_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmar::remote_control {

using support::SteadyClock;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::expected<RtpReceiveStatistics, std::string> new_receive_statistics(support::RandomSource& random) {
  RtpReceiveStatistics s;
  std::uint8_t b[4] = {};
  try {
    random.fill(b);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  s.local_ssrc = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  if (s.local_ssrc == 0) s.local_ssrc = 1;
  return s;
}

namespace {
// Lowest number still tracked: a highest of 10000 gives 1809, a window of 8192 numbers.
std::uint32_t window_floor(std::uint32_t highest) { return highest >= 8191 ? highest - 8191 : 0; }
}  // namespace

std::optional<ReceiverReport> update_receive_statistics(RtpReceiveStatistics& s, std::uint32_t ssrc, std::uint16_t q,
                                                        std::uint32_t t, SteadyClock::time_point now) {
  // A new source restarts the counts; its first packet sets the baseline and starts the report
  // interval, so it yields no report.
  if (!s.media_ssrc || *s.media_ssrc != ssrc) {
    s.media_ssrc = ssrc;
    s.base_sequence = s.highest_sequence = q;
    s.received = 1;
    s.expected_at_last_report = s.received_at_last_report = 0;
    s.seen = {q};
    s.last_report_time = s.last_arrival_time = now;
    s.last_rtp_timestamp = t;
    s.jitter = 0;
    s.last_sender_report = 0;
    s.last_sender_report_arrival.reset();
    return std::nullopt;
  }
  const std::uint32_t highest = s.highest_sequence;
  // Forward distance modulo 65536: with highest 65535 and q 2, d is 3 and the extended number
  // 65538. Distances above 0x7FFF are taken as late packets.
  const auto d = std::uint16_t(q - std::uint16_t(highest));
  std::uint32_t extended;
  if (d >= 1 && d <= 0x7FFF) {
    const std::uint64_t e = std::uint64_t(highest) + d;
    extended = e > kU32Max ? kU32Max : std::uint32_t(e);
    if (extended > highest) {
      if (s.last_arrival_time) {
        const double elapsed = std::chrono::duration<double>(now - *s.last_arrival_time).count();
        // The unsigned subtraction gives the right step across a timestamp wrap. 20 ms is 1800
        // units; a timestamp step of 3000 deviates by 1200 and lifts jitter from 0 to 75.
        const double transit = std::fabs(elapsed * 90000.0 - double(std::uint32_t(t - s.last_rtp_timestamp)));
        s.jitter += (transit - s.jitter) / 16.0;
      }
      s.last_arrival_time = now;
      s.last_rtp_timestamp = t;
      s.highest_sequence = extended;
      s.seen.erase(s.seen.begin(), s.seen.lower_bound(window_floor(extended)));
    }
  } else if (d == 0) {
    extended = highest;
  } else {
    const auto back = std::uint16_t(std::uint16_t(highest) - q);
    extended = highest >= back ? highest - back : 0;
  }
  // Without the window test, a late duplicate whose entry was already erased from `seen` would be
  // counted again.
  if (extended >= s.base_sequence && extended >= window_floor(s.highest_sequence)) {
    if (s.seen.insert(extended).second && s.received != kU64Max) ++s.received;
  }
  if (s.last_report_time && now - *s.last_report_time >= s.report_interval) return build_receiver_report(s, now);
  return std::nullopt;
}

ReceiverReport build_receiver_report(RtpReceiveStatistics& s, SteadyClock::time_point now) {
  std::uint32_t expected32 = (s.highest_sequence >= s.base_sequence ? s.highest_sequence - s.base_sequence : 0) + 1;
  // The inclusive count wraps to 0 when the whole 32-bit range is covered.
  if (expected32 == 0) expected32 = kU32Max;
  const std::uint64_t expected = expected32;
  std::uint8_t fraction = 0;
  if (expected > s.expected_at_last_report) {
    const std::uint64_t expected_interval = expected - s.expected_at_last_report;
    const std::uint64_t received_interval =
        s.received > s.received_at_last_report ? s.received - s.received_at_last_report : 0;
    const std::uint64_t lost_interval =
        expected_interval > received_interval ? expected_interval - received_interval : 0;
    // In 256ths: 100 expected and 90 received give 10 * 256 / 100 = 25. Total loss gives 256,
    // capped to fit the byte.
    fraction = std::uint8_t(std::min<std::uint64_t>(255, lost_interval * 256 / expected_interval));
  }
  const std::uint64_t lost = expected > s.received ? expected - s.received : 0;
  std::uint32_t dlsr = 0;
  if (s.last_sender_report_arrival) {
    // Units of 1/65536 second: half a second gives 32768.
    const double v = std::chrono::duration<double>(now - *s.last_sender_report_arrival).count() * 65536.0;
    dlsr = std::uint32_t(std::clamp(v, 0.0, double(kU32Max)));
  }
  s.expected_at_last_report = expected;
  s.received_at_last_report = s.received;
  s.last_report_time = now;
  ReceptionReport block;
  block.ssrc = s.media_ssrc.value_or(0);
  block.fraction_lost = fraction;
  block.cumulative_lost = std::uint32_t(std::min<std::uint64_t>(lost, 0xFFFFFF));
  block.extended_highest_sequence = s.highest_sequence;
  block.jitter = std::uint32_t(std::clamp(s.jitter, 0.0, double(kU32Max)));
  block.last_sender_report = s.last_sender_report;
  block.delay_since_last_sender_report = dlsr;
  return ReceiverReport{s.local_ssrc, {block}};
}

}  // namespace velmar::remote_control
