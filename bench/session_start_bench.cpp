// Controller session start on loopback: from the device code handed to the launcher to the
// first decoded picture stored for the session. A local rendezvous server with its signaling
// hub, a host listener with its one-time password (node B) and the configured controller
// launcher (node A) in one process, ICE pinned to 127.0.0.1, B capturing this X display.
// Ten starts, each stopped before the next; prints each time, the median and the best, and the
// median of each phase from the stage lines the start logs.
// With --loss N the whole run is in a network namespace of its own that drops N % of UDP packets
// (root; nftables): each failed start is counted with its error and the last stage it logged,
// instead of being run again, and --tries sets how many starts are made. Beside each start that
// failed or took over two seconds it prints how many datagrams the stack's DTLS decoder threw
// away unread: when OpenSSL still holds records that came early (during a handshake that loss
// slowed down), the decoder hands out one of those for each new datagram and drops that
// datagram with the warning "runtime check failed: (!priv->bio_buffer)"; every one is a packet
// lost a second time, after the network let it through.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include "../tests/testing/lossy_network.hpp"
#include "database/app_config.hpp"
#include "database/schema/migrations.hpp"
#include "domain/device_code.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "rendezvous_server/router.hpp"
#include "rendezvous_server/server.hpp"
#include "rendezvous_server/signaling_hub/hub_endpoint.hpp"
#include "services/authorization_status.hpp"
#include "services/controller_session_start.hpp"
#include "services/host_listener.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"
#include "support/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmar;
namespace rc = velmar::remote_control;
namespace sv = velmar::services;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 10;
const support::MapEnvironment kLoopback{{"REMOTE_UDP_BIND_ADDRESSES", "127.0.0.1:0"}};

class NoEvents final : public rc::SessionEventSink {
 public:
  std::expected<void, std::string> emit_to_all_windows(std::string_view, const support::Json&) override { return {}; }
};

// The stage lines of one start, by when they were logged (the first of each kind per start).
class StageClock final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::string_view kMarks[] = {
      "role=controller stage=ticket_acquired",     "role=controller stage=signaling_connected",
      "role=host stage=channel_setup_start",       "role=host stage=signaling_connected",
      "role=controller stage=data_channels_ready", "role=controller stage=handshake_complete",
      "role=host stage=video_setup_start",         "role=host stage=first_frame_sent",
      "role=controller stage=first_rtp_received",  "role=controller stage=first_keyframe_received"};
  using Marks = std::array<std::optional<Clock::time_point>, std::size(kMarks)>;

  // The marks so far, left in place (a failed start prints how far it came).
  Marks peek() {
    std::lock_guard lock(mutex_);
    return marks_;
  }
  Marks take() {
    std::lock_guard lock(mutex_);
    return std::exchange(marks_, Marks{});
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (std::size_t i = 0; i < std::size(kMarks); ++i) {
      if (!marks_[i] && text.find(kMarks[i]) != std::string_view::npos) marks_[i] = Clock::now();
    }
  }
  void flush_() override {}

 private:
  Marks marks_;
};

// The phases printed per start and as medians: from one mark (-1: the device code handed over)
// to another (-1: the first stored picture). Each phase ends at a mark that cannot come before
// its start: the host logs its first frame sent once the frame's whole send has returned, after
// its first packets have reached the controller, so the first RTP is timed from the host's
// video start, not from that line (from it, it read up to -10 ms).
struct Phase {
  const char* name;
  int from, to;
};
constexpr Phase kPhases[] = {
    {"resolve", -1, 0},
    {"controller signaling", 0, 1},
    {"host set-up before its signaling connects", 2, 3},
    {"offer/answer, ICE, DTLS, SCTP to all channels open", 1, 4},
    {"authentication", 4, 5},
    {"host video start to its first frame sent", 6, 7},
    {"host video start to the first RTP at the controller", 6, 8},
    {"first RTP to the first key frame taken", 8, 9},
    {"decode and store", 9, -1},
};

// The DTLS decoder's warnings for a datagram it dropped unread, counted and still printed.
std::atomic<unsigned> dtls_datagrams_dropped{0};
void count_dtls_drops(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message != nullptr && std::strstr(message, "gst_dtls_connection_process") != nullptr &&
      std::strstr(message, "bio_buffer") != nullptr)
    ++dtls_datagrams_dropped;
  g_log_default_handler(domain, level, message, nullptr);
}

