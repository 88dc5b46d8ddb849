#include "remote_control/video/video_runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "remote_control/video/h264_decoder.hpp"
#include "support/log.hpp"
#include "testing/eventually.hpp"
#include "testing/gate.hpp"
#include "testing/xvfb.hpp"

namespace velmar::remote_control {
namespace {

using namespace std::chrono_literals;
using velmar::testing::eventually;
constexpr const char* kTarget = "velmar_lib::remote_control::video_runtime";

// A screen of a fixed size whose picture changes with every read.
class FakeScreen final : public platform::ScreenCapturer {
 public:
  FakeScreen(std::int32_t w, std::int32_t h, bool throws = false, std::shared_ptr<testing::Gate> gate = nullptr)
      : rect_{0, 0, w, h}, throws_(throws), gate_(std::move(gate)) {}
  platform::ScreenRect rect() const override { return rect_; }
  std::expected<void, platform::ScreenCaptureError> capture(platform::ScreenImage& out) override {
    if (gate_) gate_->pass();
    if (throws_) throw std::runtime_error("boom");
    out.width = static_cast<std::uint32_t>(rect_.width());
    out.height = static_cast<std::uint32_t>(rect_.height());
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = static_cast<std::uint8_t>(i * 13 + reads_ * 7);
    ++reads_;
    return {};
  }

 private:
  platform::ScreenRect rect_;
  bool throws_;
  std::shared_ptr<testing::Gate> gate_;
  int reads_ = 0;
};

// A screen whose detailed picture never changes after the first read (every later read times
// out, as the X capturer's damage reports say).
class StillScreen final : public platform::ScreenCapturer {
 public:
  StillScreen(std::int32_t w, std::int32_t h) : rect_{0, 0, w, h} {}
  platform::ScreenRect rect() const override { return rect_; }
  std::expected<void, platform::ScreenCaptureError> capture(platform::ScreenImage& out) override {
    if (read_)
      return std::unexpected(platform::ScreenCaptureError{platform::ScreenCaptureFailure::Timeout, "unchanged"});
    read_ = true;
    out.width = static_cast<std::uint32_t>(rect_.width());
    out.height = static_cast<std::uint32_t>(rect_.height());
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    std::mt19937 noise(7);
    for (auto& b : out.pixels) b = static_cast<std::uint8_t>(noise());
    return {};
  }

 private:
  platform::ScreenRect rect_;
  bool read_ = false;
};

ScreenCapturer fake_capturer(std::int32_t w, std::int32_t h, bool throws = false,
                             std::shared_ptr<testing::Gate> gate = nullptr) {
  return ScreenCapturer(ScreenCapturer::Kind::Monitor, std::make_unique<FakeScreen>(w, h, throws, std::move(gate)));
}

// Records what the worker writes; can be slowed down or made to hang until cancelled.
class RecordingSink final : public VideoSampleSink {
 public:
  explicit RecordingSink(support::Executor ex) : never_(ex, 1) {}
  support::Awaitable<std::expected<void, VideoTrackError>> write_sample(EncodedVideoFrame frame) override {
    {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
    }
    entered.store(true);
    note_thread();
    if (hang) co_await never_.receive();
    if (delay > 0ms) co_await support::sleep_for(delay);
    note_thread();
    co_return std::expected<void, VideoTrackError>{};
  }
  // The names of the threads the writes ran on, before and after their waits.
  std::set<std::string> threads() {
    std::lock_guard lock(mutex);
    return thread_names;
  }
  std::vector<EncodedVideoFrame> snapshot() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  std::vector<EncodedVideoFrame> frames;
  std::atomic<bool> entered{false};
  std::atomic<bool> hang{false};
  std::chrono::milliseconds delay{0};

