// Floods of the local rendezvous server from outside, against a server in a child process on
// 127.0.0.1. Three phases, each with a GET /v1/ping every 50 ms from a fresh source address
// beside it; after each the server's resident memory is printed together with the pings that
// were answered within a second:
//   oversized: 64 signaling connections each send two 10 MiB text messages, and one more
//              connection sends a single 17 MiB frame;
//   slow reader: 4 sessions whose host never reads while its controller sends offers of
//              256 KiB, under the message rate limit, for 15 s;
//   idle: 600 connections from 127.0.0.1 that send nothing, held for 12 s, while other
//              addresses ask for pings.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bin/pellock/checker.hpp"
#include "bin/pellock/server_role.hpp"
#include "domain/device_code.hpp"
#include "domain/device_signature.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "support/async.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace rc = velmar::remote_control;
namespace domain = velmar::domain;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// Makes an awaited operation return its error code in a tuple instead of throwing, since refused
// and dropped connections are ordinary results here and each caller decides what they mean.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

const std::string kPingTarget = "/v1/ping";
const std::string kResolveTarget = "/v1/rendezvous/resolve";
const std::string kListenTarget = "/v1/rendezvous/host/listen";

// Atomic because the coroutines of a phase run on two threads.
std::atomic<std::uint32_t> next_address{1};
// Written once by run_probe, before the first phase starts its threads, and only read after that.
unsigned short g_port = 0;

tcp::endpoint fresh_source() { return tcp::endpoint(asio::ip::address_v4(0x7F010000u + next_address.fetch_add(1)), 0); }
tcp::endpoint server() { return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), g_port); }

asio::awaitable<std::optional<tcp::socket>> connect_from(tcp::endpoint source) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  // This overwrites the error of open, but bind fails on a socket that is not open, so the one
  // check below covers both.
  socket.bind(source, ec);
  if (ec) co_return std::nullopt;
  auto [cec] = co_await socket.async_connect(server(), kTuple);
  if (cec) co_return std::nullopt;
  co_return std::optional<tcp::socket>(std::move(socket));
}

