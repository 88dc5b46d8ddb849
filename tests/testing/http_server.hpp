#pragma once
// An HTTP(S) server on 127.0.0.1 for client tests. Each request goes to a handler that gives
// the raw bytes of the answer, so tests can send any status, header or chunking they need,
// or hold the connection open without answering.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/clock.hpp"
#include "testing/test_pki.hpp"

namespace velmar::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  support::SteadyClock::time_point received_at;

  std::optional<std::string> header(std::string_view name) const;
};

struct TestReply {
  std::string raw;    // written as is, then the connection is closed
  bool hang = false;  // after writing `raw`, keep the connection open until the server stops
};

// "HTTP/1.1 <status> X" with Content-Length, Content-Type when a body is given, and `extra`
// header lines ("Name: value").
std::string http_reply(unsigned status, std::string_view body = {}, std::string_view content_type = "application/json",
                       const std::vector<std::string>& extra = {});
// The same answer with Transfer-Encoding: chunked, one chunk per element.
std::string chunked_reply(unsigned status, const std::vector<std::string>& chunks);

class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const RecordedRequest&)>;

  // With a PKI the server speaks TLS with its server certificate; without, plain HTTP.
  TestHttpServer(std::optional<TestPki> pki, Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port><path>" (or http without a PKI).
  std::string url(std::string_view path) const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::testing