 private:
  void note_thread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    thread_names.insert(name);
  }
  std::set<std::string> thread_names;
  support::BoundedQueue<int> never_;
};

struct Harness {
  Harness() : sink(std::make_shared<RecordingSink>(rt.executor())) {}
  HostVideoWorkerParts parts(std::int32_t w = 64, std::int32_t h = 64, bool throws = false) {
    HostVideoWorkerParts p = default_worker_parts();
    p.init_capture = [w, h, throws](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
      return fake_capturer(w, h, throws);
    };
    p.open_display = [](std::uint32_t id) -> std::expected<ScreenCapturer, CaptureError> {
      if (id == 1) return fake_capturer(32, 32);
      return std::unexpected(CaptureError::unavailable("no such display"));
    };
    p.sink = sink;
    return p;
  }
  std::unique_ptr<HostVideoRuntime> start(HostVideoWorkerParts p, HostVideoConfig config = {}) {
    auto runtime = start_host_video_runtime(&rt, config, nullptr, feedback, std::move(p));
    EXPECT_TRUE(runtime) << display_message(runtime.error());
    return runtime ? std::move(*runtime) : nullptr;
  }
  std::optional<HostVideoEvent> next(HostVideoRuntime& r) {
    auto e = rt.block_on(support::with_timeout(20s, r.next_host_video_event()));
    EXPECT_TRUE(e) << "no event within 20 s";
    return e ? *e : std::nullopt;
  }
  FrameSentEvent next_frame(HostVideoRuntime& r) {
    for (;;) {
      auto e = next(r);
      if (!e) return {};
      if (auto* f = std::get_if<FrameSentEvent>(&*e)) return *f;
      EXPECT_TRUE(std::holds_alternative<FeedbackEvent>(*e));
    }
  }
  support::Runtime rt{4};
  std::shared_ptr<VideoFeedback> feedback = std::make_shared<VideoFeedback>(std::nullopt);
  std::shared_ptr<RecordingSink> sink;
};

std::size_t count_with(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
}

TEST(HostVideoRuntime, ChecksTheConfigurationBeforeStarting) {
  Harness h;
  struct Case {
    HostVideoConfig config;
    std::string text;
  };
  HostVideoConfig too_fast;
  too_fast.max_frame_rate = 121;
  HostVideoConfig minimum_above;
  minimum_above.min_frame_rate = 31;
  HostVideoConfig no_bits;
  no_bits.bit_rate = 0;
  HostVideoConfig zero_timeout;
  zero_timeout.capture_timeout = 0ns;
  HostVideoConfig long_timeout;
  long_timeout.capture_timeout = 1500ms;
  for (const auto& c : std::vector<Case>{{too_fast, "Host 视频帧率无效: 121"},
                                         {minimum_above, "Host 最低视频帧率无效: minimum=31, maximum=30"},
                                         {no_bits, "Host 视频码率必须大于 0"},
                                         {zero_timeout, "Host 屏幕采集超时必须在 0 到 1 秒之间，实际为 0ns"},
                                         {long_timeout, "Host 屏幕采集超时必须在 0 到 1 秒之间，实际为 1.5s"}}) {
    auto r = start_host_video_runtime(&h.rt, c.config, nullptr, h.feedback, h.parts());
    ASSERT_FALSE(r);
    EXPECT_EQ(display_message(r.error()), c.text);
  }
  EXPECT_EQ(diagnostic_form(HostVideoError::invalid_minimum_frame_rate(31, 30)),
            "InvalidMinimumFrameRate { minimum: 31, maximum: 30 }");
  EXPECT_EQ(display_message(HostVideoError::display_switch_failed(2, "x")), "Host 显示器 2 切换失败: x");
  EXPECT_EQ(start_host_video_runtime(nullptr, {}, nullptr, h.feedback, h.parts()).error().kind(),
            HostVideoError::Kind::RuntimeUnavailable);
  HostVideoConfig one_second;
  one_second.capture_timeout = 1s;
  auto runtime = h.start(h.parts(), one_second);
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
}

TEST(HostVideoWorker, ForcesTheFirstPictureAndFeedbackKeyFramesAndCountsFrames) {
  support::ScopedLogCapture logs;
  Harness h;
  auto runtime = h.start(h.parts());
  const auto first = h.next_frame(*runtime);
  EXPECT_EQ(first.frame_number, 1u);
  EXPECT_TRUE(first.key_frame);
  EXPECT_EQ(first.width, 64u);
  EXPECT_EQ(h.next_frame(*runtime).frame_number, 2u);
  auto lines = logs.sink().texts(kTarget);
  EXPECT_EQ(count_with(lines, "stage=keyframe_force_requested reason=periodic frame_index=1"), 1u);
  EXPECT_EQ(count_with(lines, "stage=first_frame_sent size=64x64 keyframe=true"), 1u);

  // A rise of either counter asks for a key frame at the next picture.
  h.feedback->set(VideoFeedbackSnapshot{1, 0});
  for (;;) {
    auto e = h.next(*runtime);
    ASSERT_TRUE(e);
    if (auto* f = std::get_if<FeedbackEvent>(&*e)) {
      EXPECT_EQ(f->snapshot, (VideoFeedbackSnapshot{1, 0}));
      break;
    }
  }
  const auto keyed = h.next_frame(*runtime);
  EXPECT_TRUE(keyed.key_frame);
  // The same counters again: an event, but no key frame.
  h.feedback->set(VideoFeedbackSnapshot{1, 0});
  h.next_frame(*runtime);
  h.next_frame(*runtime);
  ASSERT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
  lines = logs.sink().texts(kTarget);
  EXPECT_EQ(count_with(lines, "reason=feedback"), 1u);
  EXPECT_EQ(count_with(lines, fmt::format("reason=feedback frame_index={}", keyed.frame_number)), 1u);
  // The stream ends with Stopped and no Failed.
  std::vector<HostVideoEvent> rest;
  while (auto e = h.rt.block_on(runtime->next_host_video_event())) rest.push_back(*e);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::holds_alternative<StoppedEvent>(rest.back()));
  for (const auto& e : rest) EXPECT_FALSE(std::holds_alternative<FailedEvent>(e));
  // Every sent picture was Annex B stamped with the ladder's rate; the first starts with SPS.
  const auto frames = h.sink->snapshot();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].data[4] & 0x1F, kNalSps);
  for (const auto& f : frames) {
    EXPECT_EQ(f.bitstream_format, H264BitstreamFormat::AnnexB);
    EXPECT_EQ(f.frame_rate, 30u);
  }
}

