#include "remote_control/video/controller_video_runtime.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "remote_control/video/jpeg_encoder.hpp"
#include "support/log.hpp"
#include "testing/eventually.hpp"
#include "testing/gate.hpp"
#include "testing/h264_stream.hpp"
#include "testing/heap_peak.hpp"
#include "testing/raised_exceptions.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using support::SteadyClock;
using testing::TestH264Encoder;
using testing::TestRtpPacketizer;

constexpr const char* kLogTarget = "velmar_lib::remote_control::controller_video_runtime";

using velmar::testing::eventually;

// The host's video track as the controller's transport hands it over: RTP and sender reports
// pushed by the test, RTCP written by the video path recorded.
class FakeBinding final : public VideoTrackBinding {
 public:
  explicit FakeBinding(support::Executor ex) : items_(ex, 100000) {}
  support::Awaitable<TrackReadItem> read() override {
    auto item = co_await items_.receive();
    if (!item) co_return TrackEnded{};
    co_return std::move(*item);
  }
  support::Awaitable<std::expected<void, std::string>> write_rtcp(std::vector<OutgoingRtcp> packets) override {
    std::lock_guard lock(mutex_);
    for (auto& p : packets) written_.push_back(std::move(p));
    if (fail_writes_) co_return std::unexpected(std::string("peer gone"));
    co_return std::expected<void, std::string>{};
  }
  void push(TrackReadItem item) { ASSERT_TRUE(items_.try_send(std::move(item))); }
  void push_all(const std::vector<RtpPacket>& packets) {
    for (const auto& p : packets) push(p);
  }
  void end() { items_.close(); }
  template <typename T>
  std::vector<T> written() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& p : written_)
      if (const auto* v = std::get_if<T>(&p)) out.push_back(*v);
    return out;
  }
  void fail_writes() {
    std::lock_guard lock(mutex_);
    fail_writes_ = true;
  }

 private:
  support::BoundedQueue<TrackReadItem> items_;
  mutable std::mutex mutex_;
  std::vector<OutgoingRtcp> written_;
  bool fail_writes_ = false;
};

RtpPacket rtp(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts) {
  RtpPacket p;
  p.ssrc = ssrc;
  p.sequence_number = seq;
  p.timestamp = ts;
  p.payload_type = 102;
  p.payload = {0x41, 1};
  return p;
}

// ---- reception statistics ---------------------------------------------------------------

TEST(RtpReceiveStatistics, CountsSequencesLossAndReports) {
  support::FixedRandom random({0, 0, 0, 0});
  auto s = new_receive_statistics(random).value();
  EXPECT_EQ(s.local_ssrc, 1u);  // 0 is never used
  const auto t0 = SteadyClock::time_point{} + 100s;
  struct Step {
    std::uint16_t seq;
    std::chrono::milliseconds at;
    bool report;
  };
  // Wrap from 65535 to 0, a duplicate, a packet lost (3 missing), one reordered late packet.
  const Step steps[] = {{65534, 0ms, false}, {65535, 10ms, false}, {0, 20ms, false}, {0, 30ms, false},
                        {2, 40ms, false},    {1, 50ms, false},     {4, 1000ms, true}};
  std::optional<ReceiverReport> report;
  for (const auto& st : steps) {
    report = update_receive_statistics(s, 0xAA, st.seq, 90 * std::uint32_t(st.at.count()), t0 + st.at);
    EXPECT_EQ(report.has_value(), st.report) << st.seq;
  }
  EXPECT_EQ(s.highest_sequence, 65534u + 6);  // 65536 + 4
  EXPECT_EQ(s.received, 6u);                  // the duplicate counted once
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->reports.size(), 1u);
  const auto& b = report->reports[0];
  EXPECT_EQ(report->sender_ssrc, 1u);
  EXPECT_EQ(b.ssrc, 0xAAu);
  EXPECT_EQ(b.extended_highest_sequence, 65540u);
  EXPECT_EQ(b.cumulative_lost, 1u);  // 7 expected, 6 received
  EXPECT_EQ(b.fraction_lost, 1 * 256 / 7);
  EXPECT_EQ(b.last_sender_report, 0u);  // no sender report yet
  EXPECT_EQ(b.delay_since_last_sender_report, 0u);
  // Arrival spacing matches the RTP clock exactly: no jitter.
  EXPECT_EQ(b.jitter, 0u);

  // The next interval: nothing lost, fraction 0; cumulative loss never goes below 0.
  EXPECT_FALSE(update_receive_statistics(s, 0xAA, 5, 90 * 1500, t0 + 1500ms).has_value());
  auto next = update_receive_statistics(s, 0xAA, 3, 90 * 1500, t0 + 2001ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->reports[0].fraction_lost, 0);
  EXPECT_EQ(next->reports[0].cumulative_lost, 0u);

  // A new SSRC starts over and sends no report for its first packet.
  EXPECT_FALSE(update_receive_statistics(s, 0xBB, 7, 0, t0 + 5s).has_value());
  EXPECT_EQ(s.received, 1u);
  EXPECT_EQ(s.highest_sequence, 7u);
}

