#pragma once
// A blocking HTTP/1.1 client on 127.0.0.1 for tests of our servers, plus raw byte exchanges
// for requests no proper client would send.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

namespace velmar::testing {

namespace http = boost::beast::http;

struct HttpReply {
  int status = 0;  // 0: no answer (connection closed or timed out)
  std::string body;
  std::string content_type;
  bool keep_alive = false;
};

class HttpClient {
 public:
  explicit HttpClient(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HttpClient();
  // Sends on the kept connection (opened on first use, re-opened after a close).
  HttpReply send(http::verb method, const std::string& target, const std::string& body = {},
                 const std::string& content_type = "application/json",
                 const std::map<std::string, std::string>& headers = {});
  void close();

 private:
  unsigned short port_;
  std::chrono::milliseconds timeout_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::string leftover_;
};

// Writes the bytes (optionally in pieces with a pause between), then reads until the server
// closes or the limit passes; what the server sent.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
// Opens a connection and sends `bytes` but never finishes; returns what came back before the
// server closed the connection (or the limit passed) and whether it closed.
struct StalledResult {
  std::string received;
  bool closed_by_server = false;
};
StalledResult stalled_exchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds limit);

}  // namespace velmar::testing
