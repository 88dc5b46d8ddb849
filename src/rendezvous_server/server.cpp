#include "rendezvous_server/server.hpp"

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <sys/socket.h>

#include "rendezvous_server/signaling_admission.hpp"
#include "support/log.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::rendezvous_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "velmar_lib::rendezvous_server";
constexpr std::size_t kReadChunk = 4096;
constexpr auto kShutdownBound = std::chrono::seconds(2);

// Open connections, so that the end of serving can cancel them; each is cancelled on its own
// strand because a cancellation signal is not thread-safe. At the cap, the connection idle
// longest (waiting for the first byte of a request) makes room for a new one.
class ConnectionSet {
 public:
  struct Slot {
    explicit Slot(support::Executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<support::Executor> strand;
    asio::cancellation_signal cancel;
    // Written by the connection on its strand, read by the acceptor.
    std::atomic<bool> idle{false};
    std::atomic<std::int64_t> idle_since{0};
    // The connection's socket, and whether it waits for the first byte of a request: only
    // touched on the strand.
    tcp::socket* socket = nullptr;
    bool awaiting_request = false;

    void mark_idle() {
      idle_since.store(support::SteadyClock::now().time_since_epoch().count());
      idle.store(true);
    }
    void mark_busy() { idle.store(false); }
  };

  std::shared_ptr<Slot> add(support::Executor ex, std::uint64_t id) {
    auto slot = std::make_shared<Slot>(ex);
    slot->mark_idle();  // nothing sent yet
    std::lock_guard lock(mutex_);
    slots_.emplace(id, slot);
    return slot;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    slots_.erase(id);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }
  void cancel_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, slot] : slots_) {
      asio::post(slot->strand, [slot] { slot->cancel.emit(asio::cancellation_type::terminal); });
    }
  }
  // Closes the connection that has been idle longest; false when every connection has a
  // request in progress (or is a signaling WebSocket).
  bool evict_longest_idle() {
    std::shared_ptr<Slot> victim;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, slot] : slots_) {
        if (!slot->idle.load()) continue;
        if (!victim || slot->idle_since.load() < victim->idle_since.load()) victim = slot;
      }
      if (!victim) return false;
      victim->idle.store(false);  // chosen once
    }
    asio::post(victim->strand, [victim] {
      // A request that began meanwhile is served.
      if (victim->socket == nullptr || !victim->awaiting_request) return;
      boost::system::error_code ignored;
      victim->socket->close(ignored);
    });
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> slots_;
};

// Notices a client that closes its connection while its request waits (the long poll).
class SocketWatch final : public ConnectionWatch {
 public:
  explicit SocketWatch(tcp::socket& socket) : socket_(socket) {}
  support::Awaitable<void> closed() override {
    for (;;) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return;
      // Readiness can be reported without anything to read; peek to tell the end of the
      // stream from data and from a spurious wake-up.
      char byte;
      const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;                                                              // the client closed
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;  // reset
      if (n > 0) break;  // more bytes (a pipelined request): the client is still there
    }
    asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
    auto [tec] = co_await forever.async_wait(kUseTuple);
    throw boost::system::system_error(tec ? tec : asio::error::operation_aborted);
  }

 private:
  tcp::socket& socket_;
};

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted;
}

class Connection {
 public:
  Connection(RouterPtr router, tcp::socket socket, ServerLimits limits, std::shared_ptr<ConnectionSet::Slot> slot)
      : router_(std::move(router)),
        stream_(std::move(socket)),
        limits_(limits),
        buffer_(64 * 1024),
        slot_(std::move(slot)) {}