TEST(RtpReceiveStatistics, JitterFollowsArrivalAgainstRtpTime) {
  support::FixedRandom random({5, 0, 0, 0});
  auto s = new_receive_statistics(random).value();
  EXPECT_EQ(s.local_ssrc, 5u);
  const auto t0 = SteadyClock::time_point{} + 10s;
  update_receive_statistics(s, 1, 10, 0, t0);
  // Arrives 20 ms after the previous one but carries the same RTP time: D = 1800 ticks.
  update_receive_statistics(s, 1, 11, 0, t0 + 20ms);
  EXPECT_NEAR(s.jitter, 1800.0 / 16, 1e-6);
}

// ---- receive loop -----------------------------------------------------------------------

struct ReceiveFixture {
  support::Runtime runtime{2};
  std::shared_ptr<ControllerVideoShared> shared = std::make_shared<ControllerVideoShared>();
  support::FixedRandom random{{9, 0, 0, 0}};
  ReceiveFixture() {
    shared->track_updates = std::make_shared<TrackUpdateWatch>(TrackUpdate{});
    shared->packets = std::make_shared<ControllerPacketChannel>();
    shared->random = &random;
  }
  std::expected<RtpPacket, std::string> receive() { return runtime.block_on(receive_controller_rtp(shared)); }
};

TEST(ControllerRtpReceive, FollowsBindingsAndSendsReceiverReports) {
  support::VirtualTime vt;
  support::ScopedLogCapture logs;
  ReceiveFixture f;
  auto first = std::make_shared<FakeBinding>(f.runtime.executor());
  f.shared->track_updates->set(std::optional<std::shared_ptr<VideoTrackBinding>>(first));
  first->push(rtp(0x77, 100, 1000));
  auto p = f.receive();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->sequence_number, 100);
  EXPECT_EQ(f.shared->track_version.load(), 1u);
  const std::uint32_t first_local = f.shared->statistics.local_ssrc;

  // A sender report of the media SSRC sets LSR; another SSRC's is ignored.
  first->push(std::vector<SenderReportInfo>{{0x99, 0x1111222233334444ull}, {0x77, 0xAAAABBBBCCCCDDDDull}});
  first->push(TrackReadFailure{"passing"});
  first->push(rtp(0x77, 101, 1000));
  ASSERT_EQ(f.receive().value().sequence_number, 101);
  vt.advance(1100ms);
  first->push(rtp(0x77, 102, 1000 + 99000));
  ASSERT_TRUE(f.receive().has_value());
  ASSERT_TRUE(eventually([&] { return first->written<ReceiverReport>().size() == 1; }));
  const auto rr = first->written<ReceiverReport>()[0];
  EXPECT_EQ(rr.sender_ssrc, first_local);
  EXPECT_EQ(rr.reports[0].ssrc, 0x77u);
  EXPECT_EQ(rr.reports[0].last_sender_report, 0xBBBBCCCCu);
  EXPECT_GE(rr.reports[0].delay_since_last_sender_report, 65536u);  // at least a second, in 1/65536 s

  // Relay fallback: a new binding gets fresh statistics (a new local SSRC) and a new version;
  // packets still queued on the old one are never handed on.
  first->push(rtp(0x77, 103, 1000));
  auto second = std::make_shared<FakeBinding>(f.runtime.executor());
  support::FixedRandom other_random({3, 0, 0, 0});
  f.shared->random = &other_random;
  f.shared->track_updates->set(std::optional<std::shared_ptr<VideoTrackBinding>>(second));
  second->push(rtp(0x78, 5, 50));
  auto q = f.receive();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->ssrc, 0x78u);
  EXPECT_EQ(f.shared->track_version.load(), 2u);
  EXPECT_EQ(f.shared->statistics.local_ssrc, 3u);

  // The end of the track drops the binding; the loop then waits for the next update.
  second->end();
  auto third = std::make_shared<FakeBinding>(f.runtime.executor());
  third->push(rtp(0x79, 1, 1));
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    f.shared->track_updates->set(std::optional<std::shared_ptr<VideoTrackBinding>>(third));
  });
  auto r = f.receive();
  later.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ssrc, 0x79u);

  const auto lines = logs.sink().texts(kLogTarget);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("远程视频阶段: role=controller stage=first_rtp_received");
                          }),
            1);
}

TEST(ControllerRtpReceive, EndsOnTrackErrorsAndClosure) {
  for (const TrackUpdate& update :
       {TrackUpdate{std::string("视频轨道通道已关闭")}, TrackUpdate{TrackUpdatesClosed{}}}) {
    ReceiveFixture f;
    f.shared->track_updates->set(update);
    auto r = f.receive();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::holds_alternative<std::string>(update) ? "视频轨道通道已关闭" : "视频轨道更新通道已关闭");
  }
  // Closure while a binding is being read.
  ReceiveFixture f;
  auto binding = std::make_shared<FakeBinding>(f.runtime.executor());
  f.shared->track_updates->set(std::optional<std::shared_ptr<VideoTrackBinding>>(binding));
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    f.shared->track_updates->set(TrackUpdatesClosed{});
  });
  auto r = f.receive();
  later.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "视频轨道更新通道已关闭");
}

// ---- NV12 to BGRA -----------------------------------------------------------------------

