#include "rendezvous_server/signaling_hub/signaling_ws.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "rendezvous_server/registries.hpp"
#include "rendezvous_server/signaling_admission.hpp"
#include "support/await_on.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace velmar::rendezvous_server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using namespace remote_control;
using rendezvous_server::ConnectionItem;
using rendezvous_server::SignalingHub;

namespace {

constexpr const char* kTarget = "velmar_lib::rendezvous_server::handlers::signaling";
constexpr std::size_t kWebSocketMessageMax = 64 * 1024 * 1024;
constexpr std::size_t kWebSocketFrameMax = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteBufferBytes = 128 * 1024;

PlainResponse plain(http::status status, std::string body, unsigned version) {
  PlainResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

ServerErrorMessage error_message(const std::string& session_id, std::string_view code, std::string_view text) {
  return ServerErrorMessage{session_id, std::string(code), std::string(text)};
}

bool may_send(SignalingRole role, const SignalingMessage& message) {
  return std::visit(
      [role](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, OfferMessage> || std::is_same_v<M, HeartbeatMessage>)
          return role == SignalingRole::Controller;
        else if constexpr (std::is_same_v<M, AnswerMessage>)
          return role == SignalingRole::Host;
        else
          return true;
      },
      message);
}

using WebSocket = websocket::stream<beast::tcp_stream>;

class Connection {
 public:
  Connection(WebSocket& ws, SignalingHub hub, SignalingQuery query, rendezvous_server::HubJoin join,
             std::shared_ptr<support::SteadyClock::time_point> last_activity)
      : ws_(ws),
        hub_(std::move(hub)),
        query_(std::move(query)),
        join_(std::move(join)),
        last_activity_(std::move(last_activity)) {}

  support::Awaitable<void> run() {
    for (;;) {
      auto item = co_await join_.queue->receive();
      if (!item) co_return;
      // Whatever comes from the client or goes to it keeps the connection from being idle.
      *last_activity_ = support::SteadyClock::now();
      bool go_on = false;
      if (auto* out = std::get_if<SignalingOutbound>(&*item)) {
        go_on = co_await handle_outbound(*out);
      } else if (auto* text = std::get_if<rendezvous_server::SocketText>(&*item)) {
        go_on = co_await handle_text(text->text);
      } else if (std::holds_alternative<rendezvous_server::SocketEnded>(*item)) {
        go_on = false;
      } else if (std::holds_alternative<rendezvous_server::SocketOversized>(*item)) {
        go_on = co_await handle_oversized();
      } else {
        // Pings (answered by the WebSocket layer itself) and binary messages count only
        // towards the rate.
        go_on = admit_arrival();
        if (!go_on) (void)co_await rate_limited();
      }
      if (!go_on) co_return;
    }
  }

