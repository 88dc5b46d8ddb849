#include "services/host_listener.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "database/app_config.hpp"
#include "database/peer_identities.hpp"
#include "domain/device_code.hpp"
#include "services/authorization_status.hpp"
#include "services/host_secret_verifier.hpp"
#include "support/hkdf_sha256.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/rendezvous_fixture.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using support::Awaitable;
using velmar::testing::http_reply;
using velmar::testing::RecordedRequest;
using velmar::testing::TestHttpServer;
using velmar::testing::TestReply;

constexpr std::string_view kTarget = "velmar_lib::services::host_listener";

void accept_agreement(testing::AppDb& app) {
  ASSERT_TRUE(database::upsert_app_config(*app.db, kAuthorizationVersionKey, "1"));
  ASSERT_TRUE(database::upsert_app_config(*app.db, kAuthorizationAcceptedAtKey, "1700000000"));
}

std::string ticket_json(const domain::DeviceSigningKey& host) {
  return rc::serialize_rendezvous_ticket(rc::testing::valid_ticket(host));
}

// A listener against a scripted rendezvous service on 127.0.0.1: `reply` answers the n-th
// listen request (from 0); heartbeats are answered 200 and counted.
struct ListenerFixture {
  using Reply = std::function<TestReply(int)>;
  explicit ListenerFixture(Reply reply)
      : server(std::nullopt, [this, reply = std::move(reply)](const RecordedRequest& r) {
          if (r.target.ends_with("/heartbeat")) {
            ++heartbeats;
            if (!heartbeats_taken) return TestReply{http_reply(503, R"({"code":"UNAVAILABLE","message":"gone"})")};
            return TestReply{http_reply(200, "{}")};
          }
          return reply(listens++);
        }) {
    accept_agreement(app);
  }
  ~ListenerFixture() {
    if (listener) stop();
  }

