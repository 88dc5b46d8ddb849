/*
 * Sends one HTTP/1.1 request per connection, over plain TCP or TLS, and reads the whole response
 * into memory within set limits. send() checks the URL and spawns send_on_strand, which races the
 * exchange (lookup, connect, handshake, write, read) against a watchdog that closes the socket at
 * the time limit. Both share a Connection, whose two flags decide whether a timeout counts as a
 * failed connect or a slow answer. Name lookups block, so they run on a separate thread pool.
 * Expected failures come back as HttpError values.
 */
#include "support/http_client.hpp"

#include <atomic>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace velmar::support {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using BodyType = http::vector_body<std::uint8_t, WipingAllocator<std::uint8_t>>;
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// Held by shared_ptr from both the exchange and the watchdog. tls keeps a reference to socket, so
// socket has to be declared first: it is then built before tls and destroyed after it. The flags
// are plain bools, which requires that both coroutines run on one strand.
struct Connection {
  Connection(const Executor& ex, ssl::context& tls_context) : socket(ex), tls(socket, tls_context) {}
  tcp::socket socket;
  ssl::stream<tcp::socket&> tls;
  bool connected = false;
  bool timed_out = false;

  // Pending operations on the socket end with an error. The error is dropped because the socket
  // may already be closed: after a timeout both the watchdog and send_on_strand call this.
  void close() {
    error_code ignored;
    socket.close(ignored);
  }
};

HttpError error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message)}; }

using LookupResult = std::expected<std::vector<asio::ip::address>, std::string>;