TEST(Nv12ToBgra, FixedPointVectors) {
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t b, g, r;
  };
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},         // black
      {235, 128, 128, 249, 249, 249},  // limited-range white, divided by 1024
      {81, 90, 240, 0, 23, 255},       // red: R clamps high, B truncates toward zero then clamps
      {0, 128, 128, 0, 0, 0},          // below black
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> nv12{c.y, c.y, c.y, c.y, c.u, c.v};  // 2x2, stride 2, rows 2
    BgraFrameBuffer out{{}, 2, 2};
    auto r = convert_nv12_to_bgra(nv12, 2, 2, out);
    ASSERT_TRUE(r.has_value());
    for (int px = 0; px < 4; ++px) {
      EXPECT_EQ(out.bytes[px * 4 + 0], c.b) << int(c.y);
      EXPECT_EQ(out.bytes[px * 4 + 1], c.g) << int(c.y);
      EXPECT_EQ(out.bytes[px * 4 + 2], c.r) << int(c.y);
      EXPECT_EQ(out.bytes[px * 4 + 3], 255);
    }
    EXPECT_EQ(r->bgra_bytes, 16u);
  }
  // Y=145, U=54, V=34: C=150156, D=-74, E=-94 -> R=(150156-168542+512)/1024=-17 -> 0,
  // G=(150156+15762+50102+512)/1024=211, B=(150156-156288+512)/1024=-5 -> 0.
  std::vector<std::uint8_t> nv12{145, 145, 145, 145, 54, 34};
  BgraFrameBuffer out{{}, 2, 2};
  auto r = convert_nv12_to_bgra(nv12, 2, 2, out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(out.bytes[0], 0);
  EXPECT_EQ(out.bytes[1], 211);
  EXPECT_EQ(out.bytes[2], 0);
  EXPECT_EQ(r->nonzero_bytes, 8u);  // G and A of four pixels
}

TEST(Nv12ToBgra, ReadsChromaAfterAllRowsOfTheSurface) {
  // 4x2 picture in a 6x4 surface (as 1920x1080 in 1920x1088): chroma starts at 4 x 6.
  const std::uint32_t S = 6, R = 4;
  std::vector<std::uint8_t> nv12(S * R * 3 / 2, 16);
  for (std::uint32_t x = 0; x < S; x += 2) {
    nv12[R * S + x] = std::uint8_t(128 + 20 * x);  // U per column pair
    nv12[R * S + x + 1] = 128;
  }
  BgraFrameBuffer out{{}, 4, 2};
  ASSERT_TRUE(convert_nv12_to_bgra(nv12, S, R, out).has_value());
  // B' = (2112 x D + 512) / 1024 with D = 0 for columns 0-1 and D = 40 for columns 2-3.
  EXPECT_EQ(out.bytes[0 * 4], 0);
  EXPECT_EQ(out.bytes[1 * 4], 0);
  EXPECT_EQ(out.bytes[2 * 4], (2112 * 40 + 512) / 1024);
  EXPECT_EQ(out.bytes[(4 + 3) * 4], (2112 * 40 + 512) / 1024);  // row 1 uses the same chroma row
}

// Every Y, U, V combination that matters, in odd and even picture widths, against the
// arithmetic written out pixel by pixel.
TEST(Nv12ToBgra, VectorRowsMatchThePlainArithmetic) {
  const auto clamp = [](std::int32_t v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (std::uint32_t W : {2u, 31u, 64u, 1920u}) {
    const std::uint32_t S = (W + 1) & ~1u, R = 32;
    std::vector<std::uint8_t> nv12(std::size_t(S) * R * 3 / 2);
    std::uint32_t seed = 12345u + W;
    for (auto& b : nv12) {
      seed = seed * 1103515245u + 12345u;
      b = std::uint8_t(seed >> 16);
    }
    BgraFrameBuffer out{{}, W, R};
    auto r = convert_nv12_to_bgra(nv12, S, R, out);
    ASSERT_TRUE(r.has_value());
    std::uint64_t nonzero = 0;
    for (std::uint32_t y = 0; y < R; ++y)
      for (std::uint32_t x = 0; x < W; ++x) {
        const std::int32_t c = 1164 * (std::int32_t(nv12[y * S + x]) - 16);
        const std::size_t uv = std::size_t(R) * S + (y / 2) * S + (x & ~1u);
        const std::int32_t d = std::int32_t(nv12[uv]) - 128, e = std::int32_t(nv12[uv + 1]) - 128;
        const std::uint8_t want[4] = {clamp((c + 2112 * d + 512) / 1024), clamp((c - 213 * d - 533 * e + 512) / 1024),
                                      clamp((c + 1793 * e + 512) / 1024), 255};
        const std::uint8_t* got = &out.bytes[(std::size_t(y) * W + x) * 4];
        ASSERT_TRUE(std::equal(want, want + 4, got)) << W << " " << x << "," << y;
        for (std::uint8_t v : want) nonzero += v != 0;
      }
    EXPECT_EQ(r->nonzero_bytes, nonzero);
  }
}

TEST(Nv12ToBgra, RefusesInvalidLayouts) {
  struct Case {
    std::uint32_t w, h, s, r;
    std::size_t len;
    const char* text;
  };
  const Case cases[] = {
      {4, 2, 5, 2, 15, "视频帧尺寸必须是非零偶数，实际为 5x2"},
      {4, 2, 0, 2, 0, "视频帧尺寸必须是非零偶数，实际为 0x2"},
      {4, 2, 4, 0, 0, "视频帧尺寸必须是非零偶数，实际为 4x0"},
      {6, 2, 4, 2, 12, "视频帧尺寸必须是非零偶数，实际为 4x2"},
      {4, 2, 4, 3, 18, "视频帧尺寸必须是非零偶数，实际为 4x3"},
      {4, 4, 4, 2, 12, "视频帧尺寸必须是非零偶数，实际为 4x2"},
      {4, 2, 4, 2, 11, "BGRA8 缓冲区长度错误，预期 12 字节，实际 11 字节"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> nv12(c.len, 0);
    BgraFrameBuffer out{{}, c.w, c.h};
    auto r = convert_nv12_to_bgra(nv12, c.s, c.r, out);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(display_message(r.error()), c.text);
  }
}

// ---- events -----------------------------------------------------------------------------

TEST(ControllerVideoEvents, ReaderSeesLatestThenEnd) {
  support::Runtime runtime(1);
  auto [publisher, receiver] = make_controller_video_events();
  auto publisher_ptr = std::make_unique<ControllerVideoEventPublisher>(std::move(publisher));
  publisher_ptr->publish(ControllerVideoMetrics{1, 1, 0, 0, 0, 0});
  publisher_ptr->publish(ControllerVideoFailed{ControllerVideoStage::Decode, "boom"});
  auto first = runtime.block_on(receiver.next());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<ControllerVideoFailed>(*first));
  EXPECT_EQ(stage_name(std::get<ControllerVideoFailed>(*first).stage), "Decode");
  publisher_ptr->publish(ControllerVideoStopped{});
  publisher_ptr.reset();
  auto last = runtime.block_on(receiver.next());
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::holds_alternative<ControllerVideoStopped>(*last));
  EXPECT_FALSE(runtime.block_on(receiver.next()).has_value());
  EXPECT_FALSE(runtime.block_on(receiver.next()).has_value());
}

