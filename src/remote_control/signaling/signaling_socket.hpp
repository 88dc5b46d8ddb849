#pragma once
// The signaling client's WebSocket, plain or over TLS, behind a small interface. Beast's
// WebSocket and TLS stream templates are the costliest part of the signaling client to
// compile; kept in a file of their own they compile beside the signaling task instead of inside
// it. Only signaling_client.cpp uses this.

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "remote_control/signaling/signaling_client.hpp"
#include "support/async.hpp"

namespace velmar::remote_control::signaling_socket {

// What the one reader of the WebSocket hands the task.
struct ServerText {
  std::string text;
};
struct ServerBinary {};
struct ServerCloseFrame {
  std::string reason;  // normalised, or "no_close_reason"
};
struct ServerEnded {};
struct ServerReadError {
  std::string text;
};
using ServerItem = std::variant<ServerText, ServerBinary, ServerCloseFrame, ServerEnded, ServerReadError>;

// The signaling WebSocket. All of its operations run on one strand.
class SignalingSocket {
 public:
  SignalingSocket();
  ~SignalingSocket();
  SignalingSocket(const SignalingSocket&) = delete;
  SignalingSocket& operator=(const SignalingSocket&) = delete;

  static support::Awaitable<std::expected<std::unique_ptr<SignalingSocket>, SignalingClientError>> open(
      support::Executor strand, const SignalingRequestPlan& plan);

  support::Awaitable<ServerItem> read();
  support::Awaitable<std::expected<void, std::string>> write_text(std::string text);
  // The closing handshake from our side; waits for the server's close only while a read is
  // outstanding elsewhere, so the TCP socket is closed by drop() afterwards.
  support::Awaitable<void> close_write();
  // Ends the connection at once (no closing handshake); an outstanding read then fails.
  void drop();

 private:
  struct Streams;
  std::unique_ptr<Streams> streams_;
};

}  // namespace velmar::remote_control::signaling_socket