// One request on a fresh connection; the status, or 0.
asio::awaitable<int> one_request(http::verb method, const std::string& target, const std::string& body,
                                 std::string* reply, std::chrono::milliseconds limit) {
  auto socket = co_await connect_from(fresh_source());
  if (!socket) co_return 0;
  beast::tcp_stream stream(std::move(*socket));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (method == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
  }
  // One deadline for the write and the read together, counted from here, after the connect: with a
  // limit of 1 s, a write of 0.4 s leaves 0.6 s for the answer.
  stream.expires_after(limit);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(stream, buffer, res, kTuple);
  if (rec) co_return 0;
  // The body is handed over whatever the status, so a caller that needs a good answer must look at
  // the status or at the content.
  if (reply) *reply = std::move(res.body());
  co_return static_cast<int>(res.result_int());
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string listen_body(const domain::DeviceSigningKey& key) {
  // Taken once, because the signed payload and the JSON must carry the same time; the same holds
  // for the name, platform and key text below.
  const std::uint64_t issued_at = unix_now();
  const std::string name = "探测主机", platform = "linux", public_key = key.public_key_text();
  const auto proof = rc::host_listen_proof_payload({key.device_id(), public_key, name, platform, issued_at});
  velmar::support::Json j = velmar::support::Json::object();
  j["hostDeviceId"] = key.device_id();
  j["hostPublicKey"] = public_key;
  j["hostDisplayName"] = name;
  j["hostPlatform"] = platform;
  j["issuedAt"] = issued_at;
  j["signature"] = domain::sign_device_message(key, domain::DeviceSignaturePurpose::IdentityProof, proof).value();
  j["protocolVersion"] = 1;
  return j.dump();
}

std::string resolve_body(const std::string& code) {
  velmar::support::Json j = velmar::support::Json::object();
  j["deviceCode"] = code;
  j["controllerDeviceId"] = "ed25519-sha256:probe-controller";
  j["mode"] = "view";
  j["requestedCapabilities"] = {"view_screen", "display_select"};
  j["protocolVersion"] = 1;
  return j.dump();
}

struct Ticket {
  std::string session_id;
  std::string token;       // the controller's
  std::string host_token;  // the host's, from its listen answer
};

// Looks at an object's own keys before going into its values, so {"a":{"k":1},"k":2} gives 2 for
// "k". Arrays are not entered. The result points into j and must not be used after j is gone.
const velmar::support::Json* find_key(const velmar::support::Json& j, const std::string& key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (const auto& [k, v] : j.items())
    if (auto* found = find_key(v, key)) return found;
  return nullptr;
}

// One meeting per key: the host listens, the controller resolves; the tokens of both roles.
asio::awaitable<std::optional<Ticket>> meet(const domain::DeviceSigningKey& key) {
  const std::string listen = listen_body(key);
  const std::string resolve = resolve_body(domain::derive_device_code(key.device_id()).value());
  auto ex = co_await asio::this_coro::executor;
  struct Listened {
    std::string reply;
    bool done = false;
  };
  // Shared, because meet can give up and return while the listen request is still waiting for its
  // answer.
  auto listened = std::make_shared<Listened>();
  // The lambda is a temporary that is gone before its coroutine ends, so it captures nothing; the
  // body and the result go in as parameters, which the coroutine frame keeps.
  asio::co_spawn(
      ex,
      [](std::string body, std::shared_ptr<Listened> out) -> asio::awaitable<void> {
        (void)co_await one_request(http::verb::post, kListenTarget, body, &out->reply, 20s);
        // Set after a failed request too, so the wait below ends; the missing token then tells of
        // the failure.
        out->done = true;
      }(listen, listened),
      asio::detached);
  auto text_of = [](const velmar::support::Json& j, const char* key) -> std::optional<std::string> {
    const auto* v = find_key(j, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  // The listen request was only just started, so the first resolves may come before the host is
  // known. Each try waits 100 ms first, and any status but 200 leads to another, up to 40 tries.
  for (int attempt = 0; attempt < 40; ++attempt) {
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(kTuple);
    std::string reply;
    const int status = co_await one_request(http::verb::post, kResolveTarget, resolve, &reply, 10s);
    if (status != 200) continue;
    // With exceptions off, text that is not JSON parses to a discarded value; that is no object,
    // so find_key finds nothing and the round is tried again.
    auto session = text_of(velmar::support::Json::parse(reply, nullptr, false), "sessionId");
    auto token = text_of(velmar::support::Json::parse(reply, nullptr, false), "bearerToken");
    if (!session || !token) continue;
    // The host's token comes in the answer to its listen request, which can arrive after the
    // controller's; this waits about 5 s at most (100 times 50 ms).
    for (int wait = 0; wait < 100 && !listened->done; ++wait) {
      asio::steady_timer tick(ex, 50ms);
      co_await tick.async_wait(kTuple);
    }
    auto host_token = text_of(velmar::support::Json::parse(listened->reply, nullptr, false), "bearerToken");
    if (!host_token) co_return std::nullopt;
    co_return Ticket{std::move(*session), std::move(*token), std::move(*host_token)};
  }
  co_return std::nullopt;
}

using Ws = websocket::stream<beast::tcp_stream>;

// Joins a session in the given role from a source address of its own. A failed connect or a
// refused handshake both give a null pointer, which callers must check.
asio::awaitable<std::unique_ptr<Ws>> open_ws(const Ticket& t, const char* role) {
  auto socket = co_await connect_from(fresh_source());
  if (!socket) co_return nullptr;
  auto ws = std::make_unique<Ws>(std::move(*socket));
  // Above Beast's default of 16 MiB, so that the probe's own reading limit is not what ends a
  // connection.
  ws->read_message_max(64 * 1024 * 1024);
  // Compared as a string_view, since == on two char pointers would compare addresses. Any role but
  // host gets the controller's token.
  const std::string auth = "Bearer " + (std::string_view(role) == "host" ? t.host_token : t.token);
  ws->set_option(websocket::stream_base::decorator(
      [auth](websocket::request_type& req) { req.set(http::field::authorization, auth); }));
  const std::string target = "/v1/signaling/ws?sessionId=" + t.session_id + "&role=" + role;
  auto [ec] = co_await ws->async_handshake("127.0.0.1", target, kTuple);
  if (ec) co_return nullptr;
  co_return ws;
}

// The difference between the two counts is the pings that failed, ran out of time or got a status
// other than 200.
struct Pings {
  std::atomic<long> sent{0};
  std::atomic<long> answered{0};
};

// Pings go one after another, so a slow server also lowers the number sent: 15 s allow about 300
// at best, but about 15 when each runs into its 1 s limit. The caller must keep p alive until the
// loop ends.
asio::awaitable<void> ping_loop(Clock::time_point until, Pings& p) {
  auto ex = co_await asio::this_coro::executor;
  while (Clock::now() < until) {
    ++p.sent;
    const auto started = Clock::now();
    if (co_await one_request(http::verb::get, kPingTarget, "", nullptr, 1s) == 200) ++p.answered;
    // Counted from the start of the ping: one that took 20 ms is followed by a pause of 30 ms, one
    // that took over 50 ms by the next at once.
    asio::steady_timer pause(ex, started + 50ms);
    co_await pause.async_wait(kTuple);
  }
}

// Reads a line such as "VmRSS:   1234 kB"; stol skips the blanks and stops at the unit. Gives -1
// when the process or the field is not there.
long rss_kib(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key(field);
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Runs a phase's client side on two threads until everything it spawned is done.
template <typename Body>
void run_on(asio::io_context& io, Body body) {
  // The coroutine reaches its captures through body, which therefore has to stay in this frame
  // until both threads are done.
  asio::co_spawn(io, body(), asio::detached);
  std::thread second([&] { io.run(); });
  // run returns once no work is left, which includes the detached coroutines, so a single one that
  // never ends would hold up the whole phase.
  io.run();
  second.join();
  // Clears the stopped state that a finished run leaves, without which a later run on this context
  // would return at once.
  io.restart();
}

template <typename Body>
void run(Body body) {
  asio::io_context io;
  run_on(io, std::move(body));
}

void report(const char* phase, pid_t child, const Pings& p) {
  // Gives the server a second to deal with the end of the phase before its memory is read. The
  // peak is that of the process since its start, so a later phase's line can show the peak of an
  // earlier one.
  std::this_thread::sleep_for(1s);
  std::printf("%-12s server RSS %7ld KiB (peak %7ld KiB), pings answered %ld/%ld\n", phase, rss_kib(child),
              rss_kib(child, "VmHWM:"), p.answered.load(), p.sent.load());
  std::fflush(stdout);
}

std::vector<Ticket> meetings(int count, int seed_base) {
  std::vector<domain::DeviceSigningKey> keys;
  for (int i = 0; i < count; ++i) {
    // The seed is one repeated value with a fixed first byte, so the keys are the same on every
    // run. The callers use the values 1 to 33 and 60 to 63, which do not overlap, so no two
    // sessions share a host key.
    std::vector<std::uint8_t> seed(32, static_cast<std::uint8_t>(seed_base + i));
    seed[0] = 0xF1;
    keys.push_back(std::move(domain::DeviceSigningKey::from_seed(seed).value()));
  }
  // Sized before the meetings start: each writes only its own element, so the two threads need no
  // lock.
  std::vector<std::optional<Ticket>> got(keys.size());
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < keys.size(); ++i)
      asio::co_spawn(
          ex, [&, i]() -> asio::awaitable<void> { got[i] = co_await meet(keys[i]); }, asio::detached);
  });
  // Failed meetings are dropped, so the result can be shorter than count, and callers must go by
  // its size.
  std::vector<Ticket> out;
  for (auto& t : got)
    if (t) out.push_back(std::move(*t));
  return out;
}

// The id is put in without escaping, so it must need none. The message is longer than sdp_bytes by
// the JSON around it.
std::string offer_text(const std::string& session_id, std::size_t sdp_bytes) {
  return R"({"type":"OFFER","sessionId":")" + session_id + R"(","sdp":")" + std::string(sdp_bytes, 'v') +
         R"(","sentAtMs":1})";
}

