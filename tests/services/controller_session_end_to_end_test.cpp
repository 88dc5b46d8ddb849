// Two nodes (tests/testing/two_nodes.hpp), capture on the test's X display: node A starts
// controller sessions by B's device code through the launcher set-up chooses from the
// endpoint, and keeps their history rows.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/device_lists.hpp"
#include "database/peer_identities.hpp"
#include "database/proof_failures.hpp"
#include "database/session_records.hpp"
#include "remote_control/files/file_channel.hpp"
#include "remote_control/handshake/handshake_channel.hpp"
#include "remote_control/signaling/transport_signaling.hpp"
#include "services/authorization_status.hpp"
#include "services/controller_session_start.hpp"
#include "services/file_transfer/controller_transfers.hpp"
#include "services/host_listener.hpp"
#include "services/proof_failure_guard.hpp"
#include "services/session_service_hub.hpp"
#include "support/log.hpp"
#include "support/unbounded_queue.hpp"
#include "testing/delegating_peer.hpp"
#include "testing/two_nodes.hpp"
#include "testing/xvfb.hpp"

namespace velmar::services {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;
using support::Awaitable;

using namespace velmar::testing;

// Waits (at most ~20 s) for two stored pictures of the session with rising sequences. A still
// screen gives the controller one picture only: with `moving` (a private display of the test)
// its background changes colour while the wait lasts; without, the wait ends a moment after the
// first picture.
std::vector<rc::VideoFrameTrailer> two_frames(rc::VideoFrameStore& frames, const std::string& session_id,
                                              const PrivateXvfb* moving = nullptr) {
  std::vector<rc::VideoFrameTrailer> seen;
  std::uint64_t after = 0;
  int after_first = 0;
  for (int i = 0; i < 4000 && seen.size() < 2 && (moving != nullptr || after_first < 300);
       ++i, after_first += !seen.empty()) {
    if (moving != nullptr && i % 40 == 0) {
      const std::string command =
          "xsetroot -display " + moving->display() + " -solid '#" + (i % 80 == 0 ? "204060" : "406020") + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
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
  // A display of its own, whose picture the test moves.
  auto xvfb = PrivateXvfb::start(1280, 720);
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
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
       [&digits] {
         return ControllerCredential::one_time_password(
             support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())));
       }},
      {"permanent password",
       [] {
         return ControllerCredential::permanent_password(support::SecretBuffer(
             std::span(reinterpret_cast<const std::uint8_t*>(kPermanent.data()), kPermanent.size())));
       }},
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
    auto lease = n.a_app.runtime().block_on(
        [](std::shared_ptr<file_transfer::FileTransferSessionRegistry> r, std::string id) -> Awaitable<std::string> {
          auto found = co_await r->find_file_transfer_session(std::move(id));
          co_return found ? std::string("found") : display_message(found.error());
        }(n.registry, id));
    EXPECT_EQ(lease, "found");
    if (!manual) {
      // With control, B's file worker answers A's listing of one of B's folders.
      const std::string folder = n.b.keys.path().string();
      std::ofstream(n.b.keys / "marker.txt") << "x";
      file_transfer::FileTransferService files{".", n.registry, &n.a_app.runtime().blocking_pool()};
      auto listed = n.a_app.runtime().block_on(file_transfer::list_remote_directory(files, id, folder));
      ASSERT_TRUE(listed.has_value()) << display_message(listed.error());
      EXPECT_TRUE(std::ranges::any_of(*listed, [](const rc::FileEntryView& e) { return e.name == "marker.txt"; }));
    }

    // A's pictures: JPEG records with their trailers, sequences rising.
    auto frames = two_frames(*n.a_hub->frames(), id, &*xvfb);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_LT(frames[0].sequence, frames[1].sequence);
    EXPECT_GT(frames[0].width, 0u);