double median_of(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "session start bench: %s\n", text.c_str());
  std::exit(1);
}

std::filesystem::path temp_dir(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  int loss = -1, tries = kStarts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--loss" && i + 1 < argc) {
      loss = std::atoi(argv[++i]);
    } else if (a == "--tries" && i + 1 < argc) {
      tries = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: session_start_bench [--loss N] [--tries N]\n");
      return 2;
    }
  }
  if (std::getenv("DISPLAY") == nullptr) die("needs an X display (DISPLAY)");
  // Before any thread starts: unshare moves only the calling thread.
  if (loss >= 0) {
    if (auto error = velmar::testing::enter_lossy_network(loss); !error.empty()) die(error);
  }
  // SESSION_START_BENCH_LOG=1: every log line with its time, to see where a start spends it.
  auto stages = std::make_shared<StageClock>();
  if (const char* v = std::getenv("SESSION_START_BENCH_LOG"); v != nullptr && std::string_view(v) == "1") {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%H:%M:%S.%e %n %v");
    support::install_log_sinks({sink, stages}, spdlog::level::debug);
  } else {
    support::install_log_sinks({stages}, spdlog::level::info);  // the stage lines
  }
  const auto root = temp_dir("session-start-bench");
  g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL), count_dtls_drops, nullptr);

  // The rendezvous server and its signaling hub on 127.0.0.1.
  support::Runtime hub_rt{1};
  support::Runtime server_rt{2};
  auto acceptor = rendezvous_server::bind_loopback_listener(server_rt.executor());
  if (!acceptor) die(display_message(acceptor.error()));
  const unsigned short port = acceptor->local_endpoint().port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto config =
      rendezvous_server::RendezvousServerConfig::make("ws://127.0.0.1:" + std::to_string(port) + "/v1/signaling/ws", {},
                                                      std::chrono::seconds(120), std::chrono::seconds(10));
  if (!config) die(rendezvous_server::display_message(config.error()));
  rendezvous_server::RouterOptions router_options;
  router_options.signaling =
      rendezvous_server::make_hub_signaling_endpoint(rendezvous_server::SignalingHub(hub_rt.executor()));
  auto router = rendezvous_server::build_rendezvous_router(std::move(*config), router_options);
  auto serving =
      support::spawn(server_rt.executor(), rendezvous_server::serve_router(std::move(*acceptor), router, {}));

  // Node B: the host.
  support::Runtime b_rt{4};
  auto b_db_opened = database::open_database_in(root / "b");
  if (!b_db_opened) die(display_message(b_db_opened.error()));
  auto b_db = std::make_shared<database::Database>(std::move(b_db_opened->connection));
  (void)database::upsert_app_config(*b_db, sv::kAuthorizationVersionKey, "1");
  (void)database::upsert_app_config(*b_db, sv::kAuthorizationAcceptedAtKey, "1700000000");
  auto b_key = std::make_shared<domain::DeviceSigningKey>(
      domain::DeviceSigningKey::from_seed(std::vector<std::uint8_t>(32, 0x42)).value());
  auto b_identity = std::make_shared<rc::DeviceIdentity>();
  b_identity->device_id = b_key->device_id();
  b_identity->platform = "linux";
  b_identity->display_name = "节点B";
  auto one_time = std::make_shared<sv::OneTimePasswordService>(b_identity->device_id);
  auto b_service = sv::RemoteSessionService::create(sv::unconfigured_controller_launcher(), b_rt.executor());
  sv::HostListenerInputs in;
  in.listen = rc::HostListenContext{
      rc::RendezvousClient{domain::parse_rendezvous_endpoint(base + "/v1/rendezvous/host/listen", 25, 0).value(),
                           rc::build_rendezvous_http_client(25, 0).value()},
      rc::HostListenIdentity{b_key.get(), b_key->device_id(), b_key->public_key_text(), "节点B", "linux"}};
  in.signing_key = b_key;
  in.identity = b_identity;
  in.db = b_db;
  in.app = std::make_shared<NoEvents>();
  in.service = b_service;
  in.verifier = std::make_shared<sv::HostSecretVerifier>(one_time, nullptr);
  in.runtime = &b_rt;
  in.environment = &kLoopback;
  sv::HostListenerTask listener(b_rt.executor(), std::move(in));

  // Node A: the controller with its sealed identity and the configured launcher.
  support::Runtime a_rt{4};
  auto a_db_opened = database::open_database_in(root / "a");
  if (!a_db_opened) die(display_message(a_db_opened.error()));
  auto a_db = std::make_shared<database::Database>(std::move(a_db_opened->connection));
  auto protector = platform::make_key_file_secret_protector(root / "a-keys");
  rc::DeviceIdentitySources sources;
  sources.protector = protector.get();
  sources.environment = &kLoopback;
  auto a_identity_loaded = rc::load_or_create_device_identity(*a_db, sources);
  if (!a_identity_loaded) die(display_message(a_identity_loaded.error()));
  sv::ControllerLauncherContext context(
      rc::RendezvousClient{domain::parse_rendezvous_endpoint(base + "/v1/rendezvous/resolve", 10, 0).value(),
                           rc::build_rendezvous_http_client(10, 0).value()});
  context.app = std::make_shared<NoEvents>();
  context.identity = std::make_shared<const rc::DeviceIdentity>(std::move(*a_identity_loaded));
  context.protector = protector.get();
  context.frames = std::make_shared<rc::VideoFrameStore>();
  context.runtime = &a_rt;
  context.environment = &kLoopback;
  context.limits.data_channels = 10s;  // a host that failed on its own is noticed sooner
  auto frames = context.frames;
  auto launcher = sv::configured_controller_launcher(std::move(context));
  const std::string device_code = domain::derive_device_code(b_identity->device_id).value();

  std::printf("session start bench: %d starts, device code -> first stored frame, loopback, DISPLAY=%s", tries,
              std::getenv("DISPLAY"));
  if (loss >= 0) std::printf(", %d %% UDP loss", loss);
  std::printf("\n");
  std::vector<double> ms;
  std::vector<std::vector<double>> phase_ms(std::size(kPhases));
  int failures = 0, failed_under_loss = 0;
  for (int i = 0; i < tries; ++i) {
    // Wait until B listens again.
    for (int k = 0; k < 2000 && b_rt.block_on(b_service->state_kind()) != sv::ServiceStateKind::Idle; ++k)
      std::this_thread::sleep_for(5ms);
    // The server allows one address 30 host requests (listen, heartbeats) per 10 s, and the host
    // here makes two or three per start: starts closer together run into that limit and time
    // the host's retry after its refusal instead of the start.
    std::this_thread::sleep_for(1s);
    auto code = sv::refresh_one_time_password_blocking(*one_time);
    if (!code) die("one-time password: " + display_message(code.error()));
    sv::ControllerStartRequest request;
    request.credential = sv::ControllerCredential::one_time_password(support::SecretBuffer(
        std::span(reinterpret_cast<const std::uint8_t*>(code->code().data()), code->code().size())));
    request.device_code = device_code;
    request.mode = 1;

    auto service = sv::RemoteSessionService::create(launcher, a_rt.executor());
    (void)stages->take();
    const unsigned dropped_before = dtls_datagrams_dropped.load();
    const auto dtls_drops = [&] { return dtls_datagrams_dropped.load() - dropped_before; };
    const auto t0 = Clock::now();
    auto started = a_rt.block_on(
        [](sv::SharedRemoteSessionService s, sv::ControllerStartRequest r) -> support::Awaitable<std::string> {
          auto launched = s->launcher()->launch(std::move(r));
          auto snapshot = co_await s->run_session_start(std::move(launched));
          co_return snapshot ? snapshot->session_id : "!" + sv::display_message(snapshot.error());
        }(service, std::move(request)));
    if (started.starts_with("!") && loss >= 0) {
      const auto marks = stages->peek();
      std::string reached = "none";
      for (std::size_t m = 0; m < std::size(StageClock::kMarks); ++m)
        if (marks[m])
          reached = std::string(StageClock::kMarks[m]) + " at " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*marks[m] - t0).count()) +
                    " ms";
      std::printf("  start %2d failed after %7.1f ms: %s (last stage: %s; DTLS datagrams dropped unread: %u)\n", i + 1,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), started.substr(1).c_str(),
                  reached.c_str(), dtls_drops());
      ++failed_under_loss;
      continue;
    }
    if (started.starts_with("!")) {
      // The host's start can fail on its own (its X connection refused now and then); that
      // start is not counted and is run again.
      std::printf("  start %2d failed, run again: %s\n", i + 1, started.substr(1).c_str());
      if (++failures > 10) die("start " + std::to_string(i + 1) + ": " + started.substr(1));
      --i;
      continue;
    }
    const auto t_started = Clock::now();
    bool framed = false;
    for (int k = 0; k < 20000 && !framed; ++k) {
      auto record = frames->latest_video_record(started, 0);
      framed = record && *record;
      if (!framed) std::this_thread::sleep_for(1ms);
    }
    const auto t_frame = Clock::now();
    if (!framed && loss >= 0) {
      std::printf("  start %2d: session started after %7.1f ms, no frame within 20 s\n", i + 1,
                  std::chrono::duration<double, std::milli>(t_started - t0).count());
      ++failed_under_loss;
      (void)a_rt.block_on([](sv::SharedRemoteSessionService s) -> support::Awaitable<bool> {
        auto stopped = co_await s->stop_session();
        co_return stopped.has_value();
      }(service));
      continue;
    }
    if (!framed) die("start " + std::to_string(i + 1) + ": no frame within 20 s");
    const double total = std::chrono::duration<double, std::milli>(t_frame - t0).count();
    const double start_only = std::chrono::duration<double, std::milli>(t_started - t0).count();
    const auto marks = stages->take();
    if (total > 2000)
      std::printf("  start %2d: %7.1f ms (session started after %7.1f ms; DTLS datagrams dropped unread: %u)\n", i + 1,
                  total, start_only, dtls_drops());
    else
      std::printf("  start %2d: %7.1f ms (session started after %7.1f ms)\n", i + 1, total, start_only);
    ms.push_back(total);
    for (std::size_t p = 0; p < std::size(kPhases); ++p) {
      const auto at = [&](int m, Clock::time_point end) { return m < 0 ? std::optional(end) : marks[std::size_t(m)]; };
      const auto from = at(kPhases[p].from, t0), to = at(kPhases[p].to, t_frame);
      if (from && to) phase_ms[p].push_back(std::chrono::duration<double, std::milli>(*to - *from).count());
    }
    (void)a_rt.block_on([](sv::SharedRemoteSessionService s) -> support::Awaitable<bool> {
      auto stopped = co_await s->stop_session();
      co_return stopped.has_value();
    }(service));
  }
  if (failures > 0) std::printf("starts run again after a failure: %d\n", failures);
  if (loss >= 0)
    std::printf(
        "starts with a stored frame: %zu of %d at %d %% UDP loss (dropped %llu UDP packets; the DTLS decoder dropped "
        "%u datagrams unread; the signaling client gives the data channels %lld s after the answer)\n",
        ms.size(), tries, loss, velmar::testing::lossy_network_dropped(), dtls_datagrams_dropped.load(),
        static_cast<long long>(rc::kDataChannelWait.count()));
  if (ms.empty()) die("no start succeeded");
  const double median = median_of(ms);  // sorts ms
  std::printf("median %.1f ms, best %.1f ms, worst %.1f ms (target <= 1000 ms: %s)\n", median, ms.front(), ms.back(),
              median <= 1000 ? "met" : "missed");
  // Phases overlap (the host's video starts while the controller still authenticates), so they
  // do not add up to the whole.
  std::printf("median per phase (starts that logged both ends):\n");
  for (std::size_t p = 0; p < std::size(kPhases); ++p) {
    auto& v = phase_ms[p];
    if (v.empty()) {
      std::printf("  %-52s      -\n", kPhases[p].name);
      continue;
    }
    std::printf("  %-52s %7.1f ms (%zu)\n", kPhases[p].name, median_of(v), v.size());
  }
  char load[64] = "?\n";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fgets(load, sizeof load, f) == nullptr) std::snprintf(load, sizeof load, "?\n");
    std::fclose(f);
  }
  std::printf("load average: %s", load);

  (void)b_rt.block_on(listener.stop(10s));
  server_rt.block_on(serving.shutdown(5s));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::fflush(stdout);
  std::_Exit(0);
}