void oversized_phase(pid_t child) {
  // 32 sessions with two roles each make the 64 connections; the 33rd is for the single large
  // frame.
  const auto tickets = meetings(33, 1);
  // The frame's outcome is 0 when the read failed, 1 for the expected refusal and 2 for another
  // message; -1 stays when that connection was never made.
  std::atomic<int> too_large{0}, ended{0}, big_frame_outcome{-1};
  Pings pings;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, ping_loop(Clock::now() + 15s, pings), asio::detached);
    for (std::size_t i = 0; i < 32 && i < tickets.size(); ++i) {
      for (const char* role : {"host", "controller"}) {
        asio::co_spawn(
            ex,
            [&, i, role]() -> asio::awaitable<void> {
              auto ws = co_await open_ws(tickets[i], role);
              if (!ws) co_return;
              // Each connection holds its own copy, so the probe itself can take up about 640 MiB
              // here.
              const std::string big = offer_text(tickets[i].session_id, 10 * 1024 * 1024);
              // A failed write stops the sending but not the reading below, which still collects
              // refusals already on their way. With all sessions up, 128 refusals are the most
              // there can be.
              for (int n = 0; n < 2; ++n) {
                ws->text(true);
                auto [wec, wn] = co_await ws->async_write(asio::buffer(big), kTuple);
                if (wec) break;
              }
              // Both refusals, skipping the SESSION_READY.
              for (int got = 0; got < 2;) {
                beast::flat_buffer buf;
                // Set anew for each read, so a server that stays silent holds the connection for
                // 10 s at most.
                beast::get_lowest_layer(*ws).expires_after(10s);
                auto [rec, rn] = co_await ws->async_read(buf, kTuple);
                if (rec) {
                  ++ended;
                  break;
                }
                if (beast::buffers_to_string(buf.data()).find("MESSAGE_TOO_LARGE") != std::string::npos) {
                  ++got;
                  ++too_large;
                }
              }
            },
            asio::detached);
      }
    }
    if (tickets.size() > 32) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto ws = co_await open_ws(tickets[32], "host");
            if (!ws) co_return;
            // Beast would otherwise split the message into many frames, and the point here is one
            // frame of 17 MiB.
            ws->auto_fragment(false);
            ws->text(true);
            const std::string frame = offer_text(tickets[32].session_id, 17 * 1024 * 1024);
            co_await ws->async_write(asio::buffer(frame), kTuple);  // a failed write shows in the read
            beast::flat_buffer buf;
            beast::get_lowest_layer(*ws).expires_after(10s);
            auto [rec, rn] = co_await ws->async_read(buf, kTuple);
            big_frame_outcome =
                rec ? 0 : (beast::buffers_to_string(buf.data()).find("MESSAGE_TOO_LARGE") != std::string::npos ? 1 : 2);
          },
          asio::detached);
    }
  });
  std::printf("oversized: %zu sessions; MESSAGE_TOO_LARGE answers %d, connections ended %d; 17 MiB frame: %s\n",
              tickets.size(), too_large.load(), ended.load(),
              big_frame_outcome == 0   ? "connection closed"
              : big_frame_outcome == 1 ? "read, then MESSAGE_TOO_LARGE"
                                       : "other");
  report("oversized", child, pings);
}

