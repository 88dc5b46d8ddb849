#pragma once
// A rendezvous server on 127.0.0.1:0 for one test, with a wall clock the test sets, short
// time limits, and hosts that sign their listen bodies with real device keys.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/device_signature.hpp"
#include "rendezvous_server/registries.hpp"
#include "rendezvous_server/router.hpp"
#include "rendezvous_server/server.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"

namespace velmar::rendezvous_server::testing {

inline constexpr std::int64_t kTestNow = 1'800'000'000;

struct TestServerOptions {
  std::chrono::milliseconds listen_wait{300};
  ServerLimits limits = [] {
    ServerLimits l;
    l.header_timeout = std::chrono::milliseconds(400);
    l.body_timeout = std::chrono::milliseconds(400);
    l.idle_timeout = std::chrono::milliseconds(3000);
    return l;
  }();
  std::shared_ptr<SignalingEndpoint> signaling;
  // Tickets name this server's own signaling route instead of a port nobody serves.
  bool signaling_on_own_port = false;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  unsigned short port() const { return port_; }
  RendezvousServerState& state() { return *router_->state(); }
  support::ManualWallClock& clock() { return clock_; }
  support::Runtime& runtime() { return runtime_; }

 private:
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(kTestNow);
  support::Runtime runtime_{2};
  RouterPtr router_;
  support::Task<std::expected<void, RendezvousServerError>> task_;
  unsigned short port_ = 0;
};

// A host with a real Ed25519 key made from a fixed seed.
class TestHost {
 public:
  explicit TestHost(std::uint8_t seed_byte, std::string display_name = "测试主机", std::string platform = "linux");
  const std::string& device_id() const { return key_.device_id(); }
  std::string public_key() const { return key_.public_key_text(); }
  std::string device_code() const;
  HostListenRequestPayload signed_request(std::uint64_t issued_at) const;
  // The request as JSON, with protocolVersion replaced when given.
  std::string listen_body(std::uint64_t issued_at = kTestNow, int protocol_version = 1) const;

 private:
  domain::DeviceSigningKey key_;
  std::string display_name_;
  std::string platform_;
};

std::string listen_json(const HostListenRequestPayload& r);
std::string resolve_body(const std::string& device_code, const std::string& mode = "view",
                         const std::vector<std::string>& capabilities = {"view_screen", "display_select"},
                         const std::string& controller = "ed25519-sha256:controller-test", int protocol_version = 1);

}  // namespace velmar::rendezvous_server::testing
