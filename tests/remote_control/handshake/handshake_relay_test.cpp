// A signaling relay in the middle of a real loopback pair: it answers each side with a peer
// connection (and so a certificate) of its own and copies the control channel across. Bound to
// the DTLS connection, neither side's signature holds on the other's connection.
#include <mutex>

#include <gtest/gtest.h>

#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "remote_control/transport/transport_peer_fixture.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/permanent_access_password.hpp"
#include "services/session_binding.hpp"
#include "support/base64url.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using HK = HostHandshakeError::Kind;
using CK = ControllerHandshakeError::Kind;

domain::DeviceSigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return domain::DeviceSigningKey::from_seed(seed).value();
}

// What crossed the relay, each way.
struct Copied {
  std::mutex mutex;
  std::vector<std::string> to_host, to_controller;
};

// Copies every message of `from` onto `to` until `from` ends.
support::Awaitable<void> pump(DataChannelPtr from, DataChannelPtr to, std::shared_ptr<Copied> copied, bool to_host) {
  while (auto ev = co_await from->next_event()) {
    if (ev->kind != DataChannelEvent::Kind::Message) continue;
    std::string text(ev->payload.begin(), ev->payload.end());
    {
      std::lock_guard lock(copied->mutex);
      (to_host ? copied->to_host : copied->to_controller).push_back(text);
    }
    auto sent = co_await to->send_text(std::move(text));
    if (!sent) co_return;
  }
}

class RelayedHandshake : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "sess-relay";
  void SetUp() override {
    controller_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Controller));
    relay_as_host_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Host));
    relay_as_controller_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Controller));
    host_ = rt_.block_on(make_peer(loopback_config(), SignalingRole::Host));
    rt_.block_on(negotiate(controller_, relay_as_host_));
    rt_.block_on(negotiate(relay_as_controller_, host_));
    relay_channels_ = rt_.block_on(host_channels(relay_as_host_));
    host_channels_ = rt_.block_on(host_channels(host_));
    rt_.block_on(wait_all_open(controller_->created_data_channels()));
    rt_.block_on(wait_all_open(relay_as_controller_->created_data_channels()));
    const auto& onward = relay_as_controller_->created_data_channels()[0];
    pumps_.push_back(support::spawn(rt_.executor(), pump(relay_channels_[0], onward, copied_, true)));
    pumps_.push_back(support::spawn(rt_.executor(), pump(onward, relay_channels_[0], copied_, false)));
  }
  void TearDown() override {
    for (auto* p : {&controller_, &relay_as_host_, &relay_as_controller_, &host_})
      if (*p) rt_.block_on((*p)->close());
    for (auto& p : pumps_) (void)rt_.block_on(p.join());
  }

  support::Runtime rt_{4};
  std::shared_ptr<PeerTransport> controller_, relay_as_host_, relay_as_controller_, host_;
  std::vector<DataChannelPtr> relay_channels_, host_channels_;
  std::shared_ptr<Copied> copied_ = std::make_shared<Copied>();
  std::vector<support::Task<void>> pumps_;
  domain::DeviceSigningKey host_key_ = key_of(2);
  domain::DeviceSigningKey controller_key_ = key_of(1);
};