void slow_reader_phase(pid_t child) {
  const auto tickets = meetings(4, 60);
  std::atomic<int> peer_gone{0}, offers{0}, host_ended{0};
  Pings pings;
  asio::io_context io;  // outlives the hosts' sockets, which are looked at after the run
  // Keeps the hosts' connections open past the end of their coroutines. Sized up front, so that
  // each coroutine fills its own element.
  std::vector<std::unique_ptr<Ws>> hosts(tickets.size());
  run_on(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto until = Clock::now() + 15s;
    asio::co_spawn(ex, ping_loop(until, pings), asio::detached);
    for (std::size_t i = 0; i < tickets.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i, until]() -> asio::awaitable<void> {
            hosts[i] = co_await open_ws(tickets[i], "host");  // joins, then never reads
            auto controller = co_await open_ws(tickets[i], "controller");
            if (!hosts[i] || !controller) co_return;
            // The controller reads all that comes to it while it sends, so that the host is the
            // only slow reader. Beast allows one read and one write at the same time on a stream.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [&, c = controller.get()]() -> asio::awaitable<void> {
                  for (;;) {
                    beast::flat_buffer buf;
                    auto [rec, rn] = co_await c->async_read(buf, kTuple);
                    if (rec) co_return;
                    // The text says that the other side has not joined the session. The host
                    // joined before the controller, so here it means that the server has let the
                    // host go.
                    if (beast::buffers_to_string(buf.data()).find("对端尚未加入信令会话") != std::string::npos)
                      ++peer_gone;
                  }
                },
                asio::detached);
            // The 200 bytes leave room for the JSON and the session id, to keep the whole message
            // within 256 KiB.
            const std::string offer = offer_text(tickets[i].session_id, 256 * 1024 - 200);
            // At one offer per 90 ms a session sends up to 167 in 15 s, about 41 MiB for a host
            // that takes none of it.
            while (Clock::now() < until) {
              const auto started = Clock::now();
              controller->text(true);
              auto [wec, wn] = co_await controller->async_write(asio::buffer(offer), kTuple);
              if (wec) break;
              ++offers;
              asio::steady_timer pause(co_await asio::this_coro::executor, started + 90ms);  // ~11 per second
              co_await pause.async_wait(kTuple);
            }
            // Ends the pending read of the coroutine above, which would otherwise keep the context
            // busy and run_on from returning.
            beast::get_lowest_layer(*controller).close();
          },
          asio::detached);
    }
  });
  for (auto& h : hosts) {
    if (!h) continue;
    // Whether the server ended the host: a read now finds the end after the buffered data.
    boost::system::error_code ec;
    char sink[65536];
    auto& sock = beast::get_lowest_layer(*h).socket();
    // Without this the loop would block on a connection that is still open. Buffered data is read
    // and thrown away until an error comes: would_block means still connected, any other that the
    // connection has ended.
    sock.non_blocking(true);
    for (;;) {
      sock.read_some(asio::buffer(sink), ec);
      if (ec) break;
    }
    if (ec != asio::error::would_block) ++host_ended;
  }
  std::printf("slow reader: %zu sessions, %d offers sent, %d refused with peer gone, hosts ended by the server %d\n",
              tickets.size(), offers.load(), peer_gone.load(), host_ended.load());
  // Comes before the hosts are closed, so the figure includes what the server still holds for
  // them.
  report("slow reader", child, pings);
  hosts.clear();
}