 private:
  support::Awaitable<bool> write_text(const std::string& text) {
    if (write_failed_) co_return false;
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  support::Awaitable<bool> send_error(std::string_view code, std::string_view text) {
    // A failed ERROR write does not by itself end the connection.
    (void)co_await write_text(encode_signaling(SignalingServerMessage{error_message(query_.session_id, code, text)}));
    co_return true;
  }

  // A failed write leaves the end to the socket's: what the client sent before it went (its
  // CLOSE, read already and queued behind the write) is still relayed, and its peer is not told
  // that it left without a word. Nothing more is written to a connection that failed a write.
  support::Awaitable<bool> handle_outbound(const SignalingOutbound& out) {
    if (write_failed_) co_return true;
    const bool written = co_await write_text(encode_signaling(out));
    if (!written) {
      write_failed_ = true;
      co_return true;
    }
    co_return !std::holds_alternative<CloseMessage>(out);
  }

  // Applied to every message kind before anything else; false once the limit is reached.
  bool admit_arrival() {
    const auto now = std::chrono::steady_clock::now();
    while (!arrivals_.empty() && std::chrono::duration_cast<std::chrono::seconds>(now - arrivals_.front()).count() > 9)
      arrivals_.pop_front();
    if (arrivals_.size() >= kMessagesPerWindow) return false;
    arrivals_.push_back(now);
    return true;
  }

  support::Awaitable<bool> rate_limited() {
    (void)co_await send_error("RATE_LIMITED", "信令消息速率超过连接上限");
    co_return false;  // the limit ends the connection
  }

  support::Awaitable<bool> handle_oversized() {
    if (!admit_arrival()) {
      const bool result = co_await rate_limited();
      co_return result;
    }
    const bool result = co_await send_error("MESSAGE_TOO_LARGE", "信令消息超过大小上限");
    co_return result;
  }

  support::Awaitable<bool> handle_text(const std::string& text) {
    if (!admit_arrival()) {
      const bool result = co_await rate_limited();
      co_return result;
    }
    if (text.size() > kMaxSignalingMessageBytes) {
      const bool result = co_await send_error("MESSAGE_TOO_LARGE", "信令消息超过大小上限");
      co_return result;
    }
    auto inbound = parse_signaling_inbound(text);
    if (!inbound) {
      const bool result = co_await send_error("INVALID_MESSAGE", "信令消息格式无效");
      co_return result;
    }
    if (auto signaling = as_signaling_message(*inbound)) {
      if (session_id_of(*inbound) != query_.session_id) {
        const bool result = co_await send_error("INVALID_STATE", "信令消息不属于当前 WebSocket 会话");
        co_return result;
      }
      if (!may_send(query_.role, *signaling)) {
        const bool result = co_await send_error("INVALID_STATE", "当前角色不能发送该信令消息");
        co_return result;
      }
      if (auto relayed = hub_.relay_to_peer(query_.session_id, query_.role, join_.connection_id, *signaling);
          !relayed) {
        // The peer's CLOSE is queued to this connection already and says why: an ERROR written
        // now would reach the client before it.
        if (relayed.error() == rendezvous_server::SignalingHubError::PeerClosed)
          co_return !std::holds_alternative<CloseMessage>(*signaling);
        const bool result = co_await send_error("INVALID_STATE", rendezvous_server::display_message(relayed.error()));
        co_return result;
      }
      co_return !std::holds_alternative<CloseMessage>(*signaling);
    }
    if (session_id_of(*inbound) != query_.session_id) {
      const bool result = co_await send_error("INVALID_STATE", "传输状态不属于当前 WebSocket 会话");
      co_return result;
    }
    std::optional<SessionStateMessage> state;
    if (std::holds_alternative<DirectConnectedMessage>(*inbound)) {
      state = SessionStateMessage{query_.session_id, SignalingSessionState::Connected, TransportPath::Direct};
    } else if (std::holds_alternative<RelayConnectedMessage>(*inbound)) {
      state = SessionStateMessage{query_.session_id, SignalingSessionState::Connected, TransportPath::Relay};
    } else if (query_.role == SignalingRole::Controller) {
      state = SessionStateMessage{query_.session_id, SignalingSessionState::RelayPending, std::nullopt};
    } else {
      {
        const bool result = co_await send_error("INVALID_STATE", "当前角色不能报告该传输状态");
        co_return result;
      }
    }
    hub_.broadcast_to_session(query_.session_id, *state);
    co_return true;
  }

  WebSocket& ws_;
  SignalingHub hub_;
  SignalingQuery query_;
  rendezvous_server::HubJoin join_;
  std::shared_ptr<support::SteadyClock::time_point> last_activity_;  // on the strand
  std::deque<std::chrono::steady_clock::time_point> arrivals_;
  bool write_failed_ = false;
};

// Reads the socket and queues what arrives; the only reader of the WebSocket. A message is
// read in bounded chunks, and no more of it is kept than the hub accepts: the rest of an oversized
// text, and every binary message, is read and dropped.
support::Awaitable<void> read_socket(WebSocket& ws, std::shared_ptr<rendezvous_server::ConnectionQueue> queue) {
  beast::flat_buffer chunk;
  std::string text;
  for (;;) {
    std::uint64_t message_bytes = 0;
    bool oversized = false;
    text.clear();
    for (;;) {
      // The layer checks its message limit at every frame header against the bytes of the
      // message so far: so held, it also refuses any single frame over the frame limit.
      ws.read_message_max(
          static_cast<std::size_t>(std::min<std::uint64_t>(kWebSocketMessageMax, message_bytes + kWebSocketFrameMax)));
      auto [ec, n] = co_await ws.async_read_some(chunk, kReadChunk, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        queue->try_send(rendezvous_server::SocketEnded{});
        co_return;
      }
      message_bytes += n;
      if (!ws.got_binary() && !oversized) {
        if (text.size() + chunk.size() > kMaxSignalingMessageBytes) {
          oversized = true;
          std::string().swap(text);
        } else {
          text.append(static_cast<const char*>(chunk.data().data()), chunk.size());
        }
      }
      chunk.consume(chunk.size());
      if (ws.is_message_done()) break;
    }
    bool queued;
    if (ws.got_binary()) {
      queued = queue->try_send(rendezvous_server::SocketBinary{});
    } else if (oversized) {
      queued = queue->try_send(rendezvous_server::SocketOversized{});
    } else {
      queued = queue->try_send(rendezvous_server::SocketText{std::move(text)});
      text = std::string();
    }
    if (!queued) co_return;  // closed, or overflowed: the connection is ending
  }
}

void close_socket(WebSocket& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Ends a connection that nothing uses any more: one alone in its session once its ticket has
// expired (no peer can join it now), and one through which nothing moved for the idle limit.
// Without this an admitted connection would hold its server connection for ever. Runs on the
// connection's strand, so the socket is closed between its reads and writes.
support::Awaitable<void> watch_connection(WebSocket& ws, SignalingHub hub, AdmittedSignaling admitted,
                                          SignalingConnectionLimits limits, std::shared_ptr<bool> open,
                                          std::shared_ptr<support::SteadyClock::time_point> last_activity) {
  const auto role = remote_control::to_string(admitted.role);
  for (;;) {
    if (!co_await support::sleep_for(limits.check_interval) || !*open) co_return;
    const auto now = rendezvous_server::unix_seconds(*admitted.clock);
    const bool expired = now && *now > admitted.ticket_expires_at;
    if (expired && !hub.paired(admitted.session_id)) {
      support::logger(kTarget)->warn("信令连接已结束: role={} reason=ticket_expired_without_peer", role);
      break;
    }
    const auto quiet = support::SteadyClock::now() - *last_activity;
    if (quiet >= limits.idle_limit) {
      support::logger(kTarget)->warn("信令连接已结束: role={} reason=idle idle_limit_ms={}", role,
                                     limits.idle_limit.count());
      break;
    }
  }
  close_socket(ws);
}

// The client may still be writing when its connection ends here (its candidates crossing the
// peer's CLOSE that ended it): closed at once, the connection is reset under what was written
// to it last, and a client whose write fails that way gives up its read too, and with it our
// last words. So our side is shut first, and what the client still sends is read and dropped
// until it closes its side, for a short while at most.
constexpr auto kLingerLimit = std::chrono::seconds(3);

support::Awaitable<void> linger(WebSocket& ws, rendezvous_server::ConnectionQueue& queue,
                                const support::Task<void>& reader) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  const auto until = support::SteadyClock::now() + kLingerLimit;
  while (!reader.finished()) {
    const auto now = support::SteadyClock::now();
    if (now >= until) co_return;
    auto item = co_await support::with_timeout(until - now, queue.receive());
    if (!item || !*item || std::holds_alternative<rendezvous_server::SocketEnded>(**item)) co_return;
  }
}

support::Awaitable<void> serve_upgraded(beast::tcp_stream stream, SignalingRequest request, SignalingHub hub,
                                        SignalingQuery query, rendezvous_server::HubJoin join,
                                        AdmittedSignaling admitted, SignalingConnectionLimits limits) {
  WebSocket ws(std::move(stream));
  ws.read_message_max(kWebSocketMessageMax);
  ws.write_buffer_bytes(kWriteBufferBytes);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  auto queue = join.queue;
  ws.control_callback([queue](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) queue->try_send(rendezvous_server::SocketPing{});
  });
  beast::get_lowest_layer(ws).expires_never();
  auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) {
    // The slot was taken for this connection: give it back so the role can join again.
    hub.leave_session(query.session_id, query.role, join.connection_id);
    co_return;
  }
  const auto strand = co_await asio::this_coro::executor;
  auto open = std::make_shared<bool>(true);  // read and written only on the strand
  queue->on_overflow([strand, open, &ws, role = query.role] {
    // The client does not read what it is sent: its task may be stuck in a write, so the
    // socket is closed under it. A close frame could not get through either.
    asio::post(strand, [open, &ws, role] {
      if (!*open) return;
      support::logger(kTarget)->warn("信令连接已结束: role={} reason=outbound_queue_full limit_bytes={}",
                                     remote_control::to_string(role), rendezvous_server::kConnectionQueueBytes);
      close_socket(ws);
    });
  });
  auto reader = support::spawn(strand, read_socket(ws, queue));
  auto last_activity = std::make_shared<support::SteadyClock::time_point>(support::SteadyClock::now());
  auto watcher = support::spawn(strand, watch_connection(ws, hub, std::move(admitted), limits, open, last_activity));
  Connection connection(ws, hub, query, join, last_activity);
  std::exception_ptr failure;
  try {
    co_await connection.run();
  } catch (...) {
    failure = std::current_exception();  // the server's end cancels the connection
  }
  // The reader and the watcher use the WebSocket of this frame: whatever ended the connection,
  // they end before it goes, and a cancellation must not cut their wait short.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  hub.leave_session(query.session_id, query.role, join.connection_id);
  if (!failure) co_await linger(ws, *queue, reader);
  close_socket(ws);
  (void)co_await reader.shutdown(std::chrono::seconds(5));
  *open = false;
  (void)co_await watcher.shutdown(std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::expected<SignalingQuery, std::string> extract_signaling_query(std::string_view target) {
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  std::optional<std::string> session_id;
  std::optional<std::string> role_text;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = support::percent_decode(pair.substr(0, eq), support::BlankAs::Plus);
    const std::string value = eq == std::string_view::npos
                                  ? std::string()
                                  : support::percent_decode(pair.substr(eq + 1), support::BlankAs::Plus);
    auto& slot = name == "sessionId" ? session_id : role_text;
    if (name != "sessionId" && name != "role") continue;
    if (slot) return std::unexpected("Failed to deserialize query string: duplicate field `" + name + "`");
    slot = value;
  }
  if (!session_id) return std::unexpected(std::string("Failed to deserialize query string: missing field `sessionId`"));
  if (!role_text) return std::unexpected(std::string("Failed to deserialize query string: missing field `role`"));
  auto role = parse_signaling_role(*role_text);
  if (!role)
    return std::unexpected("Failed to deserialize query string: unknown variant `" + *role_text +
                           "`, expected `controller` or `host`");
  return SignalingQuery{std::move(*session_id), *role};
}

std::optional<PlainResponse> check_upgrade_request(const SignalingRequest& req) {
  const unsigned v = req.version();
  if (req.method() != http::verb::get)
    return plain(http::status::method_not_allowed, "Request method must be `GET`", v);
  if (lower(req[http::field::connection]).find("upgrade") == std::string::npos)
    return plain(http::status::bad_request, "Connection header did not include 'upgrade'", v);
  if (lower(req[http::field::upgrade]) != "websocket")
    return plain(http::status::bad_request, "`Upgrade` header did not include 'websocket'", v);
  if (req[http::field::sec_websocket_version] != "13")
    return plain(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'", v);
  if (req.find(http::field::sec_websocket_key) == req.end())
    return plain(http::status::bad_request, "`Sec-WebSocket-Key` header missing", v);
  return std::nullopt;
}

support::Awaitable<void> handle_signaling_ws(beast::tcp_stream stream, SignalingRequest request, SignalingHub hub,
                                             AdmittedSignaling admitted, SignalingConnectionLimits limits) {
  auto refuse = [&](PlainResponse res) -> support::Awaitable<void> {
    res.keep_alive(false);
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  };
  if (auto refusal = check_upgrade_request(request)) {
    co_await refuse(std::move(*refusal));
    co_return;
  }
  auto query = extract_signaling_query(request.target());
  if (!query) {
    co_await refuse(plain(http::status::bad_request, query.error(), request.version()));
    co_return;
  }
  // The token admitted one session and one role: the hub serves exactly those.
  if (query->session_id != admitted.session_id || query->role != admitted.role) {
    auto refusal = rendezvous_server::signaling_unauthorized();
    refusal.version(request.version());
    co_await refuse(std::move(refusal));
    co_return;
  }
  auto join = hub.join_session(query->session_id, query->role);
  if (!join) {
    co_await refuse(plain(http::status::conflict, std::string(rendezvous_server::display_message(join.error())),
                          request.version()));
    co_return;
  }

  // The socket's reader and writer and the overflow's end all run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto serving = serve_upgraded(std::move(stream), std::move(request), std::move(hub), std::move(*query),
                                std::move(*join), std::move(admitted), limits);
  co_await support::await_on(strand, std::move(serving));
}

}  // namespace velmar::rendezvous_server
