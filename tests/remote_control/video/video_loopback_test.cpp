// The video path over a real peer connection on 127.0.0.1: the host worker's frames reach the
// controller's track, picture loss indications come back as key frames, and the controller's
// runtime decodes and stores the host's picture.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <unistd.h>

#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "remote_control/video/h264_depacketizer.hpp"
#include "remote_control/video/jpeg_encoder.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "remote_control/video/video_runtime.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/lossy_network.hpp"
#include "testing/peer_transport_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using namespace velmar::remote_control::testing;
using support::Awaitable;

// A changing picture: the left half a fixed dark grey, the right half a fixed light grey, with a
// moving band so that every frame differs. The capture itself is tested against a real X server.
class MovingPicture final : public platform::ScreenCapturer {
 public:
  MovingPicture(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  platform::ScreenRect rect() const override {
    return {0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)};
  }
  std::expected<void, platform::ScreenCaptureError> capture(platform::ScreenImage& out) override {
    out.width = width_;
    out.height = height_;
    out.pixels.resize(std::size_t(width_) * height_ * 4);
    const std::uint32_t band = (frame_ * 4) % height_;
    for (std::uint32_t y = 0; y < height_; ++y)
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint8_t* p = &out.pixels[(std::size_t(y) * width_ + x) * 4];
        const std::uint8_t v = (y >= band && y < band + 8) ? 255 : (x < width_ / 2 ? 40 : 200);
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    ++frame_;
    return {};
  }

 private:
  std::uint32_t width_, height_;
  std::uint32_t frame_ = 0;
};

HostVideoWorkerParts moving_picture_parts(std::uint32_t width, std::uint32_t height) {
  auto parts = default_worker_parts();
  parts.init_capture = [width, height](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
    return ScreenCapturer(ScreenCapturer::Kind::Monitor, std::make_unique<MovingPicture>(width, height));
  };
  return parts;
}

Awaitable<void> wait_connected(std::shared_ptr<PeerTransport> t) {
  for (;;) {
    auto s = co_await support::with_timeout(20s, t->next_connection_state());
    if (!s || !*s) throw std::runtime_error("no connection state");
    if (**s == PeerConnectionState::Connected) co_return;
    if (**s == PeerConnectionState::Failed) throw std::runtime_error("connection failed");
  }
}

// Two connected peers; the host's outgoing track ready for the worker.
struct VideoPair {
  support::Runtime rt{4};
  std::shared_ptr<PeerTransport> controller, host;
  std::shared_ptr<HostVideoTrackState> track_state;
  std::uint32_t ssrc = 0;
  Negotiated sdp;

  // `as_sent` stands for a peer that writes its offer in its own way.
  explicit VideoPair(std::function<std::string(std::string)> as_sent = nullptr) {
    controller = rt.block_on(make_peer(loopback_config(), SignalingRole::Controller));
    host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
    sdp = rt.block_on(negotiate(controller, host, nullptr, std::move(as_sent)));
    rt.block_on(wait_connected(host));
    rt.block_on(wait_connected(controller));
    ssrc = host->local_video_track()->ssrc;
    track_state = std::make_shared<HostVideoTrackState>(
        HostVideoTrack::create_with_ssrc(rt.executor(), host->video_writer(), ssrc, support::system_random()));
  }
  std::shared_ptr<VideoTrackBinding> remote_track() {
    auto track = rt.block_on(support::with_timeout(20s, controller->next_remote_track()));
    if (!track || !*track || !**track) throw std::runtime_error("no remote track");
    return **track;
  }
  ~VideoPair() {
    rt.block_on(controller->close());
    rt.block_on(host->close());
  }
};

