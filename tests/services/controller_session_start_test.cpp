// The controller session start against a scripted rendezvous service and a silent signaling
// port on 127.0.0.1: the request checks before any network step, the resolve retries in
// virtual time, the device binding and the stage limits; and the credential wiped on every path.

#include "services/controller_session_start.hpp"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "domain/access_mode.hpp"
#include "domain/device_code.hpp"
#include "support/log.hpp"
#include "testing/app_db.hpp"
#include "testing/http_server.hpp"
#include "testing/memory_probe.hpp"
#include "testing/rendezvous_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using support::Awaitable;
using velmar::testing::http_reply;
using velmar::testing::RecordedRequest;
using velmar::testing::TestHttpServer;
using velmar::testing::TestReply;
using RC = domain::RemoteCapability;

// Both helpers drop duplicates and let the first occurrence set the order: {KeyboardMouse,
// ViewScreen, KeyboardMouse} becomes {KeyboardMouse, ViewScreen}. The retained list also loses
// whatever the allowed list lacks.
TEST(SessionStartUtilities, CapabilityListsAndTheClock) {
  struct Case {
    std::vector<RC> list, allowed, unique, retained;
  };
  // The fourth row fixes whose order wins: the allowed list has ViewScreen first, yet the result
  // keeps DisplaySelect first, as in the request. In the third row an empty allowed list retains
  // nothing; it does not mean that everything is allowed.
  const Case cases[] = {
      {{RC::KeyboardMouse, RC::ViewScreen, RC::KeyboardMouse},
       {RC::ViewScreen},
       {RC::KeyboardMouse, RC::ViewScreen},
       {RC::ViewScreen}},
      {{RC::ClipboardWrite, RC::ViewScreen, RC::ClipboardWrite},
       {RC::ViewScreen, RC::DisplaySelect},
       {RC::ClipboardWrite, RC::ViewScreen},
       {RC::ViewScreen}},
      {{RC::ClipboardWrite, RC::ViewScreen}, {}, {RC::ClipboardWrite, RC::ViewScreen}, {}},
      {{RC::DisplaySelect, RC::ViewScreen, RC::DisplaySelect},
       {RC::ViewScreen, RC::DisplaySelect},
       {RC::DisplaySelect, RC::ViewScreen},
       {RC::DisplaySelect, RC::ViewScreen}},
      {{}, {RC::ViewScreen}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain::unique_capabilities(c.list), c.unique);
    EXPECT_EQ(domain::retain_allowed_capabilities(c.list, c.allowed), c.retained);
  }
  // The session clock: whole seconds, 0 before 1970 instead of a failure.
  const std::pair<std::int64_t, std::uint64_t> times[] = {{-1, 0}, {-86400, 0}, {0, 0}, {1'700'000'000, 1'700'000'000}};
  for (auto [at, expected] : times) {
    auto wall = support::ManualWallClock::at_unix_seconds(at);
    EXPECT_EQ(rc::SessionClock(wall).now_unix_seconds(), expected) << at;
  }
  // Compares the two handles, not two readings: repeated calls must hand out the same clock. The
  // bound on the next line only rules out a clock that lags far behind, since 1'600'000'000 falls
  // in September 2020.
  EXPECT_EQ(unix_seconds_clock(), unix_seconds_clock());
  EXPECT_GT(unix_seconds_clock()->now_unix_seconds(), 1'600'000'000u);
}

// A password of 24 bytes, kept outside the heap so the only heap copies are the request's.
constexpr std::string_view kPassword = "correct-horse-battery-st";

ControllerStartRequest request_with(std::string device_code, std::uint8_t mode = 1,
                                    ControllerCredential::Kind kind = ControllerCredential::Kind::PermanentPassword) {
  ControllerStartRequest r;
  r.credential.kind = kind;
  if (kind != ControllerCredential::Kind::ManualApproval)
    r.credential.bytes =
        support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size()));
  r.device_code = std::move(device_code);
  r.mode = mode;
  return r;
}

// Three ways a request can end without a session: dropped before launch, launched but never
// awaited, and awaited but refused. None may leave the password where the probe finds it.
TEST(ControllerStartRequest, TheCredentialIsWipedOnEveryPathWithoutAStart) {
  support::Runtime rt{1};
  // The needle is itself a heap copy of the password. Declared before the probe, it is destroyed
  // after it, and the temporary used to fill it is gone before the probe starts, so neither can
  // count as a hit.
  const std::vector<std::vector<std::uint8_t>> needles{{kPassword.begin(), kPassword.end()}};
  auto launcher = unconfigured_controller_launcher();
  velmar::testing::FreedMemoryProbe probe(needles);
  { auto never_launched = request_with("123456789"); }
  { auto never_awaited = launcher->launch(request_with("123456789")); }
  auto refused = rt.block_on([](Awaitable<StartResult> start) -> Awaitable<std::string> {
    auto r = co_await std::move(start);
    co_return r ? std::string("started") : std::string(r.error().code()) + " " + display_message(r.error());
  }(launcher->launch(request_with("123456789"))));
  EXPECT_EQ(refused, "SESSION_NOT_CONFIGURED 远程会话接入服务尚未配置");
  EXPECT_EQ(probe.hits(), 0u) << probe.where();
}

