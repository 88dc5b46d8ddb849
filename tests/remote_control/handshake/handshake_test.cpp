// Both halves of the authentication exchange: against each other over a real data channel
// pair, and each against a scripted peer over an in-memory channel.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/session_binding.hpp"
#include "support/base64url.hpp"
#include "support/log.hpp"
#include "testing/memory_handshake_channel.hpp"
#include "testing/memory_probe.hpp"
#include "testing/peer_transport_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using C = domain::RemoteCapability;
using HK = HostHandshakeError::Kind;
using CK = ControllerHandshakeError::Kind;

// Both halves log into the same capture, so the tests filter by these targets to get the lines of
// one half in order.
constexpr std::string_view kHostTarget = "velmar_lib::remote_control::host_handshake";
constexpr std::string_view kControllerTarget = "velmar_lib::remote_control::controller_handshake";

// The same fill byte gives the same key and so the same device id, which lets tests compare ids
// without storing them. Here 1 is the controller, 2 the host and 9 a stranger. A failing from_seed
// would surface at value().
domain::DeviceSigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return domain::DeviceSigningKey::from_seed(seed).value();
}

// The person at the host, as a test double: approves, refuses or never answers.
class TestApproval final : public ConnectionApprovalCallback {
 public:
  // Never stands for a person who leaves the card up. It sleeps for 24 hours, far beyond the 20
  // second guards used below, so a test with it ends only when something else ends the wait.
  enum class Answer { Approve, Refuse, Never };
  explicit TestApproval(Answer a) : answer_(a) {}
  support::Awaitable<bool> request_approval(std::string session_id, std::string controller, domain::RemoteMode mode,
                                            std::vector<domain::RemoteCapability> caps) override {
    // What was asked is recorded before any waiting, so calls and the seen fields are filled in
    // even when the answer does not come.
    seen_session = session_id;
    seen_controller = controller;
    seen_mode = mode;
    seen_caps = caps;
    ++calls;
    if (answer_ == Answer::Never) {
      co_await support::sleep_for(24h);
      co_return false;
    }
    co_return answer_ == Answer::Approve;
  }
  std::string seen_session, seen_controller;
  // Starts at a mode that no request here uses, so finding RequestControl after a run proves that
  // the callback received it and did not just keep its default.
  domain::RemoteMode seen_mode = domain::RemoteMode::FullControl;
  std::vector<domain::RemoteCapability> seen_caps;
  int calls = 0;

 private:
  Answer answer_;
};

// A verifier that always answers the same (accepting as if the proof were made with 16 bytes of 7).
class FixedVerifier final : public remote_control::SecretVerifier {
 public:
  explicit FixedVerifier(remote_control::SecretVerification v) : v_(v) {}
  // Both spans are ignored, so the verdict depends on the constructor alone. On acceptance it
  // hands back 16 bytes of 7, the same secret the scripted PROVE messages make their proof with.
  remote_control::ProofVerification verify_proof(std::span<const std::uint8_t>,
                                                 std::span<const std::uint8_t>) override {
    // A verdict other than Accepted comes with an empty buffer, so there is no secret to go on
    // with after a refusal.
    if (v_ != remote_control::SecretVerification::Accepted) return {v_, {}};
    return {v_, support::SecretBuffer(std::vector<std::uint8_t>(16, 7))};
  }

 private:
  remote_control::SecretVerification v_;
};

// The four-iterator form of equal also compares the lengths. A key that is only a prefix of the
// other counts as different, and neither range is read past its end.
bool same_key(const SessionAuthorizationKey& a, const SessionAuthorizationKey& b) {
  return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
}

// Shared ground for all tests: two fixed identities, the host's password services and builders for
// either half's input. The builders draw on the same members, so an unmodified host and controller
// agree on session, mode, capabilities and connection. GoogleTest builds a new fixture for each
// test, so a one-time password spent in one test is fresh in the next.
class HandshakeFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "sess-1";
  support::Runtime rt_{4};
  // Declaration order matters from here on, because members are initialised in that order. The
  // services need host_key_ and clock_, and verifier_ needs both services, so moving one of them
  // up would read an object that is not built yet.
  domain::DeviceSigningKey host_key_ = key_of(2);
  domain::DeviceSigningKey controller_key_ = key_of(1);
  // Host context, controller config and scripted PROVE all take their capabilities from here. A
  // test of a mismatch must change its own copy, not this member, or both sides would change
  // together.
  std::vector<C> caps_ = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  // No test here moves this clock, so a slow run does not age the one-time password by wall time.
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'000'000);
  services::SharedOneTimePasswordService one_time_ =
      std::make_shared<services::OneTimePasswordService>(host_key_.device_id(), clock_);
  services::SharedPermanentAccessPasswordService permanent_ =
      std::make_shared<services::PermanentAccessPasswordService>(host_key_.device_id());
  remote_control::SharedSecretVerifier verifier_ =
      std::make_shared<services::HostSecretVerifier>(one_time_, permanent_);
  // HELLO carries this nonce and the PROVE transcript covers it, so a scripted controller has to
  // use the same value in both. Its 24 bytes are above the 15 that the host is shown to refuse.
  std::vector<std::uint8_t> nonce_ = std::vector<std::uint8_t>(24, 0xC1);
  // The connection as each side's descriptions name it; the real peers' own over a data channel.
  DtlsBinding host_dtls_ = binding(0xC1, 0xD2);
  // Equal to the host's view by default, since the PROVE signature covers the binding. The relay
  // case below signs over a controller part of 0xEE instead, and the host then finds the signature
  // invalid.
  DtlsBinding controller_dtls_ = binding(0xC1, 0xD2);

  static DtlsBinding binding(std::uint8_t controller, std::uint8_t host) {
    DtlsBinding b;
    b.controller.fill(controller);
    b.host.fill(host);
    return b;
  }

  // Host input for the tests over an in-memory channel. Each call draws a fresh host nonce and
  // clones the key, so one test can build as many contexts as it has cases. An input that the
  // context builder refuses surfaces at value().
  HostHandshakeContext host_context(support::SteadyClock::duration timeout = kHostHandshakeTimeout) {
    auto ctx =
        new_host_handshake_context(kSession, controller_key_.device_id(), host_key_.device_id(), host_key_.clone(),
                                   fresh_host_nonce(), domain::RemoteMode::RequestControl, caps_, timeout)
            .value();
    // The builder takes no connection binding, so it is set afterwards. Without this step the host
    // would check signatures against a binding other than the one the controller signed.
    ctx.dtls = host_dtls_;
    return ctx;
  }
  // The approval may be null, which means that nobody at the host can be asked. That is enough for
  // a password run, while a manual request would end as ConnectionApprovalUnavailable.
  HostHandshakeConfig host_config(SharedConnectionApprovalCallback approval) {
    return HostHandshakeConfig{kSession,  controller_key_.device_id(), host_key_.device_id(),
                               caps_,     fresh_host_nonce(),          host_key_.clone(),
                               verifier_, std::move(approval),         domain::RemoteMode::RequestControl,
                               host_dtls_};
  }
  // The secret is moved into the config, so a test that presents it twice has to pass a clone
  // first. The manual flag also selects the time limit, because a person needs longer than a
  // password check.
  ControllerHandshakeConfig controller_config(support::SecretBuffer secret, bool manual,
                                              const domain::DeviceSigningKey* expected_host = nullptr) {
    const auto& host = expected_host ? *expected_host : host_key_;
    return ControllerHandshakeConfig{kSession,
                                     controller_key_.clone(),
                                     controller_key_.device_id(),
                                     host.device_id(),
                                     host.device_public_key(),
                                     support::SecretBuffer(nonce_),
                                     std::move(secret),
                                     caps_,
                                     domain::RemoteMode::RequestControl,
                                     manual,
                                     controller_handshake_time_limit(manual),
                                     controller_dtls_};
  }
  ControllerHandshakeContext controller(support::SecretBuffer secret, bool manual,
                                        const domain::DeviceSigningKey* expected_host = nullptr) {
    return prepare_controller_handshake(controller_config(std::move(secret), manual, expected_host)).value();
  }
  // Derives the secret as a controller would, from the displayed code and the host's device id.
  // Reading the code does not spend it; that happens when the host accepts a proof made with it.
  support::SecretBuffer one_time_secret() {
    auto view = services::current_one_time_password_blocking(*one_time_).value();
    auto s = services::derive_one_time_secret(view.code(), host_key_.device_id()).value();
    return support::SecretBuffer(s.bytes());
  }
  // Sets the password on the host and returns the same key for the controller. The call has to
  // come before the host verifies, or the host has no key to check the proof against. The device
  // id goes into the hash, so the key fits this host only.
  support::SecretBuffer permanent_secret() {
    auto key = services::hash_permanent_access_password("correct horse battery", host_key_.device_id()).value();
    **permanent_->key().lock() = key.clone();
    return key;
  }
};