  support::Awaitable<void> run() {
    boost::system::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    const std::optional<asio::ip::address> client =
        ec ? std::nullopt : std::optional<asio::ip::address>(remote.address());
    slot_->socket = &stream_.socket();
    for (;;) {
      if (!co_await serve_one(client)) break;
    }
    slot_->mark_busy();
    slot_->socket = nullptr;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream& stream() { return stream_; }

 private:
  // False when the connection is to end.
  support::Awaitable<bool> serve_one(const std::optional<asio::ip::address>& client) {
    if (buffer_.size() == 0) {
      // A connection that has sent nothing yet gets no longer than a started request.
      if (served_ > 0) slot_->mark_idle();
      stream_.expires_after(served_ == 0 ? limits_.header_timeout : limits_.idle_timeout);
      slot_->awaiting_request = true;
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
      slot_->awaiting_request = false;
      slot_->mark_busy();
      if (ec) co_return false;  // closed, reset, idle too long or closed to make room
      buffer_.commit(n);
    }
    slot_->mark_busy();
    ++served_;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // set per route below
    stream_.expires_after(limits_.header_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, parser, kUseTuple);
    if (hec) {
      if (hec == http::error::header_limit) {
        auto res = text_response(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
        co_await write(res, false);
      } else if (hec != beast::error::timeout && !is_end_of_stream(hec)) {
        auto res = text_response(http::status::bad_request, "Bad Request");
        co_await write(res, false);
      }
      co_return false;
    }
    const auto& header = parser.get();
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    bool keep_alive = header.keep_alive();
    const std::string_view target = header.target();
    const auto path = target.substr(0, target.find('?'));
    auto route = match_route(header.method(), path);
    if (!route) {
      auto res = empty_response(route.error());
      co_return co_await write(res, keep_alive && !has_body);
    }
    if (!client) {
      auto res =
          text_response(http::status::internal_server_error, "Missing the client socket address of the connection");
      co_return co_await write(res, false);
    }

    if (reads_json_body(*route)) {
      auto type = header.find(http::field::content_type);
      if (type == header.end() || !is_json_content_type(type->value())) {
        auto res = unsupported_media_type().response();
        co_return co_await write(res, keep_alive && !has_body);
      }
      if (parser.content_length().value_or(0) > kRequestBodyLimit) {
        auto res = body_too_large().response();
        co_return co_await write(res, false);
      }
      parser.body_limit(kRequestBodyLimit);
      stream_.expires_after(limits_.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, kUseTuple);
      if (bec) {
        if (bec == http::error::body_limit) {
          auto res = body_too_large().response();
          co_return co_await write(res, false);
        }
        if (bec == beast::error::timeout || is_end_of_stream(bec)) co_return false;
        auto res = body_unreadable(bec.message()).response();
        co_return co_await write(res, false);
      }
    } else if (has_body) {
      keep_alive = false;  // the body stays unread, so the connection cannot carry another request
    }

    if (*route == Route::SignalingWs) {
      auto admission = authorize_signaling(router_->state(), parser.get());
      if (!admission) co_return co_await write(admission.error(), keep_alive);
      if (auto* endpoint = router_->signaling()) {
        stream_.expires_never();
        slot_->socket = nullptr;  // the socket moves to the endpoint, which owns it from now on
        auto state = router_->state();
        auto request = parser.release();
        auto served = endpoint->serve(std::move(state), *admission, std::move(request), std::move(stream_));
        co_await std::move(served);
        co_return false;
      }
      auto res = empty_response(http::status::not_found);
      co_return co_await write(res, keep_alive);
    }

    stream_.expires_never();  // a listen request waits as long as its configured wait
    SocketWatch watch(stream_.socket());
    const HandlerContext ctx{router_->state(), *client, &watch};
    auto result = co_await router_->handle(*route, parser.get(), ctx);
    if (!result) co_return false;
    co_return co_await write(*result, keep_alive);
  }

  // Writes one answer; false when the connection is to end afterwards.
  support::Awaitable<bool> write(HttpResponse& res, bool keep_alive) {
    res.keep_alive(keep_alive);
    stream_.expires_after(limits_.write_timeout);
    auto [ec, n] = co_await http::async_write(stream_, res, kUseTuple);
    support::wipe_string(res.body());  // ticket answers carry the bearer token and nonce
    co_return !ec && keep_alive;
  }

  RouterPtr router_;
  beast::tcp_stream stream_;
  ServerLimits limits_;
  beast::flat_buffer buffer_;
  std::shared_ptr<ConnectionSet::Slot> slot_;
  std::uint64_t served_ = 0;  // requests begun on this connection
};

support::Awaitable<void> run_connection(RouterPtr router, tcp::socket socket, ServerLimits limits,
                                        std::shared_ptr<ConnectionSet::Slot> slot) {
  Connection connection(std::move(router), std::move(socket), limits, std::move(slot));
  co_await connection.run();
}

}  // namespace

std::expected<tcp::acceptor, support::IoError> bind_loopback_listener(support::Executor ex, unsigned short port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto fail = [&](const char* what) {
    return std::unexpected(support::IoError{std::error_code(ec.value(), std::generic_category()), what});
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("打开监听套接字");
  if (acceptor.bind(endpoint, ec); ec) return fail("绑定 127.0.0.1");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("开始监听");
  return acceptor;
}

support::Awaitable<std::expected<void, RendezvousServerError>> serve_router(tcp::acceptor acceptor, RouterPtr router,
                                                                            ServerLimits limits,
                                                                            std::vector<support::Executor> workers) {
  // The clean-up after a cancellation still awaits the open connections.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto log = support::logger(kLogTarget);
  auto connections = std::make_shared<ConnectionSet>();
  std::uint64_t next_id = 1;
  std::expected<void, RendezvousServerError> outcome;
  const auto ex = co_await asio::this_coro::executor;
  if (workers.empty()) workers.push_back(acceptor.get_executor());
  std::size_t turn = 0;
  for (;;) {
    // The socket belongs to the worker that will serve it.
    const auto& worker = workers[turn++ % workers.size()];
    auto [ec, socket] = co_await acceptor.async_accept(worker, kUseTuple);
    if (ec == asio::error::operation_aborted) break;  // serving was cancelled
    if (ec) {
      // Out of descriptors or a transient network error: keep serving the others.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        log->warn("接受连接失败: {}", ec.message());
        co_await support::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      outcome = std::unexpected(RendezvousServerError::listen(ec.message()));
      break;
    }
    if (connections->size() >= limits.max_connections && !connections->evict_longest_idle()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto id = next_id++;
    auto slot = connections->add(worker, id);
    asio::co_spawn(slot->strand, run_connection(router, std::move(socket), limits, slot),
                   asio::bind_cancellation_slot(slot->cancel.slot(),
                                                [connections, id](std::exception_ptr) { connections->remove(id); }));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  connections->cancel_all();
  const auto until = support::SteadyClock::now() + kShutdownBound;
  while (connections->size() > 0 && support::SteadyClock::now() < until) {
    // Cancellation of this task must not cut the bounded wait short.
    asio::steady_timer pause(ex, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
  }
  co_return outcome;
}

}  // namespace velmar::rendezvous_server
