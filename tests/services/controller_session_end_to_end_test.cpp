// Two nodes (tests/testing/two_nodes.hpp), capture on the test's X display: node A starts
// controller sessions by B's device code through the launcher set-up chooses from the
// endpoint, and keeps their history rows.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/device_lists.hpp"
#include "database/peer_identities.hpp"
#include "database/session_records.hpp"
#include "lib/session_hooks.hpp"
#include "services/authorization_status.hpp"
#include "services/file_transfer/controller_transfers.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "services/host_listener.hpp"
#include "support/log.hpp"
#include "testing/delegating_peer.hpp"
#include "testing/two_nodes.hpp"
#include "testing/xvfb.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using support::Awaitable;

using namespace velmar::testing;

// Waits (at most ~20 s) for two stored pictures of the session with rising sequences.
// The pictures A stores: the first, and a second if one comes within a moment after it (a
// still host screen shows one picture only).
std::vector<rc::VideoFrameTrailer> two_frames(rc::VideoFrameStore& frames, const std::string& session_id) {
  std::vector<rc::VideoFrameTrailer> seen;
  std::uint64_t after = 0;
  int after_first = 0;
  for (int i = 0; i < 4000 && seen.size() < 2 && after_first < 300; ++i, after_first += !seen.empty()) {
    auto record = frames.latest_video_record(session_id, after);
    if (record && *record) {
      const auto& bytes = **record;
      auto trailer = rc::read_video_frame_trailer(bytes);
      EXPECT_TRUE(trailer.has_value());
      EXPECT_TRUE(bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) << "not a JPEG record";
      if (!trailer) break;
      seen.push_back(*trailer);
      after = trailer->sequence;
    }
    std::this_thread::sleep_for(5ms);
  }
  return seen;
}