// ---- runtime ----------------------------------------------------------------------------

class RecordingEmitter final : public FrameEventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override {
    ++count;
    return {};
  }
  std::atomic<int> count{0};
};

// A 640×360 stream of which every picture is presented.
ControllerVideoConfig every_picture_at_640x360() {
  ControllerVideoConfig config;
  config.width = 640;
  config.height = 360;
  config.presentation_frame_rate.reset();
  return config;
}

struct VideoFixture {
  support::Runtime runtime{2};
  std::shared_ptr<VideoFrameStore> store = std::make_shared<VideoFrameStore>();
  std::shared_ptr<TrackUpdateWatch> tracks = std::make_shared<TrackUpdateWatch>(TrackUpdate{});
  std::shared_ptr<FakeBinding> binding = std::make_shared<FakeBinding>(runtime.executor());
  std::shared_ptr<std::atomic<int>> stall_notices = std::make_shared<std::atomic<int>>(0);
  std::optional<ControllerVideoRuntime> video;

  std::expected<void, ControllerVideoError> start(ControllerVideoConfig config, std::string session = "sess-1",
                                                  std::unique_ptr<VideoFrameSink> sink = nullptr) {
    ControllerVideoInputs in;
    in.config = config;
    in.sink = sink ? std::move(sink)
                   : std::make_unique<VideoFrameSink>(std::make_shared<RecordingEmitter>(), std::move(session), store);
    in.track_updates = tracks;
    in.media_stall_notices = [n = stall_notices] {
      ++*n;
      return true;
    };
    auto started = std::move(*runtime.block_on(start_on_runtime(runtime, std::move(in))));
    if (!started) return std::unexpected(started.error());
    video.emplace(std::move(*started));
    return {};
  }
  // On a run-time thread, as the session start runs it.
  static support::Awaitable<std::optional<std::expected<ControllerVideoRuntime, ControllerVideoError>>>
  start_on_runtime(support::Runtime& rt, ControllerVideoInputs in) {
    co_return start_controller_video_runtime(rt, std::move(in));
  }
  void attach() { tracks->set(std::optional<std::shared_ptr<VideoTrackBinding>>(binding)); }
  std::uint64_t handled() const { return video->shared()->decoded_packets.load(); }
  std::uint64_t stored_sequence(const std::string& session = "sess-1") {
    auto raw = store->latest_raw_video_record(session, 0);
    return raw ? read_video_frame_trailer(*raw)->sequence : 0;
  }
  std::size_t plis() const { return binding->written<PictureLossIndication>().size(); }
  ~VideoFixture() {
    if (video) runtime.block_on(video->stop_controller_video_runtime());
  }
};