// ------------------------------------------------------------ over a real data channel

class HandshakeOverDataChannel : public HandshakeFixture {
 protected:
  // The steps depend on each other: the peers must be negotiated before the host sees the channels
  // that the controller created, and the channels must be open before a half can send. A fatal
  // failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    using namespace testing;
    controller_peer_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Controller));
    host_peer_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Host));
    rt_.block_on(negotiate(controller_peer_, host_peer_));
    host_channels_ = rt_.block_on(host_channels(host_peer_));
    rt_.block_on(wait_all_open(controller_peer_->created_data_channels()));
    // Index 0 is taken as the control channel by both accessors below. If the order of creation
    // changed, the handshake would run over another channel, so the label is checked first.
    ASSERT_EQ(host_channels_[0]->label(), kControlChannelLabel);
    // Read only now, because each side takes the binding from its session descriptions and these
    // exist only after negotiation. The values replace the fixture's made-up ones, which would not
    // match the real connection.
    host_dtls_ = services::session_dtls_binding(*host_peer_).value();
    controller_dtls_ = services::session_dtls_binding(*controller_peer_).value();
    // Both sides must name the same connection. Checking it here shows a difference as what it is,
    // instead of as an invalid signature in each test.
    ASSERT_EQ(host_dtls_, controller_dtls_);
  }
  void TearDown() override {
    // SetUp can stop before one or both peers exist, and TearDown runs even then, hence the null
    // checks.
    if (controller_peer_) rt_.block_on(controller_peer_->close());
    if (host_peer_) rt_.block_on(host_peer_->close());
  }
  DataChannel& host_control() { return *host_channels_[0]; }
  DataChannel& controller_control() { return *controller_peer_->created_data_channels()[0]; }

  struct Both {
    std::expected<HostHandshakeOutcome, HostHandshakeError> host;
    std::expected<SessionAuthorizationKey, ControllerHandshakeError> controller;
  };
  // Runs both halves at the same time and returns both results. Neither can run alone: the host
  // waits for the controller's messages, and the controller waits for the host's answer.
  Both run_both(HostHandshakeConfig host, ControllerHandshakeConfig controller) {
    // The host is spawned first and joined last. Blocking on it before the controller starts would
    // leave it waiting for a HELLO that nobody sends, until its time limit.
    auto host_task = support::spawn(rt_.executor(), run_host_handshake(std::move(host), kHostHandshakeTimeout,
                                                                       host_control(), rt_.blocking_pool()));
    auto c = rt_.block_on(run_controller_handshake(std::move(controller), controller_control()));
    auto h = rt_.block_on(host_task.join());
    return Both{std::move(h.value()), std::move(c)};
  }

  std::shared_ptr<PeerTransport> controller_peer_, host_peer_;
  std::vector<DataChannelPtr> host_channels_;
};

