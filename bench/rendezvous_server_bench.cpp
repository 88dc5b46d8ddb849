// Load on the local rendezvous server: 64 concurrent keep-alive connections on 127.0.0.1
// against a server in a child process, for a few seconds per phase. Prints pings/s, resolves
// of unknown codes/s, full meetings (listen + resolve, one ticket to both sides)/s, the cores
// the server and this client used meanwhile, the server's CPU per answer and its peak resident
// memory.
//
// The server limits each client address to 30 requests per 10 s and class, so every client
// connection moves to a fresh 127.x.y.z source address after 30 requests.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bin/pellock/checker.hpp"
#include "bin/pellock/server_role.hpp"
#include "cpu_time.hpp"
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
namespace rc = velmar::remote_control;
namespace domain = velmar::domain;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using velmar::bench::self_cpu_seconds;
using velmar::bench::stat_cpu_seconds;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kConnections = 64;
constexpr auto kPhase = 3s;
constexpr int kRequestsPerAddress = 30;
const std::string kPingTarget = "/v1/ping";
const std::string kResolveTarget = "/v1/rendezvous/resolve";
const std::string kListenTarget = "/v1/rendezvous/host/listen";
const std::string kNoBody;

std::atomic<std::uint32_t> next_address{1};

tcp::endpoint fresh_source() {
  const std::uint32_t n = next_address.fetch_add(1);
  // 127.1.0.1 upwards; never 127.0.0.1 itself, so the budgets are all fresh.
  return tcp::endpoint(asio::ip::address_v4(0x7F010000u + n), 0);
}

// One client connection that re-opens from a new source address when its budget is used.
class Client {
 public:
  // rotate: move to a fresh source address after each budget (the rate-limited routes).
  Client(asio::any_io_executor ex, unsigned short port, bool rotate = true) : ex_(ex), port_(port), rotate_(rotate) {}

  asio::awaitable<int> request(http::verb method, const std::string& target, const std::string& body,
                               std::string* reply_body = nullptr) {
    if (!stream_ || (rotate_ && used_ >= kRequestsPerAddress)) {
      if (!co_await reconnect()) co_return 0;
    }
    ++used_;
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (method == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    stream_->expires_after(30s);
    auto [wec, wn] = co_await http::async_write(*stream_, req, kTuple);
    if (wec) {
      stream_.reset();
      co_return 0;
    }
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*stream_, buffer_, res, kTuple);
    if (rec) {
      stream_.reset();
      co_return 0;
    }
    if (!res.keep_alive()) stream_.reset();
    if (reply_body) *reply_body = std::move(res.body());
    co_return static_cast<int>(res.result_int());
  }

 private:
  asio::awaitable<bool> reconnect() {
    stream_.reset();
    buffer_.clear();
    used_ = 0;
    tcp::socket socket(ex_);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind(fresh_source(), ec);
    if (ec) co_return false;
    auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), kTuple);
    if (cec) co_return false;
    stream_.emplace(std::move(socket));
    co_return true;
  }

  asio::any_io_executor ex_;
  unsigned short port_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  bool rotate_;
  int used_ = 0;
};

struct Counters {
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
};