TEST(ControllerVideoRuntime, StartRefusesBadSettings) {
  struct Case {
    ControllerVideoConfig config;
    const char* text;
  };
  ControllerVideoConfig base;
  auto with = [&](auto change) {
    ControllerVideoConfig c = base;
    change(c);
    return c;
  };
  const Case cases[] = {
      {with([](auto& c) { c.width = 1919; }), "Controller 视频尺寸必须是非零偶数，实际为 1919x1080"},
      {with([](auto& c) { c.width = 0; }), "Controller 视频尺寸必须是非零偶数，实际为 0x1080"},
      {with([](auto& c) { c.frame_rate = 0; }), "Controller 视频帧率无效: 0"},
      {with([](auto& c) { c.presentation_frame_rate = 0; }),
       "Controller presentation frame rate 0 must be within 1-60"},
      {with([](auto& c) { c.rtp_max_late_packets = 0; }), "Controller RTP 最大延迟包数无效: 0"},
      {with([](auto& c) { c.rtp_max_delay = 0ns; }), "Controller RTP 最大延迟时间无效: 0ns"},
  };
  for (const auto& c : cases) {
    VideoFixture f;
    auto r = f.start(c.config);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(controller_video_error_to_string(r.error()), c.text);
  }
  VideoFixture f;
  ControllerVideoInputs in;
  in.sink = std::make_unique<VideoFrameSink>(nullptr, "s", f.store);
  auto outside = start_controller_video_runtime(f.runtime, std::move(in));  // not on a run-time thread
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(diagnostic_form(outside.error()), "RuntimeUnavailable");
  EXPECT_EQ(diagnostic_form(ControllerVideoError::InvalidDimensions{1919, 1080}),
            "InvalidDimensions { width: 1919, height: 1080 }");
}

TEST(ControllerVideoRuntime, DecoderThreadRefusesOddSizeBeforeOpening) {
  auto [publisher, receiver] = make_controller_video_events();
  support::Runtime runtime(1);
  DecoderThreadCaptures captures;
  captures.config.width = 1080;
  captures.config.height = 1921;
  captures.events.emplace(std::move(publisher));
  captures.stop = std::make_shared<StopSignal>(false);
  run_h264_decoder_thread(std::move(captures));
  auto e = runtime.block_on(receiver.next());
  ASSERT_TRUE(e.has_value());
  const auto& failed = std::get<ControllerVideoFailed>(*e);
  EXPECT_EQ(failed.stage, ControllerVideoStage::DecoderInitialization);
  EXPECT_EQ(failed.message, "视频帧尺寸必须是非零偶数，实际为 1080x1921");
  EXPECT_FALSE(runtime.block_on(receiver.next()).has_value());
}

// A real stream through the whole controller path: stored pictures with rising numbers whose
// JPEG decodes back to the stream's size and pattern, then a clean stop.
TEST(ControllerVideoRuntime, StoresDecodedPicturesOfRealStream) {
  VideoFixture f;
  ASSERT_TRUE(f.start(every_picture_at_640x360()).has_value());
  f.attach();
  TestH264Encoder encoder(640, 360);
  TestRtpPacketizer packetizer;
  std::uint64_t pushed = 0, last_sequence = 0;
  for (int n = 0; n < 8; ++n) {
    auto packets = packetizer.packetize(encoder.encode(n, n == 0), 3000u * std::uint32_t(n));
    pushed += packets.size();
    f.binding->push_all(packets);
    ASSERT_TRUE(eventually([&] { return f.handled() == pushed; }));
    const auto seq = f.stored_sequence();
    EXPECT_GT(seq, last_sequence) << n;
    last_sequence = seq;
  }
  auto record = f.store->latest_video_record("sess-1", 0).value();
  ASSERT_TRUE(record.has_value());
  const auto trailer = read_video_frame_trailer(*record);
  EXPECT_EQ(trailer->width, 640u);
  EXPECT_EQ(trailer->height, 360u);
  EXPECT_EQ(trailer->row_stride, 2560u);
  auto jpeg = decode_jpeg_to_bgra(std::span(*record).first(record->size() - 24));
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->width, 640u);
  EXPECT_EQ(jpeg->height, 360u);
  auto grey = [&](std::uint32_t x, std::uint32_t y) { return int(jpeg->bgra[(std::size_t(y) * 640 + x) * 4 + 1]); };
  // Luma 40 / 120 / 210 in limited range, through the fixed-point conversion.
  EXPECT_NEAR(grey(10, 350), (1164 * (40 - 16) + 512) / 1024, 14);
  EXPECT_NEAR(grey(320, 350), (1164 * (120 - 16) + 512) / 1024, 14);
  EXPECT_NEAR(grey(630, 350), (1164 * (210 - 16) + 512) / 1024, 14);
  // Only the request made at once on start may have gone out; the keyframe came in time.
  EXPECT_LE(f.binding->written<PictureLossIndication>().size(), 1u);

  ASSERT_TRUE(f.runtime.block_on(f.video->stop_controller_video_runtime()).has_value());
  auto last = f.runtime.block_on(f.video->next_controller_video_event());
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::holds_alternative<ControllerVideoStopped>(*last));
  EXPECT_FALSE(f.runtime.block_on(f.video->next_controller_video_event()).has_value());
  EXPECT_FALSE(f.store->latest_video_record("sess-1", 0).value().has_value()) << "the ended session's picture left";
  f.video.reset();
}

