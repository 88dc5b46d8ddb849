/*
 * Exchanges text over a stream socket as a four-byte length in the host's byte order followed by
 * the bytes, looping over short transfers and interrupted calls until the full size has passed.
 */
#include "platform/stream_messages.hpp"

#include <cerrno>

#include <sys/socket.h>

namespace velmar::platform {

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* c = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error and a false result, instead of a
    // SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, c, size, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* c = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t r = ::recv(fd, c, size, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    size -= static_cast<std::size_t>(r);
  }
  return true;
}

bool put_text(int fd, const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  return write_all(fd, &n, sizeof n) && write_all(fd, text.data(), text.size());
}

bool get_text(int fd, std::string& text, std::uint32_t max_bytes) {
  std::uint32_t n = 0;
  // The limit is checked before the resize, so a received length cannot force a larger allocation.
  if (!read_all(fd, &n, sizeof n) || n > max_bytes) return false;
  text.resize(n);
  return read_all(fd, text.data(), n);
}

}  // namespace velmar::platform