std::string resolve_body(const std::string& code) {
  velmar::support::Json j = velmar::support::Json::object();
  j["deviceCode"] = code;
  j["controllerDeviceId"] = "ed25519-sha256:bench-controller";
  j["mode"] = "view";
  j["requestedCapabilities"] = {"view_screen", "display_select"};
  j["protocolVersion"] = 1;
  return j.dump();
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string listen_body(const domain::DeviceSigningKey& key) {
  const std::uint64_t issued_at = unix_now();
  const std::string name = "压测主机", platform = "linux", public_key = key.public_key_text();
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

asio::awaitable<void> ping_loop(unsigned short port, std::chrono::steady_clock::time_point until, Counters& c) {
  Client client(co_await asio::this_coro::executor, port, false);
  while (std::chrono::steady_clock::now() < until) {
    const int status = co_await client.request(http::verb::get, kPingTarget, kNoBody);
    (status == 200 ? c.ok : c.failed)++;
  }
}

asio::awaitable<void> unknown_resolve_loop(unsigned short port, int worker, std::chrono::steady_clock::time_point until,
                                           Counters& c) {
  Client client(co_await asio::this_coro::executor, port);
  const std::string body = resolve_body(std::to_string(900000000 + worker));
  while (std::chrono::steady_clock::now() < until) {
    const int status = co_await client.request(http::verb::post, kResolveTarget, body);
    (status == 404 ? c.ok : c.failed)++;
  }
}

// A host keeps listening; its controller resolves as soon as the listen is in place. Each
// round is one ticket that both sides receive.
asio::awaitable<void> meeting_host(unsigned short port, const domain::DeviceSigningKey& key,
                                   std::chrono::steady_clock::time_point until) {
  Client client(co_await asio::this_coro::executor, port);
  while (std::chrono::steady_clock::now() < until) {
    const std::string body = listen_body(key);
    co_await client.request(http::verb::post, kListenTarget, body);
  }
}

// A resolve that finds the host between two listens waits up to its grace second; those
// count as failed (503) and show in the figures.
asio::awaitable<void> meeting_controller(unsigned short port, std::string code,
                                         std::chrono::steady_clock::time_point until, Counters& c) {
  Client client(co_await asio::this_coro::executor, port);
  const std::string body = resolve_body(code);
  while (std::chrono::steady_clock::now() < until) {
    const int status = co_await client.request(http::verb::post, kResolveTarget, body);
    (status == 200 ? c.ok : c.failed)++;
  }
}

// The client: kClientThreads threads with an io_context each, the connections spread over them,
// so that the client's own thread hand-offs do not limit what the server is asked.
constexpr int kClientThreads = 4;

template <typename Spawn>
double run_phase(const char* name, pid_t server, Spawn spawn_one, Counters& c) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kClientThreads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  const std::string server_stat = "/proc/" + std::to_string(server) + "/stat";
  const double client_cpu0 = self_cpu_seconds(), server_cpu0 = stat_cpu_seconds(server_stat).value_or(0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) spawn_one(*ios[i % kClientThreads], i, start + kPhase);
  // Listen requests still waiting at the end would hold the phase open for the server's
  // listen wait; dropping the client side ends them.
  std::vector<std::unique_ptr<asio::steady_timer>> stops;
  std::vector<std::thread> threads;
  for (auto& io : ios) {
    auto* ctx = io.get();
    stops.push_back(std::make_unique<asio::steady_timer>(*ctx, start + kPhase + 1s));
    stops.back()->async_wait([ctx](boost::system::error_code) { ctx->stop(); });
    threads.emplace_back([ctx] { ctx->run(); });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double client_cpu = self_cpu_seconds() - client_cpu0;
  const double server_cpu = stat_cpu_seconds(server_stat).value_or(0) - server_cpu0;
  const double secs = std::chrono::duration<double>(kPhase).count();
  const double per_request_us = c.ok > 0 ? server_cpu / static_cast<double>(c.ok.load()) * 1e6 : 0;
  std::printf(
      "%-34s %10.0f /s   (%ld ok, %ld other, %.0f s; server %.2f cores, %.1f us CPU per answer; client %.2f cores)\n",
      name, c.ok / secs, c.ok.load(), c.failed.load(), secs, server_cpu / wall, per_request_us, client_cpu / wall);
  std::fflush(stdout);
  return c.ok / secs;
}

long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Server {
  pid_t pid = -1;
  unsigned short port = 0;
};

// A server of its own per phase: the rate limiter tracks at most 4,096 client addresses per
// 10 s window, which one phase of fresh addresses fills, and would refuse the next phase.
std::optional<Server> start_server(const char* self) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self, self, "--serve", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  const auto colon = line.rfind(':');
  if (!line.starts_with("READY http://127.0.0.1:") || colon == std::string::npos) {
    std::fprintf(stderr, "server did not start: %s\n", line.c_str());
    return std::nullopt;
  }
  return Server{child, static_cast<unsigned short>(std::stoi(line.substr(colon + 1)))};
}

long stop_server(const Server& server) {
  const long peak = peak_rss_kib(server.pid);
  ::kill(server.pid, SIGKILL);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  return peak;
}

int run_bench(const char* self) {
  std::printf(
      "rendezvous server bench: %d connections on 127.0.0.1 from %d client threads, %lld s per phase, a fresh server "
      "per phase\n",
      kConnections, kClientThreads, static_cast<long long>(kPhase.count()));
  long peak = 0;
  auto phase = [&](const char* name, auto spawn_one) -> bool {
    auto server = start_server(self);
    if (!server) return false;
    if (peak == 0) std::printf("server RSS after start: %ld KiB\n", peak_rss_kib(server->pid));
    Counters c;
    run_phase(
        name, server->pid, [&](asio::io_context& io, int i, auto until) { spawn_one(io, i, server->port, until, c); },
        c);
    peak = std::max(peak, stop_server(*server));
    return true;
  };

  if (!phase("GET /v1/ping", [](asio::io_context& io, int, unsigned short port, auto until, Counters& c) {
        asio::co_spawn(io, ping_loop(port, until, c), asio::detached);
      }))
    return 1;
  if (!phase("POST resolve (unknown code, 404)",
             [](asio::io_context& io, int i, unsigned short port, auto until, Counters& c) {
               asio::co_spawn(io, unknown_resolve_loop(port, i, until, c), asio::detached);
             }))
    return 1;

  // 32 hosts and 32 controllers: 64 connections; each ticket goes to both.
  std::vector<domain::DeviceSigningKey> keys;
  for (int i = 0; i < kConnections / 2; ++i) {
    std::vector<std::uint8_t> seed(32, static_cast<std::uint8_t>(i + 1));
    seed[0] = 0xBE;
    keys.push_back(std::move(domain::DeviceSigningKey::from_seed(seed).value()));
  }
  if (!phase("listen + resolve (tickets issued)", [&](asio::io_context& io, int i, unsigned short port, auto until,
                                                      Counters& c) {
        const auto& key = keys[static_cast<std::size_t>(i / 2)];
        if (i % 2 == 0) {
          asio::co_spawn(io, meeting_host(port, key, until), asio::detached);
        } else {
          asio::co_spawn(io, meeting_controller(port, domain::derive_device_code(key.device_id()).value(), until, c),
                         asio::detached);
        }
      }))
    return 1;

  std::printf("server peak RSS (VmHWM), largest of the phases: %ld KiB\n", peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    velmar::pellock::install_checker_logger();
    velmar::support::set_log_level(spdlog::level::warn);  // stage lines would dominate the run
    velmar::support::Runtime runtime;
    auto r = runtime.block_on(velmar::pellock::run_checker_server());
    return r ? 0 : 1;
  }
  return run_bench(argv[0]);
}