TEST(ControllerSessionEndToEnd, AStartsByBsCodeWithEachCredentialAndItsRowClosesAtTheEnd) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  TwoNodes n;
  HostListenerTask listener(n.b_rt.executor(), n.b_inputs());
  auto code = current_one_time_password_blocking(*n.one_time);
  ASSERT_TRUE(code.has_value());
  std::string digits(code->code());

  struct Run {
    std::string name;
    std::function<ControllerCredential()> credential;
  };
  const std::vector<Run> runs{
      {"one-time password",
       [&digits] { return ControllerCredential::one_time_password(support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()))); }},
      {"permanent password",
       [] { return ControllerCredential::permanent_password(support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(kPermanent.data()), kPermanent.size()))); }},
      {"manual approval", [] { return ControllerCredential::manual_approval(); }},
  };
  // The X server now and then refuses the host's injector a connection (the host then fails
  // its start and backs off; A waits out its data channel limit): A tries once more.
  const auto start = [&](const std::function<ControllerCredential()>& credential) {
    auto started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(credential())));
    if (!started && n.host_refused()) {
      n.capture.sink().clear();
      started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(credential())));
    }
    return started;
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto started = start(run.credential);
    ASSERT_TRUE(started.has_value()) << display_message(started.error()) << n.logged();
    const std::string id = started->session_id;
    EXPECT_EQ(started->role, rc::RemoteSessionRole::Controller);
    EXPECT_EQ(started->phase, rc::RemoteSessionPhase::Connected);
    EXPECT_EQ(started->device_code, n.b.device_code());
    const bool manual = run.name == "manual approval";
    EXPECT_EQ(started->control_allowed, !manual);
    EXPECT_EQ(started->grant_version, manual ? 1u : 2u);

    // The session's file channel is in the registry the page's file commands read.
    auto lease = n.a_app.runtime().block_on([](std::shared_ptr<file_transfer::FileTransferSessionRegistry> r, std::string id) -> Awaitable<std::string> {
      auto found = co_await r->find_file_transfer_session(std::move(id));
      co_return found ? std::string("found") : found.error().display();
    }(n.registry, id));
    EXPECT_EQ(lease, "found");
    if (!manual) {
      // With control, B's file worker answers A's listing of one of B's folders.
      const std::string folder = n.b.keys.path().string();
      std::ofstream(n.b.keys / "marker.txt") << "x";
      file_transfer::FileTransferService files{".", n.registry, &n.a_app.runtime().blocking_pool()};
      auto listed = n.a_app.runtime().block_on(file_transfer::list_remote_directory(files, id, folder));
      ASSERT_TRUE(listed.has_value()) << listed.error().display();
      EXPECT_TRUE(std::ranges::any_of(*listed, [](const rc::FileEntryView& e) { return e.name == "marker.txt"; }));
    }

    // A's pictures: JPEG records with their trailers, sequences rising.
    auto frames = two_frames(*n.a_hub->frames(), id);
    ASSERT_FALSE(frames.empty());
    if (frames.size() == 2) {
      EXPECT_LT(frames[0].sequence, frames[1].sequence);
    }
    EXPECT_GT(frames[0].width, 0u);

    // A's row is open while the session runs.
    EXPECT_EQ(n.a.app.scalar("SELECT role || '/' || mode || '/' || device_code || '/' || result FROM "
                             "remote_session_records WHERE session_id = '" + id + "'"),
              "controller/request_control/" + n.b.device_code() + "/started");
    if (run.name == "one-time password") {
      // While A→B runs, B refuses another start and A's second start to B fails; the first
      // session goes on.
      auto busy = n.b_rt.block_on([](SharedRemoteSessionService s) -> Awaitable<std::string> {
        auto begun = co_await s->begin_session_start();
        co_return begun ? std::string("began") : std::string(begun.error().code()) + " " + display_message(begun.error());
      }(n.b_service));
      EXPECT_EQ(busy, "SESSION_BUSY 已有活动远程会话");
      auto second = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(run.credential())));
      EXPECT_FALSE(second.has_value());
      EXPECT_EQ(n.a_app.runtime().block_on(n.a_hub->table()->services()).size(), 1u);
      // The video goes on: A keeps receiving packets (a still screen's key frames and repeats).
      auto packets = [&]() -> std::uint64_t {
        auto snapshot = rc::snapshot_store_get(n.a_hub->store(), id);
        return snapshot && *snapshot && (*snapshot)->video_metrics ? (*snapshot)->video_metrics->rtp_packets : 0;
      };
      const auto before = packets();
      EXPECT_TRUE(eventually([&] { return packets() > before; }));
    }
    if (run.name == "permanent password") {
      // B stops its side: A's session ends with it and its row closes the same way.
      auto stopped = n.b_rt.block_on(n.b_service->stop_session());
      ASSERT_TRUE(stopped.has_value());
      EXPECT_TRUE(*stopped);
    } else {
      // A stops it: the end watcher closes the row from the final phase.
      auto stopped = n.a_app.runtime().block_on(n.a_hub->table()->stop_session_by_id(id));
      ASSERT_TRUE(stopped.has_value());
      EXPECT_TRUE(*stopped);
    }
    EXPECT_TRUE(eventually([&] {
      return n.a.app.scalar("SELECT phase || '/' || result FROM remote_session_records WHERE session_id = '" + id + "'") ==
             "closed/completed";
    }));
    // The session's file-channel entry went with it.
    EXPECT_TRUE(eventually([&] {
      return n.a_app.runtime().block_on([](std::shared_ptr<file_transfer::FileTransferSessionRegistry> r, std::string id) -> Awaitable<std::string> {
        auto found = co_await r->find_file_transfer_session(std::move(id));
        co_return found ? std::string("found") : found.error().display();
      }(n.registry, id)) == "文件传输会话不存在，请重新连接远程设备";
    }));
    EXPECT_NE(n.a.app.scalar("SELECT ended_at_ms FROM remote_session_records WHERE session_id = '" + id + "'"), "<null>");
    // B is idle again and keeps no row.
    EXPECT_TRUE(eventually([&] { return n.b_rt.block_on(n.b_service->state_kind()) == ServiceStateKind::Idle; }));
    EXPECT_EQ(n.b.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");
    n.capture.sink().clear();
  }
  // A wrong one-time password: B's REJECT is the password error.
  const std::string wrong = digits == "000000" ? "111111" : "000000";
  auto rejected = start([&wrong] {
    return ControllerCredential::one_time_password(
        support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size())));
  });
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().code(), "REMOTE_PASSWORD_INVALID") << display_message(rejected.error()) << n.logged();
  EXPECT_EQ(n.approval->asked, 1);
  EXPECT_EQ(n.a.app.scalar("SELECT COUNT(*) FROM remote_session_records WHERE result = 'completed'"), "3");
  EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
}

// Trust on first use: A remembers the host it reached under B's code, and B the controller it
// admitted. A host that names another device id under a remembered code is refused with the
// identity error until the person at A accepts the new identity (the page's command).
TEST(ControllerSessionEndToEnd, AHostUnderARememberedCodeMustBeTheRememberedOne) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  TwoNodes n;
  HostListenerTask listener(n.b_rt.executor(), n.b_inputs());
  const auto permanent = [] {
    return ControllerCredential::permanent_password(
        support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(kPermanent.data()), kPermanent.size())));
  };
  const std::string b_code = n.b.device_code();
  const auto remembered_on_a = [&] {
    return n.a.app.scalar("SELECT device_id FROM peer_identities WHERE peer_role = 'host' AND device_code = '" + b_code + "'");
  };
  // Another host answered under B's code before.
  ASSERT_TRUE(database::remember_peer_id(*n.a.app.db, database::PeerRole::Host, b_code, "ed25519-sha256:earlier-host", 1));
  auto refused = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(permanent())));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "HOST_IDENTITY_CHANGED") << display_message(refused.error()) << n.logged();
  EXPECT_EQ(display_message(refused.error()),
            "该设备码对应的被控设备身份与上次连接时不同，可能有人冒充这台设备；已拒绝连接。若确认对方重装或更换了设备，"
            "请选择“接受新身份”后重新连接");
  EXPECT_EQ(remembered_on_a(), "ed25519-sha256:earlier-host");
  EXPECT_EQ(n.a.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");

  // Accepted: the remembered identity is forgotten, and the next session remembers B's.
  EXPECT_EQ(commands::forget_remote_host_identity(*n.a.app.db, b_code).value(), support::Json(true));
  EXPECT_EQ(commands::forget_remote_host_identity(*n.a.app.db, b_code).value(), support::Json(false));
  // B may still be winding down the start that met nobody: A tries until B takes it.
  auto started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(permanent())));
  for (int i = 0; i < 3 && !started; ++i) {
    std::this_thread::sleep_for(2s);
    started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(permanent())));
  }
  ASSERT_TRUE(started.has_value()) << display_message(started.error()) << n.logged();
  EXPECT_EQ(remembered_on_a(), n.b.identity->device_id);
  EXPECT_EQ(n.b.app.scalar("SELECT device_id FROM peer_identities WHERE peer_role = 'controller' AND device_code = '" +
                           n.a.device_code() + "'"),
            n.a.identity->device_id);
  auto stopped = n.a_app.runtime().block_on(n.a_hub->table()->stop_session_by_id(started->session_id));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
}

