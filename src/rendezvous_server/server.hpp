#pragma once
// Serving the router over HTTP/1.1: one task per connection, bounded headers and bodies, time
// limits for slow clients and a cap on open connections.

#include <chrono>
#include <cstddef>
#include <expected>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rendezvous_server/config.hpp"
#include "rendezvous_server/router.hpp"
#include "support/async.hpp"
#include "support/io_error.hpp"

namespace velmar::rendezvous_server {

struct ServerLimits {
  std::size_t header_bytes = 8192;
  // From the first byte of a request to the end of its header, and for its body.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  // A kept-alive connection without a new request is closed after this.
  std::chrono::milliseconds idle_timeout{30'000};
  // Past this many open connections a new one is closed at once (each holds a descriptor).
  std::size_t max_connections = 512;
};

// A TCP listener on 127.0.0.1 with the given port (0: the system picks one).
std::expected<boost::asio::ip::tcp::acceptor, support::IoError> bind_loopback_listener(support::Executor ex,
                                                                                       unsigned short port = 0);

// Serves until the listener fails (Listen with the error's text) or the task is cancelled
// (success); open connections are cancelled and awaited, within a bound, before it returns.
// Connections go to the workers' executors in turn (none given: the acceptor's), each served on
// its executor from accept to close; they must outlive this task.
support::Awaitable<std::expected<void, RendezvousServerError>> serve_router(
    boost::asio::ip::tcp::acceptor acceptor, RouterPtr router, ServerLimits limits = {},
    std::vector<support::Executor> workers = {});

}  // namespace velmar::rendezvous_server