TEST(HostVideoWorker, SlowSendsStepDownTheLadder) {
  Harness h;
  h.sink->delay = 80ms;  // 47 ms beyond a 33 ms frame at 30 fps: slow; 30 ms beyond 50 ms at 20: not
  auto runtime = h.start(h.parts());
  for (int i = 0; i < 6; ++i) h.next_frame(*runtime);
  ASSERT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
  std::vector<std::uint32_t> rates;
  for (const auto& f : h.sink->snapshot()) rates.push_back(f.frame_rate);
  ASSERT_GE(rates.size(), 6u);
  EXPECT_EQ(std::vector<std::uint32_t>(rates.begin(), rates.begin() + 6),
            (std::vector<std::uint32_t>{30, 30, 30, 20, 20, 20}));
  // Every write, its waits included, ran on the writes' own thread, not on the run time's pool.
  EXPECT_EQ(h.sink->threads(), (std::set<std::string>{"remote-video-tx"}));
}

TEST(HostVideoWorker, SwitchesDisplaysAndAnswersFailedSwitches) {
  Harness h;
  auto runtime = h.start(h.parts());
  h.next_frame(*runtime);
  auto failed = h.rt.block_on(runtime->request_host_display_switch(7));
  ASSERT_FALSE(failed);
  EXPECT_EQ(display_message(failed.error()), "Host 显示器 7 切换失败: 屏幕采集不可用: no such display");
  EXPECT_EQ(h.next_frame(*runtime).width, 64u);  // video goes on from the old display

  ASSERT_TRUE(h.rt.block_on(runtime->request_host_display_switch(1)));
  // Frames sent before the answer may still wait in the event queue.
  auto after = h.next_frame(*runtime);
  for (int i = 0; i < 64 && after.width == 64u; ++i) after = h.next_frame(*runtime);
  EXPECT_EQ(after.width, 32u);
  EXPECT_TRUE(after.key_frame);  // a new encoder at the new size
  ASSERT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
}

