/*
 * Applies signed authorization decisions straight to a DecisionCheckState and an
 * AuthorizationCell, with no loop or channel around them. A decision is built with grant(), signed
 * with sign() and passed to Fixture::apply(), which checks it against both states and updates them
 * when it is accepted. The refusal table compares the exact text and makes sure neither state
 * moved. The grant and revocation test carries one fixture through a series of decisions, so their
 * order matters there.
 */
#include "remote_control/control/controller_decision.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using C = domain::RemoteCapability;
using S = SessionConnectionState;
constexpr std::uint64_t kNow = 1'700'000'000;
const std::vector<C> kAll{C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite, C::DisplaySelect};

SessionAuthorizationKey key(std::uint8_t fill = 7) {
  return SessionAuthorizationKey(support::SecretBuffer(std::vector<std::uint8_t>(32, fill)));
}

// Signs the decision as it stands, so a field changed before the call is covered by the signature
// and one changed afterwards breaks it.
Decision sign(Decision d, std::uint8_t fill = 7) {
  return std::get<Decision>(sign_authorization_decision(key(fill), SessionHandshakeMessage(std::move(d))).value());
}

// The defaults make an approved grant of 600 s; no capabilities together with approved = false
// make a revocation.
Decision grant(std::uint64_t seq, std::uint64_t version, std::vector<C> caps, std::uint64_t lifetime = 600,
               bool approved = true) {
  return Decision{"s", seq, approved, std::move(caps), version, lifetime, std::nullopt, {}};
}

struct Fixture {
  // The last sequence number is 0 and the version 1, so an acceptable first decision has at least
  // seq 1 and version 2.
  DecisionCheckState state{"s", key(), kAll, 0, 1};
  AuthorizationCell cell{
      SessionAuthorization{AuthorizationGrant{{C::ViewScreen}, 1, kNow + 60}, S::ConnectedForViewing}};
  std::expected<DecisionOutcome, DecisionVerificationError> apply(const SessionHandshakeMessage& m) {
    return apply_authorization_decision(m, state, cell, kNow);
  }
};

TEST(DecisionChecks, RefusalsInOrder) {
  // 43 characters of three bytes are 129 bytes, one over the limit of 128, so the length counts
  // bytes and not characters.
  std::string reason129(129, 'r'), reason43x3;
  for (int i = 0; i < 43; ++i) reason43x3 += "界";
  struct Case {
    const char* name;
    SessionHandshakeMessage message;
    std::function<void(DecisionCheckState&)> tweak;
    const char* text;
  } cases[] = {
      {"not a decision", Hello{}, nullptr, "授权决策消息类型无效"},
      {"foreign session",
       [] {
         auto d = grant(1, 2, {C::ViewScreen});
         // Changed before signing, so the signature holds and the session check is what refuses
         // it.
         d.session_id = "t";
         return sign(d);
       }(),
       nullptr, "授权决策不属于当前会话"},
      {"seq 0", sign(grant(0, 2, {C::ViewScreen})), nullptr, "授权决策序号必须严格递增"},
      {"seq at the last", sign(grant(3, 2, {C::ViewScreen})), [](auto& s) { s.last_decision_seq = 3; },
       "授权决策序号必须严格递增"},
      {"signature of spaces",
       [] {
         auto d = grant(1, 2, {C::ViewScreen});
         d.signature = "   ";
         return d;
       }(),
       nullptr, "授权决策签名缺失"},
      {"no key", sign(grant(1, 2, {C::ViewScreen})), [](auto& s) { s.key.reset(); }, "会话授权验证密钥不可用"},
      {"trailing =",
       [] {
         auto d = sign(grant(1, 2, {C::ViewScreen}));
         // The signature's text is taken strictly: one extra character at its end, or a space
         // before it in the next row, is enough to refuse it.
         d.signature += "=";
         return d;
       }(),
       nullptr, "授权决策签名无效"},
      {"leading space",
       [] {
         auto d = sign(grant(1, 2, {C::ViewScreen}));
         d.signature = " " + d.signature;
         return d;
       }(),
       nullptr, "授权决策签名无效"},
      {"another key", sign(grant(1, 2, {C::ViewScreen}), 8), nullptr, "授权决策签名无效"},
      {"changed after signing",
       [] {
         auto d = sign(grant(1, 2, {C::ViewScreen}));
         // Version 3 would pass the version check, so only the signature reveals the change.
         d.grant_version = 3;
         return d;
       }(),
       nullptr, "授权决策签名无效"},
      {"equal version", sign(grant(1, 1, {C::ViewScreen})), nullptr, "授权决策授权版本必须严格递增"},
      {"reason of 129 bytes",
       [&] {
         auto d = grant(1, 2, {C::ViewScreen});
         d.reason_code = reason129;
         return sign(d);
       }(),
       nullptr, "授权决策原因码过长"},
      {"reason of 43 three-byte characters",
       [&] {
         auto d = grant(1, 2, {}, 0, false);
         d.reason_code = reason43x3;
         return sign(d);
       }(),
       nullptr, "授权决策原因码过长"},
      {"lifetime 0", sign(grant(1, 2, {C::ViewScreen}, 0)), nullptr, "授权决策有效期无效"},
      {"lifetime 3601", sign(grant(1, 2, {C::ViewScreen}, 3601)), nullptr, "授权决策有效期超过允许上限"},
      {"approved, nothing granted", sign(grant(1, 2, {})), nullptr, "授权决策缺少 view_screen 能力"},
      {"not approved with keyboard_mouse", sign(grant(1, 2, {C::ViewScreen, C::KeyboardMouse}, 600, false)), nullptr,
       "授权决策能力未获本机策略允许: KeyboardMouse"},
      {"outside the policy", sign(grant(1, 2, {C::ViewScreen, C::DisplaySelect})),
       [](auto& s) {
         s.local_policy = {C::ViewScreen, C::KeyboardMouse};
       },
       "授权决策能力未获本机策略允许: DisplaySelect"},
  };
  for (auto& c : cases) {
    Fixture f;
    // The tweak comes before the snapshots, so they hold the row's own starting point, such as
    // last_decision_seq = 3.
    if (c.tweak) c.tweak(f.state);
    const auto before_seq = f.state.last_decision_seq;
    const auto before = f.cell.read_versioned();
    auto r = f.apply(c.message);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(display_message(r.error()), c.text) << c.name;
    // A refusal changes nothing.
    EXPECT_EQ(f.cell.read_versioned(), before) << c.name;
    EXPECT_EQ(f.state.last_decision_seq, before_seq) << c.name;
    EXPECT_EQ(f.state.current_grant_version, 1u) << c.name;
  }
  // No row above reaches this refusal, so its text is checked on an error built by hand.
  EXPECT_EQ(display_message(DecisionVerificationError::grant_refused(AuthorizationGrantError::Kind::ExpiryNotInFuture)),
            "授权决策生成授权失败: 授权有效期必须晚于当前时间");
}

