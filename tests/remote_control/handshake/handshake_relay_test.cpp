// A signaling relay in the middle of a real loopback pair: it answers each side with a peer
// connection (and so a certificate) of its own and copies the control channel across. Bound to
// the DTLS connection, neither side's signature holds on the other's connection.
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/permanent_access_password.hpp"
#include "services/session_binding.hpp"
#include "support/base64url.hpp"
#include "testing/peer_transport_fixture.hpp"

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

// ---- the descriptions cut apart, as a hub in the middle can

// A description as its session part and its media sections, each a list of lines.
struct Cut {
  std::vector<std::string> session;
  std::vector<std::vector<std::string>> media;
};
Cut cut(const std::string& sdp) {
  Cut c;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.starts_with("m=")) c.media.emplace_back();
    (c.media.empty() ? c.session : c.media.back()).push_back(line);
  }
  return c;
}
std::string joined(const Cut& c) {
  std::string out;
  for (const auto& l : c.session) out += l + "\r\n";
  for (const auto& m : c.media)
    for (const auto& l : m) out += l + "\r\n";
  return out;
}
std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}
void drop(std::vector<std::string>& lines, std::string_view prefix) {
  std::erase_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}
// The ICE credentials and candidates one transport of a description announces.
struct IceEnd {
  std::string ufrag, pwd;
  std::vector<std::string> candidates;
};
IceEnd ice_of(const Cut& c, std::size_t section, bool all_candidates) {
  IceEnd e;
  for (const auto* lines : {&c.media[section], &c.session}) {
    if (e.ufrag.empty() && !lines_with(*lines, "a=ice-ufrag:").empty()) e.ufrag = lines_with(*lines, "a=ice-ufrag:")[0];
    if (e.pwd.empty() && !lines_with(*lines, "a=ice-pwd:").empty()) e.pwd = lines_with(*lines, "a=ice-pwd:")[0];
  }
  for (std::size_t m = 0; m < c.media.size(); ++m)
    if (all_candidates || m == section)
      for (auto& l : lines_with(c.media[m], "a=candidate:")) e.candidates.push_back(l);
  return e;
}
// The section runs on its own transport with `end`: a port, its credentials and candidates.
void give_transport(std::vector<std::string>& section, const IceEnd& end) {
  drop(section, "a=ice-ufrag:");
  drop(section, "a=ice-pwd:");
  drop(section, "a=candidate:");
  drop(section, "a=end-of-candidates");
  drop(section, "a=bundle-only");
  auto& m = section[0];
  const auto first = m.find(' '), second = m.find(' ', first + 1);
  m = m.substr(0, first + 1) + "9" + m.substr(second);
  section.push_back(end.ufrag);
  section.push_back(end.pwd);
  for (const auto& l : end.candidates) section.push_back(l);
  section.push_back("a=end-of-candidates");
}
void bundle_all(Cut& c) {
  drop(c.session, "a=group:BUNDLE");
  std::string group = "a=group:BUNDLE";
  for (const auto& m : c.media) group += " " + lines_with(m, "a=mid:").at(0).substr(6);
  c.session.push_back(group);
}
std::size_t video_section(const Cut& c) {
  for (std::size_t m = 0; m < c.media.size(); ++m)
    if (c.media[m][0].starts_with("m=video")) return m;
  throw std::runtime_error("no video section");
}