TEST(HostVideoWorker, StopDuringAWriteEndsWithoutFailureAndDropsQueuedSwitches) {
  Harness h;
  h.sink->hang = true;
  auto runtime = h.start(h.parts());
  ASSERT_TRUE(eventually([&] { return h.sink->entered.load(); }));
  // While the worker is stuck in a write: two requests wait, the third is refused at once.
  // One strand: each request is queued (or refused) in this order before the next one starts.
  auto strand = boost::asio::make_strand(h.rt.executor());
  auto first = boost::asio::co_spawn(strand, runtime->request_host_display_switch(1), boost::asio::use_future);
  auto second = boost::asio::co_spawn(strand, runtime->request_host_display_switch(1), boost::asio::use_future);
  auto third_pending = boost::asio::co_spawn(strand, runtime->request_host_display_switch(1), boost::asio::use_future);
  auto third = third_pending.get();
  ASSERT_FALSE(third);
  EXPECT_EQ(display_message(third.error()), "Host 显示器切换队列已满");

  ASSERT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
  EXPECT_EQ(first.get().error().kind(), HostVideoError::Kind::DisplaySwitchResponseDropped);
  EXPECT_EQ(second.get().error().kind(), HostVideoError::Kind::DisplaySwitchResponseDropped);
  auto e = h.next(*runtime);
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<StoppedEvent>(*e));
  EXPECT_FALSE(h.rt.block_on(runtime->next_host_video_event()).has_value());
}

// Counts calls at once; what it writes, it writes into itself only once the write has started.
class LateStartingSink final : public VideoSampleSink {
 public:
  explicit LateStartingSink(std::shared_ptr<std::atomic<int>> written) : written_(std::move(written)) {}
  support::Awaitable<std::expected<void, VideoTrackError>> write_sample(EncodedVideoFrame frame) override {
    called.store(true);
    return write(std::move(frame));
  }
  static inline std::atomic<bool> called{false};

 private:
  support::Awaitable<std::expected<void, VideoTrackError>> write(EncodedVideoFrame frame) {
    sizes_.push_back(frame.data.size());
    written_->fetch_add(1);
    co_return std::expected<void, VideoTrackError>{};
  }
  std::vector<std::size_t> sizes_;
  std::shared_ptr<std::atomic<int>> written_;
};

