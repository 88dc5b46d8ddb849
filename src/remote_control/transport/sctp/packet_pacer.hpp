#pragma once
// Spreads an association's data packets over its round trip. The library sends a window's
// worth of packets the moment acknowledgements open it, and acknowledgements come in bunches
// (the peer's and the network's batching): a bunch of them releases a burst that overflows the
// receiving socket's buffer (208 KB on a stock system) or a queue on the way, and the losses
// cost the window. Packets carrying data leave at a rate a little above the window per round
// trip (so the pacing never holds the window back), with a small burst allowed; packets
// without data (acknowledgements, heartbeats, the handshake) are never held.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace velmar::remote_control::sctp {

class PacketPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Push = std::function<void(const std::uint8_t*, std::size_t)>;

  // The pace, in bytes a second; 0 lets every packet out at once.
  void set_rate(double bytes_per_second, std::size_t burst_bytes);
  // A packet from the library: pushed now (under the pacer's lock, so that packets keep their
  // order) or held.
  void offer(const std::uint8_t* packet, std::size_t size, Clock::time_point now, const Push& push);
  // Lets out what the pace allows by now; the timer thread calls it every tick.
  void release(Clock::time_point now, const Push& push);
  bool holding();

  // Whether a packet (an SCTP common header and its chunks) carries data.
  static bool carries_data(const std::uint8_t* packet, std::size_t size);

 private:
  void refill(Clock::time_point now);

  std::mutex mutex_;
  double rate_ = 0;   // bytes a second
  double burst_ = 0;  // bytes
  double tokens_ = 0;
  Clock::time_point filled_{};
  std::deque<std::vector<std::uint8_t>> held_;
};

}  // namespace velmar::remote_control::sctp