void idle_phase(pid_t child) {
  Pings pings;
  std::atomic<int> held{0}, closed_by_server{0};
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto until = Clock::now() + 12s;
    for (int i = 0; i < 600; ++i) {
      asio::co_spawn(
          ex,
          [&, until]() -> asio::awaitable<void> {
            // All from one address, unlike the pings, so a limit per address would meet these
            // connections and not the pings.
            auto socket = co_await connect_from(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            if (!socket) co_return;
            ++held;
            beast::tcp_stream stream(std::move(*socket));
            // A fixed moment rather than a span, so all connections are let go together, when the
            // pings stop.
            stream.expires_at(until);
            char byte;
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
            // A timeout is our own deadline, reached with the connection still open; any other
            // outcome of the read counts as the server's doing.
            if (ec != beast::error::timeout) ++closed_by_server;
          },
          asio::detached);
    }
    asio::steady_timer settle(ex, 1s);
    co_await settle.async_wait(kTuple);
    // Awaited after the settling second, so the pings run only beside connections that had time to
    // be made: 11 s, about 220 pings at best.
    co_await ping_loop(until, pings);
  });
  std::printf("idle: %d idle connections held, %d of them closed by the server within 12 s\n", held.load(),
              closed_by_server.load());
  report("idle", child, pings);
}

// Runs this program again with --serve as the server, its standard output led into a pipe. execl
// does not search PATH, so self has to be a path to the program.
int run_probe(const char* self) {
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self, self, "--serve", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Read byte by byte up to the end of the first line; the end of the pipe, as when the child
  // exits early, stops it too and leaves a line that fails the check below.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  const auto colon = line.rfind(':');
  if (!line.starts_with("READY http://127.0.0.1:") || colon == std::string::npos) {
    std::fprintf(stderr, "server did not start: %s\n", line.c_str());
    return 1;
  }
  g_port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
  std::printf("signaling flood probe against 127.0.0.1:%u; server RSS at start %ld KiB\n", g_port, rss_kib(child));
  std::fflush(stdout);
  oversized_phase(child);
  slow_reader_phase(child);
  idle_phase(child);
  ::kill(child, SIGKILL);
  // The child was killed on purpose, so its status tells nothing; the wait only reaps it. The
  // probe returns 0 whatever the figures are, which are there to be read.
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

}  // namespace

// SIGPIPE is ignored in both roles, so that a write to a connection whose other end has gone gives
// an error and does not end the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    velmar::pellock::install_checker_logger();
    velmar::support::set_log_level(spdlog::level::err);
    velmar::support::Runtime runtime;
    auto r = runtime.block_on(velmar::pellock::run_checker_server());
    return r ? 0 : 1;
  }
  return run_probe(argv[0]);
}
