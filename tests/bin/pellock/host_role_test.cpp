// The host role as a program of its own, met by a controller that this test scripts.

#include <regex>

#include <gtest/gtest.h>

#include "bin/pellock/checker.hpp"
#include "bin/pellock/credentials.hpp"
#include "bin/pellock/orchestrator.hpp"
#include "platform/process.hpp"
#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "services/session_binding.hpp"
#include "testing/delegating_peer.hpp"
#include "testing/pellock_server.hpp"
#include "testing/signaling_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::pellock {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::ChildStream;

std::string trimmed_line(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

using ServerChild = testing::PellockServerChild;

// Resolves the host's code, connects as the offering side and answers the CHALLENGE with a
// PROVE made from a secret the host does not hold. Gives the controller's handshake error.
support::Awaitable<std::string> prove_wrongly(unsigned short port, std::string device_code) {
  auto key = rc::testing::host_key(0x5A);
  auto resolver = rc::testing::rendezvous_client_for(port, "/v1/rendezvous/resolve", 10);
  rc::RendezvousResolveRequest request;
  request.device_code = device_code;
  request.controller_device_id = key.device_id();
  request.mode = domain::RemoteMode::RequestControl;
  request.requested_capabilities = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  auto resolved = co_await support::with_timeout(20s, rc::resolve_rendezvous_ticket_with_retry(resolver, request));
  if (!resolved) throw std::runtime_error("resolve failed: no answer within 20 s");
  if (!*resolved) throw std::runtime_error("resolve failed: " + domain::diagnostic_form(resolved->error()));
  rc::ValidatedRendezvousTicket ticket = std::move(**resolved);

  auto options =
      rc::signaling_connect_options(ticket.signaling_endpoint, ticket.session_id, rc::SignalingRole::Controller,
                                    ticket.bearer_token, rc::testing::loopback_transport(ticket.transport));
  // This run is about the refusal, not the fallback: on a loaded machine under the sanitizers the
  // direct path can take longer than its usual 6 s, and a fallback here only ends in "no relay".
  options.direct_connection_timeout = 20s;
  auto client = rc::testing::must_have(co_await rc::connect_signaling(std::move(options)));
  auto channels = co_await support::with_timeout(20s, client.take_data_channels());
  if (!channels || !*channels) throw std::runtime_error("no data channels");
  const std::string wrong = "not-the-one-time-secret-of-host!";
  rc::ControllerHandshakeConfig config{ticket.session_id,
                                       key.clone(),
                                       key.device_id(),
                                       ticket.host_device_id,
                                       rc::testing::must_have(domain::parse_device_public_key(ticket.host_public_key)),
                                       ticket.nonce.clone(),
                                       support::SecretBuffer(std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size())),
                                       ticket.capabilities,
                                       domain::RemoteMode::RequestControl,
                                       false,
                                       20s,
                                       services::session_dtls_binding(client, false).value()};
  auto shaken = co_await rc::run_controller_handshake(std::move(config), *(**channels).control);
  if (shaken) throw std::runtime_error("the host accepted a wrong secret");
  (void)co_await support::with_timeout(5s, client.close("wrong_prove_done"));
  co_return display_message(shaken.error());
}

// The controller's own offer names a certificate other than the one its connection shows.
class ForeignFingerprintInOwnOffer final : public testing::DelegatingPeer {
 public:
  using DelegatingPeer::DelegatingPeer;
  support::Awaitable<std::expected<std::string, TransportError>> local_description_sdp() override {
    auto sdp = co_await peer_->local_description_sdp();
    if (!sdp) co_return sdp;
    std::string other = "a=fingerprint:sha-256 ";
    for (int i = 0; i < 32; ++i) other += i ? ":AB" : "AB";
    for (std::size_t at = sdp->find("a=fingerprint:"); at != std::string::npos;
         at = sdp->find("a=fingerprint:", at + 1))
      sdp->replace(at, sdp->find_first_of("\r\n", at) - at, other);
    co_return sdp;
  }
};