// Lookups of every client, for as long as the process lives: a lookup that outlives its
// request keeps a thread until the resolver gives up, never the request. Never destroyed, so
// that leaving the process does not wait for such a lookup either.
asio::thread_pool& lookup_pool() {
  // With four lookups running, a fifth waits in the queue while its request's time limit keeps
  // counting.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// Runs the lookup on the pool; the wait for its answer ends at once when the request's time
// limit cancels it (a watch forgets a cancelled waiter, and the answer then goes nowhere).
Awaitable<LookupResult> look_up(const NameLookup& lookup, std::string host) {
  // Shared with the posted handler, so the lookup still has a place to put its answer when the
  // waiting coroutine is gone.
  auto answer = std::make_shared<Watch<std::optional<LookupResult>>>(std::nullopt);
  asio::post(lookup_pool(), [answer, lookup, host = std::move(host)] {
    LookupResult r = std::unexpected(std::string("name lookup failed"));
    // An exception leaving a pool handler would end the process, so it becomes the error text of
    // the lookup instead.
    try {
      r = lookup ? lookup(host) : system_name_lookup(host);
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    answer->set(std::move(r));
  });
  auto got = co_await answer->wait_for([](const std::optional<LookupResult>& v) { return v.has_value(); });
  co_return std::move(*got);
}

// Prefers the certificate verification result, which names the cause (an expired certificate,
// say), over the more general handshake error.
std::string tls_failure_text(Connection& conn, const error_code& ec) {
  const long verify = SSL_get_verify_result(conn.tls.native_handle());
  if (verify != X509_V_OK)
    return "TLS handshake failed: certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  return "TLS handshake failed: " + ec.message();
}

// Works the same on the bare socket and on the TLS stream. The reference parameters belong to the
// frame of exchange(), which stays alive while it awaits this coroutine.
template <typename Stream>
Awaitable<std::expected<HttpResponse, HttpError>> write_and_read(Stream& stream, const HttpClientSettings& settings,
                                                                 HttpRequest& request, const std::string& host_header) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(request.url.request_target());
  req.version(11);
  req.set(http::field::host, host_header);
  req.set(http::field::connection, "close");
  // set() replaces a field of the same name, so a caller's header overrides the Host and
  // Connection values above, and of two equal names in the list the last one wins.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = std::move(request.body);
  // Works out the body length for the header, so it must come after the body is in place.
  req.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  // Stands before the error check so that the body is wiped after a failed write too.
  wipe_string(req.body());
  if (wec) co_return std::unexpected(error(HttpErrorKind::Transfer, "sending the request failed: " + wec.message()));

  ReadBuffer buffer;
  http::response_parser<BodyType> parser;
  parser.header_limit(static_cast<std::uint32_t>(settings.header_limit));
  parser.body_limit(settings.body_limit);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // An oversized body gets a kind of its own, so callers can tell it from a broken transfer; an
  // oversized header counts as Transfer.
  if (rec == http::error::body_limit)
    co_return std::unexpected(
        error(HttpErrorKind::BodyTooLarge, "response body over " + std::to_string(settings.body_limit) + " bytes"));
  if (rec == http::error::header_limit)
    co_return std::unexpected(
        error(HttpErrorKind::Transfer, "response header over " + std::to_string(settings.header_limit) + " bytes"));
  if (rec) co_return std::unexpected(error(HttpErrorKind::Transfer, "reading the response failed: " + rec.message()));

  auto message = parser.release();
  HttpResponse response;
  response.status = message.result_int();
  // Repeated header lines stay separate entries, in contrast to the request side.
  for (const auto& field : message.base())
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  response.body = std::move(message.body());
  co_return response;
}

// Takes its arguments by value because a coroutine outlives the call that creates it; url then
// refers to the request kept in this frame.
Awaitable<std::expected<HttpResponse, HttpError>> exchange(std::shared_ptr<Connection> conn,
                                                           HttpClientSettings settings, HttpRequest request) {
  const auto& url = request.url;
  const bool https = url.scheme == "https";
  const auto port = url.effective_port();

  std::vector<tcp::endpoint> endpoints;
  if (url.host_kind == UrlHostKind::Ipv4 || url.host_kind == UrlHostKind::Ipv6) {
    endpoints.emplace_back(asio::ip::make_address(url.connect_host()), port);
  } else if (url.host == "localhost") {
    // Never asks the resolver: "localhost" must not lead anywhere but this machine.
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
    // Endpoints are tried in order, so a local server that listens only on IPv6 is reached after
    // IPv4 fails.
    endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
  } else {
    // Not Asio's resolver: its lookup ignores cancellation, so the time limit could not end it.
    auto found = co_await look_up(settings.name_lookup, url.host);
    if (!found)
      co_return std::unexpected(error(HttpErrorKind::Connect, "dns error: " + url.host + ": " + found.error()));
    for (const auto& address : *found) endpoints.emplace_back(address, port);
    if (endpoints.empty())
      co_return std::unexpected(error(HttpErrorKind::Connect, "dns error: " + url.host + ": no address"));
  }

  // Tries each endpoint until one connects; the error reported is that of the last attempt.
  auto [cec, connected_to] = co_await asio::async_connect(conn->socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec)
    co_return std::unexpected(error(
        HttpErrorKind::Connect, "connect to " + url.host + ":" + std::to_string(port) + " failed: " + cec.message()));
  std::string host_header = url.host;
  // The port appears only if the URL holds one: 8443 gives "host:8443", while an implied default
  // port is left out.
  if (url.port) host_header += ":" + std::to_string(*url.port);

  if (!https) {
    conn->connected = true;
    co_return co_await write_and_read(conn->socket, settings, request, host_header);
  }

  SSL* native = conn->tls.native_handle();
  // Peer verification by itself checks only the certificate chain. The expected name or address
  // must be set before the handshake, which does the comparison; without it a valid certificate
  // for a different host would be accepted.
  const std::string name = url.connect_host();
  if (url.host_kind == UrlHostKind::Domain) {
    // SNI carries names only, never addresses.
    if (SSL_set_tlsext_host_name(native, name.c_str()) != 1 || SSL_set1_host(native, name.c_str()) != 1)
      co_return std::unexpected(error(HttpErrorKind::Tls, "cannot set the TLS host name"));
    // A certificate for "*.example.com" still matches, one for "w*.example.com" does not.
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), name.c_str()) != 1) {
    co_return std::unexpected(error(HttpErrorKind::Tls, "cannot set the TLS peer address"));
  }
  auto [hec] = co_await conn->tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(error(HttpErrorKind::Tls, tls_failure_text(*conn, hec)));
  // The connection stands once TLS is up: a time limit that passes in the handshake is a
  // failure to connect, not a slow answer.
  conn->connected = true;
  co_return co_await write_and_read(conn->tls, settings, request, host_header);
}