// Five exchanges run one after another over the same channel pair, so each must leave no message
// behind for the next one to read. The order counts too: the second run needs the password that
// the first one spent.
TEST_F(HandshakeOverDataChannel, EachAccessSecretEndsAsItShould) {
  support::ScopedLogCapture logs;
  auto one_time = one_time_secret();
  // One-time password: both derive the same key, with the stage lines in order.
  {
    // A clone goes in because the next block presents the same secret again.
    auto r = run_both(host_config(nullptr), controller_config(one_time.clone(), false));
    ASSERT_TRUE(r.host.has_value()) << diagnostic_form(r.host.error());
    ASSERT_TRUE(r.controller.has_value()) << diagnostic_form(r.controller.error());
    EXPECT_TRUE(same_key(r.host->key, *r.controller));
    EXPECT_FALSE(r.host->manual_approval());
    EXPECT_EQ(r.host->session_id, kSession);
    EXPECT_EQ(r.host->mode, domain::RemoteMode::RequestControl);
    EXPECT_EQ(r.host->capabilities, caps_);
    EXPECT_EQ(r.host->controller_fingerprint, controller_key_.device_id());
    // The whole list is compared, so an extra, absent or reordered stage line fails the test.
    // HELLO and PROVE go out back to back, before the host has answered.
    EXPECT_EQ(logs.sink().texts(kControllerTarget),
              (std::vector<std::string>{"Controller 握手阶段: HELLO 已发送", "Controller 握手阶段: PROVE 已发送",
                                        "Controller 握手阶段: 已收到 Host 响应", "Controller 握手阶段: 认证完成"}));
    // The password is checked before CHALLENGE goes out, so a controller that fails the check gets
    // no challenge.
    EXPECT_EQ(logs.sink().texts(kHostTarget),
              (std::vector<std::string>{"Host 握手阶段: HELLO 已接收", "Host 握手阶段: PROVE 已接收",
                                        "Host 握手阶段: 访问密码校验通过", "Host 握手阶段: CHALLENGE 已发送",
                                        "Host 握手阶段: 认证完成"}));
  }
  // The one-time password is spent: presenting it again is refused as a wrong password.
  {
    logs.sink().clear();
    auto r = run_both(host_config(nullptr), controller_config(std::move(one_time), false));
    ASSERT_FALSE(r.host.has_value());
    EXPECT_EQ(r.host.error(), HostHandshakeError(HK::InvalidOneTimeSecret));
    ASSERT_FALSE(r.controller.has_value());
    EXPECT_EQ(r.controller.error(), ControllerHandshakeError(CK::RemoteOneTimePasswordRejected));
    // The host gives one reason code for a wrong and for a spent password, so the controller
    // cannot tell them apart and its message names both possibilities.
    EXPECT_EQ(display_message(r.controller.error()), "访问密码错误；若使用一次性密码，它可能已过期或已使用");
    EXPECT_EQ(logs.sink().texts(kHostTarget).back(), "Host 握手拒绝: reason_code=invalid_one_time_password");
  }
  // Permanent password.
  {
    // The same verifier serves both kinds of password. The spent one-time password and the refusal
    // just before do not stand in the way of the permanent one.
    auto secret = permanent_secret();
    auto r = run_both(host_config(nullptr), controller_config(std::move(secret), false));
    ASSERT_TRUE(r.host.has_value()) << diagnostic_form(r.host.error());
    ASSERT_TRUE(r.controller.has_value()) << diagnostic_form(r.controller.error());
    EXPECT_TRUE(same_key(r.host->key, *r.controller));
  }
  // Manual approval, approved: the person saw the request as the ticket states it.
  {
    logs.sink().clear();
    auto yes = std::make_shared<TestApproval>(TestApproval::Answer::Approve);
    // There is no shared password here. The controller brings a secret of its own and both halves
    // still have to reach the same key, with the person's decision taking the place of the
    // password check.
    auto r = run_both(host_config(yes), controller_config(manual_approval_secret(), true));
    ASSERT_TRUE(r.host.has_value()) << diagnostic_form(r.host.error());
    ASSERT_TRUE(r.controller.has_value()) << diagnostic_form(r.controller.error());
    EXPECT_TRUE(same_key(r.host->key, *r.controller));
    EXPECT_TRUE(r.host->manual_approval());
    EXPECT_EQ(yes->seen_session, kSession);
    EXPECT_EQ(yes->seen_controller, controller_key_.device_id());
    EXPECT_EQ(yes->seen_mode, domain::RemoteMode::RequestControl);
    EXPECT_EQ(yes->seen_caps, caps_);
    const auto host_lines = logs.sink().texts(kHostTarget);
    EXPECT_EQ(host_lines.at(2), "Host 握手阶段: 手动确认申请已到达");
    EXPECT_EQ(host_lines.at(3), "Host 握手阶段: 连接申请已获被控端确认");
  }
  // Manual approval, refused.
  {
    auto no = std::make_shared<TestApproval>(TestApproval::Answer::Refuse);
    auto r = run_both(host_config(no), controller_config(manual_approval_secret(), true));
    ASSERT_FALSE(r.host.has_value());
    EXPECT_EQ(r.host.error(), HostHandshakeError(HK::ConnectionApprovalRejected));
    ASSERT_FALSE(r.controller.has_value());
    EXPECT_EQ(r.controller.error(), ControllerHandshakeError(CK::RemoteApprovalRejected));
    // The person is asked once. A refusal does not bring up a second card.
    EXPECT_EQ(no->calls, 1);
  }
}

// The permanent password's key is held on both sides (PROVE carries only a proof made with it):
// the whole exchange, transcripts, proof, signatures and the way through the data channel and
// back, frees no buffer that still holds it.
TEST_F(HandshakeOverDataChannel, NoFreedBufferKeepsTheAccessSecret) {
  auto secret = permanent_secret();
  // The key is looked for both as raw bytes and as base64url text, since a buffer used for
  // encoding would hold only the text form.
  const std::vector<std::vector<std::uint8_t>> needles{
      velmar::testing::bytes_of(secret.bytes()), velmar::testing::bytes_of(support::encode_base64url(secret.bytes()))};
  velmar::testing::FreedMemoryProbe probe(needles);
  {
    // The clone is given away while the original stays alive past the check, so only copies made
    // for or during the exchange can be freed within it. The surrounding block matters as well: it
    // destroys the results before the hits are counted.
    auto r = run_both(host_config(nullptr), controller_config(secret.clone(), false));
    ASSERT_TRUE(r.host.has_value()) << diagnostic_form(r.host.error());
    ASSERT_TRUE(r.controller.has_value()) << diagnostic_form(r.controller.error());
  }
  EXPECT_EQ(probe.hits(), 0u) << probe.where();
}

// A time limit that cancels the wait on the real channel loses nothing that comes later.
TEST_F(HandshakeOverDataChannel, ATimedOutWaitLeavesTheChannelUsable) {
  auto cfg = controller_config(one_time_secret(), false);
  // No host half is running, so nothing can answer and the limit is sure to strike. By then HELLO
  // and PROVE are already on their way to the host's end of the channel.
  cfg.time_limit = 200ms;
  auto r = rt_.block_on(run_controller_handshake(std::move(cfg), controller_control()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ControllerHandshakeError(CK::Timeout));
  // The host still finds HELLO and PROVE, and its answer reaches the controller's side.
  auto exchange = [](DataChannel& host, DataChannel& controller) -> support::Awaitable<std::vector<std::string>> {
    // New wrappers are put around the same data channels, after the run that timed out has dropped
    // its own. What arrived in between must therefore be held below the wrapper.
    DataChannelHandshakeChannel h(host), c(controller);
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto next = h.next_text();
      auto m = co_await support::with_timeout(20s, std::move(next));
      // The outer value is empty when the 20 seconds run out, the inner one when the channel has
      // no message to give. Either way the list stays short and the size check after the run
      // reports it.
      if (!m || !*m) co_return seen;
      seen.emplace_back((**m).view());
    }
    auto send = h.send_text(support::SecretBuffer(domain::text_bytes("late answer")));
    const bool sent = co_await std::move(send);
    if (!sent) co_return seen;
    auto next = c.next_text();
    // This is the point of the test: the wait cancelled earlier on this same channel must not
    // swallow the message that arrives now.
    auto m = co_await support::with_timeout(20s, std::move(next));
    if (m && *m) seen.emplace_back((**m).view());
    co_return seen;
  };
  auto seen = rt_.block_on(exchange(host_control(), controller_control()));
  // Two messages from the controller plus the late answer make 3. A smaller number tells how far
  // the exchange came, and the checks by index would be invalid.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Hello>(parse_session_handshake_message(seen[0]).value()));
  EXPECT_TRUE(std::holds_alternative<Prove>(parse_session_handshake_message(seen[1]).value()));
  EXPECT_EQ(seen[2], "late answer");
}

