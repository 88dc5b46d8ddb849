#include "remote_control/transport/sctp/retransmission_watch.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "remote_control/transport/sctp/sctp_chunks.hpp"

namespace velmar::remote_control::sctp {
namespace {

// Chunk types (RFC 4960, RFC 8260, the NR-SACK extension).
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kNrSack = 16;
constexpr std::uint8_t kIData = 64;
// Resent chunks are remembered after their acknowledgement too (the first copy's late
// acknowledgement comes before the peer's report of the second copy), up to this many, and
// until the acknowledgements have moved this far past them.
constexpr std::size_t kMostResentTracked = 4096;
constexpr std::uint32_t kResentForgottenAfter = 1u << 20;

std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
// Serial number arithmetic on TSNs (RFC 1982).
bool after(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

}  // namespace

void RetransmissionWatch::sent(const std::uint8_t* packet, std::size_t size) {
  std::lock_guard lock(mutex_);
  each_chunk(packet, size, [&](std::uint8_t type, const std::uint8_t* chunk, std::size_t length) {
    if ((type == kData || type == kIData) && length >= 8) data_sent(u32(chunk + 4));
  });
}

void RetransmissionWatch::data_sent(std::uint32_t tsn) {
  if (!any_sent_ || after(tsn, highest_sent_)) {
    any_sent_ = true;
    highest_sent_ = tsn;
    return;
  }
  // Sent before: a retransmission. One the peer asked for by reporting it missing is fast
  // retransmission's; without such a report it can only be a timeout's.
  if (missing_reported_ || (any_acked_ && !after(tsn, cumulative_ack_))) return;
  if (resent_unreported_.size() >= kMostResentTracked) {
    resent_unreported_.clear();
    awaiting_ack_.clear();
  }
  if (resent_unreported_.emplace(tsn, false).second) awaiting_ack_.push_back(tsn);
}

void RetransmissionWatch::received(const std::uint8_t* packet, std::size_t size) {
  std::lock_guard lock(mutex_);
  each_chunk(packet, size, [&](std::uint8_t type, const std::uint8_t* chunk, std::size_t length) {
    if (type == kSack || type == kNrSack) sack_received(chunk, length, type == kNrSack);
  });
}

void RetransmissionWatch::sack_received(const std::uint8_t* chunk, std::size_t length, bool nr) {
  // SACK: cumulative TSN, window, gap blocks, duplicates; NR-SACK also non-renegable gap blocks
  // and two reserved bytes before them.
  const std::size_t fixed = nr ? 20 : 16;
  if (length < fixed) return;
  const std::uint32_t cumulative = u32(chunk + 4);
  const std::size_t gaps = u16(chunk + 12);
  const std::size_t nr_gaps = nr ? u16(chunk + 14) : 0;
  const std::size_t duplicates = u16(chunk + (nr ? 16 : 14));
  const std::size_t first_duplicate = fixed + 4 * (gaps + nr_gaps);
  if (first_duplicate + 4 * duplicates > length) return;
  auto reported = [&](std::uint32_t tsn) {
    for (std::size_t i = 0; i < duplicates; ++i)
      if (u32(chunk + first_duplicate + 4 * i) == tsn) return true;
    return false;
  };
  for (std::size_t i = 0; i < duplicates; ++i) {
    const auto it = resent_unreported_.find(u32(chunk + first_duplicate + 4 * i));
    if (it == resent_unreported_.end()) continue;
    spurious_.timeout = true;
    spurious_.late = spurious_.late || it->second;
  }
  if (!any_acked_ || after(cumulative, cumulative_ack_)) {
    any_acked_ = true;
    cumulative_ack_ = cumulative;
  }
  missing_reported_ = gaps > 0;
  // Resent chunks go out lowest first, and are acknowledged in that order.
  while (!awaiting_ack_.empty() && !after(awaiting_ack_.front(), cumulative_ack_)) {
    const std::uint32_t tsn = awaiting_ack_.front();
    awaiting_ack_.pop_front();
    if (!reported(tsn)) resent_unreported_[tsn] = true;
  }
  if (cumulative_ack_ - pruned_at_ > kResentForgottenAfter) {
    pruned_at_ = cumulative_ack_;
    std::erase_if(resent_unreported_,
                  [&](const auto& entry) { return cumulative_ack_ - entry.first > kResentForgottenAfter; });
  }
}

RetransmissionWatch::Spurious RetransmissionWatch::take_spurious() {
  std::lock_guard lock(mutex_);
  return std::exchange(spurious_, {});
}

}  // namespace velmar::remote_control::sctp