// A controller identity with its sealed key, a scripted resolve endpoint and the start's context.
struct StartFixture {
  using Reply = std::function<TestReply(int)>;
  explicit StartFixture(Reply reply)
      : server(std::nullopt, [this, reply = std::move(reply)](const RecordedRequest&) { return reply(resolves++); }) {
    protector = platform::make_key_file_secret_protector(keys.path());
    rc::DeviceIdentitySources sources;
    // The identity's key is sealed with the same protector that context() passes on, so the start
    // can restore it; a test that swaps the protector breaks exactly this.
    sources.protector = protector.get();
    sources.environment = &environment;
    identity = std::make_shared<const rc::DeviceIdentity>(rc::load_or_create_device_identity(*app.db, sources).value());
  }
  // Each call gives a new context with a frame store of its own, but the protector, runtime, clock
  // and environment are raw pointers into the fixture: a context must not outlive it.
  ControllerLauncherContext context() {
    auto url = domain::parse_rendezvous_endpoint(server.url("/v1/rendezvous/resolve"), 10, 0);
    ControllerLauncherContext c(
        rc::RendezvousClient{std::move(url.value()), rc::build_rendezvous_http_client(10, 0).value()});
    c.store = store;
    c.identity = identity;
    c.protector = protector.get();
    c.frames = std::make_shared<rc::VideoFrameStore>();
    c.runtime = &rt;
    c.wall_clock = &clock;
    c.environment = &environment;
    return c;
  }
  // A ticket of the host for this controller, its signaling at `signaling`.
  std::string ticket(std::string signaling = "ws://127.0.0.1:9/v1/signaling/ws") const {
    auto t = rc::testing::valid_ticket(host, domain::RemoteMode::RequestControl,
                                       domain::default_capabilities(domain::RemoteMode::RequestControl, false));
    t.controller_device_id = identity->device_id;
    t.signaling = rc::RendezvousSignalingPayload(std::move(signaling), rc::testing::kBearerToken);
    return rc::serialize_rendezvous_ticket(t);
  }
  std::string host_code() const { return domain::derive_device_code(host.device_id()).value(); }
  // Blocks until the start ends and flattens the result to text. The lambda captures nothing;
  // request and context travel as parameters, so the coroutine frame owns them across each
  // suspension.
  std::string run(ControllerStartRequest request, ControllerLauncherContext c) {
    return rt.block_on([](ControllerStartRequest r, ControllerLauncherContext c) -> Awaitable<std::string> {
      auto started = co_await start_controller_session(std::move(r), c);
      co_return started ? std::string("started") : display_message(started.error());
    }(std::move(request), std::move(c)));
  }
  std::string run(ControllerStartRequest request) { return run(std::move(request), context()); }

  support::MapEnvironment environment{{"REMOTE_UDP_BIND_ADDRESSES", "127.0.0.1:0"}};
  support::ManualWallClock clock =
      support::ManualWallClock::at_unix_seconds(static_cast<std::int64_t>(rc::testing::kNow));
  velmar::testing::TempDir keys;
  velmar::testing::AppDb app;
  std::unique_ptr<platform::SecretProtector> protector;
  rc::SharedDeviceIdentity identity;
  domain::DeviceSigningKey host = rc::testing::key_from_byte(7);
  rc::RemoteSessionStateStore store;
  support::Runtime rt{2};
  // Atomic because the server's handler counts while the test's own thread reads.
  std::atomic<int> resolves{0};
  // Must stay the last member: its handler uses `resolves` through `this`, so the counter has to
  // exist before the server starts and outlive it when members are destroyed in reverse order.
  TestHttpServer server;
};