// ------------------------------------------------------------ the host against a script

class HostAgainstScript : public HandshakeFixture {
 public:
  // The fields a scripted controller puts into PROVE before signing it.
  struct ProveInput {
    std::string session_id = kSession;
    support::SecretBuffer secret;
    bool manual = false;
    domain::RemoteMode mode = domain::RemoteMode::RequestControl;
    std::vector<C> caps;
    // Not owned. The key must outlive the call to prove, which dereferences it, so it has to be
    // set first; prove_input points it at the fixture's key.
    const domain::DeviceSigningKey* key = nullptr;
    std::string host_fingerprint;
    std::optional<DtlsBinding> dtls;  // the fixture's unless given
    bool raw_secret = false;          // the secret itself in place of the proof, as PROVE once carried it
  };
  // Starts from exactly what host_context expects. A case then changes one field, and the refusal
  // can be put down to that field.
  ProveInput prove_input(support::SecretBuffer secret) {
    ProveInput in;
    in.secret = std::move(secret);
    in.caps = caps_;
    in.key = &controller_key_;
    in.host_fingerprint = host_key_.device_id();
    return in;
  }
  // A HELLO the host accepts as it stands. It returns a plain struct, so a case can spoil one
  // field before it is serialised.
  Hello hello() {
    return Hello{kHandshakeProtocolVersion, kSession, 1, support::encode_base64url(nonce_),
                 controller_key_.device_id()};
  }
  // A correctly signed PROVE of the input.
  Prove prove(const ProveInput& in) {
    const std::string key_text = device_public_key_text(*in.key);
    auto t = new_prove_transcript(in.session_id, nonce_, in.dtls.value_or(controller_dtls_), in.manual, in.mode,
                                  in.caps, key_text, in.key->device_id(), in.host_fingerprint)
                 .value();
    auto bytes = prove_transcript_bytes(t);
    Prove p;
    p.session_id = in.session_id;
    // Under manual approval the secret itself travels, because the host has no password to check a
    // proof against. With a password only the proof is sent, unless raw_secret asks for the older
    // form.
    std::string secret_text = in.manual || in.raw_secret ? support::encode_base64url(in.secret.bytes())
                                                         : support::encode_base64url(prove_proof(in.secret.bytes(), t));
    p.one_time_secret = support::SecretBuffer::take_string(secret_text);
    p.authentication = in.manual ? AuthenticationMethod::ManualApproval : AuthenticationMethod::Password;
    p.requested_mode = in.mode;
    p.requested_capabilities = in.caps;
    p.controller_public_key = key_text;
    p.controller_fingerprint = in.key->device_id();
    // The transcript does not take in the secret or the proof made with it, so replacing
    // one_time_secret later leaves the signature valid. The cases with a bad secret rely on this
    // to be refused for the secret and not for the signature.
    p.signature = sign_device_message(*in.key, domain::DeviceSignaturePurpose::IdentityProof, bytes.bytes()).value();
    return p;
  }
  // Works only for messages that can be serialised. The empty, oversized and broken payloads below
  // are written as plain strings instead. A Prove is moved in, since it owns its secret buffer.
  static std::string text(SessionHandshakeMessage m) {
    return std::string(serialize_handshake_message(m).value().view());
  }

  struct Run {
    std::expected<HostHandshakeOutcome, HostHandshakeError> result;
    std::vector<std::string> sent;
  };
  // Sends the payloads to a host half and collects what the host answered.
  Run run_host(std::vector<std::string> payloads, remote_control::SharedSecretVerifier verifier,
               SharedConnectionApprovalCallback approval) {
    // Seen from the host, b_to_a is the incoming direction and a_to_b the outgoing one. All
    // payloads are queued before the host starts, so no second task has to play the controller.
    velmar::testing::MemoryHandshakePair pair(rt_.executor());
    for (auto& p : payloads) pair.b_to_a->try_send(std::move(p));
    // Kept as a local because run_host_handshake gets it as an lvalue. It stays alive until
    // block_on returns.
    auto ctx = host_context();
    auto r =
        rt_.block_on(run_host_handshake(ctx, pair.host, std::move(verifier), std::move(approval), rt_.blocking_pool()));
    return Run{std::move(r), pair.host.sent()};
  }
  // A controller of this system, with a password of 16 bytes of 7 or asking for approval, that
  // reads the REJECT as the host's answer to its HELLO and PROVE.
  std::expected<SessionAuthorizationKey, ControllerHandshakeError> controller_reading(Reject sent, bool manual) {
    // The answer is queued before the controller starts. That works because the controller sends
    // HELLO and PROVE without waiting in between and only then reads.
    velmar::testing::MemoryHandshakePair back(rt_.executor());
    back.a_to_b->try_send(text(std::move(sent)));
    auto ctrl = controller(support::SecretBuffer(std::vector<std::uint8_t>(16, 7)), manual);
    return rt_.block_on(run_controller_handshake(ctrl, back.controller));
  }
};

