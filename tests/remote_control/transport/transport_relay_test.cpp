// Relay-only connections through a real TURN server (coturn) that the test starts on
// 127.0.0.1 with a test user and stops afterwards.
#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "testing/peer_transport_fixture.hpp"
#include "testing/temp_dir.hpp"

// Starts a throwaway TURN server for each test and checks that peers limited to relay candidates
// connect through it, or fail to gather with a wrong password. The server's constructor picks a
// port, spawns the process and probes it with STUN until it answers. The fixture puts the
// resulting URL and credentials into the transport config, so a test checks readiness before it
// builds a peer. Coroutines run on the fixture's runtime while the test thread blocks on each one
// in turn.
extern char** environ;

namespace velmar::remote_control {
namespace {

using namespace testing;
using support::Awaitable;

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// Nothing reserves the port once the socket is closed.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether a STUN binding request to 127.0.0.1:port gets an answer within `wait_ms`.
bool stun_answers(std::uint16_t port, int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A bare 20-byte STUN header: type 0x0001 (binding request), length 0, the magic cookie
  // 0x2112A442 and a 12-byte transaction id.
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                     3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  // Any datagram that arrives counts as the answer; its contents are not read.
  const bool ok = ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN);
  ::close(fd);
  return ok;
}

// Owns the server process for the object's lifetime. Construction does not report a failed start,
// so callers ask ready().
class TurnServer {
 public:
  static constexpr const char* kUser = "velmar-test";
  // '/', '+', '=' and '@' must reach coturn intact through the percent-encoded TURN URI.
  static constexpr const char* kPassword = "p+ss/w=rd@1";

  // A port found free can be taken by another test's socket before the server binds it, and
  // the server then ends at once: it starts again on another port.
  TurnServer() {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) start();
  }
  ~TurnServer() { stop(); }
  bool ready() const { return ready_; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }
  // What the server logged, for a start that failed.
  std::string log() const {
    // If the file was never created, the stream has nothing to read and the result is an empty
    // string.
    std::ifstream in(dir_ / "turn.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void start() {
    // An earlier attempt may have left a process that runs but never answered; it is ended before
    // its pid is overwritten.
    stop();
    port_ = free_udp_port();
    // Derives 41 relay ports from the listening port: 35000 gives 40000 + 15000, so 55000 to
    // 55040. The highest possible end is 60039, within the port range.
    const std::string relay_min = std::to_string(40000 + (port_ % 20000));
    const std::string relay_max = std::to_string(40000 + (port_ % 20000) + 40);
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + relay_min,
                                     "--max-port=" + relay_max,
                                     "--realm=velmar.test",
                                     "--lt-cred-mech",
                                     std::string("--user=") + kUser + ":" + kPassword,
                                     "--allow-loopback-peers",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--no-tcp-relay",
                                     "--fingerprint",
                                     "--no-rfc5780",
                                     "--no-stun-backward-compatibility",
                                     "--pidfile=" + (dir_ / "turnserver.pid").string(),
                                     "--userdb=" + (dir_ / "turndb").string(),
                                     "--log-file=" + (dir_ / "turn.log").string(),
                                     "--simple-log"};
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must stay unchanged and alive until
    // the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ becomes -1, which skips the probing below and leaves stop() nothing to
    // signal.
    if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up to 50 probes of 100 ms each, so a silent server costs about 5 s per attempt.
    for (int i = 0; pid_ > 0 && i < 50 && !ready_; ++i) {
      ready_ = stun_answers(port_, 100);
      int status = 0;
      // waitpid has reaped the child here, so its pid must be forgotten: the system may give it to
      // another process.
      if (!ready_ && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;  // it ended: try again
    }
  }
  void stop() {
    // The guard matters: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waits for the exit, so the server no longer holds its port or writes its files when stop()
      // returns.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // Members are destroyed after the destructor's body, so the directory object outlives the server
  // that writes there.
  velmar::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

class RelayOnly : public ::testing::Test {
 protected:
  support::Runtime rt{4};
  TurnServer turn;

  template <typename T>
  T run(Awaitable<T> op) {
    return rt.block_on(std::move(op));
  }
  // Awaitable<void> matches the template too; overload resolution prefers this non-template one.
  void run(Awaitable<void> op) { rt.block_on(std::move(op)); }

  WebRtcTransportConfig relay_config(std::string password) {
    auto c = loopback_config();
    // With host candidates excluded, two peers on one machine cannot connect directly and bypass
    // the server.
    c.ice_policy = IcePolicy::Relay;
    c.ice_servers = {IceServerConfig{{turn.url()}, TurnServer::kUser, std::move(password)}};
    return c;
  }
};

TEST_F(RelayOnly, SelectsARelayPairAndCarriesTheChannels) {
  ASSERT_TRUE(turn.ready()) << "turnserver did not start: " << turn.log();
  auto controller = run(make_peer(relay_config(TurnServer::kPassword), SignalingRole::Controller));
  auto host = run(make_peer(relay_config(TurnServer::kPassword), SignalingRole::Host));
  auto sdp = run(negotiate(controller, host));
  for (const auto& text : {sdp.offer, sdp.answer}) {
    const auto candidates = sdp_lines(text, "a=candidate:");
    // Without this, an empty list would pass the loop below unchecked.
    ASSERT_FALSE(candidates.empty());
    for (const auto& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  auto at_host = run(host_channels(host));
  run(wait_all_open(controller->created_data_channels()));
  // The echo runs as its own task, since the test thread is about to block on sending and
  // receiving.
  auto echoing = support::spawn(rt.executor(), echo(at_host[0]));
  auto control = controller->created_data_channels()[0];
  ASSERT_TRUE(run(control->send_text("über TURN")).has_value());
  auto back = run(next_message(control));
  EXPECT_EQ(std::string(back.payload.begin(), back.payload.end()), "über TURN");

  // The SDP shows only what was offered; the selected pair shows the path in use.
  auto pair = run(controller->selected_candidate_pair());
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->relayed()) << pair->local_type << " " << pair->local_address << " -> " << pair->remote_type << " "
                               << pair->remote_address;
  run(controller->close());
  run(host->close());
}

TEST_F(RelayOnly, WrongCredentialFailsWithinTheGatheringTime) {
  ASSERT_TRUE(turn.ready()) << "turnserver did not start: " << turn.log();
  auto config = relay_config("wrong");
  // Bounds how long the wait below can last; it has to be set before the config goes to make_peer.
  config.gathering_timeout = 2s;
  auto controller = run(make_peer(config, SignalingRole::Controller));
  run(must_ok(controller->create_local_offer()));
  auto r = run(controller->wait_ice_gathering_complete());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::GatheringTimeout);
  EXPECT_EQ(display_message(r.error()), "等待 ICE 收集完成超时");
  run(controller->close());
}

}  // namespace
}  // namespace velmar::remote_control
