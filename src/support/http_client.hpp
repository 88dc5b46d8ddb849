#pragma once
// A small HTTPS client for the rendezvous calls: one connection per request, TLS that always
// verifies (peer certificate against the trust store, host name, SNI), no redirects, one
// time limit over connect, handshake, write and read, and bounded headers and bodies.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "support/async.hpp"
#include "support/secret_buffer.hpp"
#include "support/url.hpp"

namespace velmar::support {

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A blocking name lookup: the host's addresses, or the resolver's text. Once running it cannot
// be stopped, so the client runs it on a pool of its own and a request whose time limit passes
// leaves it behind; its late answer is dropped.
using NameLookup = std::function<std::expected<std::vector<asio::ip::address>, std::string>(const std::string& host)>;
// The system's resolver (getaddrinfo).
std::expected<std::vector<asio::ip::address>, std::string> system_name_lookup(const std::string& host);

struct HttpClientSettings {
  // Covers the whole request: name lookup, connect, TLS handshake, write and reading the body.
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
  // Empty: the system's resolver. Tests put a resolver of their own here.
  NameLookup name_lookup;
  // PEM certificates that replace the system trust store. Only tests set it (their own
  // certificate authority); the product always verifies against the system store.
  std::optional<std::string> trust_anchors_pem;
  std::size_t body_limit = 65536;
  std::size_t header_limit = 16384;
};

struct HttpRequest {
  std::string method = "POST";
  ParsedUrl url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  WipedBytes body;  // may hold tokens: wiped when released
};

enum class HttpErrorKind {
  Connect,        // name lookup or connect failed, or the time limit passed before the connection (TLS included) stood
  Tls,            // handshake or certificate verification failed
  Timeout,        // the time limit passed after the connection stood
  Transfer,       // writing or reading failed, or the answer was not HTTP
  BodyTooLarge,   // announced or received body over the limit
  InvalidTarget,  // the URL cannot be requested (scheme, host)
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // the client's own text, in English
};

class HttpClient {
 public:
  // Fails with the TLS library's text when the context cannot be set up.
  static std::expected<HttpClient, std::string> build(HttpClientSettings settings);

  // Sends one request and reads the whole answer. Never follows a redirect: a 3xx is an
  // answer like any other. Safe to call from several tasks at once.
  Awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  const HttpClientSettings& settings() const;

 private:
  struct Shared;
  explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace velmar::support
