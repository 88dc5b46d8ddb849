/*
 * Runs the host and controller halves of the session handshake against each other over an
 * in-memory channel pair, and checks both results as well as the last message the host sent. The
 * fixture owns the runtime, keys, clock, password services and channels, and builds both halves
 * from the same session, mode and capability list, so a test changes just the input it is about.
 * run_both starts the host as a task, drives the controller on the test thread, then joins the
 * host. The time limit test does the same steps by hand under virtual time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "remote_control/controller_handshake.hpp"
#include "remote_control/host_handshake.hpp"
#include "services/secret_verifier.hpp"
#include "support/base64url.hpp"
#include "testing/memory_handshake_channel.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using C = RemoteCapability;
using HK = HostHandshakeError::Kind;
using CK = ControllerHandshakeError::Kind;

DeviceSigningKey key_of(std::uint8_t fill) {
  // A seed of 32 equal bytes gives each fill value a repeatable key pair: 1 is the controller, 2
  // the host and 3 the stranger in the wrong-host test.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return DeviceSigningKey::from_seed(seed).value();
}

// Plays the person at the host, with an answer fixed at construction. It records what it was
// asked, and the test reads the records after the host task has been joined, so no lock is needed.
class TestApproval final : public ConnectionApproval {
 public:
  enum class Answer { Approve, Refuse, Never };
  explicit TestApproval(Answer a) : answer_(a) {}
  support::Awaitable<bool> request_approval(std::string session_id, std::string controller, RemoteMode mode,
                                            std::vector<RemoteCapability> caps) override {
    seen_session = session_id;
    seen_controller = controller;
    seen_mode = mode;
    seen_caps = caps;
    // A 24-hour sleep leaves the request open far beyond the 75 s a manual controller waits.
    if (answer_ == Answer::Never) {
      co_await support::sleep_for(24h);
      co_return false;
    }
    co_return answer_ == Answer::Approve;
  }
  std::string seen_session, seen_controller;
  // Starts at a mode the fixture does not use, so a check for RequestControl can pass only if
  // request_approval really ran.
  RemoteMode seen_mode = RemoteMode::FullControl;
  std::vector<RemoteCapability> seen_caps;

 private:
  Answer answer_;
};

class HandshakeTest : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "sess-1";
  // Declaration order matters from here on: pair_ takes this runtime's executor, and one_time_
  // needs host_key_ and clock_. Destruction runs in reverse, so the channels go before the
  // runtime.
  support::Runtime rt_{2};
  DeviceSigningKey host_key_ = key_of(2);
  DeviceSigningKey controller_key_ = key_of(1);
  std::vector<C> caps_ = default_capabilities(RemoteMode::RequestControl, true);
  // The one-time password service takes its time from this clock, and no test here moves it, so a
  // password cannot run out between being derived and being checked.
  support::ManualWallClock clock_ = support::ManualWallClock::at_unix_seconds(1'000'000);
  services::SharedOneTimePasswordService one_time_ =
      std::make_shared<services::OneTimePasswordService>(host_key_.device_id(), clock_);
  services::SharedPermanentAccessPasswordService permanent_ =
      std::make_shared<services::PermanentAccessPasswordService>(host_key_.device_id());
  // Shares both services with the fixture, so a permanent password set through permanent_ in a
  // test is the one the host checks against.
  services::SharedSecretVerifier verifier_ = std::make_shared<services::HostSecretVerifier>(one_time_, permanent_);
  testing::MemoryHandshakePair pair_{rt_.executor()};
  std::vector<std::uint8_t> nonce_ = std::vector<std::uint8_t>(24, 0xC1);

  // The signing key is cloned because the context takes one over, while the fixture still needs
  // its own for later contexts. Refused inputs make value() throw, which fails the test.
  HostHandshakeContext host_context(std::chrono::steady_clock::duration timeout = kHostHandshakeTimeout) {
    return new_host_handshake_context(kSession, controller_key_.device_id(), host_key_.device_id(), host_key_.clone(),
                                      fresh_host_nonce(), RemoteMode::RequestControl, caps_, timeout)
        .value();
  }
  // A given expected_host replaces both the host id and the host public key the controller relies
  // on, so the two stay consistent with each other. Null means the real host.
  PreparedControllerHandshake controller(support::SecretBuffer secret, bool manual,
                                         const DeviceSigningKey* expected_host = nullptr) {
    const auto& host = expected_host ? *expected_host : host_key_;
    return prepare_controller_handshake(ControllerHandshakeInputs{
                                            kSession, controller_key_.device_id(), host.device_id(),
                                            controller_key_.clone(), host.device_public_key(),
                                            support::SecretBuffer(nonce_), std::move(secret), manual,
                                            RemoteMode::RequestControl, caps_})
        .value();
  }
  // Reads the current password from the same service the verifier uses and derives the secret for
  // the host's device id, which is how both sides reach the same bytes. The result is a plain copy
  // so that a test can alter it.
  std::vector<std::uint8_t> one_time_secret() {
    auto view = services::current_one_time_password_blocking(*one_time_).value();
    auto s = services::derive_one_time_secret(view.password, host_key_.device_id()).value();
    return {s.bytes().begin(), s.bytes().end()};
  }

  struct Both {
    std::expected<HostHandshakeOutcome, HostHandshakeError> host;
    std::expected<SessionAuthorizationKey, ControllerHandshakeError> controller;
  };
  // The host has to be spawned first, because block_on holds this thread until the controller
  // ends. A temporary passed as p lives until this call returns, which is after both halves have
  // finished.
  Both run_both(const HostHandshakeContext& ctx, const PreparedControllerHandshake& p, ConnectionApproval* approval) {
    auto host = support::spawn(rt_.executor(), run_host_handshake(ctx, pair_.host, verifier_, approval, rt_.blocking_pool()));
    auto c = rt_.block_on(run_controller_handshake(p, pair_.controller));
    auto h = rt_.block_on(host.join());
    // The value() here unwraps the join result of the task; the handshake's own success or error
    // stays inside it.
    return Both{std::move(h.value()), std::move(c)};
  }
  static bool same_key(const SessionAuthorizationKey& a, const SessionAuthorizationKey& b) {
    // Passing both end iterators makes keys of different length compare unequal instead of reading
    // past the shorter one.
    return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
  }
  // The reason code of the REJECT the host sent last.
  std::string last_reject() {
    // Needs at least one sent message. If the last one is not a REJECT, std::get throws and the
    // test fails.
    auto m = parse_session_handshake_message(pair_.host.sent().back()).value();
    return std::get<Reject>(m).reason_code;
  }
};

TEST_F(HandshakeTest, OneTimePasswordAuthenticatesBothSides) {
  auto ctx = host_context();
  auto r = run_both(ctx, controller(support::SecretBuffer(one_time_secret()), false), nullptr);
  ASSERT_TRUE(r.host.has_value()) << diagnostic_form(r.host.error());
  ASSERT_TRUE(r.controller.has_value()) << diagnostic_form(r.controller.error());
  EXPECT_TRUE(same_key(r.host->key, *r.controller));
  EXPECT_FALSE(r.host->manual_approval());
  EXPECT_EQ(r.host->capabilities, caps_);
  EXPECT_EQ(r.host->controller_fingerprint, controller_key_.device_id());
}

TEST_F(HandshakeTest, PermanentPasswordAuthenticates) {
  // The derived key is put into the service under its lock before the handshake starts, and the
  // controller gets a clone of the same key as its secret.
  auto key = services::hash_permanent_access_password("correct horse battery", host_key_.device_id()).value();
  **permanent_->key().lock() = key.clone();
  auto ctx = host_context();
  auto r = run_both(ctx, controller(key.clone(), false), nullptr);
  ASSERT_TRUE(r.host.has_value()) << diagnostic_form(r.host.error());
  ASSERT_TRUE(r.controller.has_value()) << diagnostic_form(r.controller.error());
  EXPECT_TRUE(same_key(r.host->key, *r.controller));
}

TEST_F(HandshakeTest, WrongPasswordIsRefusedWithItsReason) {
  auto wrong = one_time_secret();
  // Flipping all eight bits changes the byte whatever its value, for example 0x3A becomes 0xC5,
  // and the length stays the same, so just the content is wrong.
  wrong[0] ^= 0xFF;
  auto ctx = host_context();
  auto r = run_both(ctx, controller(support::SecretBuffer(wrong), false), nullptr);
  ASSERT_FALSE(r.host.has_value());
  EXPECT_EQ(r.host.error(), HostHandshakeError(HK::InvalidOneTimeSecret));
  EXPECT_EQ(last_reject(), "invalid_one_time_password");
  ASSERT_FALSE(r.controller.has_value());
  EXPECT_EQ(r.controller.error(), ControllerHandshakeError(CK::RemoteOneTimePasswordRejected));
}

TEST_F(HandshakeTest, ManualApprovalApprovedAndRefused) {
  {
    TestApproval yes(TestApproval::Answer::Approve);
    auto ctx = host_context();
    auto r = run_both(ctx, controller(manual_approval_secret(), true), &yes);
    ASSERT_TRUE(r.host.has_value()) << diagnostic_form(r.host.error());
    ASSERT_TRUE(r.controller.has_value()) << diagnostic_form(r.controller.error());
    EXPECT_TRUE(same_key(r.host->key, *r.controller));
    EXPECT_TRUE(r.host->manual_approval());
    EXPECT_EQ(yes.seen_session, kSession);
    EXPECT_EQ(yes.seen_controller, controller_key_.device_id());
    EXPECT_EQ(yes.seen_mode, RemoteMode::RequestControl);
    EXPECT_EQ(yes.seen_caps, caps_);
    // A controller prepared for manual approval carries a limit of 75 s, enough for a person to
    // answer.
    EXPECT_EQ(controller(manual_approval_secret(), true).timeout, std::chrono::steady_clock::duration(75s));
  }
  // An empty answer means the host gets no approval object at all, which must be reported as
  // unavailable and not as a refusal. The reason is the text on the wire, from which the
  // controller derives its own error.
  struct Case {
    std::optional<TestApproval::Answer> answer;
    HK host;
    const char* reason;
    CK ctrl;
  };
  for (const auto& c : {Case{TestApproval::Answer::Refuse, HK::ConnectionApprovalRejected, "host_rejected",
                             CK::RemoteApprovalRejected},
                        Case{std::nullopt, HK::ConnectionApprovalUnavailable, "approval_unavailable",
                             CK::RemoteApprovalUnavailable}}) {
    // Each case has its own channels, so no message of the case before can be read by mistake or
    // end up as the last one sent.
    testing::MemoryHandshakePair pair(rt_.executor());
    std::optional<TestApproval> approval;
    if (c.answer) approval.emplace(*c.answer);
    auto ctx = host_context();
    auto host = support::spawn(rt_.executor(), run_host_handshake(ctx, pair.host, verifier_,
                                                                  approval ? &*approval : nullptr, rt_.blocking_pool()));
    auto ctrl = rt_.block_on(run_controller_handshake(controller(manual_approval_secret(), true), pair.controller));
    auto h = rt_.block_on(host.join()).value();
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), HostHandshakeError(c.host));
    EXPECT_EQ(std::get<Reject>(parse_session_handshake_message(pair.host.sent().back()).value()).reason_code, c.reason);
    ASSERT_FALSE(ctrl.has_value());
    EXPECT_EQ(ctrl.error(), ControllerHandshakeError(c.ctrl));
  }
}

TEST_F(HandshakeTest, ControllerRefusesAHostOtherThanTheTicketNames) {
  // The host answers with its own (valid) key, but the ticket named another host.
  auto forged_key = key_of(3);
  auto ctx = host_context();
  // The password is right and just the expected host differs, so the failure comes from the
  // identity check and not from the secret.
  auto r = run_both(ctx, controller(support::SecretBuffer(one_time_secret()), false, &forged_key), nullptr);
  // The host saw a PROVE for another host fingerprint, so its signature check fails.
  ASSERT_FALSE(r.host.has_value());
  ASSERT_FALSE(r.controller.has_value());
  EXPECT_EQ(r.controller.error(), ControllerHandshakeError(CK::RemoteAuthenticationRejected));
}

TEST_F(HandshakeTest, SilenceEndsInTheTimeLimit) {
  // Created before the host starts, so that the handshake's timer counts in virtual time and the
  // test need not wait for the real limit.
  support::VirtualTime vt;
  auto ctx = host_context();
  auto host = support::spawn(rt_.executor(), run_host_handshake(ctx, pair_.host, verifier_, nullptr, rt_.blocking_pool()));
  // The host may not have set its timer yet when time first moves, so the step is repeated. The 5
  // ms of real sleep lets the runtime threads work, and 400 rounds cap the wait at about 2 s.
  for (int i = 0; i < 400 && !host.finished(); ++i) {
    vt.advance(76s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(host.finished());
  auto h = rt_.block_on(host.join()).value();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), HostHandshakeError(HK::Timeout));
  EXPECT_EQ(display_message(h.error()), "握手执行超时");
  // The peer is told just a general reason, while the local error names the timeout.
  EXPECT_EQ(last_reject(), "authentication_failed");

  // A controller whose host never answers.
  testing::MemoryHandshakePair quiet(rt_.executor());
  // Kept in a variable because the spawned task runs on after the statement that starts it.
  auto p = controller(support::SecretBuffer(one_time_secret()), false);
  auto ctrl = support::spawn(rt_.executor(), run_controller_handshake(p, quiet.controller));
  for (int i = 0; i < 400 && !ctrl.finished(); ++i) {
    vt.advance(31s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(ctrl.finished());
  auto c = rt_.block_on(ctrl.join()).value();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), ControllerHandshakeError(CK::Timeout));
}

}  // namespace
}  // namespace velmar::remote_control