  HostListenerInputs inputs() {
    HostListenerInputs in;
    const std::string url = server.url("/v1/rendezvous/host/listen");
    in.listen = rc::HostListenContext{
        rc::RendezvousClient{*domain::parse_rendezvous_endpoint(url, 25, 0), *rc::build_rendezvous_http_client(25, 0)},
        rc::HostListenIdentity{&host, host.device_id(), host.public_key_text(), "办公室电脑", "linux"}, &clock};
    in.db = app.db;
    in.service = service;
    in.runtime = &rt;
    in.wall_clock = &clock;
    in.stop = stop_signal;
    in.start = [this](HostSessionInputs i) { return start(std::move(i)); };
    in.status = status;
    in.nudge = nudge;
    return in;
  }
  // A context like the listener's own, at another service.
  rc::HostListenContext context_at(const std::string& url) {
    return rc::HostListenContext{
        rc::RendezvousClient{*domain::parse_rendezvous_endpoint(url, 25, 0), *rc::build_rendezvous_http_client(25, 0)},
        rc::HostListenIdentity{&host, host.device_id(), host.public_key_text(), "办公室电脑", "linux"}, &clock};
  }
  void run() { listener.emplace(rt.executor(), inputs()); }
  bool stop() {
    const bool ended = rt.block_on(listener->stop(10s));
    listener.reset();
    return ended;
  }
  // Advances virtual time in small steps until `done` holds (at most 10 minutes of it).
  template <typename Pred>
  bool run_until(Pred done) {
    for (int i = 0; i < 12000 && !done(); ++i) {
      vt.advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  std::vector<std::string> logs() { return capture.sink().texts(kTarget); }

  support::ScopedLogCapture capture;
  support::VirtualTime vt;
  support::Runtime rt{4};
  domain::DeviceSigningKey host = rc::testing::key_from_byte(7);
  support::ManualWallClock clock =
      support::ManualWallClock::at_unix_seconds(static_cast<std::int64_t>(rc::testing::kNow));
  testing::AppDb app;
  SharedRemoteSessionService service = RemoteSessionService::create(unconfigured_controller_launcher(), rt.executor());
  std::shared_ptr<support::Watch<bool>> stop_signal = std::make_shared<support::Watch<bool>>(false);
  std::function<Awaitable<StartResult>(HostSessionInputs)> start;
  std::atomic<int> listens{0};
  std::atomic<int> heartbeats{0};
  std::atomic<bool> heartbeats_taken{true};
  // Every status event the listener published, and the board it writes.
  struct Events final : rc::SessionEventSink {
    std::expected<void, std::string> emit_to_all_windows(std::string_view event,
                                                         const support::Json& payload) override {
      {
        std::lock_guard lock(mutex);
        sent.emplace_back(std::string(event), payload);
      }
      if (on_event) on_event(payload);  // as a page reacts to what it reads, before the writer goes on
      return {};
    }
    std::function<void(const support::Json&)> on_event;  // set before the listener runs
    std::vector<std::pair<std::string, support::Json>> taken() {
      std::lock_guard lock(mutex);
      return sent;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, support::Json>> sent;
  };
  std::shared_ptr<Events> events = std::make_shared<Events>();
  SharedHostListenerNudge nudge = std::make_shared<HostListenerNudge>();
  SharedHostListenerStatus status = std::make_shared<HostListenerStatusBoard>(
      events, HostListenerStatus{HostListenerState::Connecting, "", std::nullopt, std::nullopt});
  TestHttpServer server;
  std::optional<HostListenerTask> listener;
};

std::vector<std::string> with_prefix(const std::vector<std::string>& texts, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (t.starts_with(prefix)) out.push_back(t.substr(prefix.size(), t.find(' ', prefix.size()) - prefix.size()));
  return out;
}

TEST(HostListener, RelistensAfterAnExpiredPollAndBacksOffAfterFailures) {
  const std::string ticket = ticket_json(rc::testing::key_from_byte(7));
  ListenerFixture f([&ticket](int n) {
    if (n < 2) return TestReply{http_reply(409, R"({"code":"HOST_ALREADY_LISTENING","message":"busy"})")};
    if (n < 8 || n == 10) return TestReply{http_reply(500, R"({"code":"INTERNAL","message":"down"})")};
    if (n < 10) return TestReply{http_reply(200, ticket)};
    return TestReply{"", true};  // a poll that stays open
  });
  f.heartbeats_taken = false;  // the service is away: no heartbeat cuts a back-off short
  std::atomic<int> starts{0};
  f.start = [&starts](HostSessionInputs) -> Awaitable<StartResult> {
    // The first ticket's start was cancelled (back to waiting at once), the second fails.
    if (starts++ == 0) co_return std::unexpected(RemoteSessionError(RemoteSessionError::Kind::Cancelled));
    co_return std::unexpected(RemoteSessionError::start_failed("boom"));
  };
  f.run();
  const bool reached = f.run_until([&] { return f.listens >= 12; });
  EXPECT_TRUE(f.stop());
  ASSERT_TRUE(reached) << f.listens << " " << f.heartbeats << "\n" << f.capture.sink().lines(spdlog::level::trace);

  const auto listen_waits = with_prefix(f.logs(), "Host rendezvous 监听失败，将在 ");
  EXPECT_EQ(listen_waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "1s"}));
  // A start runs beside the listener: its failure is told, and the listener never waits for it.
  ASSERT_TRUE(f.run_until(
      [&] { return std::ranges::count(f.logs(), std::string("Host 远程会话启动失败: 启动远程会话失败: boom")) == 1; }));
  EXPECT_EQ(with_prefix(f.logs(), "Host 远程会话启动失败，将在 "), std::vector<std::string>{});
  EXPECT_EQ(std::ranges::count(f.logs(), std::string("Host rendezvous 长轮询到期，准备重新登记")), 2);

  // The waits between the listen requests, in virtual time: the settle delay alone after an
  // expired poll and after each ticket, the settle delay plus the back-off after a failed listen.
  const auto requests = f.server.requests();
  std::vector<support::SteadyClock::time_point> at;
  for (const auto& r : requests)
    if (r.target.ends_with("/listen")) at.push_back(r.received_at);
  ASSERT_GE(at.size(), 12u);
  const std::chrono::milliseconds least[] = {250ms,   250ms,   1250ms, 2250ms, 4250ms, 8250ms,
                                             16250ms, 30250ms, 250ms,  250ms,  1250ms};
  for (std::size_t i = 0; i + 1 < 12; ++i) {
    EXPECT_GE(at[i + 1] - at[i], least[i]) << i;
    // No extra back-off. The virtual clock runs about fifty times faster than the real one, so
    // a loaded machine's real delays between the requests show as seconds here.
    EXPECT_LT(at[i + 1] - at[i], least[i] + 15s) << i;
  }
  EXPECT_GE(f.heartbeats, 5);  // heartbeats while listening, from the first tick of each poll
}

Awaitable<StartResult> wait_forever(std::shared_ptr<support::Watch<bool>> never) {
  (void)co_await never->wait_for([](bool v) { return v; });
  co_return std::unexpected(RemoteSessionError::start_failed("unreachable"));
}

// A ticket whose controller never proves anything holds nobody up: the listener listens again at
// once while its start waits, heartbeats go on, a password holder arriving behind a stream of such
// tickets takes the host, and the oldest of too many waiting starts gives way (and counts half a
// wrong proof). A stop ends the listener and every start, and gives the service back.
TEST(HostListener, StartsThatProveNothingHoldNobodyUp) {
  constexpr int kPartnerTicket = 10;
  ListenerFixture f([](int n) {
    if (n <= kPartnerTicket) {
      auto ticket = rc::testing::valid_ticket(rc::testing::key_from_byte(7));
      ticket.session_id = "ses_" + std::to_string(n);
      return TestReply{http_reply(200, rc::serialize_rendezvous_ticket(ticket))};
    }
    return TestReply{"", true};
  });
  auto guard = std::make_shared<ProofFailureGuard>(f.app.db, f.clock, nullptr);
  // The partner got in before: its visit leaves the count alone.
  const std::string partner = rc::testing::kControllerId;
  ASSERT_TRUE(database::remember_peer_id(*f.app.db, database::PeerRole::Controller,
                                         domain::derive_device_code(partner).value(), partner, 0));
  auto never = std::make_shared<support::Watch<bool>>(false);
  std::atomic<int> starts{0}, waiting{0};
  f.start = [&, never](HostSessionInputs in) -> Awaitable<StartResult> {
    auto pass = in.door;
    pass->reached_controller();
    if (in.ticket.session_id != "ses_" + std::to_string(kPartnerTicket)) {
      ++starts;
      ++waiting;
      struct Left {
        std::atomic<int>& waiting;
        ~Left() { --waiting; }
      } left{waiting};
      co_return co_await wait_forever(never);  // a ticket never used
    }
    ++starts;
    EXPECT_FALSE(co_await pass->proven(std::string(rc::testing::kControllerId), rc::AuthenticationMethod::Password));
    pass->proof_judged();
    EXPECT_FALSE(co_await pass->admit(rc::AuthenticationMethod::Password));
    co_return co_await wait_forever(never);  // holding the host while its session comes up
  };
  auto in = f.inputs();
  in.proof_guard = guard;
  f.listener.emplace(f.rt.executor(), std::move(in));
  ASSERT_TRUE(f.run_until([&] {
    return starts == kPartnerTicket + 1 && f.rt.block_on(f.service->state_kind()) == ServiceStateKind::Starting;
  })) << f.capture.sink().lines(spdlog::level::info);
  // Of the strangers, those that would have made more than eight waiting for a proof (the
  // partner's among them) gave way, the oldest first, and each counts half.
  constexpr auto kGaveWay = static_cast<std::uint64_t>(kPartnerTicket + 1 - kMaxUnprovenStarts);
  ASSERT_TRUE(f.run_until([&] { return waiting == static_cast<int>(kMaxUnprovenStarts) - 1; }));
  EXPECT_TRUE(testing::eventually([&] { return guard->status().unfinished_starts == kGaveWay; }))
      << guard->status().unfinished_starts;
  const int before = f.heartbeats;
  ASSERT_TRUE(f.run_until([&] { return f.heartbeats >= before + 3; }));  // every 3 s
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(f.rt.block_on(f.service->state_kind()), ServiceStateKind::Idle);
  EXPECT_TRUE(testing::eventually([&] { return waiting == 0; })) << "a start outlived the listener";
  // The host's own stop made no verdict on anyone.
  EXPECT_EQ(guard->status().unfinished_starts, kGaveWay);
}

// The stop leaves without waiting for the listen request it cancels. An answer that arrives
// at that moment is still read by the request, whose inputs must outlive the listener (under
// AddressSanitizer a freed context was read here).
TEST(HostListener, AListenAnswerRacingTheStopReadsNothingFreed) {
  const std::string ticket = ticket_json(rc::testing::key_from_byte(7));
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    std::atomic<bool> asked{false};
    auto delay = std::chrono::microseconds(300 * (run % 10));
    auto f = std::make_unique<ListenerFixture>([&](int) {
      asked = true;
      std::this_thread::sleep_for(delay);
      return TestReply{http_reply(200, ticket)};
    });
    auto never = std::make_shared<support::Watch<bool>>(false);
    f->start = [never](HostSessionInputs) { return wait_forever(never); };
    f->run();
    ASSERT_TRUE(f->run_until([&] { return asked.load(); }));
    EXPECT_TRUE(f->stop());
    std::this_thread::sleep_for(20ms);  // the answer lands after the stop, the listener gone
  }
}

