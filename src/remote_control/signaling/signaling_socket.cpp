/*
 * Carries the client's signaling WebSocket over plain TCP or TLS. open() resolves the host,
 * connects, does the TLS handshake for wss, then the WebSocket handshake, and returns a socket
 * only when all of that succeeded. From then on exactly one of two streams is set, and each later
 * call picks the one that is there. read() turns whatever arrives, errors included, into a
 * ServerItem, so callers need not know Beast's error codes. A connection ends either politely
 * through close_write() or at once through drop().
 */
#include "remote_control/signaling/signaling_socket.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "support/url.hpp"

namespace velmar::remote_control::signaling_socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using support::Awaitable;

namespace {

// The limit is the shared 262,144 bytes. A longer incoming message makes the read fail, which
// read() reports as a ServerReadError.
inline constexpr std::size_t kWebSocketMessageMax = kMaxSignalingMessageBytes;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Must run before the WebSocket handshake: the decorator changes the upgrade request, and the
// handshake timeout has to be set by then.
template <typename Ws>
void configure(Ws& ws, const std::string& authorization) {
  ws.read_message_max(kWebSocketMessageMax);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // A quiet connection is not ended by Beast and no pings are sent by it, so a read may wait
  // without limit. The 30 seconds above cover the opening handshake and also the closing one.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The header value is captured by copy, since the stream keeps the decorator after this function
  // has returned.
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set(beast::http::field::authorization, authorization);
  }));
}

// Puts the status in front when the server answered the upgrade with something other than 101: a
// 403 gives "HTTP 403: " and the error text. After a 101 the handshake can still fail, and then
// the error text stands alone.
std::string handshake_failure(const boost::system::error_code& ec, const websocket::response_type& res) {
  if (res.result_int() != 0 && res.result_int() != 101)
    return "HTTP " + std::to_string(res.result_int()) + ": " + ec.message();
  return ec.message();
}

// Gives the addresses in the order they will be tried. Address literals and "localhost" are
// answered without a DNS query. The url is held by reference across the lookup, so it must outlive
// the coroutine.
Awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> resolve_endpoints(const support::ParsedUrl& url) {
  const std::uint16_t port = url.effective_port();
  std::vector<tcp::endpoint> endpoints;
  if (url.host_kind == support::UrlHostKind::Ipv4 || url.host_kind == support::UrlHostKind::Ipv6) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(url.connect_host(), ec);
    if (ec) co_return std::unexpected("invalid address " + url.host);
    endpoints.emplace_back(address, port);
    co_return endpoints;
  }
  if (url.host == "localhost") {
    // "localhost" never goes to the resolver: it must not lead off this machine.
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
    // Comes second, so IPv6 loopback is tried only when the IPv4 one does not accept the
    // connection.
    endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(url.host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected("dns error: " + ec.message());
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  co_return endpoints;
}

}  // namespace

// Plain or over TLS: exactly one of the two streams is set once open() succeeded.
struct SignalingSocket::Streams {
  // Members are destroyed in reverse order, so declaring the context first makes the TLS stream go
  // before it.
  std::shared_ptr<ssl::context> tls_context;  // outlives the TLS stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
};

// A new socket has neither stream. read(), write_text() and drop() use tls whenever plain is null,
// so they may be called only on a socket that open() returned.
SignalingSocket::SignalingSocket() : streams_(std::make_unique<Streams>()) {}
SignalingSocket::~SignalingSocket() = default;

// Waits for one whole message, joined from its frames, and starts each call with an empty buffer.
// Beast allows only one read at a time on a stream. It also handles pings and close frames inside
// a read, so one should be pending while the connection is in use.
Awaitable<ServerItem> SignalingSocket::read() {
  auto& plain = streams_->plain;
  auto& tls = streams_->tls;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool binary = false;
  if (plain) {
    auto [e, n] = co_await plain->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    ec = e;
    binary = plain->got_binary();
  } else {
    auto [e, n] = co_await tls->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    ec = e;
    binary = tls->got_binary();
  }
  // Set when the closing handshake has taken place, as opposed to a connection that just stopped.
  // A close frame without a code has no reason to report and gets the fixed text.
  if (ec == websocket::error::closed) {
    const websocket::close_reason why = plain ? plain->reason() : tls->reason();
    if (why.code == websocket::close_code::none) co_return ServerCloseFrame{"no_close_reason"};
    co_return ServerCloseFrame{normalize_close_reason(std::string(why.reason.data(), why.reason.size()))};
  }
  // Only a clean end of the stream counts as ServerEnded. Timeouts and resets become read errors
  // with their message, as does a TLS connection cut off without its closing alert.
  if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset)
    co_return ec == asio::error::eof ? ServerItem{ServerEnded{}} : ServerItem{ServerReadError{ec.message()}};
  if (ec) co_return ServerReadError{ec.message()};
  // Only the fact that a binary message came is reported; its bytes are dropped with the buffer.
  if (binary) co_return ServerBinary{};
  co_return ServerText{beast::buffers_to_string(buffer.data())};
}