TEST_F(RelayedHandshake, NeitherSignatureHoldsAcrossTheRelay) {
  // Every connection has a certificate of its own: four ends, four fingerprints.
  const auto controller_binding = services::session_dtls_binding(*controller_);
  const auto host_binding = services::session_dtls_binding(*host_);
  const auto relay_binding = services::session_dtls_binding(*relay_as_host_);
  ASSERT_TRUE(controller_binding.has_value()) << controller_binding.error();
  ASSERT_TRUE(host_binding.has_value()) << host_binding.error();
  ASSERT_TRUE(relay_binding.has_value()) << relay_binding.error();
  const auto seen_by_controller = *controller_binding;
  const auto seen_by_host = *host_binding;
  EXPECT_EQ(*relay_binding, seen_by_controller);
  const std::array<DtlsFingerprint, 4> ends{seen_by_controller.controller, seen_by_controller.host,
                                            seen_by_host.controller, seen_by_host.host};
  for (std::size_t i = 0; i < ends.size(); ++i)
    for (std::size_t j = i + 1; j < ends.size(); ++j) EXPECT_NE(ends[i], ends[j]) << i << " " << j;

  // The host has a permanent password; the controller knows it.
  auto one_time = std::make_shared<services::OneTimePasswordService>(host_key_.device_id());
  auto permanent = std::make_shared<services::PermanentAccessPasswordService>(host_key_.device_id());
  auto secret = services::hash_permanent_access_password("correct horse battery", host_key_.device_id()).value();
  **permanent->key().lock() = secret.clone();
  const auto caps = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  HostHandshakeConfig host{kSession,
                           controller_key_.device_id(),
                           host_key_.device_id(),
                           caps,
                           fresh_host_nonce(),
                           host_key_.clone(),
                           std::make_shared<services::HostSecretVerifier>(one_time, permanent),
                           nullptr,
                           domain::RemoteMode::RequestControl,
                           seen_by_host};
  ControllerHandshakeConfig controller{kSession,
                                       controller_key_.clone(),
                                       controller_key_.device_id(),
                                       host_key_.device_id(),
                                       host_key_.device_public_key(),
                                       support::SecretBuffer(std::vector<std::uint8_t>(24, 0xC1)),
                                       secret.clone(),
                                       caps,
                                       domain::RemoteMode::RequestControl,
                                       false,
                                       controller_handshake_time_limit(false),
                                       seen_by_controller};
  auto host_task = support::spawn(rt_.executor(), run_host_handshake(std::move(host), kHostHandshakeTimeout,
                                                                     *host_channels_[0], rt_.blocking_pool()));
  auto c = rt_.block_on(run_controller_handshake(std::move(controller), *controller_->created_data_channels()[0]));
  auto h = rt_.block_on(host_task.join()).value();

  // The host refuses the PROVE signed over the controller's connection; nothing gets in.
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), HostHandshakeError::handshake_signature(
                           HandshakeTranscriptError::device_signature(domain::DeviceSignatureError::InvalidSignature)))
      << diagnostic_form(h.error());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), ControllerHandshakeError(CK::RemoteAuthenticationRejected)) << diagnostic_form(c.error());

  std::lock_guard lock(copied_->mutex);
  ASSERT_EQ(copied_->to_controller.size(), 1u);  // the REJECT, and nothing else ever
  auto reject = parse_session_handshake_message(copied_->to_controller[0]).value();
  ASSERT_TRUE(std::holds_alternative<Reject>(reject));
  EXPECT_EQ(std::get<Reject>(reject).reason_code, "authentication_failed");
  // The relay read HELLO and PROVE, and the permanent key is in neither: it cannot present it
  // anywhere later.
  ASSERT_EQ(copied_->to_host.size(), 2u);
  const std::string raw(secret.bytes().begin(), secret.bytes().end());
  const std::string encoded = support::encode_base64url(secret.bytes());
  for (const auto& message : copied_->to_host) {
    EXPECT_EQ(message.find(raw), std::string::npos);
    EXPECT_EQ(message.find(encoded), std::string::npos);
  }
}

// Every a=fingerprint line of `sdp` replaced by `line`.
std::string with_fingerprint(std::string sdp, const std::string& line) {
  for (std::size_t at = sdp.find("a=fingerprint:"); at != std::string::npos; at = sdp.find("a=fingerprint:", at + 1)) {
    const std::size_t end = sdp.find_first_of("\r\n", at);
    sdp.replace(at, end - at, line);
  }
  return sdp;
}

// The relay may leave the descriptions naming the true ends and still end DTLS itself: here it
// answers the controller with the host's own fingerprint. The stack takes any certificate the
// peer shows, so only the binding's look at the certificate the connection really shows tells.
TEST(RelayedDescriptions, ACertificateOtherThanTheDescriptionNamesEndsTheBinding) {
  support::Runtime rt{4};
  auto controller = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller));
  auto relay_as_host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  auto relay_as_controller = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller));
  auto host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  const auto onward = rt.block_on(negotiate(relay_as_controller, host));
  const std::size_t at = onward.answer.find("a=fingerprint:");
  ASSERT_NE(at, std::string::npos);
  const std::string host_line = onward.answer.substr(at, onward.answer.find_first_of("\r\n", at) - at);
  rt.block_on(negotiate(controller, relay_as_host,
                        [&](std::string answer) { return with_fingerprint(std::move(answer), host_line); }));
  rt.block_on(wait_all_open(controller->created_data_channels()));
  rt.block_on(wait_all_open(relay_as_controller->created_data_channels()));

  const auto fooled = services::session_dtls_binding(*controller);
  ASSERT_FALSE(fooled.has_value());
  EXPECT_EQ(fooled.error(), "DTLS 连接校验失败: WebRTC 操作失败: 对端 DTLS 证书与会话描述不符");
  // The honest connection behind the relay binds as it should.
  EXPECT_TRUE(services::session_dtls_binding(*host).has_value());
  for (auto* p : {&controller, &relay_as_host, &relay_as_controller, &host}) rt.block_on((*p)->close());
}

}  // namespace
}  // namespace velmar::remote_control
