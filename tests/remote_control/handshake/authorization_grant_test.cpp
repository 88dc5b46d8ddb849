/*
 * Tests how a grant is created, raised to control and turned into signed decisions.
 * create_initial_grant and elevate_grant_to_control choose capabilities by comparing a request
 * with what is allowed, while AuthorizationDecisionIssuer numbers and signs the grants and
 * revocations that follow. The current time is passed in as a plain number, so no clock is
 * involved. Versions have to grow from one step to the next, and an expiry must lie after the
 * given time.
 */
#include "remote_control/handshake/authorization_grant.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using C = domain::RemoteCapability;
using M = domain::RemoteMode;
using GE = AuthorizationGrantError;
using DE = AuthorizationDecisionError;
using K = GE::Kind;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Equal arguments give the same key, so a decision signed with the key of one call can be verified
// with that of another.
SessionAuthorizationKey test_key(std::uint8_t v = 1) {
  const std::vector<std::uint8_t> secret(16, v), nonce(16, 2), host(16, 3);
  return derive_session_authorization_key(secret, nonce, host, "sess").value();
}

const std::vector<C> kAll{C::ViewScreen, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite, C::DisplaySelect};

TEST(AuthorizationGrant, InitialGrantRules) {
  CapabilityPolicy def;
  CapabilityPolicy full;
  full.allow_full_control = true;
  CapabilityPolicy no_clipboard;
  no_clipboard.allowed = {C::ViewScreen, C::DisplaySelect, C::KeyboardMouse};
  struct Case {
    const CapabilityPolicy* policy;
    M mode;
    std::vector<C> requested;
    std::expected<std::vector<C>, GE> want;
  };
  // What the mode does not give is left out silently: under the default policy RequestControl
  // drops KeyboardMouse. What the policy forbids fails the call, as ClipboardWrite does under
  // no_clipboard. Kept capabilities stay in the order of the request, and a request without
  // ViewScreen is refused.
  const std::vector<Case> cases{
      {&def, M::FullControl, kAll, std::unexpected(GE::mode_not_allowed(M::FullControl))},
      {&full, M::FullControl, kAll, kAll},
      {&def,
       M::RequestControl,
       {C::ViewScreen, C::DisplaySelect, C::KeyboardMouse},
       std::vector{C::ViewScreen, C::DisplaySelect}},
      {&def,
       M::View,
       {C::DisplaySelect, C::ViewScreen, C::ClipboardRead},
       std::vector{C::DisplaySelect, C::ViewScreen}},
      {&def, M::Collaboration, {C::ViewScreen, C::DisplaySelect}, std::vector{C::ViewScreen}},
      {&def, M::View, {C::DisplaySelect}, std::unexpected(GE(K::ViewCapabilityMissing))},
      {&no_clipboard, M::View, {C::DisplaySelect}, std::unexpected(GE(K::ViewCapabilityMissing))},
      {&no_clipboard,
       M::View,
       {C::ViewScreen, C::ClipboardWrite},
       std::unexpected(GE::capability(K::CapabilityNotAllowed, C::ClipboardWrite))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto g = create_initial_grant(*c.policy, c.mode, c.requested, 1000, 60);
    // Both sides must agree on success first, since the next lines read the value or the error
    // from each.
    ASSERT_EQ(g.has_value(), c.want.has_value()) << i;
    if (g) {
      EXPECT_EQ(g->capabilities, *c.want) << i;
      EXPECT_EQ(g->version, 1u);
      EXPECT_EQ(g->expires_at, 1060u);
    } else {
      EXPECT_EQ(g.error(), c.want.error()) << i << " " << diagnostic_form(g.error());
    }
  }
  EXPECT_EQ(display_message(GE::mode_not_allowed(M::FullControl)), "模式不允许: FullControl");
  // 10 + kMax would wrap to 9, an expiry in the past; the sum stops at kMax instead.
  EXPECT_EQ(create_initial_grant(def, M::View, std::vector{C::ViewScreen}, 10, kMax)->expires_at, kMax);
}

TEST(AuthorizationGrant, NewGrantChecks) {
  // This call breaks all three rules and reports the missing ViewScreen; the next breaks two and
  // reports the version. Together they fix the order of the checks.
  EXPECT_EQ(new_authorization_grant({C::DisplaySelect}, 0, 5, 10).error(), GE(K::ViewCapabilityMissing));
  EXPECT_EQ(new_authorization_grant({C::ViewScreen}, 0, 5, 10).error(), GE(K::ZeroVersion));
  // An expiry equal to the current time is already refused; 11 at time 10 is the earliest that
  // passes.
  EXPECT_EQ(new_authorization_grant({C::ViewScreen}, 1, 10, 10).error(), GE(K::ExpiryNotInFuture));
  EXPECT_TRUE(new_authorization_grant({C::ViewScreen}, 1, 11, 10).has_value());
}

TEST(AuthorizationGrant, ElevationRules) {
  const AuthorizationGrant base{{C::ViewScreen, C::DisplaySelect}, 1, 2000};
  const std::vector<C> requested{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse, C::ClipboardRead,
                                 C::ClipboardWrite};
  const std::vector<C> no_clip_req{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse};
  const std::vector<C> allow_no_clip{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse, C::ClipboardRead};
  const std::vector<C> allow_view{C::ViewScreen, C::DisplaySelect};
  struct Case {
    std::vector<C> allowed;
    AuthorizationGrant current;
    std::uint64_t version;
    std::uint64_t now;
    InputDesktopState desktop;
    std::vector<C> requested;
    std::expected<std::vector<C>, GE> want;
  };
  // A grant that expires at 2000 counts as expired at 2000. Desktop state 0 lets the call go on,
  // while 1 and 7 refuse it with different errors. KeyboardMouse has to be allowed, but a
  // ClipboardWrite outside the allowed list is just left out. The last row shows that
  // DisplaySelect is not added when the current grant lacks it, and that a KeyboardMouse already
  // held is not listed twice.
  const std::vector<Case> cases{
      {kAll, base, 2, 2000, 0, requested, std::unexpected(GE(K::Expired))},
      {kAll, base, 1, 1000, 0, requested, std::unexpected(GE(K::VersionNotIncreasing))},
      {kAll, base, 2, 1000, 1, requested, std::unexpected(GE(K::UacPromptActive))},
      {kAll, base, 2, 1000, 7, requested, std::unexpected(GE(K::SecureDesktopActive))},
      {allow_view, base, 2, 1000, 0, requested,
       std::unexpected(GE::capability(K::CapabilityNotAllowed, C::KeyboardMouse))},
      {kAll, base, 2, 1000, 0, no_clip_req, std::vector{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse}},
      {kAll, base, 2, 1000, 0, requested,
       std::vector{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite}},
      {allow_no_clip, base, 2, 1000, 0, requested,
       std::vector{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse, C::ClipboardRead}},
      {kAll, AuthorizationGrant{{C::ViewScreen, C::KeyboardMouse}, 1, 2000}, 2, 1000, 0, no_clip_req,
       std::vector{C::ViewScreen, C::KeyboardMouse}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto g = elevate_grant_to_control(c.allowed, c.current, c.version, c.now, 1800, c.desktop, c.requested);
    ASSERT_EQ(g.has_value(), c.want.has_value()) << i;
    if (g) {
      EXPECT_EQ(g->capabilities, *c.want) << i;
      EXPECT_EQ(g->version, c.version);
      // The new lifetime counts from now and not from the old expiry: 1000 + 1800 = 2800.
      EXPECT_EQ(g->expires_at, c.now + 1800);
    } else {
      EXPECT_EQ(g.error(), c.want.error()) << i;
    }
  }
  EXPECT_EQ(display_message(GE(K::UacPromptActive)), "UAC 提示期间不注入输入");
  EXPECT_TRUE(manual_approval_elevates(M::RequestControl));
  EXPECT_FALSE(manual_approval_elevates(M::View));
}

TEST(AuthorizationGrant, IssuerRules) {
  const AuthorizationGrant first{{C::ViewScreen}, 1, 5000};
  EXPECT_EQ(AuthorizationDecisionIssuer::create(" \t", test_key(), first).error(), DE(DE::Kind::InvalidSessionId));
  EXPECT_EQ(AuthorizationDecisionIssuer::create(std::string(257, 'a'), test_key(), first).error(),
            DE(DE::Kind::InvalidSessionId));
  // A grant built directly as a struct has not gone through new_authorization_grant, so the issuer
  // has to refuse version 0 itself.
  EXPECT_EQ(AuthorizationDecisionIssuer::create("sess", test_key(), AuthorizationGrant{{C::ViewScreen}, 0, 5}).error(),
            DE(DE::Kind::InvalidInitialVersion));

  auto issuer = AuthorizationDecisionIssuer::create("sess", test_key(), first).value();
  EXPECT_EQ(issuer.issue_grant(first, 1000).error(), DE(DE::Kind::GrantVersionNotIncreasing));
  EXPECT_EQ(issuer.issue_grant(AuthorizationGrant{{C::ViewScreen}, 2, 1000}, 1000).error(), DE(DE::Kind::GrantExpired));
  // 4601 - 1000 is 3601 seconds, one past the limit; the expiry 4600 below gives exactly 3600 and
  // passes.
  EXPECT_EQ(issuer.issue_grant(AuthorizationGrant{{C::ViewScreen}, 2, 4601}, 1000).error(),
            DE(DE::Kind::LifetimeTooLong));
  // The three refused calls used up no sequence number, so the first decision issued gets 1.
  EXPECT_EQ(issuer.last_seq(), 0u);
  const AuthorizationGrant second{{C::ViewScreen, C::KeyboardMouse}, 2, 4600};
  auto d = issuer.issue_grant(second, 1000).value();
  EXPECT_EQ(d.seq, 1u);
  EXPECT_TRUE(d.approved);
  EXPECT_EQ(d.granted_capabilities, second.capabilities);
  EXPECT_EQ(d.expires_in_seconds, 3600u);
  EXPECT_FALSE(d.reason_code.has_value());
  EXPECT_TRUE(verify_authorization_decision(test_key(), d).has_value());
  // Version 2 is now taken, so the same grant cannot be issued twice, and the sequence stays at 1.
  EXPECT_EQ(issuer.issue_grant(second, 1000).error(), DE(DE::Kind::GrantVersionNotIncreasing));
  EXPECT_EQ(issuer.last_seq(), 1u);

  EXPECT_EQ(issuer.issue_revocation(3, std::string(129, 'r')).error(), DE(DE::Kind::ReasonCodeTooLong));
  EXPECT_EQ(issuer.issue_revocation(2, std::nullopt).error(), DE(DE::Kind::GrantVersionNotIncreasing));
  // The refused 129-byte reason did not use up version 3. Grants and revocations share one
  // sequence, so this decision gets 2.
  auto r = issuer.issue_revocation(3, std::string(128, 'r')).value();
  EXPECT_EQ(r.seq, 2u);
  EXPECT_FALSE(r.approved);
  EXPECT_TRUE(r.granted_capabilities.empty());
  EXPECT_EQ(r.expires_in_seconds, 0u);
  EXPECT_EQ(issuer.last_version(), 3u);
}

}  // namespace
}  // namespace velmar::remote_control