// Access units as the controller rebuilds them from the received packets.
Awaitable<std::vector<H264Sample>> receive_samples(std::shared_ptr<VideoTrackBinding> binding, std::size_t count) {
  H264SampleBuilder builder(64, 90'000);
  std::vector<H264Sample> out;
  while (out.size() < count) {
    auto item = co_await binding->read();
    if (auto* packet = std::get_if<RtpPacket>(&item)) {
      builder.push(std::move(*packet));
      while (auto sample = builder.pop()) out.push_back(std::move(*sample));
    } else if (!std::holds_alternative<std::vector<SenderReportInfo>>(item)) {
      throw std::runtime_error("track ended");
    }
  }
  co_return out;
}

Awaitable<bool> until_key_frame(std::shared_ptr<VideoTrackBinding> binding) {
  for (;;) {
    auto more = co_await receive_samples(binding, 1);
    if (annex_b_contains_idr(more.front().data)) co_return true;
  }
}

// The offer as another implementation may number it: header extensions 9, 10, 11 and 4, H.264
// Constrained Baseline under payload type 108.
std::string renumbered(std::string sdp) {
  for (const auto& [from, to] : {std::pair{"a=extmap:1 ", "a=extmap:9 "}, std::pair{"a=extmap:2 ", "a=extmap:10 "},
                                 std::pair{"a=extmap:3 ", "a=extmap:11 "}, std::pair{":102 ", ":108 "},
                                 std::pair{"apt=102", "apt=108"}, std::pair{"SAVPF 102 ", "SAVPF 108 "}}) {
    for (auto at = sdp.find(from); at != std::string::npos; at = sdp.find(from, at + std::strlen(to)))
      sdp.replace(at, std::strlen(from), to);
  }
  return sdp;
}

Awaitable<std::optional<RtpPacket>> first_packet(std::shared_ptr<VideoTrackBinding> binding) {
  for (;;) {
    auto item = co_await binding->read();
    if (auto* packet = std::get_if<RtpPacket>(&item)) co_return std::move(*packet);
    if (!std::holds_alternative<std::vector<SenderReportInfo>>(item)) co_return std::nullopt;
  }
}

TEST(HostVideoOverLoopback, TheAnswerKeepsTheOffersNumbersAndVideoFlowsUnderThem) {
  VideoPair pair(renumbered);
  ASSERT_NE(pair.sdp.offer.find("a=rtpmap:108 H264/90000"), std::string::npos);
  const auto& answer = pair.sdp.answer;
  EXPECT_EQ(sdp_lines(answer, "m=video"), std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 108 96"});
  EXPECT_EQ(sdp_lines(answer, "a=rtpmap:108 "), std::vector<std::string>{"a=rtpmap:108 H264/90000"});
  EXPECT_EQ(
      sdp_lines(answer, "a=fmtp:108 "),
      std::vector<std::string>{"a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
  EXPECT_TRUE(sdp_lines(answer, "a=rtpmap:102 ").empty());
  EXPECT_EQ(
      sdp_lines(answer, "a=extmap:"),
      (std::vector<std::string>{
          "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid", "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
          "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
          "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}));
  EXPECT_EQ(sdp_lines(answer, "a=sendonly").size(), 1u);

  auto runtime = start_host_video_runtime(&pair.rt, {}, pair.track_state, pair.host->video_feedback(),
                                          moving_picture_parts(128, 96));
  ASSERT_TRUE(runtime);
  auto binding = pair.remote_track();
  auto packet = pair.rt.block_on(support::with_timeout(30s, first_packet(binding)));
  ASSERT_TRUE(packet && *packet) << "no video within 30 s";
  EXPECT_EQ((*packet)->payload_type, 108);
  auto samples = pair.rt.block_on(support::with_timeout(30s, receive_samples(binding, 3)));
  ASSERT_TRUE(samples) << "no access units within 30 s";
  ASSERT_TRUE(pair.rt.block_on((*runtime)->stop_host_video_runtime()));
}

TEST(HostVideoOverLoopback, WorkerFramesReachTheControllerAndLossIndicationsForceKeyFrames) {
  support::ScopedLogCapture logs;
  VideoPair pair;
  auto runtime = start_host_video_runtime(&pair.rt, {}, pair.track_state, pair.host->video_feedback(),
                                          moving_picture_parts(128, 96));
  ASSERT_TRUE(runtime);
  auto binding = pair.remote_track();
  auto samples = pair.rt.block_on(support::with_timeout(30s, receive_samples(binding, 5)));
  ASSERT_TRUE(samples) << "no access units within 30 s";
  // The first picture that arrives whole is a key frame behind its parameter sets.
  const auto& first = samples->front();
  ASSERT_GE(first.data.size(), 5u);
  EXPECT_EQ(first.data[4] & 0x1F, kNalSps);
  EXPECT_TRUE(annex_b_contains_idr(first.data));
  for (std::size_t i = 1; i < samples->size(); ++i) EXPECT_GT((*samples)[i].timestamp, (*samples)[i - 1].timestamp);

  // A picture loss indication from the controller: a forced key frame follows.
  ASSERT_TRUE(pair.rt.block_on(binding->write_rtcp({PictureLossIndication{1, pair.ssrc}})));
  auto keyed = pair.rt.block_on(support::with_timeout(30s, until_key_frame(binding)));
  ASSERT_TRUE(keyed) << "no key frame after the loss indication";
  ASSERT_TRUE(pair.rt.block_on((*runtime)->stop_host_video_runtime()));
  const auto lines = logs.sink().texts("velmar_lib::remote_control::video_runtime");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("reason=feedback") != std::string::npos; }));
}

// Passes the real binding through, but drops a stretch of RTP packets once asked to.
class LossyBinding final : public VideoTrackBinding {
 public:
  explicit LossyBinding(std::shared_ptr<VideoTrackBinding> inner) : inner_(std::move(inner)) {}
  Awaitable<TrackReadItem> read() override {
    for (;;) {
      auto item = co_await inner_->read();
      if (std::holds_alternative<RtpPacket>(item) && drop_.load() > 0) {
        --drop_;
        continue;
      }
      co_return item;
    }
  }
  Awaitable<std::expected<void, std::string>> write_rtcp(std::vector<OutgoingRtcp> packets) override {
    for (const auto& p : packets)
      if (std::holds_alternative<PictureLossIndication>(p)) ++plis_;
    auto r = co_await inner_->write_rtcp(std::move(packets));
    co_return r;
  }
  void drop(int packets) { drop_ = packets; }
  int plis() const { return plis_.load(); }

 private:
  std::shared_ptr<VideoTrackBinding> inner_;
  std::atomic<int> drop_{0};
  std::atomic<int> plis_{0};
};

class CountingEmitter final : public FrameEventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

Awaitable<std::optional<ControllerVideoRuntime>> start_controller(support::Runtime& rt, ControllerVideoInputs in) {
  auto r = start_controller_video_runtime(rt, std::move(in));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::uint64_t stored_sequence(VideoFrameStore& store, const std::string& session) {
  auto raw = store.latest_raw_video_record(session, 0);
  return raw ? read_video_frame_trailer(*raw)->sequence : 0;
}

// Pictures of a real stream: a wait allows for a busy machine.
template <typename Pred>
bool eventually(Pred done) {
  return velmar::testing::eventually(done, 30s);
}

TEST(VideoOverLoopback, ControllerStoresTheHostsPictureAndRecoversFromLoss) {
  VideoPair pair;
  constexpr std::uint32_t kWidth = 320, kHeight = 240;
  HostVideoConfig host_config;
  auto host_video = start_host_video_runtime(&pair.rt, host_config, pair.track_state, pair.host->video_feedback(),
                                             moving_picture_parts(kWidth, kHeight));
  ASSERT_TRUE(host_video);
  auto lossy = std::make_shared<LossyBinding>(pair.remote_track());

  auto store = std::make_shared<VideoFrameStore>();
  ControllerVideoInputs in;
  in.config.width = kWidth;
  in.config.height = kHeight;
  in.config.presentation_frame_rate.reset();
  in.sink = std::make_unique<VideoFrameSink>(std::make_shared<CountingEmitter>(), "loop-1", store);
  in.track_updates =
      std::make_shared<TrackUpdateWatch>(TrackUpdate{std::optional<std::shared_ptr<VideoTrackBinding>>(lossy)});
  auto video = pair.rt.block_on(start_controller(pair.rt, std::move(in)));
  ASSERT_TRUE(video.has_value());
  auto& controller_video = *video;

  std::uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return stored_sequence(*store, "loop-1") > last; })) << "no new picture " << i;
    last = stored_sequence(*store, "loop-1");
  }
  auto record = store->latest_video_record("loop-1", 0).value();
  ASSERT_TRUE(record.has_value());
  const auto trailer = read_video_frame_trailer(*record);
  ASSERT_TRUE(trailer.has_value());
  EXPECT_EQ(trailer->width, kWidth);
  EXPECT_EQ(trailer->height, kHeight);
  auto jpeg = decode_jpeg_to_bgra(std::span(*record).first(record->size() - kVideoFrameTrailerSize));
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_EQ(jpeg->width, kWidth);
  ASSERT_EQ(jpeg->height, kHeight);
  // Sample away from the moving band: the host's left and right greys come back.
  auto green_at = [&](std::uint32_t x, std::uint32_t y) {
    return int(jpeg->bgra[(std::size_t(y) * kWidth + x) * 4 + 1]);
  };
  int left_hits = 0, right_hits = 0, rows = 0;
  for (std::uint32_t y = 0; y < kHeight; y += 16) {
    ++rows;
    if (std::abs(green_at(40, y) - 40) <= 16) ++left_hits;
    if (std::abs(green_at(kWidth - 40, y) - 200) <= 16) ++right_hits;
  }
  EXPECT_GE(left_hits, rows - 2);  // at most the band's rows differ
  EXPECT_GE(right_hits, rows - 2);

  // A lost stretch of packets: the controller asks for a key frame and the picture moves on.
  const int plis_before = lossy->plis();
  lossy->drop(40);
  ASSERT_TRUE(eventually([&] { return lossy->plis() > plis_before; })) << "no key frame request after the loss";
  const auto after_loss = stored_sequence(*store, "loop-1");
  ASSERT_TRUE(eventually([&] { return stored_sequence(*store, "loop-1") > after_loss + 2; })) << "no recovery";

  ASSERT_TRUE(pair.rt.block_on(controller_video.stop_controller_video_runtime()).has_value());
  ASSERT_TRUE(pair.rt.block_on((*host_video)->stop_host_video_runtime()));
}

// A busy picture that scrolls by 8 pixels a frame: every key frame spans many RTP packets, as
// a real desktop's does.
class ScrollingPicture final : public platform::ScreenCapturer {
 public:
  ScrollingPicture(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  platform::ScreenRect rect() const override { return {0, 0, std::int32_t(width_), std::int32_t(height_)}; }
  std::expected<void, platform::ScreenCaptureError> capture(platform::ScreenImage& out) override {
    out.width = width_;
    out.height = height_;
    out.pixels.resize(std::size_t(width_) * height_ * 4);
    for (std::uint32_t y = 0; y < height_; ++y)
      for (std::uint32_t x = 0; x < width_; ++x) {
        const std::uint32_t u = x + frame_ * 8;
        std::uint8_t* p = &out.pixels[(std::size_t(y) * width_ + x) * 4];
        const bool block = ((u / 40) + (y / 24)) % 5 == 0;
        p[0] = std::uint8_t(block ? 255 - u : u * 3);
        p[1] = std::uint8_t(block ? 255 - y : y * 2 + (u * y) % 7 * 9);
        p[2] = std::uint8_t(u + y);
        p[3] = 255;
      }
    ++frame_;
    return {};
  }

 private:
  std::uint32_t width_, height_;
  std::uint32_t frame_ = 0;
};

Awaitable<void> count_sent(HostVideoRuntime* video, std::atomic<std::uint64_t>* sent) {
  for (;;) {
    auto e = co_await video->next_host_video_event();
    if (!e || std::holds_alternative<StoppedEvent>(*e) || std::holds_alternative<FailedEvent>(*e)) co_return;
    if (std::holds_alternative<FrameSentEvent>(*e)) ++*sent;
  }
}

Awaitable<void> count_presented(ControllerVideoRuntime* video, std::atomic<std::uint64_t>* presented) {
  for (;;) {
    auto e = co_await video->next_controller_video_event();
    if (!e || std::holds_alternative<ControllerVideoStopped>(*e) || std::holds_alternative<ControllerVideoFailed>(*e))
      co_return;
    if (auto* p = std::get_if<ControllerVideoFramePresented>(&*e)) *presented = p->presented_frames;
  }
}

constexpr const char* kLossyChild = "VELMAR_TEST_LOSSY_NETWORK_CHILD";

// Inside a network namespace of its own that drops 3 % of all UDP packets each way (the test
// runs itself again there, so that every thread of the peers lives in it): the controller
// presents most of the host's frames and the picture keeps moving to the end.
TEST(VideoOverLossyNetwork, MostFramesArePresentedAtThreePercentLoss) {
  if (std::getenv(kLossyChild) == nullptr) {
    if (!velmar::testing::run_quietly("unshare -n true"))
      GTEST_SKIP() << "network namespaces cannot be made here (unshare -n)";
    ASSERT_TRUE(velmar::testing::run_quietly("command -v nft")) << "nft (Debian's nftables) is needed for this test";
    const std::string command = std::string(kLossyChild) + "=1 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=VideoOverLossyNetwork.MostFramesArePresentedAtThreePercentLoss";
    // One more try: at this loss the connection itself now and then fails to come up in time
    // ("no connection state"), which is not what this test measures.
    int status = std::system(command.c_str());
    if (status != 0) status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << "the run inside the lossy namespace failed twice (its output is above)";
    return;
  }
  const auto error = velmar::testing::enter_lossy_network(3);
  ASSERT_TRUE(error.empty()) << error;

  constexpr std::uint32_t kWidth = 640, kHeight = 480;
  constexpr std::uint64_t kFrames = 60, kCheckpoint = 40;
  std::atomic<std::uint64_t> sent{0}, presented{0};
  {
    VideoPair pair;
    auto parts = default_worker_parts();
    parts.init_capture = [](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
      return ScreenCapturer(ScreenCapturer::Kind::Monitor, std::make_unique<ScrollingPicture>(640, 480));
    };
    auto host_video =
        start_host_video_runtime(&pair.rt, {}, pair.track_state, pair.host->video_feedback(), std::move(parts));
    ASSERT_TRUE(host_video);
    auto host_counter = support::spawn(pair.rt.executor(), count_sent(host_video->get(), &sent));
    ControllerVideoInputs in;
    in.config.width = kWidth;
    in.config.height = kHeight;
    in.config.presentation_frame_rate.reset();
    in.sink = std::make_unique<VideoFrameSink>(std::make_shared<CountingEmitter>(), "lossy-1",
                                               std::make_shared<VideoFrameStore>());
    in.track_updates = std::make_shared<TrackUpdateWatch>(
        TrackUpdate{std::optional<std::shared_ptr<VideoTrackBinding>>(pair.remote_track())});
    auto video = pair.rt.block_on(start_controller(pair.rt, std::move(in)));
    ASSERT_TRUE(video.has_value());
    auto controller_counter = support::spawn(pair.rt.executor(), count_presented(&*video, &presented));

    ASSERT_TRUE(velmar::testing::eventually([&] { return sent.load() >= kCheckpoint; }, 60s)) << "sent " << sent.load();
    const std::uint64_t sent_at_checkpoint = sent.load(), presented_at_checkpoint = presented.load();
    ASSERT_TRUE(velmar::testing::eventually([&] { return sent.load() >= kFrames; }, 60s)) << "sent " << sent.load();
    // The frames in flight arrive, or the picture has stopped.
    const std::uint64_t sent_total = sent.load();
    velmar::testing::eventually([&] { return presented.load() * 10 >= sent_total * 9; }, 5s);
    const std::uint64_t presented_total = presented.load();
    const auto dropped = velmar::testing::lossy_network_dropped();
    const auto repair = pair.controller->video_repair_statistics();
    ASSERT_TRUE(pair.rt.block_on(video->stop_controller_video_runtime()).has_value());
    ASSERT_TRUE(pair.rt.block_on((*host_video)->stop_host_video_runtime()));
    pair.rt.block_on(host_counter.join());
    pair.rt.block_on(controller_counter.join());

    EXPECT_GT(dropped, 0u) << "the loss rule dropped nothing";
    const std::string figures = "sent " + std::to_string(sent_total) + ", presented " +
                                std::to_string(presented_total) + ", jitterbuffer lost " + std::to_string(repair.lost) +
                                ", retransmissions repaired " + std::to_string(repair.retransmissions_repaired) +
                                " of " + std::to_string(repair.retransmissions_asked);
    EXPECT_GE(presented_total * 4, sent_total * 3) << figures;
    // Frames sent after the checkpoint were presented too: the picture did not stop for good.
    EXPECT_GE(presented_total, presented_at_checkpoint + (sent_total - sent_at_checkpoint) / 2) << figures;
  }
}

// A controller in Chromium, the standard peer, as the host's only receiver inside a namespace
// that drops 3 % of all UDP packets each way (the test runs itself again there, so that the
// host's threads and the browser live in it). Whether it offers one H.264 codec without a
// retransmission stream, as the protocol is written, or its own codecs with RTX, the host
// repairs what the network lost: the receiver's own statistics count at most 1 % of the
// packets never repaired, and its picture never stands still for long.
struct ChromiumOffer {
  const char* name;
  const char* kind;  // the peer script's OFFER argument
};

class ChromiumController : public ::testing::TestWithParam<ChromiumOffer> {};

constexpr const char* kChromiumChild = "VELMAR_TEST_CHROMIUM_REPAIR_CHILD";

TEST_P(ChromiumController, RepairsItsLossesAtThreePercent) {
  const std::filesystem::path source = VELMAR_SOURCE_DIR;
  const std::filesystem::path web = source / "web";
  if (!std::filesystem::exists(web / "node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "playwright-core is not installed (cd web && npm ci)";
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  if (std::getenv(kChromiumChild) == nullptr) {
    if (!velmar::testing::run_quietly("unshare -n true"))
      GTEST_SKIP() << "network namespaces cannot be made here (unshare -n)";
    ASSERT_TRUE(velmar::testing::run_quietly("command -v nft")) << "nft (Debian's nftables) is needed for this test";
    const std::string command =
        std::string(kChromiumChild) + "=1 /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=" + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_EQ(std::system(command.c_str()), 0) << "the run inside the lossy namespace failed (its output is above)";
    return;
  }
  const auto error = velmar::testing::enter_lossy_network(3);
  ASSERT_TRUE(error.empty()) << error;
  std::string node;
  for (const char* d : {"/usr/bin", "/usr/local/bin"})
    if (node.empty() && ::access((std::string(d) + "/node").c_str(), X_OK) == 0) node = std::string(d) + "/node";
  ASSERT_FALSE(node.empty()) << "node is needed for this test";

  constexpr int kWatchSeconds = 10;
  velmar::testing::TempDir dir;
  auto peer = velmar::testing::ChildProcess::spawn(
      node, {(source / "tests/remote_control/video/chromium_video_peer.mjs").string(), web.string(),
             dir.path().string(), std::to_string(kWatchSeconds), GetParam().kind});
  ASSERT_TRUE(peer);

  support::Runtime rt{4};
  auto host = rt.block_on(make_peer(loopback_config(), SignalingRole::Host));
  ASSERT_TRUE(velmar::testing::eventually([&] { return std::filesystem::exists(dir / "offer.sdp"); }, 60s))
      << peer->read_rest(1s);
  const std::string offer = velmar::testing::read_text_file(dir / "offer.sdp");
  if (GetParam().kind == std::string("single")) {
    ASSERT_EQ(offer.find(" rtx/90000"), std::string::npos) << offer;
  } else {
    ASSERT_NE(offer.find(" rtx/90000"), std::string::npos) << offer;
  }
  rt.block_on(must_ok(host->apply_remote_offer(offer)));
  rt.block_on(must_ok(host->create_local_answer()));
  rt.block_on(must_ok(host->wait_ice_gathering_complete()));
  {
    std::ofstream(dir / "answer.tmp") << must(rt.block_on(host->local_description_sdp()));
    std::filesystem::rename(dir / "answer.tmp", dir / "answer.sdp");
  }
  rt.block_on(wait_connected(host));
  const auto ssrc = host->local_video_track()->ssrc;
  auto track_state = std::make_shared<HostVideoTrackState>(
      HostVideoTrack::create_with_ssrc(rt.executor(), host->video_writer(), ssrc, support::system_random()));
  auto parts = default_worker_parts();
  parts.init_capture = [](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
    return ScreenCapturer(ScreenCapturer::Kind::Monitor, std::make_unique<ScrollingPicture>(320, 240));
  };
  auto host_video = start_host_video_runtime(&rt, {}, track_state, host->video_feedback(), std::move(parts));
  ASSERT_TRUE(host_video);

  std::optional<support::Json> stats;
  while (!stats) {
    // The first picture, then the watch: well within this on any machine that runs the test.
    auto line = peer->read_line(180s);
    ASSERT_TRUE(line) << "the browser told no statistics";
    auto told = support::parse_json_strict(*line);
    ASSERT_TRUE(told && told->is_object()) << *line;
    ASSERT_FALSE(told->contains("pageError")) << *line;
    if (told->contains("stats")) stats = (*told)["stats"];
  }
  const auto dropped = velmar::testing::lossy_network_dropped();
  const auto repair = host->video_repair_statistics();
  ASSERT_TRUE(rt.block_on((*host_video)->stop_host_video_runtime()));
  rt.block_on(host->close());

  const auto number = [&](const char* key) { return stats->value(key, 0.0); };
  const double received = number("packetsReceived");
  // The browser counts a packet that came again on the media stream as received, and one that
  // came on a retransmission stream only among the retransmitted: lost less those is what no
  // repair reached.
  const bool rtx = GetParam().kind != std::string("single");
  const double never_repaired = number("packetsLost") - (rtx ? number("retransmittedPacketsReceived") : 0.0);
  const std::string figures = stats->dump() + ", UDP dropped " + std::to_string(dropped) +
                              ", host: " + std::to_string(repair.requests_received) + " requests, " +
                              std::to_string(repair.retransmitted) + " retransmitted, " +
                              std::to_string(repair.media_resent) + " of " +
                              std::to_string(repair.media_resend_requests) + " sent again on the media stream";
  std::printf("%s\n", figures.c_str());
  // Some two thousand packets in the window, and the rule dropped its share of them: 3 % is
  // far above what a working repair leaves.
  ASSERT_GT(received, 1000) << figures;
  EXPECT_GE(double(dropped), 0.01 * received) << "the loss rule hardly applied: " << figures;
  EXPECT_GT(number("nackCount"), 0) << "the browser asked for nothing: " << figures;
  EXPECT_LE(never_repaired, 0.01 * received) << "packets never repaired: " << figures;
  // A freeze by the receiver's own clock (it is counted once the picture moves again), and the
  // longest time the page saw no new decoded frame (also a picture that never moved again; the
  // page's own timers make it coarser, hence the wider bound). The picture is small, so that its
  // key frames leave within a fraction of the bound even from a host slowed by a busy machine:
  // a freeze then means a repair that did not come.
  EXPECT_LE(number("longestFreezeS"), 0.5) << figures;
  EXPECT_LE(number("longestGapMs"), 1000) << figures;
}

INSTANTIATE_TEST_SUITE_P(Offers, ChromiumController,
                         ::testing::Values(ChromiumOffer{"OneCodecWithoutRetransmissionStream", "single"},
                                           ChromiumOffer{"BrowsersOwnWithRetransmissionStreams", "browser"}),
                         [](const ::testing::TestParamInfo<ChromiumOffer>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velmar::remote_control
