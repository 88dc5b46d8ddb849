// Host and controller as two processes of their own: they meet through pellock's local
// rendezvous server and hub (a third process) and open the data channels over loopback.
// Each side is this test binary again, running the hidden role test below.

#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "domain/device_code.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "support/environment.hpp"
#include "testing/child_process.hpp"
#include "testing/process.hpp"
#include "testing/signaling_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Both processes build the same key from this seed, so the controller can derive the host's device
// code itself and the host never has to pass it over.
constexpr std::uint8_t kHostSeed = 0x44;

// One side of the meeting; prints one line per stage that the parent checks.
support::Awaitable<std::string> run_role(std::string role, unsigned short port) {
  auto key = host_key(kHostSeed);
  const bool is_host = role == "host";
  ValidatedRendezvousTicket ticket;
  // The branches fill the same ticket from opposite ends: the host waits up to 40s to be handed
  // one, while the controller asks for one by device code. Any role other than "host" takes the
  // controller path.
  if (is_host)
    ticket = co_await listen_for_ticket(port, &key, &support::system_wall_clock(), 40s);
  else
    ticket =
        co_await resolve_host(port, domain::derive_device_code(key.device_id()).value(), &support::system_wall_clock());
  WebRtcTransportConfig transport = ticket.transport;
  apply_bind_address_override(transport, support::process_environment());
  auto options = signaling_connect_options(ticket.signaling_endpoint, ticket.session_id,
                                           is_host ? SignalingRole::Host : SignalingRole::Controller,
                                           ticket.bearer_token, std::move(transport));
  auto client = co_await connect_signaling(std::move(options));
  if (!client) co_return "connect failed: " + display_message(client.error());
  auto channels = co_await client->take_data_channels();
  if (!channels) co_return "channels failed: " + display_message(channels.error());
  // A missing file channel prints as "-", which makes the parent's search for "remote-file" fail
  // instead of crashing here.
  std::printf("%s channels open: %s %s %s\n", role.c_str(), channels->control->label().c_str(),
              channels->clipboard->label().c_str(), channels->file ? channels->file->label().c_str() : "-");
  std::fflush(stdout);
  if (is_host) {
    // Echo one message, then wait for the controller to end the session.
    for (;;) {
      auto ev = co_await channels->control->next_event();
      if (!ev) co_return "control channel ended";
      // Events that are not messages are skipped, so only real payload gets echoed.
      if (ev->kind != DataChannelEvent::Kind::Message) continue;
      auto echoed = co_await channels->control->send_text(std::string(ev->payload.begin(), ev->payload.end()));
      if (!echoed) co_return "echo failed";
      break;
    }
    // Returning straight after the echo would destroy the client and channels while the controller
    // may still be waiting for its reply.
    auto ended = co_await client->await_signaling_task();
    if (!ended) co_return "host task failed: " + display_message(ended.error());
    co_return "host done";
  }
  auto sent = co_await channels->control->send_text("ping over loopback");
  if (!sent) co_return "send failed";
  for (;;) {
    auto ev = co_await channels->control->next_event();
    if (!ev) co_return "control channel ended";
    if (ev->kind != DataChannelEvent::Kind::Message) continue;
    if (std::string(ev->payload.begin(), ev->payload.end()) != "ping over loopback") co_return "wrong echo";
    break;
  }
  // Closing only after the echo has been read keeps the host alive until the round trip is proven.
  auto closed = co_await client->close("e2e_complete");
  if (!closed) co_return "close failed: " + display_message(closed.error());
  co_return "controller done";
}

// The DISABLED_ prefix keeps this out of ordinary runs, and the environment check skips it when
// someone enables disabled tests by hand.
TEST(SignalingTwoProcess, DISABLED_Role) {
  const char* role = std::getenv("VELMAR_MEETING_ROLE");
  const char* port = std::getenv("VELMAR_MEETING_PORT");
  if (role == nullptr || port == nullptr) GTEST_SKIP() << "run by HostAndControllerMeetInTwoProcesses";
  support::Runtime rt(2);
  std::string outcome;
  try {
    // The 60s limit covers the whole role and exceeds the host's 40s wait for a ticket, so a late
    // ticket shows up as its own failure. An empty result means the limit was hit.
    auto r = rt.block_on(support::with_timeout(60s, run_role(role, static_cast<unsigned short>(std::atoi(port)))));
    outcome = r ? *r : std::string("timed out");
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  // Printed before the expectation, so the parent's captured output names the reason for a failure
  // too.
  std::printf("outcome: %s\n", outcome.c_str());
  std::fflush(stdout);
  EXPECT_TRUE(outcome == "host done" || outcome == "controller done") << outcome;
}

TEST(SignalingTwoProcess, HostAndControllerMeetInTwoProcesses) {
  auto server = velmar::testing::ChildProcess::spawn(PELLOCK_EXECUTABLE, {"--role", "server"});
  ASSERT_TRUE(server);
  const auto ready = server->read_line(20s);
  // The roles start only after this line arrives, because it carries the port they need.
  ASSERT_TRUE(ready);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*ready, m, std::regex(R"(READY http://127\.0\.0\.1:(\d+))"))) << *ready;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = [&self, port = m[1].str()](std::string role) {
    // Both flags are needed: the filter alone selects the role test but leaves it disabled.
    return velmar::testing::run_process(
        self, {"--gtest_filter=SignalingTwoProcess.DISABLED_Role", "--gtest_also_run_disabled_tests"},
        {"VELMAR_MEETING_ROLE=" + role, "VELMAR_MEETING_PORT=" + port, "REMOTE_UDP_BIND_ADDRESSES=127.0.0.1:0"});
  };
  // Each run lasts until its child exits and neither role can finish without the other, so they
  // must overlap on separate threads.
  auto host = std::async(std::launch::async, run, "host");
  auto controller = std::async(std::launch::async, run, "controller");
  const auto c = controller.get();
  const auto h = host.get();
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
  EXPECT_EQ(h.exit_code, 0) << h.out << h.err;
  EXPECT_NE(c.out.find("controller channels open: remote-control remote-clipboard remote-file"), std::string::npos)
      << c.out;
  EXPECT_NE(h.out.find("host channels open: remote-control remote-clipboard remote-file"), std::string::npos) << h.out;
  // A skipped role test also exits with 0, so the outcome line is what proves that the role really
  // ran.
  EXPECT_NE(c.out.find("outcome: controller done"), std::string::npos) << c.out;
  EXPECT_NE(h.out.find("outcome: host done"), std::string::npos) << h.out;
}

}  // namespace
}  // namespace velmar::remote_control