support::Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> foreign_fingerprint_peer(
    rc::WebRtcTransportConfig config, rc::SignalingRole role) {
  auto made = co_await rc::create_webrtc_signaling_peer(std::move(config), role);
  if (!made) co_return made;
  co_return std::make_shared<ForeignFingerprintInOwnOffer>(std::move(*made));
}

enum class Controller {
  ForeignCertificate,    // its offer names another certificate; it then asks with the right secret
  LeavesAfterHandshake,  // a good handshake, then it closes signaling before it shows a picture
};

// A controller of the one-time mode against the host role: the handshake's outcome as the
// controller reads it ("" when it got in).
support::Awaitable<std::string> control_once(unsigned short port, std::string device_code, Controller script) {
  auto key = rc::testing::host_key(0x5B);
  auto resolver = rc::testing::rendezvous_client_for(port, "/v1/rendezvous/resolve", 10);
  rc::RendezvousResolveRequest request;
  request.device_code = device_code;
  request.controller_device_id = key.device_id();
  request.mode = domain::RemoteMode::RequestControl;
  request.requested_capabilities = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  auto resolved = co_await support::with_timeout(20s, rc::resolve_rendezvous_ticket_with_retry(resolver, request));
  if (!resolved || !*resolved) throw std::runtime_error("resolve failed");
  rc::ValidatedRendezvousTicket ticket = std::move(**resolved);
  auto options =
      rc::signaling_connect_options(ticket.signaling_endpoint, ticket.session_id, rc::SignalingRole::Controller,
                                    ticket.bearer_token, rc::testing::loopback_transport(ticket.transport));
  options.direct_connection_timeout = 20s;
  rc::SignalingClientSeams seams;
  if (script == Controller::ForeignCertificate) {
    seams.peer_factory = &foreign_fingerprint_peer;
  }
  auto client = rc::testing::must_have(co_await rc::connect_signaling(std::move(options), seams));
  auto channels = co_await support::with_timeout(20s, client.take_data_channels());
  if (!channels || !*channels) throw std::runtime_error("no data channels");
  auto secret = checker_handshake_secret(CheckerAuthMode::OneTime, ticket.host_device_id);
  if (!secret) throw std::runtime_error("no secret");
  // This side's binding reads its own connection, not the altered text it sent.
  const rc::DtlsBinding dtls = services::session_dtls_binding(client, false).value();
  rc::ControllerHandshakeConfig config{ticket.session_id,
                                       key.clone(),
                                       key.device_id(),
                                       ticket.host_device_id,
                                       rc::testing::must_have(domain::parse_device_public_key(ticket.host_public_key)),
                                       ticket.nonce.clone(),
                                       std::move(*secret),
                                       ticket.capabilities,
                                       domain::RemoteMode::RequestControl,
                                       false,
                                       30s,
                                       dtls};
  auto shaken = co_await rc::run_controller_handshake(std::move(config), *(**channels).control);
  (void)co_await support::with_timeout(5s, client.close("controller_test_left"));
  co_return shaken ? std::string() : display_message(shaken.error());
}

// How a host role run ends that a controller of `script` meets: what the controller read, and
// the host's standard error.
struct HostRun {
  std::string controller;
  std::optional<platform::ExitStatus> status;
  std::string err;
};
HostRun run_host_against(support::Runtime& rt, const std::filesystem::path& log_path, Controller script) {
  ServerChild server;
  auto log = platform::create_log_file(log_path);
  if (!log) throw std::runtime_error("no log file");
  auto spawned = ChildProcess::spawn(
      platform::SpawnOptions{PELLOCK_EXECUTABLE,
                             {"--role", "host", "--endpoint", server.endpoint, "--mode", "one-time"},
                             ChildStream::pipe(),
                             ChildStream::to_file(*log),
                             {kChildBindAddresses}});
  if (!spawned) throw std::runtime_error("the host role did not start");
  ChildProcess& host = *spawned;
  auto ready = host.read_stdout_line(30s);
  std::smatch m;
  const std::string line = ready ? trimmed_line(*ready) : "";
  if (!std::regex_search(line, m, std::regex(R"(^HOST_READY code=(\d{9}) )"))) throw std::runtime_error(line);
  HostRun out;
  out.controller = rt.block_on(control_once(server.port, m[1].str(), script));
  auto status = host.wait_for(60s);
  if (status && *status) out.status = **status;
  out.err = log->read_from_start().value_or("");
  return out;
}