TEST(HostListener, StopDuringABackoffEndsAtOnce) {
  ListenerFixture f([](int) { return TestReply{http_reply(500, R"({"code":"INTERNAL","message":"down"})")}; });
  f.run();
  ASSERT_TRUE(f.run_until([&] { return f.listens >= 5; }));  // now in a 16 s wait
  // No time passes: the stop alone ends it.
  EXPECT_TRUE(f.stop());
}

// Nothing a ticket says about who asks is taken at its word: during a pause a ticket under a
// remembered partner's id and one under an id nobody knows start alike (the listener judges
// neither; the door looks at the id only once the controller's signature has proved it), so a
// paused host tells nobody who its partners are and a claimed id holds nothing.
TEST(HostListener, DuringAPauseEveryTicketStartsAlike) {
  const std::string known = rc::testing::kControllerId;
  const std::string unknown = "ed25519-sha256:somebody-else";
  ListenerFixture f([&](int n) {
    if (n < 4) {
      auto ticket = rc::testing::valid_ticket(rc::testing::key_from_byte(7));
      ticket.controller_device_id = n % 2 == 0 ? known : unknown;
      return TestReply{http_reply(200, rc::serialize_rendezvous_ticket(ticket))};
    }
    return TestReply{"", true};
  });
  ASSERT_TRUE(database::remember_peer_id(*f.app.db, database::PeerRole::Controller,
                                         domain::derive_device_code(known).value(), known, 0));
  auto guard = std::make_shared<ProofFailureGuard>(f.app.db, f.clock, nullptr);
  for (int i = 0; i < 5; ++i) guard->record(ProofFailure::WrongProof);
  ASSERT_TRUE(guard->pause_left());
  std::mutex mutex;
  std::vector<std::string> started;
  f.start = [&](HostSessionInputs in) -> Awaitable<StartResult> {
    {
      std::lock_guard lock(mutex);
      started.push_back(in.ticket.controller_device_id);
    }
    co_return std::unexpected(RemoteSessionError::start_failed("recorded"));
  };
  auto in = f.inputs();
  in.proof_guard = guard;
  f.listener.emplace(f.rt.executor(), std::move(in));
  ASSERT_TRUE(f.run_until([&] {
    std::lock_guard lock(mutex);
    return started.size() == 4;
  }));
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(started, (std::vector<std::string>{known, unknown, known, unknown}));
  EXPECT_EQ(
      std::ranges::count_if(f.logs(), [](const std::string& t) { return t.find("暂停期间") != std::string::npos; }), 0);
}