TEST_F(HostAgainstScript, EveryRefusalIsAnsweredWithItsReasonCode) {
  using Script = std::function<std::vector<std::string>(HostAgainstScript&)>;
  // The verdict is Accepted unless a case says otherwise, so an earlier check must cause the
  // refusal. An empty approval means that the host has no one to ask, which differs from a person
  // who refuses.
  struct Case {
    const char* name;
    Script script;
    HostHandshakeError error;
    const char* reason;
    remote_control::SecretVerification verdict = remote_control::SecretVerification::Accepted;
    std::optional<TestApproval::Answer> approval = std::nullopt;
  };
  // The first function edits the input before signing, the second edits the finished messages.
  // With mode View set in the first, the signature is valid and the host refuses the mode itself.
  // Changing the signature text needs the second, since signing would overwrite an earlier change.
  auto with_prove = [](std::function<void(ProveInput&)> before, std::function<void(Hello&, Prove&)> after = {}) {
    return [before, after](HostAgainstScript& s) {
      // 16 bytes of 7 match what FixedVerifier returns on acceptance. The empty functions that
      // cases pass as {} are skipped by the tests around them.
      auto in = s.prove_input(support::SecretBuffer(std::vector<std::uint8_t>(16, 7)));
      if (before) before(in);
      auto h = s.hello();
      auto p = s.prove(in);
      if (after) after(h, p);
      return std::vector<std::string>{text(h), text(std::move(p))};
    };
  };
  // Sends no PROVE, so the host has to refuse on HELLO alone. If it let the bad HELLO pass, it
  // would wait for a second message and end with a timeout instead of the expected error.
  auto hello_only = [](std::function<void(Hello&)> change) {
    return [change](HostAgainstScript& s) {
      auto h = s.hello();
      change(h);
      return std::vector<std::string>{text(h)};
    };
  };
  using V = remote_control::SecretVerification;
  // Declared before the table because one case captures it by reference and runs only in the loop
  // below.
  const auto other_key = key_of(9);
  const std::vector<Case> cases = {
      {"PROVE before HELLO",
       [](HostAgainstScript& s) {
         return std::vector<std::string>{
             text(s.prove(s.prove_input(support::SecretBuffer(std::vector<std::uint8_t>(16, 7)))))};
       },
       HK::ExpectedHello, "authentication_failed"},
      {"empty message", [](HostAgainstScript&) { return std::vector<std::string>{""}; }, HK::EmptyPayload,
       "authentication_failed"},
      {"8193 bytes", [](HostAgainstScript&) { return std::vector<std::string>{std::string(8193, ' ')}; },
       HostHandshakeError::payload_too_large(8193), "authentication_failed"},
      {"not JSON", [](HostAgainstScript&) { return std::vector<std::string>{"{\"type\":\"HELLO\""}; },
       HK::InvalidPayload, "authentication_failed"},
      {"protocol 2", hello_only([](Hello& h) { h.protocol_version = 2; }), HK::InvalidProtocolVersion,
       "protocol_version_mismatch"},
      {"HELLO of another session", hello_only([](Hello& h) { h.session_id = "sess-2"; }), HK::WrongHelloSession,
       "authentication_failed"},
      {"HELLO seq 2", hello_only([](Hello& h) { h.seq = 2; }), HK::InvalidHelloSequence, "authentication_failed"},
      {"HELLO from another controller", hello_only([](Hello& h) { h.device_fingerprint = "ed25519-sha256:other"; }),
       HK::UnexpectedHelloController, "authentication_failed"},
      {"nonce of 15 bytes",
       hello_only([](Hello& h) { h.nonce = support::encode_base64url(std::vector<std::uint8_t>(15, 1)); }),
       HK::InvalidControllerNonce, "authentication_failed"},
      {"nonce not canonical", hello_only([](Hello& h) {
         h.nonce = support::encode_base64url(std::vector<std::uint8_t>(16, 1));
         // 16 bytes are 128 bits and take 22 characters, so the last one holds 2 data bits
         // followed by 4 zero bits. F is 5, or 000101, whose last four bits are not zero. A
         // lenient decoder would still return 16 bytes, and several texts would then stand for one
         // nonce.
         h.nonce.back() = 'F';  // sets the unused trailing bits
       }),
       HK::InvalidControllerNonce, "authentication_failed"},
      {"second HELLO",
       [](HostAgainstScript& s) {
         return std::vector<std::string>{text(s.hello()), text(s.hello())};
       },
       HK::ExpectedProve, "authentication_failed"},
      {"PROVE of another session", with_prove({}, [](Hello&, Prove& p) { p.session_id = "sess-2"; }),
       HK::WrongProveSession, "authentication_failed"},
      {"PROVE seq 3", with_prove({}, [](Hello&, Prove& p) { p.seq = 3; }), HK::InvalidProveSequence,
       "authentication_failed"},
      {"PROVE fingerprint differs", with_prove({}, [](Hello&, Prove& p) { p.controller_fingerprint = "x"; }),
       HK::UnexpectedProveController, "authentication_failed"},
      {"view while the ticket asks for control", with_prove([](ProveInput& in) { in.mode = domain::RemoteMode::View; }),
       HK::UnexpectedMode, "authentication_failed"},
      {"a capability repeated", with_prove([](ProveInput& in) { in.caps.push_back(C::ViewScreen); }),
       HK::UnexpectedCapabilities, "authentication_failed"},
      {"a capability missing", with_prove([](ProveInput& in) { in.caps.pop_back(); }), HK::UnexpectedCapabilities,
       "authentication_failed"},
      {"empty signature and a secret that is not Base64",
       with_prove({},
                  [](Hello&, Prove& p) {
                    // Two defects at once, to pin the order of checks: the empty signature is
                    // reported, so its presence is tested before the secret is decoded.
                    p.signature.clear();
                    std::string bad = "***";
                    p.one_time_secret = support::SecretBuffer::take_string(bad);
                  }),
       HK::MissingProveSignature, "authentication_failed"},
      {"secret not Base64",
       with_prove({},
                  [](Hello&, Prove& p) {
                    // Text that cannot be decoded is answered like a wrong password. Text that
                    // decodes to the wrong size, as in the next case, gets the general code
                    // instead.
                    std::string bad = "not base64!";
                    p.one_time_secret = support::SecretBuffer::take_string(bad);
                  }),
       HK::InvalidOneTimeSecret, "invalid_one_time_password"},
      {"secret of 12 bytes",
       with_prove({},
                  [](Hello&, Prove& p) {
                    std::string short_text = support::encode_base64url(std::vector<std::uint8_t>(12, 7));
                    p.one_time_secret = support::SecretBuffer::take_string(short_text);
                  }),
       HK::SecretInvalid, "authentication_failed"},
      // The secret itself, as PROVE carried it before it carried a proof: refused by its size.
      {"a one-time secret in place of the proof", with_prove([](ProveInput& in) { in.raw_secret = true; }),
       HK::SecretInvalid, "authentication_failed"},
      {"key of another device than the fingerprint",
       with_prove({}, [&other_key](Hello&, Prove& p) { p.controller_public_key = device_public_key_text(other_key); }),
       HostHandshakeError::device_signature(domain::DeviceSignatureError::FingerprintMismatch),
       "authentication_failed"},
      {"signature tampered",
       with_prove({}, [](Hello&, Prove& p) { p.signature[0] = p.signature[0] == 'A' ? 'B' : 'A'; }),
       HostHandshakeError::handshake_signature(
           HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::InvalidSignature)),
       "authentication_failed"},
      // Signed over the connection the controller sees: a relay with its own certificate
      // stands between, and the host sees another.
      {"signed over another connection", with_prove([](ProveInput& in) { in.dtls = binding(0xEE, 0xD2); }),
       HostHandshakeError::handshake_signature(
           HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::InvalidSignature)),
       "authentication_failed"},
      {"signed for another host", with_prove([](ProveInput& in) { in.host_fingerprint = "ed25519-sha256:elsewhere"; }),
       HostHandshakeError::handshake_signature(
           HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::InvalidSignature)),
       "authentication_failed"},
      {"wrong password", with_prove({}), HK::InvalidOneTimeSecret, "invalid_one_time_password", V::Rejected},
      {"verifier unavailable", with_prove({}), HK::SecretVerifierUnavailable, "authentication_unavailable",
       V::Unavailable},
      {"manual approval without a window", with_prove([](ProveInput& in) { in.manual = true; }),
       HK::ConnectionApprovalUnavailable, "approval_unavailable"},
      {"manual approval refused", with_prove([](ProveInput& in) { in.manual = true; }), HK::ConnectionApprovalRejected,
       "host_rejected", V::Accepted, TestApproval::Answer::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null unless the case names an answer, which is how the case without a window gets a
    // host that cannot ask anyone.
    SharedConnectionApprovalCallback approval;
    if (c.approval) approval = std::make_shared<TestApproval>(*c.approval);
    // Each case gets its own channel, context and verifier, so no refusal can affect a later case.
    auto run = run_host(c.script(*this), std::make_shared<FixedVerifier>(c.verdict), approval);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), c.error) << diagnostic_form(run.result.error());
    // One answer, also under manual approval: the host says nothing while its person decides.
    std::vector<SessionHandshakeMessage> answers;
    for (const auto& text : run.sent) answers.push_back(parse_session_handshake_message(text).value());
    ASSERT_EQ(answers.size(), 1u);
    const auto& reject = answers[0];
    ASSERT_TRUE(std::holds_alternative<Reject>(reject));
    // The REJECT names the host's own session even where HELLO or PROVE named sess-2, so nothing
    // the peer sent is echoed in this field.
    EXPECT_EQ(std::get<Reject>(reject).session_id, kSession);
    EXPECT_EQ(std::get<Reject>(reject).seq, 1u);
    EXPECT_EQ(std::get<Reject>(reject).reason_code, c.reason);
  }
}