// Each packet wakes the video task and the decode loop, whose other waits (the stop signal, the
// track's updates, the key frame and stall timers) lose their race: none of that may raise an
// exception, which costs its unwinding through every frame, per packet.
TEST(ControllerVideoRuntime, PacketsCrossTheVideoPathWithoutAnException) {
  VideoFixture f;
  ASSERT_TRUE(f.start(every_picture_at_640x360()).has_value());
  f.attach();
  TestH264Encoder encoder(640, 360);
  TestRtpPacketizer packetizer;
  std::uint64_t pushed = 0;
  auto send_frame = [&](int n) {
    auto packets = packetizer.packetize(encoder.encode(n, true), 3000u * std::uint32_t(n));
    pushed += packets.size();
    f.binding->push_all(packets);
    return eventually([&] { return f.handled() == pushed; });
  };
  ASSERT_TRUE(send_frame(0));  // the start's own waits are behind
  const auto before = velmar::testing::raised_exceptions();
  const auto first = pushed;
  for (int n = 1; n <= 10; ++n) ASSERT_TRUE(send_frame(n)) << n;
  EXPECT_EQ(velmar::testing::raised_exceptions() - before, 0u) << "over " << pushed - first << " packets";
  EXPECT_GT(f.stored_sequence(), 0u);
}

// The video task waits on a thread of its own: packets reach the decoder at once while every
// thread of the run time is busy, and a session at rest wakes none of them for each packet.
TEST(ControllerVideoRuntime, PacketsReachTheDecoderWhileTheRunTimeIsBusy) {
  VideoFixture f;
  ASSERT_TRUE(f.start(every_picture_at_640x360()).has_value());
  f.attach();
  TestH264Encoder encoder(640, 360);
  TestRtpPacketizer packetizer;
  std::uint64_t pushed = 0;
  auto push_frame = [&](int n) {
    auto packets = packetizer.packetize(encoder.encode(n, n == 0), 3000u * std::uint32_t(n));
    pushed += packets.size();
    f.binding->push_all(packets);
  };
  push_frame(0);
  ASSERT_TRUE(eventually([&] { return f.handled() == pushed; }));
  // Both of the fixture's run-time threads held until the packets have crossed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i)
    support::asio::post(f.runtime.io(), [released, &held] {
      ++held;
      released.wait();
    });
  ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
  for (int n = 1; n <= 3; ++n) push_frame(n);
  const bool crossed = eventually([&] { return f.handled() == pushed; }, 5s);
  release.set_value();
  EXPECT_TRUE(crossed) << f.handled() << " of " << pushed;
  EXPECT_GT(f.stored_sequence(), 0u);
}

TEST(ControllerVideoRuntime, APictureLikeTheOneShownIsNotStoredOrAnnouncedAgain) {
  VideoFixture f;
  ControllerVideoConfig config;
  config.width = 320;
  config.height = 240;
  config.presentation_frame_rate.reset();  // every picture that differs
  ASSERT_TRUE(f.start(config).has_value());
  f.attach();
  TestH264Encoder encoder(320, 240);
  TestRtpPacketizer packetizer;
  std::uint64_t pushed = 0;
  const auto push = [&](const std::vector<std::uint8_t>& unit, std::uint32_t n) {
    auto packets = packetizer.packetize(unit, 3000u * n);
    pushed += packets.size();
    f.binding->push_all(packets);
    return eventually([&] { return f.handled() == pushed; });
  };
  const auto key = encoder.encode(0, true);
  ASSERT_TRUE(push(key, 0));
  const auto first = f.stored_sequence();
  ASSERT_GT(first, 0u);
  // The same key frame again decodes to the same picture: the store keeps the one it has.
  for (std::uint32_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(push(key, n));
    EXPECT_EQ(f.stored_sequence(), first) << n;
  }
  ASSERT_TRUE(push(encoder.encode(5, true), 5));
  EXPECT_GT(f.stored_sequence(), first);
}

// Its present call never returns, as a stuck display call would not.
class StuckSink final : public VideoFrameSink {
 public:
  StuckSink(std::shared_ptr<VideoFrameStore> store, std::shared_ptr<testing::Gate> gate)
      : VideoFrameSink(nullptr, "sess-1", std::move(store)), gate_(std::move(gate)) {}
  // The decode loop presents through the owned form.
  std::expected<void, std::string> present_owned_video_frame(std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t,
                                                             std::uint32_t) override {
    gate_->pass();
    return {};
  }

 private:
  std::shared_ptr<testing::Gate> gate_;
};

// The stop gives up on a decoder thread stuck in a call after its limit (in virtual time);
// the thread still ends once the call returns.
TEST(ControllerVideoRuntime, AStopGivesUpOnAThreadStuckInACall) {
  VideoFixture f;
  auto gate = std::make_shared<testing::Gate>();
  ControllerVideoConfig config;
  config.width = 320;
  config.height = 240;
  config.presentation_frame_rate.reset();
  ASSERT_TRUE(f.start(config, "sess-1", std::make_unique<StuckSink>(f.store, gate)).has_value());
  f.attach();
  TestH264Encoder encoder(320, 240);
  TestRtpPacketizer packetizer;
  f.binding->push_all(packetizer.packetize(encoder.encode(0, true), 0));
  gate->wait_entered();
  support::VirtualTime time;
  auto stopping = boost::asio::co_spawn(boost::asio::make_strand(f.runtime.executor()),
                                        f.video->stop_controller_video_runtime(), boost::asio::use_future);
  while (stopping.wait_for(1ms) != std::future_status::ready) time.advance(1s);
  auto stopped = stopping.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(controller_video_error_to_string(stopped.error()), "等待 Controller 视频工作线程失败: 5000 ms 内未结束");
  gate->open();
  while (f.runtime.block_on(f.video->next_controller_video_event())) {
  }
}