TEST(ControllerSessionStart, RequestChecksComeBeforeAnyRequest) {
  StartFixture f([](int) { return TestReply{http_reply(500, R"({"code":"INTERNAL","message":"down"})")}; });
  const std::string own = domain::derive_device_code(f.identity->device_id).value();
  struct Case {
    std::string device_code;
    std::uint8_t mode;
    std::string text;
  };
  // The rows also fix the order of the checks. The controller's own code with mode 7 gets the
  // self-connection text, and a ten-digit code with mode 0 the digit text, so the mode is looked
  // at last. In "123 456-789" the space and dash do not count, nine digits remain and only mode 2
  // is refused.
  const Case cases[] = {
      {own, 1, std::string(kSelfConnectionText)},
      {own, 7, std::string(kSelfConnectionText)},
      {"12345678", 1, "启动远程会话失败: 设备代码必须是 9 位数字"},
      {"123-456-78x", 1, "启动远程会话失败: 设备代码必须是 9 位数字"},
      {"1234567890", 0, "启动远程会话失败: 设备代码必须是 9 位数字"},
      {"123 456-789", 2, "启动远程会话失败: 当前 rendezvous 入口只支持仅观看或请求控制模式"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(request_with(c.device_code, c.mode)), c.text) << c.device_code;
  EXPECT_EQ(f.resolves, 0);
}

TEST(ControllerSessionStart, ResolveRetriesOnlyWhileTheHostIsNotReady) {
  support::VirtualTime vt;
  struct Case {
    std::string code;
    int calls;
  };
  // All three replies carry the same 404, so the code in the body decides: the first two lead to
  // eight requests in all, DEVICE_NOT_FOUND to one, without a retry.
  for (const auto& c : {Case{"HOST_OFFLINE", 8}, Case{"TICKET_UNAVAILABLE", 8}, Case{"DEVICE_NOT_FOUND", 1}}) {
    StartFixture f(
        [&c](int) { return TestReply{http_reply(404, R"({"code":")" + c.code + R"(","message":"不在线"})")}; });
    std::string text;
    std::atomic<bool> done{false};
    // The start blocks its thread, so it gets one of its own while this one moves the virtual
    // time. `text` is read only after the join, which makes the write visible here.
    std::thread run([&] {
      text = f.run(request_with("123-456-789"));
      done = true;
    });
    // Up to 20000 steps of 10 ms, or 200 virtual seconds, cover the retry delays. The real pause
    // of 100 µs per step gives the loopback HTTP exchange time to proceed while the virtual clock
    // runs ahead.
    for (int i = 0; i < 20000 && !done; ++i) {
      vt.advance(10ms);
      std::this_thread::sleep_for(100us);
    }
    run.join();
    EXPECT_EQ(f.resolves, c.calls) << c.code;
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("启动远程会话失败: ")) << text;
  }
}

TEST(ControllerSessionStart, BindingAndTheSignalingLimit) {
  std::string ticket;
  StartFixture f([&ticket](int) { return TestReply{http_reply(200, ticket)}; });
  // The signaling service never answers: the start's own limit ends the wait.
  boost::asio::io_context silent_io;
  // Port 0 picks a free port. The acceptor listens but nothing accepts or runs its io_context, so
  // the system completes the TCP connection and the WebSocket handshake then gets no reply.
  boost::asio::ip::tcp::acceptor silent(silent_io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Filled in only now because the ticket needs the fixture's identity; the handler holds `ticket`
  // by reference, so the assignment must come before the first run.
  ticket = f.ticket("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/signaling/ws");

  struct Case {
    std::string name;
    std::function<void(ControllerLauncherContext&, ControllerStartRequest&)> change;
    std::string text;
  };
  velmar::testing::TempDir other_keys;
  auto other = platform::make_key_file_secret_protector(other_keys.path());
  const std::vector<Case> cases{
      {"no key", [](ControllerLauncherContext& c, ControllerStartRequest&) { c.protector = nullptr; },
       "启动远程会话失败: 恢复 Controller 设备身份失败: 设备签名密钥不可用"},
      {"another key", [&other](ControllerLauncherContext& c, ControllerStartRequest&) { c.protector = other.get(); },
       "启动远程会话失败: 恢复 Controller 设备身份失败: "},
      {"bad one-time password",
       [](ControllerLauncherContext&, ControllerStartRequest& r) {
         // Only the kind changes. The bytes remain the 24-character kPassword, which does not have
         // the form of a one-time password.
         r.credential.kind = ControllerCredential::Kind::OneTimePassword;
       },
       "访问密码格式无效"},
      {"signaling limit", [](ControllerLauncherContext& c, ControllerStartRequest&) { c.limits.signaling = 300ms; },
       "启动远程会话失败: 控制端 信令 WebSocket 连接 超时，已取消本次请求"},
  };
  // A fresh context and request per case keep one change from reaching the next. The prefix
  // comparison lets the "another key" text end at its colon, leaving the underlying reason open.
  for (const auto& c : cases) {
    auto context = f.context();
    auto request = request_with(f.host_code());
    c.change(context, request);
    const auto text = f.run(std::move(request), std::move(context));
    EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace velmar::services
