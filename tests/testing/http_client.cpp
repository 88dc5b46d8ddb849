/*
 * Talks to a server under test in two ways. HttpClient keeps one connection across send() calls,
 * opens it when needed and drops it after an error or when the server will not keep it alive. The
 * free functions write arbitrary bytes on a connection of their own and collect whatever comes
 * back. All of them connect through connect_loopback().
 */
#include "testing/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace velmar::testing {
namespace {

using tcp = boost::asio::ip::tcp;

void set_timeouts(tcp::socket& s, std::chrono::milliseconds limit) {
  // Whole seconds and the rest go into separate fields: 1500 ms becomes 1 s and 500000 us.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A refused connection throws, also out of send(); only failures after connecting become a reply
// with status 0. The io_context has to outlive the returned socket.
tcp::socket connect_loopback(boost::asio::io_context& io, unsigned short port, std::chrono::milliseconds limit) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  set_timeouts(s, limit);
  return s;
}

std::string read_until_close(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const auto n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
    // Any error ends the loop, the normal end of stream included, so a reset still returns what
    // had arrived.
    if (ec) break;
  }
  return out;
}

}  // namespace

HttpClient::HttpClient(unsigned short port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}
HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (socket_) {
    boost::system::error_code ec;
    // Errors are ignored because the peer may have closed the connection already.
    socket_->shutdown(tcp::socket::shutdown_both, ec);
    socket_->close(ec);
    socket_.reset();
  }
}

HttpReply HttpClient::send(http::verb method, const std::string& target, const std::string& body,
                           const std::string& content_type, const std::map<std::string, std::string>& headers) {
  if (!socket_) socket_.emplace(connect_loopback(io_, port_, timeout_));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // A POST without a body still gets its Content-Length of 0 from prepare_payload(); other methods
  // without a body send neither length nor type.
  if (!body.empty() || method == http::verb::post) {
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = body;
    req.prepare_payload();
  }
  // Applied last, so a test can replace the host, content type or length set above.
  for (const auto& [k, v] : headers) req.set(k, v);
  boost::system::error_code ec;
  http::write(*socket_, req, ec);
  HttpReply reply;
  if (ec) {
    // The connection's state is unknown after an error, so it is dropped. The request is not
    // repeated; the next send() connects afresh.
    close();
    return reply;
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body above 1 MiB counts as a read error and gives status 0.
  parser.body_limit(1 << 20);
  http::read(*socket_, buffer, parser, ec);
  if (ec) {
    close();
    return reply;
  }
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  reply.body = res.body();
  if (auto it = res.find(http::field::content_type); it != res.end()) reply.content_type = std::string(it->value());
  reply.keep_alive = res.keep_alive();
  if (!reply.keep_alive) close();
  return reply;
}

std::string raw_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  auto s = connect_loopback(io, port, limit);
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  // Tells the server that no more input follows, while its answer can still be read.
  s.shutdown(tcp::socket::shutdown_send, ec);
  return read_until_close(s);
}

// Leaves the sending side open after the write, unlike raw_exchange(), so the server sees a client
// that has merely gone quiet.
StalledResult stalled_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  auto s = connect_loopback(io, port, limit);
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  StalledResult out;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // poll and recv directly: asio's blocking read waits past SO_RCVTIMEO.
  for (;;) {
    // The wait is worked out anew each round, so a server that trickles bytes cannot stretch the
    // limit: with 500 ms, data after 200 ms leaves 300 ms for the next poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{s.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both count as closed by
    // the server.
    if (n <= 0) {
      out.closed_by_server = true;
      break;
    }
    out.received.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velmar::testing
