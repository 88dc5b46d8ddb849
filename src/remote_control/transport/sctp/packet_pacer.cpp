/*
 * A token bucket counted in bytes: elapsed time earns credit up to the burst, and a paced packet
 * spends its size. Packets the credit doesn't cover wait in a queue that release drains from the
 * front. Push runs with the mutex held, so it must not call back into the pacer.
 */
#include "remote_control/transport/sctp/packet_pacer.hpp"

#include <algorithm>

#include "remote_control/transport/sctp/sctp_chunks.hpp"

namespace velmar::remote_control::sctp {

// With a positive rate, the burst must cover the largest packet, or that packet blocks the queue.
void PacketPacer::set_rate(double bytes_per_second, std::size_t burst_bytes) {
  std::lock_guard lock(mutex_);
  rate_ = bytes_per_second;
  burst_ = double(burst_bytes);
  tokens_ = std::min(tokens_, burst_);
}

void PacketPacer::refill(Clock::time_point now) {
  if (filled_ != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - filled_).count();
    // At 1,200,000 bytes a second, 1 ms earns 1,200 bytes; an earlier now earns nothing.
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, seconds) * rate_);
  } else {
    tokens_ = burst_;
  }
  filled_ = now;
}

void PacketPacer::offer(const std::uint8_t* packet, std::size_t size, Clock::time_point now, const Push& push) {
  std::lock_guard lock(mutex_);
  // Even with pacing off, a packet must queue behind those still held.
  if (rate_ <= 0 && held_.empty()) return push(packet, size);
  refill(now);
  if (held_.empty() && (rate_ <= 0 || tokens_ >= double(size))) {
    tokens_ -= double(size);
    return push(packet, size);
  }
  held_.emplace_back(packet, packet + size);
}

void PacketPacer::release(Clock::time_point now, const Push& push) {
  std::lock_guard lock(mutex_);
  if (held_.empty()) return;
  refill(now);
  while (!held_.empty() && (rate_ <= 0 || tokens_ >= double(held_.front().size()))) {
    tokens_ -= double(held_.front().size());
    // Popped only after the push, which reads the queued bytes.
    push(held_.front().data(), held_.front().size());
    held_.pop_front();
  }
}

bool PacketPacer::holding() {
  std::lock_guard lock(mutex_);
  return !held_.empty();
}

bool PacketPacer::carries_data(const std::uint8_t* packet, std::size_t size) {
  constexpr std::uint8_t kData = 0, kIData = 64;
  bool data = false;
  // One data chunk is enough: a SACK bundled with DATA counts.
  each_chunk(packet, size, [&](std::uint8_t type, const std::uint8_t*, std::size_t) {
    data = data || type == kData || type == kIData;
  });
  return data;
}

}  // namespace velmar::remote_control::sctp