// What the page shows follows what the service does: a refused listen is a retry with its
// reason and wait, a taken heartbeat is listening, a refused one is a retry again.
TEST(HostListener, StatusFollowsWhatTheServiceAnswers) {
  ListenerFixture f([](int n) {
    if (n == 0) return TestReply{http_reply(500, R"({"code":"INTERNAL","message":"down"})")};
    return TestReply{"", true};  // a poll that stays open
  });
  f.heartbeats_taken = false;
  auto now = [&f] { return f.status->current(); };
  f.run();
  ASSERT_TRUE(f.run_until([&] { return now().state == HostListenerState::Retrying && now().retry_in_seconds; }));
  EXPECT_EQ(now().retry_in_seconds, 1u);
  EXPECT_NE(now().reason.find("down"), std::string::npos) << now().reason;
  f.heartbeats_taken = true;
  ASSERT_TRUE(f.run_until([&] { return now().state == HostListenerState::Listening && f.listens >= 2; }));
  EXPECT_EQ(now().reason, "");
  f.heartbeats_taken = false;
  ASSERT_TRUE(f.run_until([&] { return now().state == HostListenerState::Retrying; }));
  EXPECT_FALSE(now().retry_in_seconds);  // the open poll is kept; only the heartbeat failed
  EXPECT_FALSE(now().reason.empty());
  EXPECT_TRUE(f.stop());
  const auto sent = f.events->taken();
  ASSERT_FALSE(sent.empty());
  for (const auto& [event, payload] : sent) EXPECT_EQ(event, "remote-service://host-listener");
  EXPECT_EQ(sent.back().second, host_listener_status_json(now()));
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_NE(sent[i].second, sent[i - 1].second) << "published twice";
}