// The host role refuses a connection that is not the one its controller's description names
// with a REJECT, as every refused handshake; and a controller that leaves after the handshake
// ends the host's run with the reason signaling gave, not with a wait for the picture that
// could only run out.
TEST(HostRole, ARefusalIsReadByTheControllerAndALeavingControllerEndsTheRunWithItsReason) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the host role draws and captures its display";
  support::Runtime rt(2);
  testing::TempDir dir;
  const platform::ExitStatus failed{platform::ExitStatus::Kind::Code, 1};
  {
    SCOPED_TRACE("a certificate other than the offer names");
    const auto run = run_host_against(rt, dir / "foreign.err", Controller::ForeignCertificate);
    EXPECT_EQ(run.controller, "远端拒绝了握手认证") << run.err;
    ASSERT_TRUE(run.status) << run.err;
    EXPECT_EQ(*run.status, failed) << run.err;
    EXPECT_NE(run.err.find("Host 握手拒绝: reason_code=authentication_failed"), std::string::npos) << run.err;
  }
  {
    SCOPED_TRACE("the controller leaves after the handshake");
    const auto run = run_host_against(rt, dir / "left.err", Controller::LeavesAfterHandshake);
    EXPECT_EQ(run.controller, "") << run.err;
    ASSERT_TRUE(run.status) << run.err;
    EXPECT_EQ(*run.status, failed) << run.err;
    EXPECT_NE(run.err.find("\nError: \"stage=host_signaling_ended reason=远端信令 CLOSE: controller_test_left\"\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("video_marker_timeout"), std::string::npos) << run.err;
  }
}

TEST(HostRole, ARefusedProveEndsTheRunWithItsErrorLineEveryTime) {
  support::Runtime rt(2);
  testing::TempDir dir;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A server of its own for every run: twenty runs back to back, each resolving again while
    // its host is not yet listening, pass the server's 30 resolves per 10 s from one address,
    // and a RATE_LIMITED answer is not retried.
    ServerChild server;
    auto log = platform::create_log_file(dir / ("host-" + std::to_string(run) + ".err"));
    ASSERT_TRUE(log);
    auto spawned = ChildProcess::spawn(
        platform::SpawnOptions{PELLOCK_EXECUTABLE,
                               {"--role", "host", "--endpoint", server.endpoint, "--mode", "one-time"},
                               ChildStream::pipe(),
                               ChildStream::to_file(*log),
                               {kChildBindAddresses}});
    ASSERT_TRUE(spawned);
    ChildProcess& host = *spawned;
    auto ready = host.read_stdout_line(30s);
    ASSERT_TRUE(ready);
    std::smatch m;
    const std::string line = trimmed_line(*ready);
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^HOST_READY code=(\d{9}) )"))) << line;

    // The host's REJECT reaches the controller before the host closes the connection behind it.
    std::string refused;
    try {
      refused = rt.block_on(prove_wrongly(server.port, m[1].str()));
    } catch (const std::exception& e) {
      (void)host.wait_for(60s);
      const auto err = log->read_from_start();
      FAIL() << e.what() << "\n" << (err ? *err : std::string("(no host log)"));
    }
    EXPECT_EQ(refused, "访问密码错误；若使用一次性密码，它可能已过期或已使用");

    auto status = host.wait_for(60s);
    ASSERT_TRUE(status && *status) << "the host role did not end";
    const auto err = log->read_from_start();
    ASSERT_TRUE(err);
    EXPECT_EQ(**status, (platform::ExitStatus{platform::ExitStatus::Kind::Code, 1})) << (*status)->text() << "\n"
                                                                                     << *err;
    EXPECT_NE(err->find("\nError: InvalidOneTimeSecret\n"), std::string::npos) << *err;
    EXPECT_EQ(err->find("terminate called"), std::string::npos) << *err;
  }
}

}  // namespace
}  // namespace velmar::pellock
