/*
 * Runs a small HTTP or HTTPS server on a thread of its own and answers each request with the raw
 * bytes its handler returns. The accept loop starts one coroutine per connection, which does the
 * TLS handshake if there is a certificate, serves a single request and shuts the socket down. All
 * coroutines and the handler run on that one thread, so a handler that blocks holds up the other
 * connections. Requests are recorded under a mutex because the test reads them from its own
 * thread.
 */
#include "testing/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <strings.h>

namespace velmar::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string reason_line(unsigned status) { return "HTTP/1.1 " + std::to_string(status) + " Test\r\n"; }

}  // namespace

// Returns the first header whose name matches without regard to case, or nothing when it is
// absent, which differs from an empty value. The lengths are compared first, as otherwise "Host"
// would match the start of a longer name.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

// Builds a complete reply for TestReply::raw. Lines in extra come without their line ending. An
// empty body leaves out Content-Type but still states a length of 0, and the reply announces the
// close because a connection serves one request.
std::string http_reply(unsigned status, std::string_view body, std::string_view content_type,
                       const std::vector<std::string>& extra) {
  std::string out = reason_line(status);
  if (!body.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& line : extra) out += line + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Each chunk is its size in hexadecimal, the data and a line end: 26 bytes are introduced by "1a".
// The chunks must not be empty, since a size of 0 marks the end of the body.
std::string chunked_reply(unsigned status, const std::vector<std::string>& chunks) {
  std::string out =
      reason_line(status) + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  for (const auto& c : chunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    out += size + c + "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

struct TestHttpServer::Impl {
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  Handler handler;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::thread thread;

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A request with a body over 1 MiB fails to parse, and the connection ends without a record or
    // an answer.
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto req = parser.release();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req.base()) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.received_at = support::SteadyClock::now();
    {
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // requests(). The lock is released first, which lets the handler call requests() itself.
      std::lock_guard lock(mutex);
      recorded.push_back(rec);
    }
    TestReply reply = handler(rec);
    co_await asio::async_write(stream, asio::buffer(reply.raw), asio::as_tuple(asio::use_awaitable));
    // Keeps the connection open after the bytes are sent, for clients that must cope with a reply
    // that stalls. The timer waits without occupying the thread, so other connections go on.
    if (reply.hang) {
      asio::steady_timer wait(io, std::chrono::hours(1));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (tls) {
      // The stream lives in this coroutine's frame, which stays until serve() is done with its
      // reference.
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(stream);
      boost::system::error_code ignored;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      co_await serve(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Started separately rather than awaited, so a slow or hanging connection does not stop new
      // ones from being accepted.
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(std::optional<TestPki> pki, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (pki) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(pki->server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(pki->server_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; port()
  // reads the chosen one from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client may connect at once even if the
  // thread is not running yet.
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // Makes run() return even with hanging connections or an open accept pending. The join has to
  // follow before the members the thread uses are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestHttpServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  // Returns a copy made under the lock, which stays valid while further requests arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

}  // namespace velmar::testing