Awaitable<void> watchdog(std::shared_ptr<Connection> conn, std::chrono::nanoseconds limit) {
  Timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the exchange ended first
  // Set before the socket closes, so that the error the closing causes in the exchange is read as
  // a timeout.
  conn->timed_out = true;
  conn->close();
}

Awaitable<std::expected<HttpResponse, HttpError>> send_on_strand(std::shared_ptr<ssl::context> tls,
                                                                 HttpClientSettings settings, HttpRequest request) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(ex, *tls);
  // Copied out first, since the next statement moves settings away.
  const auto limit = settings.timeout;
  // The first side to return wins and the other is cancelled, but the operator still waits for the
  // loser to finish, so every step of the exchange has to react to cancellation. An HttpError is
  // an ordinary return value and ends the race like a response does.
  auto outcome = co_await (exchange(conn, std::move(settings), std::move(request)) || watchdog(conn, limit));
  conn->close();
  // Checked ahead of the outcome, because a closed socket can make the exchange return a transfer
  // error of its own. A limit that passes during the handshake gives Connect, one that passes
  // while the body is read gives Timeout.
  if (conn->timed_out) {
    if (!conn->connected) co_return std::unexpected(error(HttpErrorKind::Connect, "connection timed out"));
    co_return std::unexpected(error(HttpErrorKind::Timeout, "operation timed out"));
  }
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(error(HttpErrorKind::Timeout, "operation timed out"));
}

}  // namespace

// Blocks the calling thread until the resolver answers, so it belongs on the lookup pool and not
// on an I/O thread.
std::expected<std::vector<asio::ip::address>, std::string> system_name_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<asio::ip::address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(b.data(), &in->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, b.size());
      // A link-local address needs its scope id to name the interface it is reached through.
      out.emplace_back(asio::ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// send() holds a reference of its own while a request runs, so the settings and the TLS context
// stay valid even if the client is destroyed meanwhile.
struct HttpClient::Shared {
  HttpClientSettings settings;
  std::shared_ptr<ssl::context> tls;
};

std::expected<HttpClient, std::string> HttpClient::build(HttpClientSettings settings) {
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1)
      return std::unexpected(std::string("cannot require TLS 1.2"));
    tls->set_verify_mode(ssl::verify_peer);
    error_code ec;
    // Given anchors take the place of the system's certificates; they are not added to them.
    if (settings.trust_anchors_pem) {
      tls->add_certificate_authority(asio::buffer(*settings.trust_anchors_pem), ec);
    } else {
      tls->set_default_verify_paths(ec);
    }
    if (ec) return std::unexpected("cannot load the trusted certificates: " + ec.message());
    auto shared = std::make_shared<Shared>();
    shared->settings = std::move(settings);
    shared->tls = std::move(tls);
    return HttpClient(std::move(shared));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

const HttpClientSettings& HttpClient::settings() const { return shared_->settings; }

Awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // The comparison is case-sensitive, so the scheme has to arrive in lower case.
  if (request.url.scheme != "http" && request.url.scheme != "https")
    co_return std::unexpected(error(HttpErrorKind::InvalidTarget, "unsupported scheme " + request.url.scheme));
  if (!request.url.has_host()) co_return std::unexpected(error(HttpErrorKind::InvalidTarget, "URL without a host"));
  // A task of its own runs the exchange on its own strand: the watchdog and the exchange touch
  // the same socket. Waiting on the task (rather than co_spawn with use_awaitable) keeps a stop
  // of this request safe while the answer arrives: the stop reaches the task through state
  // they share, not through a pointer into this coroutine's cancellation slot.
  auto shared = shared_;
  // Only creates the coroutine; nothing runs until spawn() starts it.
  auto exchange = send_on_strand(shared->tls, shared->settings, std::move(request));
  auto task = spawn(co_await asio::this_coro::executor, std::move(exchange));
  auto outcome = co_await task.join();
  // Two layers of result: the outer one fails when the task itself failed, and is mapped to
  // Transfer; the inner one is the answer or error of the exchange.
  if (!outcome) co_return std::unexpected(error(HttpErrorKind::Transfer, diagnostic_form(outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace velmar::support