// A service nobody answers at: the first refused connection shows as a retry at once.
TEST(HostListener, StatusOfAnEndpointNobodyListensAt) {
  std::uint16_t port = 0;
  {
    TestHttpServer gone(std::nullopt, [](const RecordedRequest&) { return TestReply{http_reply(200, "{}")}; });
    port = gone.port();
  }
  ListenerFixture f([](int) { return TestReply{"", true}; });
  auto in = f.inputs();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/rendezvous/host/listen";
  in.listen->client =
      rc::RendezvousClient{*domain::parse_rendezvous_endpoint(url, 25, 0), *rc::build_rendezvous_http_client(25, 0)};
  f.listener.emplace(f.rt.executor(), std::move(in));
  ASSERT_TRUE(f.run_until([&] { return f.status->current().retry_in_seconds.has_value(); }));
  EXPECT_EQ(f.status->current().state, HostListenerState::Retrying);
  EXPECT_FALSE(f.status->current().reason.empty());
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(f.listens, 0);
}

// A service that comes back while the listener waits out its longest back-off: the first
// heartbeat it takes ends the wait, and the page reads that the host listens within a heartbeat
// period or two instead of after 30 s.
TEST(HostListener, AHeartbeatThatGetsThroughEndsTheBackOff) {
  std::atomic<bool> back{false};
  ListenerFixture f([&back](int) {
    if (!back) return TestReply{http_reply(500, R"({"code":"INTERNAL","message":"down"})")};
    return TestReply{"", true};  // a poll that stays open
  });
  f.heartbeats_taken = false;
  f.run();
  ASSERT_TRUE(f.run_until([&] { return f.status->current().retry_in_seconds == 30u; }));
  const int failed_listens = f.listens;
  back = true;
  f.heartbeats_taken = true;
  // 10 s of virtual time at most, a third of the back-off.
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    f.vt.advance(50ms);
    std::this_thread::sleep_for(20ms);
    listening = f.listens > failed_listens && f.status->current().state == HostListenerState::Listening;
  }
  EXPECT_TRUE(listening) << "the listener waited out its back-off";
  EXPECT_TRUE(f.stop());
}