TEST(ControllerVideoRuntime, PictureFollowsStreamSizeChange) {
  VideoFixture f;
  ControllerVideoConfig config;
  config.width = 640;
  config.height = 360;
  config.presentation_frame_rate.reset();
  ASSERT_TRUE(f.start(config).has_value());
  f.attach();
  TestH264Encoder big(640, 360), small(320, 240);
  TestRtpPacketizer packetizer;
  std::uint64_t pushed = 0;
  auto send = [&](TestH264Encoder& e, int n, bool idr) {
    auto packets = packetizer.packetize(e.encode(n, idr), 3000u * std::uint32_t(pushed + 1));
    pushed += packets.size();
    f.binding->push_all(packets);
    ASSERT_TRUE(eventually([&] { return f.handled() == pushed; }));
  };
  send(big, 0, true);
  send(big, 1, false);
  send(small, 0, true);  // the host switched to a smaller display
  send(small, 1, false);
  auto raw = f.store->latest_raw_video_record("sess-1", 0);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(read_video_frame_trailer(*raw), (VideoFrameTrailer{4, 320, 240, 1280}));
  send(big, 2, true);  // and back
  raw = f.store->latest_raw_video_record("sess-1", 0);
  EXPECT_EQ(read_video_frame_trailer(*raw)->width, 640u);
}

// The host announced nothing larger than 640x360: a keyframe whose parameter set says
// 4096x2304 ends the run with the frame-too-large error, and nothing of that size was allocated.
TEST(ControllerVideoRuntime, AKeyframeLargerThanTheAnnouncedDisplaysEndsTheRun) {
  VideoFixture f;
  ControllerVideoConfig config;
  config.width = 640;
  config.height = 360;
  config.max_pixels = 640 * 360;
  config.presentation_frame_rate.reset();
  ASSERT_TRUE(f.start(config).has_value());
  f.attach();
  TestH264Encoder announced(640, 360);
  TestRtpPacketizer packetizer;
  auto first = packetizer.packetize(announced.encode(0, true), 0);
  f.binding->push_all(first);
  ASSERT_TRUE(eventually([&] { return f.stored_sequence() > 0; }));
  std::vector<RtpPacket> huge;
  {
    TestH264Encoder larger(4096, 2304);
    huge = packetizer.packetize(larger.encode(0, true), 3000);
  }
  velmar::testing::PeakHeap heap;
  f.binding->push_all(huge);
  std::optional<ControllerVideoFailed> failed;
  for (;;) {
    auto event = f.runtime.block_on(support::with_timeout(20s, f.video->next_controller_video_event()));
    ASSERT_TRUE(event.has_value()) << "the run went on";
    if (!*event) break;
    if (auto* e = std::get_if<ControllerVideoFailed>(&**event)) failed = *e;
  }
  heap.stop();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message, "视频帧尺寸过大，无法分配缓冲区: 4096x2304");
  // Less than the luma plane alone of such a picture.
  EXPECT_LT(heap.growth(), std::size_t{4096} * 2304) << heap.growth();
}