    // A's row is open while the session runs.
    EXPECT_EQ(n.a.app.scalar("SELECT role || '/' || mode || '/' || device_code || '/' || result FROM "
                             "remote_session_records WHERE session_id = '" +
                             id + "'"),
              "controller/request_control/" + n.b.device_code() + "/started");
    if (run.name == "one-time password") {
      // While A→B runs, B refuses another start and A's second start to B fails; the first
      // session goes on.
      auto busy = n.b_rt.block_on([](SharedRemoteSessionService s) -> Awaitable<std::string> {
        auto begun = co_await s->begin_session_start();
        co_return begun ? std::string("began")
                        : std::string(begun.error().code()) + " " + display_message(begun.error());
      }(n.b_service));
      EXPECT_EQ(busy, "SESSION_BUSY 已有活动远程会话");
      auto second = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(run.credential())));
      EXPECT_FALSE(second.has_value());
      EXPECT_EQ(n.a_app.runtime().block_on(n.a_hub->table()->services()).size(), 1u);
      EXPECT_EQ(two_frames(*n.a_hub->frames(), id, &*xvfb).size(), 2u);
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
      return n.a.app.scalar("SELECT phase || '/' || result FROM remote_session_records WHERE session_id = '" + id +
                            "'") == "closed/completed";
    }));
    // The session's file-channel entry went with it.
    EXPECT_TRUE(eventually([&] {
      return n.a_app.runtime().block_on([](std::shared_ptr<file_transfer::FileTransferSessionRegistry> r,
                                           std::string id) -> Awaitable<std::string> {
        auto found = co_await r->find_file_transfer_session(std::move(id));
        co_return found ? std::string("found") : display_message(found.error());
      }(n.registry, id)) == "文件传输会话不存在，请重新连接远程设备";
    }));
    EXPECT_NE(n.a.app.scalar("SELECT ended_at_ms FROM remote_session_records WHERE session_id = '" + id + "'"),
              "<null>");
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
    return n.a.app.scalar("SELECT device_id FROM peer_identities WHERE peer_role = 'host' AND device_code = '" +
                          b_code + "'");
  };
  // Another host answered under B's code before.
  ASSERT_TRUE(
      database::remember_peer_id(*n.a.app.db, database::PeerRole::Host, b_code, "ed25519-sha256:earlier-host", 1));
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
  EarlyTalker(rc::SignalingPeerPtr peer, std::string label)
      : DelegatingPeer(std::move(peer)), label_(std::move(label)) {}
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
      start.signaling_seams.peer_factory =
          [label](rc::WebRtcTransportConfig config,
                  rc::SignalingRole role) -> Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> {
        auto made = co_await rc::create_webrtc_signaling_peer(std::move(config), role);
        if (!made) co_return made;
        co_return std::make_shared<EarlyTalker>(std::move(*made), label);
      };
      auto starting = start_host_session(std::move(start));
      co_return co_await std::move(starting);
    };
    HostListenerTask listener(n.b_rt.executor(), std::move(in));
    auto started =
        n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(ControllerCredential::one_time_password(
            support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()))))));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(display_message(started.error()), "启动远程会话失败: " + rc::early_message_text(label)) << n.logged();
    EXPECT_TRUE(n.a_app.runtime().block_on(n.a_hub->table()->services()).empty());
    EXPECT_EQ(n.a.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");
    EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
    EXPECT_TRUE(eventually([&] { return n.b_rt.block_on(n.b_service->state_kind()) == ServiceStateKind::Idle; }))
        << "state " << state_name(n.b_rt.block_on(n.b_service->state_kind())) << "\n"
        << n.logged();
    n.capture.sink().clear();
  }
}

// A host that cannot set its side up (here its display cannot be opened, so it has no input
// injector) closes signaling before it answers: the person reads that the host cannot take the
// request now, in the words of a host that cannot ask or cannot check, not a reason code.
TEST(ControllerSessionEndToEnd, AHostThatCannotStartItsSideIsToldInWords) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  const std::pair<bool, std::string_view> cases[] = {{true, "被控端当前无法显示连接确认"},
                                                     {false, "远端暂时无法验证访问密码"}};
  for (const auto& [manual, text] : cases) {
    SCOPED_TRACE(manual ? "manual approval" : "permanent password");
    TwoNodes n;
    HostListenerTask listener(n.b_rt.executor(), n.b_inputs());
    const std::string display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", ":4711", 1);  // no X server there
    auto started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(
        n.request(manual ? ControllerCredential::manual_approval()
                         : ControllerCredential::permanent_password(secret_of(kPermanent)))));
    ::setenv("DISPLAY", display.c_str(), 1);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(display_message(started.error()), "启动远程会话失败: " + std::string(text)) << n.logged();
    EXPECT_EQ(n.approval->asked, 0);
    EXPECT_EQ(n.a.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");
    EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
  }
}