// What the page asks of a listener waiting out its back-off is done at once: a retry (the
// person came back to the page) and a new service (a saved configuration), which also ends a
// listen request held open at the old one. Virtual time is moved slowly after each ask, and
// never as far as the 30 s back-off, so only the ask itself can bring the next request.
TEST(HostListener, ARetryOrANewServiceEndsTheBackOffAtOnce) {
  ListenerFixture f([](int) { return TestReply{http_reply(500, R"({"code":"INTERNAL","message":"down"})")}; });
  f.heartbeats_taken = false;
  std::atomic<int> second_listens{0}, third_listens{0};
  auto open_poll = [](std::atomic<int>& count) {
    return [&count](const RecordedRequest& r) {
      if (r.target.ends_with("/heartbeat")) return TestReply{http_reply(200, "{}")};
      ++count;
      return TestReply{"", true};  // a poll that stays open
    };
  };
  TestHttpServer second(std::nullopt, open_poll(second_listens));
  TestHttpServer third(std::nullopt, open_poll(third_listens));
  auto within = [&f](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) {  // 20 s of virtual time at most
      f.vt.advance(50ms);
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  // Six failures: the listener now waits 30 s. The page asks for a retry the moment it reads
  // that, before the listener's wait has begun.
  std::atomic<bool> asked{false};
  f.events->on_event = [&](const support::Json& status) {
    if (status.contains("retryInSeconds") && status["retryInSeconds"] == 30 && !asked.exchange(true))
      f.nudge->retry_now();
  };
  f.run();
  ASSERT_TRUE(f.run_until([&] { return asked.load(); }));
  EXPECT_TRUE(within([&] { return f.listens >= 7; })) << "the retry waited for the back-off";
  ASSERT_TRUE(f.run_until([&] { return f.status->current().retry_in_seconds == 30u; }));

  f.nudge->listen_at(f.context_at(second.url("/v1/rendezvous/host/listen")));
  EXPECT_TRUE(within([&] { return second_listens >= 1; })) << "the new service waited for the back-off";
  EXPECT_TRUE(within([&] { return f.status->current().state == HostListenerState::Listening; }));
  const int first_listens = f.listens;

  // While the poll at the second service stays open, a third one takes over at once.
  f.nudge->listen_at(f.context_at(third.url("/v1/rendezvous/host/listen")));
  EXPECT_TRUE(within([&] { return third_listens >= 1; })) << "the open poll at the old service was kept";
  EXPECT_TRUE(f.stop());
  EXPECT_EQ(f.listens, first_listens);
  EXPECT_EQ(second_listens, 1);
  EXPECT_TRUE(std::ranges::count(f.logs(), std::string("Host rendezvous 地址已更新，放弃旧地址上的监听")) == 1);
}

// handle_host_ticket on a real app.db, with the start replaced by one that records its inputs.
struct TicketFixture {
  rc::ValidatedRendezvousTicket ticket(domain::RemoteMode mode, std::vector<domain::RemoteCapability> caps,
                                       std::uint64_t expires) {
    rc::ValidatedRendezvousTicket t;
    t.session_id = "ses_1";
    t.controller_device_id = rc::testing::kControllerId;
    t.host_device_id = host.device_id();
    t.mode = mode;
    t.capabilities = std::move(caps);
    t.expires_at = expires;
    return t;
  }
  std::expected<void, RemoteSessionError> handle(rc::ValidatedRendezvousTicket t) {
    HostListenerInputs in;
    in.db = app.db;
    in.service = service;
    in.runtime = &rt;
    in.wall_clock = &clock;
    in.start = [this](HostSessionInputs i) -> Awaitable<StartResult> {
      grants.push_back(i.first_grant);
      co_return std::unexpected(RemoteSessionError::start_failed("recorded"));
    };
    return rt.block_on(handle_host_ticket(std::move(t), in));
  }
  support::Runtime rt{2};
  domain::DeviceSigningKey host = rc::testing::key_from_byte(7);
  support::ManualWallClock clock =
      support::ManualWallClock::at_unix_seconds(static_cast<std::int64_t>(rc::testing::kNow));
  testing::AppDb app;
  SharedRemoteSessionService service = RemoteSessionService::create(unconfigured_controller_launcher(), rt.executor());
  std::vector<rc::AuthorizationGrant> grants;
};

TEST(HandleHostTicket, AgreementAndFirstGrant) {
  using C = domain::RemoteCapability;
  const std::vector<C> all{C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite, C::DisplaySelect};
  TicketFixture f;
  const auto kNow = rc::testing::kNow;
  auto refused = f.handle(f.ticket(domain::RemoteMode::RequestControl, all, kNow + 60));
  EXPECT_EQ(display_message(refused.error()), "启动远程会话失败: 本机尚未完成用户服务协议与隐私授权");
  EXPECT_EQ(refused.error().code(), "SESSION_START_FAILED");
  EXPECT_TRUE(f.grants.empty());  // refused before the service is claimed

  accept_agreement(f.app);
  EXPECT_EQ(display_message(f.handle(f.ticket(domain::RemoteMode::RequestControl, all, kNow + 60)).error()),
            "启动远程会话失败: recorded");
  EXPECT_EQ(display_message(f.handle(f.ticket(domain::RemoteMode::View, all, kNow - 10)).error()),
            "启动远程会话失败: recorded");
  EXPECT_EQ(display_message(f.handle(f.ticket(domain::RemoteMode::View, {C::DisplaySelect}, kNow + 60)).error()),
            "启动远程会话失败: 请求缺少 view_screen 能力");
  ASSERT_EQ(f.grants.size(), 2u);
  EXPECT_EQ(f.grants[0].capabilities, (std::vector<C>{C::ViewScreen, C::DisplaySelect}));
  EXPECT_EQ(f.grants[0].version, 1u);
  EXPECT_EQ(f.grants[0].expires_at, kNow + 60);
  EXPECT_EQ(f.grants[1].expires_at, kNow + 1);  // an expired ticket still gets one second
  EXPECT_EQ(f.rt.block_on(f.service->state_kind()), ServiceStateKind::Idle);
}

}  // namespace
}  // namespace velmar::services