// The text is taken by value so that it lives in the coroutine until the write is done;
// asio::buffer merely points at it. One write must finish before the next one starts.
Awaitable<std::expected<void, std::string>> SignalingSocket::write_text(std::string text) {
  auto& plain = streams_->plain;
  auto& tls = streams_->tls;
  boost::system::error_code ec;
  if (plain) {
    // Marks the message as a text frame, whose payload must be UTF-8 under the WebSocket protocol.
    plain->text(true);
    auto [e, n] = co_await plain->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    ec = e;
  } else {
    tls->text(true);
    auto [e, n] = co_await tls->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    ec = e;
  }
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Sends a close frame with the normal code and waits for the peer's, discarding messages that
// arrive in between. Does nothing when the stream is no longer open, so a second call after the
// first has finished is harmless. Errors are ignored because the connection is being given up
// anyway.
Awaitable<void> SignalingSocket::close_write() {
  auto& plain = streams_->plain;
  auto& tls = streams_->tls;
  if (plain && plain->is_open()) {
    auto [ec] = co_await plain->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  } else if (tls && tls->is_open()) {
    auto [ec] = co_await tls->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// Closes the TCP socket under the WebSocket and TLS layers, without a closing handshake in either.
// A pending read or write then finishes with an error. Errors are ignored, so it also works on a
// socket that is already closed.
void SignalingSocket::drop() {
  boost::system::error_code ignored;
  auto& sock = streams_->plain ? beast::get_lowest_layer(*streams_->plain).socket()
                               : beast::get_lowest_layer(*streams_->tls).socket();
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

// Both streams are bound to the given strand. The plan is held by reference across every wait, so
// the caller must keep it alive until the result is there. On a failure the half-built socket is
// destroyed along with its connection.
Awaitable<std::expected<std::unique_ptr<SignalingSocket>, SignalingClientError>> SignalingSocket::open(
    support::Executor strand, const SignalingRequestPlan& plan) {
  auto socket = std::make_unique<SignalingSocket>();
  auto endpoints = co_await resolve_endpoints(plan.url);
  if (!endpoints) co_return std::unexpected(SignalingClientError::web_socket(endpoints.error()));
  // Any scheme other than "wss" takes the plain branch.
  const bool secure = plan.url.scheme == "wss";
  websocket::response_type res;
  if (!secure) {
    socket->streams_->plain = std::make_unique<PlainWs>(strand);
    auto& ws = *socket->streams_->plain;
    auto [cec, ep] =
        co_await beast::get_lowest_layer(ws).async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec)
      co_return std::unexpected(
          SignalingClientError::web_socket("connect to " + plan.host_header + " failed: " + cec.message()));
    // Sends small messages at once instead of holding them back to fill a packet. The option needs
    // an open socket, hence its place after the connect.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    // The WebSocket stream has its own timeouts from configure(), and a timer on the TCP layer
    // below would interfere with them.
    beast::get_lowest_layer(ws).expires_never();
    configure(ws, plan.authorization);
    auto [hec] = co_await ws.async_handshake(res, plan.host_header, plan.target, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(SignalingClientError::web_socket(handshake_failure(hec, res)));
    co_return socket;
  }
  // The context constructor, set_verify_mode and the stream constructor report failure by
  // throwing; the catch turns that into the same error type as all other failures.
  try {
    // SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the system store here (OpenSSL reads them).
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec)
      co_return std::unexpected(
          SignalingClientError::web_socket("cannot load the trusted certificates: " + ec.message()));
    socket->streams_->tls_context = context;
    socket->streams_->tls = std::make_unique<TlsWs>(strand, *context);
  } catch (const std::exception& e) {
    co_return std::unexpected(SignalingClientError::web_socket(e.what()));
  }
  auto& ws = *socket->streams_->tls;
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec)
    co_return std::unexpected(
        SignalingClientError::web_socket("connect to " + plan.host_header + " failed: " + cec.message()));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  SSL* native = ws.next_layer().native_handle();
  const std::string name = plan.url.connect_host();
  // verify_peer alone checks only that the certificate chain is trusted, so the expected name must
  // be set as well, before the handshake. The first call sends the name to the server (SNI), the
  // second has the certificate checked against it.
  if (plan.url.host_kind == support::UrlHostKind::Domain) {
    if (SSL_set_tlsext_host_name(native, name.c_str()) != 1 || SSL_set1_host(native, name.c_str()) != 1)
      co_return std::unexpected(SignalingClientError::web_socket("cannot set the TLS host name"));
    // A wildcard must fill the whole label: "*.example.com" still matches, "f*.example.com" does
    // not.
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), name.c_str()) != 1) {
    // An address is compared with the IP entries of the certificate. It gets no SNI, which is
    // defined for host names only.
    co_return std::unexpected(SignalingClientError::web_socket("cannot set the TLS peer address"));
  }
  // The WebSocket timeouts do not cover the TLS handshake, so the TCP layer gets a deadline of its
  // own. It has to be lifted afterwards, or it would still be running during the WebSocket
  // traffic.
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) co_return std::unexpected(SignalingClientError::web_socket("TLS handshake failed: " + tec.message()));
  beast::get_lowest_layer(ws).expires_never();
  configure(ws, plan.authorization);
  auto [hec] = co_await ws.async_handshake(res, plan.host_header, plan.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(SignalingClientError::web_socket(handshake_failure(hec, res)));
  co_return socket;
}

}  // namespace velmar::remote_control::signaling_socket