// The worker stops while its first write is spawned but not yet started: the write, when it
// starts after the worker has released everything, still finds its sink.
TEST(HostVideoWorker, AWriteThatStartsAfterTheStopStillHasItsSink) {
  support::Runtime rt(1);
  // Hold the run time's only thread: the spawned write cannot start.
  std::promise<void> holding, release;
  auto released = release.get_future();
  boost::asio::post(rt.executor(), [&] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();

  auto written = std::make_shared<std::atomic<int>>(0);
  auto held_by_worker = std::make_shared<int>(0);
  const std::weak_ptr<int> worker_holds = held_by_worker;
  std::atomic<WorkerSignals*> signals{nullptr};
  HostVideoWorkerParts parts = default_worker_parts();
  parts.init_capture = [&signals, token = std::move(held_by_worker)](bool, std::uint32_t,
                                                                     WorkerSignals& s) -> CaptureInitOutcome {
    signals.store(&s);
    return fake_capturer(64, 64);
  };
  auto sink = std::make_shared<LateStartingSink>(written);
  const std::weak_ptr<LateStartingSink> sink_ref = sink;
  parts.sink = std::move(sink);
  LateStartingSink::called.store(false);
  auto feedback = std::make_shared<VideoFeedback>(std::nullopt);
  auto runtime = start_host_video_runtime(&rt, {}, nullptr, feedback, std::move(parts));
  ASSERT_TRUE(runtime);
  // The first write is spawned once the worker has called the sink or the write holds the sink
  // besides the worker's own two references.
  ASSERT_TRUE(eventually([&] { return LateStartingSink::called.load() || sink_ref.use_count() > 2; }));
  signals.load()->request_stop();
  ASSERT_TRUE(eventually([&] { return worker_holds.expired(); }));  // the worker let go of its parts

  release.set_value();
  ASSERT_TRUE(rt.block_on((*runtime)->stop_host_video_runtime()));
  EXPECT_TRUE(eventually([&] { return written->load() != 0; }));
  EXPECT_EQ(written->load(), 1);
}

// An owner that goes without its stop (its run time shutting down) waits for the worker: what the
// worker holds is gone when the runtime is, not later on a thread of its own.
TEST(HostVideoRuntime, GoingWithoutAStopEndsTheWorkerFirst) {
  Harness h;
  auto held_by_worker = std::make_shared<int>(0);
  const std::weak_ptr<int> worker_holds = held_by_worker;
  auto parts = h.parts();
  parts.init_capture = [token = std::move(held_by_worker)](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
    return fake_capturer(64, 64);
  };
  auto runtime = h.start(std::move(parts));
  ASSERT_TRUE(runtime);
  (void)h.next_frame(*runtime);
  runtime.reset();
  EXPECT_TRUE(worker_holds.expired());
}

// A capture that never returns: the stop gives up on the worker after its limit (in virtual
// time) instead of hanging, and the worker still ends once its call returns.
TEST(HostVideoRuntime, AStopGivesUpOnAWorkerStuckInACall) {
  Harness h;
  auto gate = std::make_shared<testing::Gate>();
  auto parts = h.parts();
  parts.init_capture = [gate](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
    return fake_capturer(64, 64, false, gate);
  };
  auto runtime = h.start(std::move(parts));
  gate->wait_entered();
  support::VirtualTime time;
  auto stopping = boost::asio::co_spawn(boost::asio::make_strand(h.rt.executor()), runtime->stop_host_video_runtime(),
                                        boost::asio::use_future);
  while (stopping.wait_for(1ms) != std::future_status::ready) time.advance(1s);
  auto stopped = stopping.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(display_message(stopped.error()), "等待 Host 视频工作线程失败: 5000 ms 内未结束");
  gate->open();
  while (h.rt.block_on(runtime->next_host_video_event())) {
  }
}

TEST(HostVideoWorker, IsolatesAPanicAsAFailedEvent) {
  support::ScopedLogCapture logs;
  Harness h;
  auto runtime = h.start(h.parts(64, 64, /*throws=*/true));
  auto failed = h.next(*runtime);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(std::holds_alternative<FailedEvent>(*failed));
  EXPECT_EQ(std::get<FailedEvent>(*failed).text, "boom");
  EXPECT_EQ(std::get<FailedEvent>(*failed).stage, WorkerStage::Capture);
  EXPECT_TRUE(std::holds_alternative<StoppedEvent>(*h.next(*runtime)));
  EXPECT_FALSE(h.rt.block_on(runtime->next_host_video_event()).has_value());
  EXPECT_EQ(display_message(h.rt.block_on(runtime->request_host_display_switch(0)).error()), "Host 视频工作线程不可用");
  EXPECT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
  EXPECT_EQ(count_with(logs.sink().texts(kTarget), "Host 视频工作线程 panic，已隔离为会话错误: boom"), 1u);
}

TEST(HostVideoWorker, AMissingDisplayEndsTheWorkerWithTheCaptureStage) {
  Harness h;
  auto parts = h.parts();
  parts.init_capture = [](bool, std::uint32_t id, WorkerSignals&) -> CaptureInitOutcome {
    return capture_failure_from_error(CaptureError::display_not_found(id), 0);
  };
  HostVideoConfig config;
  config.use_display = true;
  config.display_id = 2;
  auto runtime = h.start(std::move(parts), config);
  auto failed = h.next(*runtime);
  ASSERT_TRUE(failed && std::holds_alternative<FailedEvent>(*failed));
  EXPECT_EQ(std::get<FailedEvent>(*failed).text, "找不到显示器: 2");
  EXPECT_EQ(std::get<FailedEvent>(*failed).stage, WorkerStage::CaptureInitialization);
  EXPECT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
}

class CollectingRtpWriter final : public RtpPacketWriter {
 public:
  support::Awaitable<std::expected<void, std::string>> write_rtp(std::vector<std::uint8_t> packet) override {
    std::lock_guard lock(mutex);
    packets.push_back(*parse_rtp(packet));
    co_return std::expected<void, std::string>{};
  }
  std::mutex mutex;
  std::vector<RtpPacket> packets;
};

// The real thing end to end, short of the network: X screen, NV12, libx264, payloader.
TEST(HostVideoWorker, AStillScreenSendsOnlyItsKeyFramesAndAFewRepeats) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (DISPLAY is unset)";
  auto xvfb = testing::PrivateXvfb::start(320, 240);  // nothing draws on it
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  Harness h;
  HostVideoWorkerParts parts = default_worker_parts();
  parts.sink = h.sink;
  auto runtime = h.start(std::move(parts));
  // Counted against the once-a-second key frames, not the clock: at 30 frames a second a
  // screen read anew every time sends about 30 pictures per key frame; a still one sends the
  // key frame and the repeats that keep the controller's stall timer fed.
  std::size_t frames = 0, keys = 0;
  while (keys < 4) {
    const auto f = h.next_frame(*runtime);
    ASSERT_NE(f.frame_number, 0u);
    ++frames;
    keys += f.key_frame;
  }
  ASSERT_TRUE(h.rt.block_on(runtime->stop_host_video_runtime()));
  EXPECT_LE(frames, 3 * keys + 2) << "frames sent while the screen stood still";
  EXPECT_GT(frames, keys) << "repeats between the key frames keep packets coming";
}