// A door as the host's listener keeps one, scripted: what it answers once the controller's id is
// proven and once its proof has passed, and a host taken by another start while the card is up.
class ScriptedDoor final : public HostDoorPass {
 public:
  // Empty lets the controller through at that step, and a value refuses it there. The first is
  // asked when the id is proven, the second after the proof has passed.
  std::optional<HostRefusal> at_proven, at_admit;
  bool taken = false;
  std::vector<std::string> proven_ids;
  std::vector<CardEnd> cards;
  bool judged = false, admitted = false;

  support::Awaitable<std::optional<HostRefusal>> proven(std::string id, AuthenticationMethod) override {
    // The ids are collected in a list and not as a flag, so a test can see both which id was
    // passed and that it was passed once.
    proven_ids.push_back(std::move(id));
    co_return at_proven;
  }
  void proof_judged() override { judged = true; }
  support::Awaitable<std::optional<HostRefusal>> admit(AuthenticationMethod) override {
    admitted = true;
    co_return at_admit;
  }
  support::Awaitable<void> taken_by_another() override {
    // The host waits on this beside the person's answer. When taken is set it completes at once
    // and ends the wait; otherwise the 24 hours keep it from being the one that finishes first.
    if (!taken) co_await support::sleep_for(24h);
  }
  void card_ended(CardEnd how) override { cards.push_back(how); }
};

// The card ran out: the person never answered within its minute.
class RunOutApproval final : public ConnectionApprovalCallback {
 public:
  // A bare false reads as a refusal by the person. Only the richer answer below can say that time
  // ran out, which the host reports as ConnectionApprovalTimedOut with the detail
  // approval_timeout.
  support::Awaitable<bool> request_approval(std::string, std::string, domain::RemoteMode,
                                            std::vector<domain::RemoteCapability>) override {
    co_return false;
  }
  support::Awaitable<ApprovalAnswer> request_approval_outcome(std::string, std::string, domain::RemoteMode,
                                                              std::vector<domain::RemoteCapability>) override {
    co_return ApprovalAnswer{ApprovalOutcome::TimedOut};
  }
};