// A host paused after wrong passwords refuses a new device once its signed proof has shown who it
// is, before its password is checked: the person reads that the host keeps new devices out for
// now, why and for how long, as a hold rather than a failure.
TEST(ControllerSessionEndToEnd, AHostPausedForNewDevicesIsToldInWords) {
  TwoNodes n;
  database::ProofFailureRecord paused;
  paused.pauses = 1;
  paused.wrong_proofs = 5;
  paused.paused_until = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(n.server->clock().now().time_since_epoch()).count() + 120);
  ASSERT_TRUE(database::write_proof_failures(*n.b.app.db, paused).has_value());
  auto in = n.b_inputs();
  in.proof_guard = std::make_shared<ProofFailureGuard>(n.b.app.db, n.server->clock(), nullptr);
  HostListenerTask listener(n.b_rt.executor(), std::move(in));
  auto started = n.a_app.runtime().block_on(
      n.a_hub->start_controller_session(n.request(ControllerCredential::permanent_password(secret_of(kPermanent)))));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "REMOTE_HOST_HELD");
  EXPECT_TRUE(display_message(started.error()).starts_with("被控端因访问密码错误次数过多，暂停接受新设备的连接，请 1"))
      << display_message(started.error()) << n.logged();
  EXPECT_EQ(n.a.app.scalar("SELECT COUNT(*) FROM remote_session_records"), "0");
  EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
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
  if (!started && n.host_refused())
    started = n.a_app.runtime().block_on(n.a_hub->start_controller_session(n.request(credential())));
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

// What reached the controller, in the order it arrived: the host's revoking DECISION, and the
// binary messages of the file channel before and after it.
struct Arrivals {
  std::mutex mutex;
  bool revoked = false;
  int binary_before = 0;
  int binary_after = 0;
  int before() {
    std::lock_guard lock(mutex);
    return binary_before;
  }
};

// A controller channel read as its messages arrive, not as its reader takes them (a download
// writes to disk between reads), so that the order across channels is the order of arrival.
class TappedChannel final : public rc::DataChannel {
 public:
  TappedChannel(rc::DataChannelPtr real, std::shared_ptr<Arrivals> seen, std::string reason,
                const support::Executor& ex)
      : real_(std::move(real)) {
    support::spawn_detached(ex, pump(real_, queue_, std::move(seen), std::move(reason)));
  }
  const std::string& label() const override { return real_->label(); }
  std::uint64_t arrival_index() const override { return real_->arrival_index(); }
  rc::DataChannelState ready_state() const override { return real_->ready_state(); }
  std::uint64_t buffered_amount() const override { return real_->buffered_amount(); }
  Awaitable<std::expected<void, rc::TransportError>> send_text(std::string text) override {
    return real_->send_text(std::move(text));
  }
  Awaitable<std::expected<void, rc::TransportError>> send_secret_text(support::SecretBuffer text) override {
    return real_->send_secret_text(std::move(text));
  }
  Awaitable<std::expected<void, rc::TransportError>> send_binary(std::vector<std::uint8_t> bytes) override {
    return real_->send_binary(std::move(bytes));
  }
  Awaitable<std::optional<rc::DataChannelEvent>> next_event() override {
    auto queue = queue_;
    co_return co_await queue->receive();
  }
  Awaitable<bool> wait_open(support::SteadyClock::duration limit) override { return real_->wait_open(limit); }
  void close() override { real_->close(); }