TEST(HostVideoWorker, SendsTheRealScreenAsRtp) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (DISPLAY is unset)";
  auto xvfb = testing::PrivateXvfb::start(321, 241);  // odd sizes: encoded as 320x240
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  support::Runtime rt(4);
  auto writer = std::make_shared<CollectingRtpWriter>();
  auto state =
      std::make_shared<HostVideoTrackState>(HostVideoTrack::create(rt.executor(), writer, support::system_random()));
  auto feedback = std::make_shared<VideoFeedback>(std::nullopt);
  auto runtime = start_host_video_runtime(&rt, {}, state, feedback);
  ASSERT_TRUE(runtime);
  std::optional<FrameSentEvent> sent;
  while (!sent || sent->frame_number < 3) {
    auto e = rt.block_on(support::with_timeout(20s, (*runtime)->next_host_video_event()));
    ASSERT_TRUE(e && *e) << "no frame";
    ASSERT_FALSE(std::holds_alternative<FailedEvent>(**e)) << std::get<FailedEvent>(**e).text;
    if (auto* f = std::get_if<FrameSentEvent>(&**e)) sent = *f;
  }
  EXPECT_EQ(sent->width, 320u);
  EXPECT_EQ(sent->height, 240u);
  ASSERT_TRUE(rt.block_on((*runtime)->stop_host_video_runtime()));
  std::lock_guard lock(writer->mutex);
  ASSERT_GE(writer->packets.size(), 3u);
  EXPECT_EQ(writer->packets[0].payload[0] & 0x1F, kNalSps);
  EXPECT_EQ(writer->packets[0].payload_type, kH264PayloadType);
  std::size_t markers = 0;
  for (const auto& p : writer->packets) markers += p.marker;
  EXPECT_GE(markers, 3u);
}

// When each read of a screen began.
struct ReadTimes {
  std::mutex mutex;
  std::vector<support::SteadyClock::time_point> reads;
};

// A screen that takes 80 ms to read, over twice the 30 fps frame interval: the worker skips
// the frames it missed.
class SlowScreen final : public platform::ScreenCapturer {
 public:
  explicit SlowScreen(std::shared_ptr<ReadTimes> times) : times_(std::move(times)) {}
  platform::ScreenRect rect() const override { return {0, 0, 64, 64}; }
  std::expected<void, platform::ScreenCaptureError> capture(platform::ScreenImage& out) override {
    {
      std::lock_guard lock(times_->mutex);
      times_->reads.push_back(support::SteadyClock::now());
    }
    std::this_thread::sleep_for(80ms);
    out.width = out.height = 64;
    out.pixels.assign(64 * 64 * 4, 0);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = static_cast<std::uint8_t>(i * 13 + n_ * 7);
    ++n_;
    return {};
  }

 private:
  std::shared_ptr<ReadTimes> times_;
  int n_ = 0;
};