// Every refusal the host's door and its person add goes out as one of the six reason codes every
// controller knows, the nearest in meaning, with the finer reason and the wait in members a
// controller that knows only the six skips; ours reads them and says what the host meant. The
// door is asked only once the controller's signature has proved its id, and a kept-out proof
// never reaches the verifier.
TEST_F(HostAgainstScript, RefusalsSpeakTheSixCodesAndTellOursMore) {
  using O = std::optional<HostRefusal>;
  // Filled in by position, so a new field must be added at the same place in each entry. An empty
  // optional means that the member must be absent from the REJECT, not that it goes unchecked.
  struct Case {
    const char* name;
    bool manual;
    O at_proven, at_admit;
    bool taken = false, runs_out = false;
    HK error;
    std::string code;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> wait;
    std::optional<std::string> paused_for;
    // 1 only where a password proof is judged. It is 0 when the door refuses at the proven step,
    // and 0 under manual approval, where there is no proof to check.
    int verifier_calls;
    std::string six_codes_read, ours_read;
  };
  const std::string busy = "被控端正在进行其他远程会话，请稍后再试";
  // A busy host goes out under two codes. A password request gets authentication_unavailable and a
  // request for approval gets host_rejected, so a controller that skips the detail still shows a
  // sentence that fits what its user did.
  const std::string rejected = "被控端拒绝了连接申请或未在规定时间内确认";
  const std::string unavailable = "远端暂时无法验证访问密码";
  // In the first entry the door holds back for 42 seconds after wrong passwords. The REJECT then
  // carries authentication_unavailable, host_paused, 42 and wrong_passwords. A reader of the code
  // alone shows the general sentence, while ours names the cause and the 42 seconds.
  const std::vector<Case> cases = {
      {"a pause after wrong passwords",
       false,
       HostRefusal{HK::HeldBack, 42s, PauseCause::WrongPasswords},
       {},
       false,
       false,
       HK::HeldBack,
       "authentication_unavailable",
       "host_paused",
       42,
       "wrong_passwords",
       0,
       unavailable,
       "被控端因访问密码错误次数过多，暂停接受新设备的连接，请 42 秒后再试"},
      {"a pause after unfinished requests",
       true,
       HostRefusal{HK::HeldBack, 30s, PauseCause::UnfinishedRequests},
       {},
       false,
       false,
       HK::HeldBack,
       "authentication_unavailable",
       "host_paused",
       30,
       "unfinished_requests",
       0,
       unavailable,
       "被控端因未完成验证的连接请求过多，暂停接受新设备的连接，请 30 秒后再试"},
      {"the device's rest after its last card",
       true,
       HostRefusal{HK::ApprovalHeldBack, 20s},
       {},
       false,
       false,
       HK::ApprovalHeldBack,
       "host_rejected",
       "approval_cooldown",
       20,
       std::nullopt,
       0,
       rejected,
       "被控端暂不接受新的连接申请，请 20 秒后再试"},
      {"a password while the host is busy",
       false,
       HostRefusal{HK::HostBusy},
       {},
       false,
       false,
       HK::HostBusy,
       "authentication_unavailable",
       "host_busy",
       std::nullopt,
       std::nullopt,
       0,
       unavailable,
       busy},
      {"a request for approval while the host is busy",
       true,
       HostRefusal{HK::ApprovalHostBusy},
       {},
       false,
       false,
       HK::ApprovalHostBusy,
       "host_rejected",
       "host_busy",
       std::nullopt,
       std::nullopt,
       0,
       rejected,
       busy},
      {"a good password, the host taken meanwhile",
       false,
       {},
       HostRefusal{HK::HostBusy},
       false,
       false,
       HK::HostBusy,
       "authentication_unavailable",
       "host_busy",
       std::nullopt,
       std::nullopt,
       1,
       unavailable,
       busy},
      {"the card taken down for another session",
       true,
       {},
       {},
       true,
       false,
       HK::ApprovalHostBusy,
       "host_rejected",
       "host_busy",
       std::nullopt,
       std::nullopt,
       0,
       rejected,
       busy},
      {"the card ran out",
       true,
       {},
       {},
       false,
       true,
       HK::ConnectionApprovalTimedOut,
       "host_rejected",
       "approval_timeout",
       std::nullopt,
       std::nullopt,
       0,
       rejected,
       "被控端未在规定时间内确认连接申请"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Counting final : remote_control::SecretVerifier {
      remote_control::ProofVerification verify_proof(std::span<const std::uint8_t>,
                                                     std::span<const std::uint8_t>) override {
        ++calls;
        return {remote_control::SecretVerification::Accepted, support::SecretBuffer(std::vector<std::uint8_t>(16, 7))};
      }
      // Atomic because the host half gets a blocking pool to work with, so the call may happen on
      // a thread other than the one that reads the count.
      std::atomic<int> calls{0};
    };
    auto verifier = std::make_shared<Counting>();
    auto door = std::make_shared<ScriptedDoor>();
    door->at_proven = c.at_proven;
    door->at_admit = c.at_admit;
    door->taken = c.taken;
    // The person does not answer by default. Under manual approval only the door or the expired
    // card can then end the wait, and a host that overlooks them runs into the 20 second guard.
    SharedConnectionApprovalCallback approval = std::make_shared<TestApproval>(TestApproval::Answer::Never);
    if (c.runs_out) approval = std::make_shared<RunOutApproval>();
    velmar::testing::MemoryHandshakePair pair(rt_.executor());
    auto in = prove_input(support::SecretBuffer(std::vector<std::uint8_t>(c.manual ? 26 : 16, 7)));
    in.manual = c.manual;
    pair.b_to_a->try_send(text(hello()));
    pair.b_to_a->try_send(text(prove(in)));
    auto ctx = host_context();
    // The door is an optional part of the context. The other tests leave it unset, and their
    // handshakes run without these extra questions.
    ctx.door = door;
    auto r = rt_.block_on(
        support::with_timeout(20s, run_host_handshake(ctx, pair.host, verifier, approval, rt_.blocking_pool())));
    // There are two layers of result: the outer one fails when the guard's 20 seconds pass, the
    // inner one holds the outcome of the handshake. The outer must be checked first, as the inner
    // does not exist otherwise.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), c.error) << diagnostic_form(r->error());
    // Exactly one entry: the door is told the signed id once, also in the cases where it refuses
    // only later or where the card ends the request.
    EXPECT_EQ(door->proven_ids, std::vector<std::string>{controller_key_.device_id()});
    EXPECT_EQ(verifier->calls, c.verifier_calls);
    ASSERT_EQ(pair.host.sent().size(), 1u);
    auto reject = std::get<Reject>(parse_session_handshake_message(pair.host.sent()[0]).value());
    EXPECT_EQ(reject.reason_code, c.code);
    EXPECT_EQ(reject.reason_detail, c.detail);
    EXPECT_EQ(reject.retry_after_seconds, c.wait);
    EXPECT_EQ(reject.paused_for, c.paused_for);
    // The same REJECT before a controller of this system, and before one that knows only the six
    // codes (the REJECT without the members it skips).
    const auto read = [&](Reject sent) {
      auto answered = controller_reading(std::move(sent), c.manual);
      // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
      // in a lambda that returns a string. The empty string below then fails the comparison
      // without reading an error that is not there.
      EXPECT_FALSE(answered.has_value());
      return answered ? std::string() : display_message(answered.error());
    };
    EXPECT_EQ(read(reject), c.ours_read);
    // Only the first three members are given, so detail, wait and cause stay empty, just as they
    // would for a reader that skips them.
    EXPECT_EQ(read(Reject{reject.session_id, reject.seq, reject.reason_code}), c.six_codes_read);
  }
}

// A wait the host names is held to what a host can mean: the longest pause, the rest of a card.
TEST_F(HostAgainstScript, AHostileHostCannotAskForYears) {
  // The cap follows from the detail and not from the reason code, which is the same in both
  // rounds: 900 seconds for a pause, 60 for the rest after a card.
  for (const auto& [detail, shown] : std::vector<std::pair<std::string, std::string>>{
           {"host_paused", "请 900 秒后再试"}, {"approval_cooldown", "请 60 秒后再试"}}) {
    SCOPED_TRACE(detail);
    auto answered =
        controller_reading(Reject{kSession, 1, "authentication_unavailable", 18446744073709551615ull, detail}, false);
    ASSERT_FALSE(answered.has_value());
    EXPECT_NE(display_message(answered.error()).find(shown), std::string::npos) << display_message(answered.error());
  }
}

TEST_F(HostAgainstScript, CapabilitiesInAnotherOrderAreAccepted) {
  auto in = prove_input(support::SecretBuffer(std::vector<std::uint8_t>(16, 7)));
  // Reversed before signing, so the signature covers the new order. The host has to compare the
  // capabilities as a set, while the repeated and the left-out capability above are still refused.
  std::reverse(in.caps.begin(), in.caps.end());
  auto run = run_host({text(hello()), text(prove(in))},
                      std::make_shared<FixedVerifier>(remote_control::SecretVerification::Accepted), nullptr);
  ASSERT_TRUE(run.result.has_value()) << diagnostic_form(run.result.error());
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Challenge>(parse_session_handshake_message(run.sent[0]).value()));
}

