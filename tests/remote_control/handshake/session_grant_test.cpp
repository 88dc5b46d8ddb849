#include "remote_control/handshake/session_grant.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

using C = domain::RemoteCapability;
using M = domain::RemoteMode;
using A = AuthenticationMethod;
using E = ControlElevation;

constexpr std::uint64_t kNow = 1'000'000;

TEST(SessionGrant, ControlFollowsOnlyARequestForControl) {
  const CapabilityPolicy policy;
  const auto view_clip = domain::default_capabilities(M::View, true);
  const auto control = domain::default_capabilities(M::RequestControl, false);
  const auto control_clip = domain::default_capabilities(M::RequestControl, true);
  struct Case {
    const char* name;
    M mode;
    std::vector<C> requested;
    A method;
    E elevation;
    std::vector<C> caps;
    std::uint64_t version;
    std::uint64_t expires_at;
  };
  const std::vector<Case> cases{
      {"view by password", M::View, view_clip, A::Password, E::None, {C::ViewScreen, C::DisplaySelect}, 1, kNow + 600},
      // The person at the host approved a view: it stays a view, no keyboard and mouse.
      {"view approved at the host",
       M::View,
       view_clip,
       A::ManualApproval,
       E::None,
       {C::ViewScreen, C::DisplaySelect},
       1,
       kNow + 600},
      {"control by password",
       M::RequestControl,
       control,
       A::Password,
       E::AtOnce,
       {C::ViewScreen, C::DisplaySelect, C::KeyboardMouse},
       2,
       kNow + 1800},
      // With control comes the clipboard the ticket asked for.
      {"control with clipboard by password",
       M::RequestControl,
       control_clip,
       A::Password,
       E::AtOnce,
       {C::ViewScreen, C::DisplaySelect, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite},
       2,
       kNow + 1800},
      // Approved control is announced later; both sides start from the initial grant.
      {"control approved at the host",
       M::RequestControl,
       control_clip,
       A::ManualApproval,
       E::ByDecision,
       {C::ViewScreen, C::DisplaySelect},
       1,
       kNow + 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto initial = initial_session_grant(policy, c.mode, c.requested, kNow + 600, kNow).value();
    const auto g = grant_after_handshake(policy, initial, c.mode, c.requested, c.method, kNow).value();
    EXPECT_EQ(g.elevation, c.elevation);
    EXPECT_EQ(g.control_granted(), c.elevation == E::AtOnce);
    EXPECT_EQ(g.grant.capabilities, c.caps);
    EXPECT_EQ(g.grant.version, c.version);
    EXPECT_EQ(g.grant.expires_at, c.expires_at);
    EXPECT_EQ(control_elevation(c.mode, c.method), c.elevation);
  }
  // The later elevation of an approved request holds the requested clipboard too.
  const auto initial = initial_session_grant(policy, M::RequestControl, control_clip, kNow + 600, kNow).value();
  const auto raised = elevate_session_to_control(policy, initial, control_clip, kNow + 5).value();
  EXPECT_EQ(raised.capabilities,
            (std::vector<C>{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse, C::ClipboardRead, C::ClipboardWrite}));
  EXPECT_EQ(raised.version, 2u);
  EXPECT_EQ(raised.expires_at, kNow + 5 + kHandshakeControlSeconds);
}

TEST(SessionGrant, LimitsAndRefusals) {
  // A ticket that has already expired still yields a grant of one second.
  EXPECT_EQ(initial_grant_lifetime(kNow - 5, kNow), 1u);
  EXPECT_EQ(initial_grant_lifetime(kNow, kNow), 1u);
  EXPECT_EQ(initial_grant_lifetime(kNow + 30, kNow), 30u);
  const auto control = domain::default_capabilities(M::RequestControl, true);
  const std::vector<C> view_only{C::ViewScreen, C::DisplaySelect};
  // A policy without keyboard and mouse refuses control by password, and says which right.
  CapabilityPolicy no_input;
  no_input.allowed = {C::ViewScreen, C::DisplaySelect, C::ClipboardRead, C::ClipboardWrite};
  auto initial = initial_session_grant(no_input, M::RequestControl, view_only, kNow + 60, kNow);
  ASSERT_TRUE(initial.has_value());
  auto refused = grant_after_handshake(no_input, *initial, M::RequestControl, control, A::Password, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            AuthorizationGrantError::capability(AuthorizationGrantError::Kind::CapabilityNotAllowed, C::KeyboardMouse));
  // Clipboard rights outside the policy do not come with control.
  CapabilityPolicy no_clipboard;
  no_clipboard.allowed = {C::ViewScreen, C::DisplaySelect, C::KeyboardMouse};
  const auto plain = initial_session_grant(no_clipboard, M::RequestControl, view_only, kNow + 60, kNow).value();
  const auto raised = grant_after_handshake(no_clipboard, plain, M::RequestControl, control, A::Password, kNow).value();
  EXPECT_EQ(raised.grant.capabilities, (std::vector<C>{C::ViewScreen, C::DisplaySelect, C::KeyboardMouse}));
  // An expired initial grant cannot be raised; the highest version cannot rise.
  auto expired = grant_after_handshake(CapabilityPolicy{}, plain, M::RequestControl, control, A::Password, kNow + 60);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), AuthorizationGrantError(AuthorizationGrantError::Kind::Expired));
  auto top = plain;
  top.version = std::numeric_limits<std::uint64_t>::max();
  auto stuck = elevate_session_to_control(CapabilityPolicy{}, top, control, kNow);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), AuthorizationGrantError(AuthorizationGrantError::Kind::VersionNotIncreasing));
}

}  // namespace
}  // namespace velmar::remote_control