// The host's real WebRTC peer, which also sends a text on its channel `label` as soon as that
// channel is open: before any handshake, as a hostile host would.
class EarlyTalker final : public DelegatingPeer {
 public:
  EarlyTalker(rc::SignalingPeerPtr peer, std::string label) : DelegatingPeer(std::move(peer)), label_(std::move(label)) {}
  Awaitable<std::optional<rc::DataChannelPtr>> next_incoming_data_channel() override {
    auto next = co_await peer_->next_incoming_data_channel();
    if (next && *next && (*next)->label() == label_ && co_await (*next)->wait_open(20s))
      (void)co_await (*next)->send_text(R"({"type":"FILE_LIST_REQUEST","requestId":"early","path":"/"})");
    co_return next;
  }

 private:
  std::string label_;
};

// On the controller too, nothing may arrive on the clipboard and file channels before the
// handshake has ended: a host that sends there ends the start as a failed handshake, with no
// session and no history row left on the controller.
TEST(ControllerSessionEndToEnd, AHostThatSendsBeforeTheHandshakeEndsTheStart) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  TwoNodes n;
  for (std::string label : {std::string(rc::kFileChannelLabel), std::string(rc::kClipboardChannelLabel)}) {
    SCOPED_TRACE(label);
    // The password of the moment: the host may have renewed it after the last attempt.
    auto code = current_one_time_password_blocking(*n.one_time);
    ASSERT_TRUE(code.has_value());
    const std::string digits(code->code());
    auto in = n.b_inputs();
    in.start = [label](HostSessionInputs start) -> Awaitable<StartResult> {
      start.signaling_seams.peer_factory = [label](rc::WebRtcTransportConfig config,
                                                   rc::SignalingRole role) -> Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> {
        auto made = co_await rc::create_webrtc_signaling_peer(std::move(config), role);
        if (!made) co_return made;
        co_return std::make_shared<EarlyTalker>(std::move(*made), label);
      };
      auto starting = start_host_session(std::move(start));
      co_return co_await std::move(starting);
    };
    HostListenerTask listener(n.b_rt.executor(), std::move(in));
    auto started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(
        ControllerCredential::one_time_password(support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()))))));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(display_message(started.error()), "启动远程会话失败: " + rc::early_message_text(label)) << n.logged();
    EXPECT_TRUE(n.a_app.runtime().block_on(n.a_hub->table()->services()).empty());
    EXPECT_EQ(n.a.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");
    EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
    EXPECT_TRUE(eventually([&] { return n.b_rt.block_on(n.b_service->state_kind()) == ServiceStateKind::Idle; }));
    n.capture.sink().clear();
  }
}

// A host display with odd sides, as resizable virtual machines give: the host encodes it
// cropped to even sides, the controller decodes that picture, and the page still learns the
// display's true size.
TEST(ControllerSessionEndToEnd, AnOddSizedHostDisplayIsShown) {
  auto xvfb = PrivateXvfb::start(1365, 767);
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  TwoNodes n;
  HostListenerTask listener(n.b_rt.executor(), n.b_inputs());
  const auto credential = [] {
    return ControllerCredential::permanent_password(
        support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(kPermanent.data()), kPermanent.size())));
  };
  auto started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(credential())));
  if (!started && n.host_refused()) started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(credential())));
  ASSERT_TRUE(started.has_value()) << display_message(started.error());
  const std::string id = started->session_id;

  // A still host screen may show one picture only: the controller stores no copy of an equal one.
  auto frames = two_frames(*n.a_hub->frames(), id);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().width, 1364u);
  EXPECT_EQ(frames.back().height, 766u);
  EXPECT_TRUE(eventually([&] {
    auto snapshot = rc::snapshot_store_get(n.a_hub->store(), id);
    return snapshot && *snapshot && (*snapshot)->displays.size() == 1 && (*snapshot)->displays[0].width == 1365 &&
           (*snapshot)->displays[0].height == 767;
  }));
  auto stopped = n.a_app.runtime().block_on(n.a_hub->table()->stop_session_by_id(id));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
}

}  // namespace
}  // namespace velmar::services
