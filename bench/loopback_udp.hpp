#pragma once
// The anchor printed beside the data channel figures: how fast two plain UDP sockets on
// 127.0.0.1 move 1,200-byte datagrams (the size our peers' packets stay under) on this machine,
// one thread sending as fast as it can and one receiving. What arrives is counted; the loopback
// path drops what the receiver does not take in time, as it would drop our packets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmar::bench {

// MiB/s received over the given time; 0 when the sockets cannot be set up.
inline double loopback_udp_mib_per_s(std::chrono::milliseconds duration = std::chrono::milliseconds(2000)) {
  constexpr std::size_t kDatagram = 1200;
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto done = [&](double v) {
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
    return v;
  };
  if (rx < 0 || tx < 0) return done(0);
  const int buffer = 4 * 1024 * 1024;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const timeval wait{0, 100'000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
      ::connect(tx, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return done(0);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<std::uint8_t> datagram(kDatagram, 0x5A);
    while (!stop.load(std::memory_order_relaxed)) (void)::send(tx, datagram.data(), datagram.size(), 0);
  });
  std::vector<std::uint8_t> in(kDatagram);
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < duration) {
    const auto n = ::recv(rx, in.data(), in.size(), 0);
    if (n > 0) bytes += static_cast<std::uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  sender.join();
  return done(static_cast<double>(bytes) / (1024.0 * 1024.0) / secs);
}

}  // namespace velmar::bench