// The RTP clock is the capture clock (RFC 3550): a host that reads its screen more slowly than
// its frame rate stamps its pictures as far apart as they were taken, not one frame interval
// apart, so a receiver does not see the stream fall ever further behind its timestamps.
TEST(HostVideoWorker, RtpTimestampsFollowTheCapturesWhenFramesAreSkipped) {
  support::Runtime rt(4);
  auto writer = std::make_shared<CollectingRtpWriter>();
  auto state =
      std::make_shared<HostVideoTrackState>(HostVideoTrack::create(rt.executor(), writer, support::system_random()));
  auto feedback = std::make_shared<VideoFeedback>(std::nullopt);
  auto times = std::make_shared<ReadTimes>();
  HostVideoWorkerParts parts = default_worker_parts();
  parts.init_capture = [times](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
    return ScreenCapturer(ScreenCapturer::Kind::Monitor, std::make_unique<SlowScreen>(times));
  };
  auto runtime = start_host_video_runtime(&rt, {}, state, feedback, std::move(parts));
  ASSERT_TRUE(runtime);
  std::uint64_t frames = 0;
  while (frames < 16) {
    auto e = rt.block_on(support::with_timeout(20s, (*runtime)->next_host_video_event()));
    ASSERT_TRUE(e && *e) << "no frame";
    ASSERT_FALSE(std::holds_alternative<FailedEvent>(**e)) << std::get<FailedEvent>(**e).text;
    frames += std::holds_alternative<FrameSentEvent>(**e);
  }
  ASSERT_TRUE(rt.block_on((*runtime)->stop_host_video_runtime()));

  // One timestamp per sent picture, in order; one read per picture, the last reads maybe unsent.
  std::vector<std::uint32_t> stamps;
  {
    std::lock_guard lock(writer->mutex);
    for (const auto& p : writer->packets)
      if (stamps.empty() || stamps.back() != p.timestamp) stamps.push_back(p.timestamp);
  }
  std::vector<support::SteadyClock::time_point> reads;
  {
    std::lock_guard lock(times->mutex);
    reads = times->reads;
  }
  ASSERT_GE(stamps.size(), 16u);
  ASSERT_GE(reads.size(), stamps.size());
  const std::size_t last = stamps.size() - 1;
  const double rtp_span = double(stamps[last] - stamps[1]) / kH264RtpClockRate;
  const double read_span = std::chrono::duration<double>(reads[last] - reads[1]).count();
  // One frame interval apart each, the stamps would span less than half the reads' time.
  EXPECT_NEAR(rtp_span, read_span, 0.2 * read_span) << "RTP span " << rtp_span << " s, reads " << read_span << " s";
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i] - stamps[i - 1], 0u) << i;
}

// What the controller sees of a still screen: the repeats between the key frames, and the key
// frames after the first, decode to exactly the picture it already has, so it converts, stores
// and shows nothing for them.
TEST(HostVideoWorker, AStillScreenDecodesToOnePictureOnly) {
  constexpr std::uint32_t w = 320, h = 240;
  Harness h_;
  HostVideoWorkerParts parts = h_.parts();
  parts.init_capture = [](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
    return ScreenCapturer(ScreenCapturer::Kind::Monitor, std::make_unique<StillScreen>(320, 240));
  };
  auto runtime = h_.start(std::move(parts));
  std::size_t keys = 0;
  while (keys < 4) keys += h_.next_frame(*runtime).key_frame;
  ASSERT_TRUE(h_.rt.block_on(runtime->stop_host_video_runtime()));
  auto decoder = open_h264_decoder(w, h, 30);
  ASSERT_TRUE(decoder) << display_message(decoder.error());
  std::optional<std::vector<std::uint8_t>> shown;
  std::size_t repeats = 0, pictures = 0;
  for (const auto& f : h_.sink->snapshot()) {
    auto decoded = decoder->decode_access_unit(f.data);
    ASSERT_TRUE(decoded && decoded->has_value());
    const auto& picture = (*decoded)->nv12;
    repeats += !f.key_frame;
    pictures += !shown || picture != *shown;
    shown = picture;
  }
  EXPECT_GE(repeats, 2u);
  EXPECT_EQ(pictures, 1u) << "frames of a still screen that decode to another picture than the one shown";
}

}  // namespace
}  // namespace velmar::remote_control