// Keyframe requests in virtual time: at once, 2 s after the first packet, then every second;
// after the picture runs, 1 s after packets stop and every second, with one stall notice.
TEST(ControllerVideoRuntime, KeyframeRequestTimersAndStallNotice) {
  support::VirtualTime vt;
  support::ScopedLogCapture logs;
  VideoFixture f;
  ControllerVideoConfig config;
  config.width = 640;
  config.height = 360;
  ASSERT_TRUE(f.start(config).has_value());
  auto count_lines = [&](std::string_view prefix) {
    const auto lines = logs.sink().texts(kLogTarget);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // No binding yet: the first request goes out at once and counts as sent (nothing to fail).
  ASSERT_TRUE(eventually([&] {
    return count_lines(
               "远程视频阶段: role=controller stage=keyframe_requested trigger=timer sent=true rtp_packets=0") >= 1;
  }));
  f.attach();
  TestH264Encoder encoder(640, 360);
  TestRtpPacketizer packetizer;
  encoder.encode(0, true);  // the stream's first keyframe never arrives
  std::uint64_t pushed = 0;
  auto push_p = [&](int n) {
    auto packets = packetizer.packetize(encoder.encode(n), 3000u * std::uint32_t(n));
    pushed += packets.size();
    f.binding->push_all(packets);
    ASSERT_TRUE(eventually([&] { return f.handled() == pushed; }));
  };
  push_p(1);           // a P picture: the wait for a keyframe moves to 2 s from now
  vt.advance(1500ms);  // the margin covers real time spent by the test itself
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.plis(), 0u);
  vt.advance(600ms);
  ASSERT_TRUE(eventually([&] { return f.plis() == 1; }));
  vt.advance(1s);
  ASSERT_TRUE(eventually([&] { return f.plis() == 2; }));
  const auto pli = f.binding->written<PictureLossIndication>()[0];
  EXPECT_EQ(pli.media_ssrc, 0x1234ABCDu);
  EXPECT_EQ(pli.sender_ssrc, f.video->shared()->statistics.local_ssrc);
  // P pictures between timer requests ask again at most once a second.
  push_p(2);
  push_p(3);
  EXPECT_EQ(f.plis(), 2u);

  // An IDR without SPS and PPS, with none seen before, cannot end the wait; a full one does.
  auto push_unit = [&](const std::vector<std::uint8_t>& au, std::uint32_t ts) {
    auto packets = packetizer.packetize(au, ts);
    pushed += packets.size();
    f.binding->push_all(packets);
    ASSERT_TRUE(eventually([&] { return f.handled() == pushed; }));
  };
  std::vector<std::uint8_t> bare_idr;
  for (const auto& unit : testing::split_annexb(encoder.encode(4, true))) {
    if ((unit[0] & 0x1F) == 7 || (unit[0] & 0x1F) == 8) continue;
    bare_idr.insert(bare_idr.end(), {0, 0, 0, 1});
    bare_idr.insert(bare_idr.end(), unit.begin(), unit.end());
  }
  push_unit(bare_idr, 3000u * 4);
  EXPECT_EQ(f.stored_sequence(), 0u);
  push_unit(encoder.encode(5, true), 3000u * 5);
  ASSERT_TRUE(eventually([&] { return f.stored_sequence() == 1; }));
  EXPECT_EQ(count_lines("远程视频阶段: role=controller stage=first_keyframe_received"), 1);

  // Packets stop.
  const auto before = f.plis();
  for (std::size_t i = 1; i <= 5; ++i) {
    vt.advance(1s + 10ms);
    ASSERT_TRUE(eventually([&] { return f.plis() == before + i; })) << i;
  }
  EXPECT_EQ(f.stall_notices->load(), 1);
  EXPECT_EQ(count_lines("远程视频阶段: role=controller stage=keyframe_requested trigger=stall sent=true"), 5);
  // The next packet re-arms both. The notice goes out just after the request that comes 4 s
  // into the stall, so it is waited for.
  push_p(6);
  for (std::size_t i = 1; i <= 4; ++i) {
    vt.advance(1s + 10ms);
    ASSERT_TRUE(eventually([&] { return f.plis() == before + 5 + i; })) << i;
  }
  EXPECT_TRUE(eventually([&] { return f.stall_notices->load() == 2; })) << f.stall_notices->load();
}

TEST(ControllerVideoRuntime, PresentationIsPacedToFiveFramesPerSecond) {
  support::VirtualTime vt;
  VideoFixture f;
  ControllerVideoConfig config;
  config.width = 320;
  config.height = 240;
  ASSERT_TRUE(f.start(config).has_value());
  f.attach();
  TestH264Encoder encoder(320, 240);
  TestRtpPacketizer packetizer;
  std::uint64_t pushed = 0;
  const int frames = 60;  // two seconds at 30 fps
  const auto begin = SteadyClock::now();
  for (int n = 0; n < frames; ++n) {
    auto packets = packetizer.packetize(encoder.encode(n, n == 0), 3000u * std::uint32_t(n));
    pushed += packets.size();
    f.binding->push_all(packets);
    ASSERT_TRUE(eventually([&] { return f.handled() == pushed; }));
    vt.advance(33333us);
  }
  const auto elapsed = SteadyClock::now() - begin;
  // One more packet after the last second publishes the counters.
  vt.advance(1s);
  auto extra = packetizer.packetize(encoder.encode(frames), 3000u * frames);
  pushed += extra.size();
  f.binding->push_all(extra);
  ASSERT_TRUE(eventually([&] { return f.handled() == pushed; }));
  // The test's own real time adds to the virtual time; the cap is one picture per 200 ms of
  // whatever time passed.
  const auto presented = f.stored_sequence();
  EXPECT_GE(presented, 10u);
  EXPECT_LE(presented, std::uint64_t(elapsed / 200ms) + 2);  // the first picture and the extra one
  auto event = f.runtime.block_on(f.video->next_controller_video_event());
  ASSERT_TRUE(event.has_value());
  // The last event is the last presentation or the counters; the decoder saw every picture.
  if (const auto* m = std::get_if<ControllerVideoMetrics>(&*event)) {
    EXPECT_EQ(m->decoder_outputs, std::uint64_t(frames));
    EXPECT_EQ(m->presented_frames, presented - 1);
  } else {
    EXPECT_EQ(std::get<ControllerVideoFramePresented>(*event).presented_frames, presented);
  }
}

TEST(ControllerVideoRuntime, SessionsNeverSeeEachOthersPictures) {
  VideoFixture a;
  ControllerVideoConfig config;
  config.width = 320;
  config.height = 240;
  config.presentation_frame_rate.reset();
  ASSERT_TRUE(a.start(config, "session-a").has_value());
  a.attach();
  TestH264Encoder encoder(320, 240);
  TestRtpPacketizer packetizer;
  auto packets = packetizer.packetize(encoder.encode(0, true), 0);
  a.binding->push_all(packets);
  ASSERT_TRUE(eventually([&] { return a.stored_sequence("session-a") == 1; }));
  EXPECT_FALSE(a.store->latest_video_record("session-b", 0).value().has_value());
  EXPECT_FALSE(a.store->latest_raw_video_record("session-b", 0).has_value());
}

}  // namespace
}  // namespace velmar::remote_control