 private:
  using Queue = support::UnboundedQueue<rc::DataChannelEvent>;
  static Awaitable<void> pump(rc::DataChannelPtr real, std::shared_ptr<Queue> queue, std::shared_ptr<Arrivals> seen,
                              std::string reason) {
    const bool control = real->label() == rc::kControlChannelLabel, file = real->label() == rc::kFileChannelLabel;
    for (;;) {
      auto next = real->next_event();
      auto event = co_await std::move(next);
      if (!event) break;
      if (event->kind == rc::DataChannelEvent::Kind::Message) {
        std::lock_guard lock(seen->mutex);
        const std::string_view text(reinterpret_cast<const char*>(event->payload.data()), event->payload.size());
        if (control && event->is_text && text.find("DECISION") != std::string_view::npos &&
            text.find(reason) != std::string_view::npos)
          seen->revoked = true;
        else if (file && !event->is_text)
          ++(seen->revoked ? seen->binary_after : seen->binary_before);
      }
      queue->push(std::move(*event));
    }
    queue->close();
  }

  rc::DataChannelPtr real_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// The controller's real peer, its own channels handed out tapped.
class TappedController final : public DelegatingPeer {
 public:
  TappedController(rc::SignalingPeerPtr peer, std::shared_ptr<Arrivals> seen, std::string reason, support::Executor ex)
      : DelegatingPeer(std::move(peer)), seen_(std::move(seen)), reason_(std::move(reason)), ex_(std::move(ex)) {}
  std::vector<rc::DataChannelPtr> own_data_channels() const override {
    auto own = peer_->own_data_channels();
    std::lock_guard lock(mutex_);
    for (auto& c : own) {
      if (!c) continue;
      auto& tapped = taps_[c.get()];
      if (!tapped) tapped = std::make_shared<TappedChannel>(c, seen_, reason_, ex_);
      c = tapped;
    }
    return own;
  }

 private:
  std::shared_ptr<Arrivals> seen_;
  std::string reason_;
  support::Executor ex_;
  mutable std::mutex mutex_;
  mutable std::map<const rc::DataChannel*, rc::DataChannelPtr> taps_;
};

// Control ends, and a running transfer ends with it: the host stops the stream before its
// revoking DECISION goes out, so no binary message reaches the controller behind it; the
// controller's download ends with the host's own reason instead of waiting out its data wait;
// a stopped upload leaves neither its temporary file nor the target on the host.
TEST(ControllerSessionEndToEnd, ARevocationStopsARunningTransferBehindItsDecision) {
  if (!has_display()) GTEST_SKIP() << "needs an X display";
  TwoNodes n;
  HostListenerTask listener(n.b_rt.executor(), n.b_inputs());
  constexpr std::string_view kReason = "host_took_control_back";
  constexpr std::uintmax_t kSize = 64u << 20;
  TempDir host_files, controller_files;
  const auto large = [&](const std::filesystem::path& p) {
    std::ofstream(p, std::ios::binary) << 'x';
    std::filesystem::resize_file(p, kSize);
  };
  large(host_files / "large.bin");
  large(controller_files / "large.bin");
  const std::filesystem::path uploaded = host_files / "uploaded.bin";
  const std::filesystem::path part = uploaded.string() + std::string(rc::kTemporaryFileSuffix);
  const auto part_size = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(part, ec);
    return ec ? std::uintmax_t{0} : size;
  };