TEST(DecisionChecks, GrantsAndRevocation) {
  Fixture f;
  // 3600 s and a 128-byte reason pass; keyboard_mouse gives control; the list is kept as received.
  auto d = grant(1, 2, {C::KeyboardMouse, C::ViewScreen, C::KeyboardMouse}, 3600);
  d.reason_code = std::string(128, 'r');
  const auto control = sign(d);
  auto r = f.apply(control);
  ASSERT_TRUE(r.has_value()) << display_message(r.error());
  EXPECT_EQ(std::get<DecisionGranted>(*r).state, S::ConnectedWithControl);
  EXPECT_EQ(f.cell.read(), (SessionAuthorization{AuthorizationGrant{d.granted_capabilities, 2, kNow + 3600},
                                                 S::ConnectedWithControl}));
  // The same decision again is a replay.
  EXPECT_EQ(display_message(f.apply(control).error()), "授权决策序号必须严格递增");

  // Viewing without approval, then back to view only.
  r = f.apply(sign(grant(2, 3, {C::ViewScreen}, 60, false)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<DecisionGranted>(*r).grant_version, 3u);
  EXPECT_EQ(f.cell.read().state, S::ConnectedForViewing);

  // A revocation needs no lifetime; the grant stays, the state becomes 9.
  auto revoke = grant(5, 9, {}, 0, false);
  revoke.reason_code = "host_revoked";
  r = f.apply(sign(revoke));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<DecisionRevoked>(*r).reason_code, "host_revoked");
  EXPECT_EQ(std::get<DecisionRevoked>(*r).grant_version, 9u);
  // The cell keeps grant version 3 while the check state moves on to 9, so a later decision would
  // have to exceed 9.
  EXPECT_EQ(f.cell.read(), (SessionAuthorization{AuthorizationGrant{{C::ViewScreen}, 3, kNow + 60}, S::Closing}));
  EXPECT_EQ(f.state.last_decision_seq, 5u);
  EXPECT_EQ(f.state.current_grant_version, 9u);
}

TEST(DecisionChecks, ExpiryHeldAtTheLargestValue) {
  Fixture f;
  // The sum max - 5 + 3600 does not fit in 64 bits; the expiry stops at the maximum, where
  // wrapping would give 3594, a time long past.
  auto r = apply_authorization_decision(sign(grant(1, 2, {C::ViewScreen}, 3600)), f.state, f.cell,
                                        std::numeric_limits<std::uint64_t>::max() - 5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(f.cell.read().grant.expires_at, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace velmar::remote_control