// The hub takes the controller's offer apart: no BUNDLE group, and in the video section ICE
// credentials and candidates of its own (the controller's true fingerprint kept everywhere). A
// host that answered would run two transports: the data channels, and with them the handshake's
// binding, with the controller; the video with the hub, over DTLS keyed with the hub. The host
// refuses such an offer before applying it, so the start fails and the hub never sees a packet.
TEST(RelayedDescriptions, AnOfferThatPutsTheVideoOnATransportOfItsOwnStartsNothing) {
  support::Runtime rt{4};
  auto controller = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller));
  auto hub = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller));
  auto host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  const auto offer_of = [&rt](std::shared_ptr<PeerTransport> p) {
    rt.block_on(must_ok(p->create_local_offer()));
    rt.block_on(must_ok(p->wait_ice_gathering_complete()));
    return must(rt.block_on(p->local_description_sdp()));
  };
  const Cut true_offer = cut(offer_of(controller));
  const Cut hub_offer = cut(offer_of(hub));
  const std::size_t video = video_section(true_offer);
  Cut composite = true_offer;
  drop(composite.session, "a=group:BUNDLE");
  for (std::size_t m = 0; m < composite.media.size(); ++m)
    give_transport(composite.media[m], m == video ? ice_of(hub_offer, video, true) : ice_of(true_offer, m, true));

  // The start: the host takes the offer and answers, each true end gets the answer with its own
  // half of the host's transports, and both bindings hold. Only a started session sends video.
  const auto start = [&]() -> std::string {
    auto taken = rt.block_on(host->apply_remote_offer(joined(composite)));
    if (!taken) return display_message(taken.error());
    rt.block_on(must_ok(host->create_local_answer()));
    rt.block_on(must_ok(host->wait_ice_gathering_complete()));
    const Cut answer = cut(must(rt.block_on(host->local_description_sdp())));
    const std::size_t host_video = video_section(answer);
    const std::size_t host_data = host_video == 0 ? 1 : 0;
    Cut to_controller = answer, to_hub = answer;
    for (std::size_t m = 0; m < answer.media.size(); ++m) {
      give_transport(to_controller.media[m], ice_of(answer, host_data, false));
      give_transport(to_hub.media[m], ice_of(answer, host_video, false));
    }
    bundle_all(to_controller);
    bundle_all(to_hub);
    rt.block_on(must_ok(controller->apply_remote_answer(joined(to_controller))));
    rt.block_on(must_ok(hub->apply_remote_answer(joined(to_hub))));
    rt.block_on(wait_all_open(controller->created_data_channels()));
    (void)rt.block_on(host_channels(host));
    const auto controller_binding = services::session_dtls_binding(*controller);
    if (!controller_binding) return controller_binding.error();
    const auto host_binding = services::session_dtls_binding(*host);
    if (!host_binding) return host_binding.error();
    return "";
  };
  const std::string failure = start();
  EXPECT_EQ(failure, "对端会话描述未把全部媒体绑定到同一传输，无法认证: 缺少 a=group:BUNDLE");

  std::size_t seen_by_hub = 0;
  if (failure.empty()) {
    // What a started host sends: its screen, for a while.
    auto screen = [](std::shared_ptr<RtpPacketWriter> w, std::uint32_t ssrc) -> support::Awaitable<void> {
      RtpPacket p;
      p.payload_type = kVideoPayloadType;
      p.ssrc = ssrc;
      p.marker = true;
      p.payload = {0x65, 1, 2, 3};
      for (std::uint16_t i = 0; i < 200; ++i) {
        p.sequence_number = i;
        p.timestamp = 3000u * i;
        (void)co_await w->write_rtp(serialize_rtp(p));
        co_await support::sleep_for(10ms);
      }
    };
    auto sending = support::spawn(rt.executor(), screen(host->video_writer(), host->local_video_track()->ssrc));
    auto track = rt.block_on(support::with_timeout(5s, hub->next_remote_track()));
    if (track && *track && **track) {
      for (;;) {
        auto item = rt.block_on(support::with_timeout(2s, (**track)->read()));
        if (!item || std::holds_alternative<TrackEnded>(*item) || std::holds_alternative<TrackReadFailure>(*item))
          break;
        if (std::holds_alternative<RtpPacket>(*item)) ++seen_by_hub;
      }
    }
    (void)rt.block_on(sending.join());
  }
  EXPECT_EQ(seen_by_hub, 0u) << "the hub received the host's screen";
  for (auto* p : {&controller, &hub, &host}) rt.block_on((*p)->close());
}

// Every connection has a certificate of its own, and a binding holds it to that: a second
// connection of the process that shows a certificate already used by another is refused.
TEST(RelayedDescriptions, ACertificateMetTwiceInOneProcessIsRefused) {
  support::Runtime rt{4};
  PeerTransportOptions same;
  same.dtls_certificate_pem = generate_dtls_certificate_pem();
  ASSERT_FALSE(same.dtls_certificate_pem.empty());
  std::vector<std::shared_ptr<PeerTransport>> peers;
  std::vector<std::string> bound;
  for (int i = 0; i < 2; ++i) {
    auto controller = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller, same));
    auto host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
    rt.block_on(negotiate(controller, host));
    rt.block_on(wait_all_open(controller->created_data_channels()));
    const auto binding = services::session_dtls_binding(*controller);
    bound.push_back(binding ? "bound" : binding.error());
    // Asking again on the first connection is no second meeting.
    if (i == 0) {
      EXPECT_TRUE(services::session_dtls_binding(*controller).has_value());
    }
    peers.push_back(controller);
    peers.push_back(host);
  }
  EXPECT_EQ(bound,
            (std::vector<std::string>{"bound", "DTLS 连接校验失败: WebRTC 操作失败: 本端 DTLS 证书已被其他连接使用"}));
  for (auto& p : peers) rt.block_on(p->close());
}

}  // namespace
}  // namespace velmar::remote_control