  auto seen = std::make_shared<Arrivals>();
  auto url = domain::parse_rendezvous_endpoint(n.endpoint("/v1/rendezvous/resolve"), 10, 0);
  ControllerLauncherContext c(
      rc::RendezvousClient{std::move(url.value()), rc::build_rendezvous_http_client(10, 0).value()});
  c.app = n.a_hub->events();
  c.store = n.a_hub->store();
  c.identity = n.a.identity;
  c.protector = n.a.protector.get();
  c.frames = n.a_hub->frames();
  c.runtime = &n.a_app.runtime();
  c.environment = &kLoopback;
  c.wall_clock = &n.server->clock();
  c.file_transfer =
      file_transfer::FileTransferService{n.downloads.path().string(), n.registry, &n.a_app.runtime().blocking_pool()};
  c.signaling_seams.peer_factory =
      [seen, reason = std::string(kReason), ex = n.a_app.runtime().executor()](
          rc::WebRtcTransportConfig config,
          rc::SignalingRole role) -> Awaitable<std::expected<rc::SignalingPeerPtr, rc::TransportError>> {
    auto creating = rc::create_webrtc_signaling_peer(std::move(config), role);
    auto made = co_await std::move(creating);
    if (!made) co_return made;
    co_return std::make_shared<TappedController>(std::move(*made), seen, reason, ex);
  };
  std::string failure;
  const auto start = [&] {
    auto credential = ControllerCredential::permanent_password(
        support::SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(kPermanent.data()), kPermanent.size())));
    return n.a_app.runtime().block_on([](ControllerStartRequest r, const ControllerLauncherContext& c,
                                         std::string& failure) -> Awaitable<std::optional<StartedRemoteSession>> {
      auto starting = start_controller_session(std::move(r), c);
      auto result = co_await std::move(starting);
      if (!result) {
        failure = display_message(result.error());
        co_return std::nullopt;
      }
      co_return std::move(*result);
    }(n.request(std::move(credential)), c, failure));
  };

  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    {
      std::lock_guard lock(seen->mutex);
      seen->revoked = false;
      seen->binary_before = seen->binary_after = 0;
    }
    auto started = start();
    if (!started && n.host_refused()) started = start();
    ASSERT_TRUE(started.has_value()) << failure << n.logged();
    const std::string id = started->snapshot.session_id;
    file_transfer::FileTransferService files{n.downloads.path().string(), n.registry,
                                             &n.a_app.runtime().blocking_pool()};
    auto transfer = std::async(std::launch::async, [&]() -> std::string {
      if (download) {
        auto got = n.a_app.runtime().block_on(file_transfer::download_to_local_directory(
            files, id, (host_files / "large.bin").string(), controller_files.path().string()));
        return got ? "saved " + *got : display_message(got.error());
      }
      auto sent = n.a_app.runtime().block_on(
          file_transfer::upload_local_file(files, id, (controller_files / "large.bin").string(), uploaded.string()));
      return sent ? "sent " + std::to_string(*sent) : display_message(sent.error());
    });
    // The transfer is under way: chunks reach the controller, or the host's temporary file.
    ASSERT_TRUE(eventually([&] { return download ? seen->before() >= 16 : part_size() >= (1u << 20); }, 30s))
        << n.logged();

    auto revoked = n.b_rt.block_on([](SharedRemoteSessionService s, std::string reason) -> Awaitable<std::string> {
      auto finding = s->command_handle(RemoteSessionError::Kind::StartFailed, "no session");
      auto handle = co_await std::move(finding);
      if (!handle) co_return display_message(handle.error());
      auto revoking = handle->revoke_control(std::move(reason));
      auto r = co_await std::move(revoking);
      co_return r ? std::string("ok") : display_message(r.error());
    }(n.b_service, std::string(kReason)));
    EXPECT_EQ(revoked, "ok");

    // Well within the controller's 30 s data wait.
    ASSERT_EQ(transfer.wait_for(5s), std::future_status::ready) << n.logged();
    const std::string outcome = transfer.get();
    // The host's refusal of an upload may reach the controller before the DECISION does.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->revoked;
    }));
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->binary_after, 0) << "binary messages before the DECISION: " << seen->binary_before;
    }
    if (download) {
      EXPECT_EQ(outcome, "当前会话没有控制权限，不能访问远端文件")
          << "binary messages before the DECISION: " << seen->before() << "\n"
          << n.logged();
    } else {
      EXPECT_FALSE(outcome.starts_with("sent")) << outcome;
      // The host stopped writing: its temporary file goes, and nothing takes the target's place.
      EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(part); })) << part_size();
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(std::filesystem::exists(part));
      EXPECT_FALSE(std::filesystem::exists(uploaded));
    }
    auto stopping = started->handle.stop("test_done");
    (void)n.a_app.runtime().block_on(std::move(stopping));
    EXPECT_TRUE(eventually([&] { return n.b_rt.block_on(n.b_service->state_kind()) == ServiceStateKind::Idle; }));
    n.capture.sink().clear();
  }
  EXPECT_TRUE(n.b_rt.block_on(listener.stop(10s)));
}

}  // namespace
}  // namespace velmar::services