TEST_F(HostAgainstScript, AClosedChannelEndsTheHandshakeWithItsOwnError) {
  velmar::testing::MemoryHandshakePair pair(rt_.executor());
  pair.b_to_a->try_send(text(hello()));
  // HELLO is already queued and is still read, so the close is met in the wait for PROVE. There it
  // counts as a lost channel; the same close while a card is up counts as the controller leaving,
  // as the next test shows.
  pair.host.close();
  auto ctx = host_context();
  auto r = rt_.block_on(run_host_handshake(ctx, pair.host, verifier_, nullptr, rt_.blocking_pool()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HostHandshakeError(HK::ChannelUnavailable));
}

// While the card is up the controller has nothing to say: a controller that goes away ends the
// wait as what it is (not a failed authentication), and one that speaks out of turn ends it as
// a message the host cannot take.
TEST_F(HostAgainstScript, WhileTheCardIsUpTheControllerSaysNothing) {
  for (const bool speaks : {false, true}) {
    SCOPED_TRACE(speaks ? "speaks" : "goes away");
    support::ScopedLogCapture capture;
    velmar::testing::MemoryHandshakePair pair(rt_.executor());
    // A complete, correctly signed request is needed, since the host puts up the card only after
    // PROVE has passed its checks.
    auto in = prove_input(support::SecretBuffer(std::vector<std::uint8_t>(26, 'm')));
    in.manual = true;
    pair.b_to_a->try_send(text(hello()));
    pair.b_to_a->try_send(text(prove(in)));
    if (speaks)
      pair.b_to_a->try_send(text(hello()));
    else
      pair.host.close();  // what was queued is still read
    auto ctx = host_context();
    auto never = std::make_shared<TestApproval>(TestApproval::Answer::Never);
    auto r = rt_.block_on(
        support::with_timeout(20s, run_host_handshake(ctx, pair.host, verifier_, never, rt_.blocking_pool())));
    ASSERT_TRUE(r.has_value()) << "the wait went on";
    ASSERT_FALSE(r->has_value());
    // Proves that the card was really up. Without it, a refusal before the person was asked could
    // pass for the behaviour tested here.
    EXPECT_EQ(never->calls, 1);
    EXPECT_EQ(r->error(), HostHandshakeError(speaks ? HK::InvalidPayload : HK::ControllerLeft));
    EXPECT_EQ(capture.sink().texts("velmar_lib::remote_control::host_handshake").back(),
              speaks ? "Host 握手拒绝: reason_code=authentication_failed"
                     : "Host 握手拒绝: reason_code=authentication_failed detail=controller_left");
    // One REJECT is recorded in both rounds, even where the channel was closed before the host
    // started.
    ASSERT_EQ(pair.host.sent().size(), 1u);
    const auto reject = std::get<Reject>(parse_session_handshake_message(pair.host.sent()[0]).value());
    EXPECT_EQ(reject.reason_code, "authentication_failed");
    // Both rounds share the reason code, and only the detail sets them apart. A message out of
    // turn carries none, so the controller is told just that authentication failed.
    EXPECT_EQ(reject.reason_detail, speaks ? std::nullopt : std::optional<std::string>("controller_left"));
  }
}

TEST_F(HostAgainstScript, EverySessionDrawsItsOwnHostNonce) {
  // Two draws must differ, because a repeated host nonce would let parts of one session's exchange
  // fit another.
  EXPECT_NE(fresh_host_nonce().view(), fresh_host_nonce().view());
  EXPECT_EQ(fresh_host_nonce().size(), kHostNonceBytes);
}

// ------------------------------------------------------------ silence

TEST_F(HandshakeFixture, SilenceEndsInTheTimeLimit) {
  // Timers follow this clock from here on, so limits that last minutes pass in a short real time.
  // It has to exist before the handshakes start their timers.
  support::VirtualTime vt;
  auto advance_until = [&vt](auto& task, support::SteadyClock::duration step) {
    // Time moves in small steps with a short real pause after each, so the runtime's threads can
    // react and start their next timer. With 5 second steps the bound is 10000 virtual seconds,
    // reached after at least 4 real ones, so a task that hangs still ends the loop.
    for (int i = 0; i < 2000 && !task.finished(); ++i) {
      vt.advance(step);
      std::this_thread::sleep_for(2ms);
    }
  };
  // A host whose controller never speaks, and one whose person at the host never decides.
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    velmar::testing::MemoryHandshakePair pair(rt_.executor());
    if (manual) {
      pair.b_to_a->try_send(
          std::string(serialize_handshake_message(
                          Hello{1, kSession, 1, support::encode_base64url(nonce_), controller_key_.device_id()})
                          .value()
                          .view()));
    }
    auto ctx = host_context();
    auto never = std::make_shared<TestApproval>(TestApproval::Answer::Never);
    // Spawned and not run with block_on, because this thread has to keep moving the clock while
    // the host waits.
    auto host =
        support::spawn(rt_.executor(), run_host_handshake(ctx, pair.host, verifier_, never, rt_.blocking_pool()));
    advance_until(host, 5s);
    // Must hold before the join. Virtual time stands still once the loop is over, so joining a
    // task that is still waiting would block for good.
    ASSERT_TRUE(host.finished());
    auto h = rt_.block_on(host.join()).value();
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), HostHandshakeError(HK::Timeout));
    EXPECT_EQ(display_message(h.error()), "握手执行超时");
    // A timeout is not silent towards the controller: the last thing the host sends is a REJECT
    // with the general code.
    auto reject = parse_session_handshake_message(pair.host.sent().back()).value();
    EXPECT_EQ(std::get<Reject>(reject).reason_code, "authentication_failed");
  }
  // A controller whose host never answers.
  velmar::testing::MemoryHandshakePair quiet(rt_.executor());
  auto p = controller(one_time_secret(), false);
  auto ctrl = support::spawn(rt_.executor(), run_controller_handshake(p, quiet.controller));
  advance_until(ctrl, 5s);
  ASSERT_TRUE(ctrl.finished());
  auto c = rt_.block_on(ctrl.join()).value();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), ControllerHandshakeError(CK::Timeout));
  // The controller sends PROVE without waiting for a reply to HELLO, so both are out although the
  // host said nothing. A count of 1 would mean that it had begun to wait in between.
  EXPECT_EQ(quiet.controller.sent().size(), 2u);  // HELLO and PROVE went out
}

}  // namespace
}  // namespace velmar::remote_control
