// Host to controller video over loopback WebRTC (ICE pinned to 127.0.0.1) at 1920x1080 with
// changing content: frames sent, decoded and stored; latency from capture to the stored decoded
// picture (median, p99), and the same less that frame's pacing duration (one microsecond per
// byte, at least one frame interval: the floor the writer's pacing sets), with the frame rate
// that pacing allows for the sizes sent; decode and conversion time per frame; CPU of each
// side's worker thread.
// Each captured picture carries its frame number as a row of black and white blocks with the
// number's complement in a second row, so the controller side can tell which capture a stored
// picture shows; a picture whose blocks are not cleanly black or white, or whose two rows
// disagree, shows no capture it could name and is not counted as presented.
// With --loss 0,1,3,5 each condition runs in a network namespace of its own that drops that
// share of UDP packets (root; nftables); 1@100 puts the two peers in two namespaces joined by a
// link of 100 ms round trip (vde2) that drop 1 % each. A table of all closes the run: frames sent
// and presented over the measured window, the share of captures presented beside the lossless
// run's at its round trip, the longest still picture, latency, the RTP loss left after
// repair and what the jitterbuffer and the host's retransmission history counted, with the load
// average before and after each run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tests/testing/lossy_network.hpp"
#include "cpu_time.hpp"
#include "namespace_runner.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "remote_control/video/video_runtime.hpp"
#include "support/async.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmar;
using namespace velmar::remote_control;
using support::Awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kCodeBits = 20, kBlock = 32;
constexpr std::size_t kSlots = 1u << 16;

std::atomic<std::int64_t> g_capture_ns[kSlots];
std::atomic<std::int64_t> g_pacing_ns[kSlots];
std::atomic<std::uint32_t> g_last_code{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A busy picture that scrolls by 8 pixels per frame, with the frame number in the top-left blocks.
class CodedPicture final : public platform::ScreenCapturer {
 public:
  CodedPicture() : tile_(std::size_t(kWidth) * 2 * kHeight * 4) {
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth * 2; ++x) {
        std::uint8_t* p = &tile_[(std::size_t(y) * kWidth * 2 + x) * 4];
        const bool block = ((x / 40) + (y / 24)) % 5 == 0;
        p[0] = static_cast<std::uint8_t>(block ? 255 - x : x * 3);
        p[1] = static_cast<std::uint8_t>(block ? 255 - y : y * 2);
        p[2] = static_cast<std::uint8_t>(x + y);
        p[3] = 255;
      }
  }
  platform::ScreenRect rect() const override { return {0, 0, std::int32_t(kWidth), std::int32_t(kHeight)}; }
  std::expected<void, platform::ScreenCaptureError> capture(platform::ScreenImage& out) override {
    out.width = kWidth;
    out.height = kHeight;
    out.pixels.resize(std::size_t(kWidth) * kHeight * 4);
    const std::uint32_t shift = (frame_ * 8) % kWidth;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      std::memcpy(&out.pixels[std::size_t(y) * kWidth * 4], &tile_[(std::size_t(y) * kWidth * 2 + shift) * 4],
                  kWidth * 4);
    const std::uint32_t code = frame_ & ((1u << kCodeBits) - 1);
    for (int row = 0; row < 2; ++row)
      for (int bit = 0; bit < kCodeBits; ++bit) {
        const bool set = ((code >> bit) & 1) != (row == 1);
        for (int y = row * kBlock; y < (row + 1) * kBlock; ++y)
          std::memset(&out.pixels[(std::size_t(y) * kWidth + std::size_t(bit) * kBlock) * 4], set ? 255 : 0,
                      kBlock * 4);
      }
    g_capture_ns[code % kSlots].store(now_ns());
    g_pacing_ns[code % kSlots].store(0);
    g_last_code = code;
    ++frame_;
    return {};
  }

 private:
  std::vector<std::uint8_t> tile_;
  std::uint32_t frame_ = 0;
};

// The track writer, noting each frame's pacing duration under its capture's number (the worker
// is serial: the frame it writes is the one it captured last).
class PacingRecorder final : public VideoSampleSink {
 public:
  explicit PacingRecorder(std::shared_ptr<HostVideoTrackState> state) : inner_(std::move(state)) {}
  Awaitable<std::expected<void, VideoTrackError>> write_sample(EncodedVideoFrame frame) override {
    const auto pacing = pacing_duration(frame);
    g_pacing_ns[g_last_code.load() % kSlots].store(pacing.count());
    {
      std::lock_guard lock(mutex_);
      if (recording_) paced_.push_back(double(pacing.count()) / 1e6);
    }
    co_return co_await inner_.write_sample(std::move(frame));
  }
  void start_recording() {
    std::lock_guard lock(mutex_);
    recording_ = true;
  }
  std::vector<double> paced_ms() {
    std::lock_guard lock(mutex_);
    return paced_;
  }

 private:
  TrackSampleSink inner_;
  std::mutex mutex_;
  bool recording_ = false;
  std::vector<double> paced_;
};

// The frame number of a stored picture, or nothing when its blocks do not read cleanly: every
// block's inner points all dark or all light, and the second row the first one's complement.
std::optional<std::uint32_t> read_code(std::span<const std::uint8_t> bgra, std::uint32_t stride) {
  std::uint32_t rows[2] = {0, 0};
  for (int row = 0; row < 2; ++row)
    for (int bit = 0; bit < kCodeBits; ++bit) {
      int light = 0, dark = 0;
      for (int dy : {kBlock / 4, kBlock / 2, 3 * kBlock / 4})
        for (int dx : {kBlock / 4, kBlock / 2, 3 * kBlock / 4}) {
          const std::uint8_t g =
              bgra[std::size_t(row * kBlock + dy) * stride + (std::size_t(bit) * kBlock + std::size_t(dx)) * 4 + 1];
          light += g > 192;
          dark += g < 64;
        }
      if (light == 9) {
        rows[row] |= 1u << bit;
      } else if (dark != 9) {
        return std::nullopt;
      }
    }
  if ((rows[0] ^ rows[1]) != (1u << kCodeBits) - 1) return std::nullopt;
  return rows[0];
}

// Reads the stored picture as soon as the sink announces it.
class LatencyEmitter final : public FrameEventEmitter {
 public:
  explicit LatencyEmitter(std::shared_ptr<VideoFrameStore> store) : store_(std::move(store)) {}
  std::expected<void, std::string> emit(std::string_view, std::string) override {
    const auto at = now_ns();
    auto raw = store_->latest_raw_video_record("bench", 0);
    if (!raw) return {};
    auto trailer = read_video_frame_trailer(*raw);
    if (!trailer) return {};
    const auto read = read_code(*raw, trailer->row_stride);
    std::lock_guard lock(mutex_);
    ++stored_;
    if (recording_) ++stored_recording_;
    // A picture damaged by loss may carry no number that reads, or one not yet captured, or
    // one older than a capture already shown. It counts as stored, not as a capture shown.
    if (!read || *read > g_last_code.load() || (last_code_ != ~0u && *read < last_code_)) {
      ++unreadable_;
      if (recording_) ++unreadable_recording_;
      return {};
    }
    const std::uint32_t code = *read;
    const auto captured = g_capture_ns[code % kSlots].load();
    const auto pacing = g_pacing_ns[code % kSlots].load();
    if (code != last_code_) ++distinct_;
    if (code != last_code_) shown_.push_back(code);
    if (recording_ && code != last_code_) {
      if (last_new_ > 0) longest_still_ns_ = std::max(longest_still_ns_, at - last_new_);
      last_new_ = at;
    }
    last_code_ = code;
    if (recording_ && captured > 0) {
      latencies_ms_.push_back(double(at - captured) / 1e6);
      if (pacing > 0) above_floor_ms_.push_back(double(at - captured - pacing) / 1e6);
    }
    return {};
  }
  std::vector<double> above_floor() {
    std::lock_guard lock(mutex_);
    return above_floor_ms_;
  }
  // The window's first capture is the one after `after`.
  void start_recording() {
    std::lock_guard lock(mutex_);
    recording_ = true;
    window_after_ = g_last_code.load();
    last_new_ = now_ns();
  }
  // The window's last capture is the one captured last now; latency and still pictures are no
  // longer measured, but the window's captures still in flight count once they are shown.
  void stop_recording() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    window_last_ = g_last_code.load();
    if (last_new_ > 0) longest_still_ns_ = std::max(longest_still_ns_, now_ns() - last_new_);
    last_new_ = 0;
  }
  // The longest time the stored picture showed the same capture, up to now.
  double longest_still_ms() {
    std::lock_guard lock(mutex_);
    return double(std::max(longest_still_ns_, last_new_ > 0 ? now_ns() - last_new_ : 0)) / 1e6;
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_ms_;
  }
  std::uint64_t stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // Stored pictures that showed a capture the one before did not (a damaged frame may be
  // stored twice, as it arrived in two parts).
  std::uint64_t distinct() {
    std::lock_guard lock(mutex_);
    return distinct_;
  }
  std::uint64_t unreadable() {
    std::lock_guard lock(mutex_);
    return unreadable_;
  }
  // The window's captures and how many of them were shown; pictures stored in the window and
  // those without a readable number.
  struct Recorded {
    std::uint64_t captured = 0, presented = 0, stored = 0, unreadable = 0;
  };
  Recorded recorded() {
    std::lock_guard lock(mutex_);
    Recorded r{window_last_ - window_after_, 0, stored_recording_, unreadable_recording_};
    for (std::uint32_t code : shown_)
      if (code > window_after_ && code <= window_last_) ++r.presented;
    return r;
  }

 private:
  std::shared_ptr<VideoFrameStore> store_;
  std::mutex mutex_;
  bool recording_ = false;
  std::uint64_t stored_ = 0;
  std::uint32_t last_code_ = ~0u;
  std::uint64_t distinct_ = 0, unreadable_ = 0;
  std::uint64_t stored_recording_ = 0, unreadable_recording_ = 0;
  std::uint32_t window_after_ = 0, window_last_ = 0;
  std::vector<std::uint32_t> shown_;
  std::int64_t last_new_ = 0, longest_still_ns_ = 0;
  std::vector<double> latencies_ms_, above_floor_ms_;
};

template <typename T, typename E>
T must(std::expected<T, E> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
  return std::move(*r);
}
template <typename E>
void must(std::expected<void, E> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
}

WebRtcTransportConfig config(const char* address = "127.0.0.1") {
  auto c = default_transport_config({});
  c.udp_bind_addresses = {std::string(address) + ":0"};
  return c;
}

struct Pair {
  std::shared_ptr<PeerTransport> controller, host;
  std::shared_ptr<VideoTrackBinding> track;
};

Awaitable<std::shared_ptr<PeerTransport>> make_peer(WebRtcTransportConfig c, SignalingRole role) {
  co_return std::make_shared<PeerTransport>(must(co_await create_peer_connection(std::move(c), role)));
}

Awaitable<Pair> connect(Pair p) {
  must(co_await p.controller->create_local_offer());
  must(co_await p.controller->wait_ice_gathering_complete());
  auto offer = must(co_await p.controller->local_description_sdp());
  must(co_await p.host->apply_remote_offer(velmar::bench::udp_candidates_only(offer)));
  must(co_await p.host->create_local_answer());
  must(co_await p.host->wait_ice_gathering_complete());
  auto answer = must(co_await p.host->local_description_sdp());
  must(co_await p.controller->apply_remote_answer(velmar::bench::udp_candidates_only(answer)));
  co_return p;
}

// The controller's track appears once the host's first packets arrive.
Awaitable<std::shared_ptr<VideoTrackBinding>> remote_track(std::shared_ptr<PeerTransport> controller) {
  auto track = co_await support::with_timeout(20s, controller->next_remote_track());
  if (!track || !*track || !**track) throw std::runtime_error("no remote track");
  co_return **track;
}

Awaitable<std::optional<ControllerVideoRuntime>> start_controller(support::Runtime& rt, ControllerVideoInputs in) {
  auto r = start_controller_video_runtime(rt, std::move(in));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

struct ControllerStats {
  std::vector<double> decode_ms, convert_ms;
  std::uint64_t decoded = 0;
};
Awaitable<void> watch_controller(ControllerVideoRuntime* video, ControllerStats* stats) {
  for (;;) {
    auto e = co_await video->next_controller_video_event();
    if (!e) co_return;
    if (auto* p = std::get_if<ControllerVideoFramePresented>(&*e)) {
      stats->decode_ms.push_back(std::chrono::duration<double, std::milli>(p->decode_duration).count());
      stats->convert_ms.push_back(std::chrono::duration<double, std::milli>(p->render_duration).count());
      stats->decoded = p->presented_frames;
    } else if (std::holds_alternative<ControllerVideoStopped>(*e) ||
               std::holds_alternative<ControllerVideoFailed>(*e)) {
      co_return;
    }
  }
}

Awaitable<void> count_host(HostVideoRuntime* video, std::atomic<std::uint64_t>* sent) {
  for (;;) {
    auto e = co_await video->next_host_video_event();
    if (!e) co_return;
    if (std::holds_alternative<FrameSentEvent>(*e)) ++*sent;
    if (std::holds_alternative<StoppedEvent>(*e) || std::holds_alternative<FailedEvent>(*e)) co_return;
  }
}

// CPU seconds of this process's threads by name, from /proc.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (auto s = velmar::bench::read_stat_cpu(std::string("/proc/self/task/") + e->d_name + "/stat"))
      out[s->name] += s->seconds;
  }
  closedir(dir);
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

// One condition's figures, as a child process hands them to the table.
struct Figures {
  int loss = 0, round_trip_ms = 0;  // 0: both peers on lo
  bool ok = false;
  // Over the measured window: frames the host sent, pictures captured and how many of those the
  // controller showed (under a readable number), and stored pictures without a readable number.
  unsigned long long sent = 0, captured = 0, presented = 0, unreadable = 0;
  double load_before = 0, load_after = 0;  // one-minute load average around the run
  velmar::bench::WireCount wire;
  double longest_still_ms = 0, median_ms = 0, p99_ms = 0, loss_after_repair = 0, stored_fps = 0;
  PeerTransport::VideoRepairStatistics controller, host;
};

// Over a delayed link each peer is made by a runtime whose threads live in its own namespace
// (the stack opens its sockets on the thread that makes the peer).
Figures run(double seconds, const velmar::testing::DelayedLink* link = nullptr) {
  Figures fig;
  {
    if (link) link->enter(link->second);
    std::optional<support::Runtime> host_rt;
    if (link) host_rt.emplace(2);
    if (link) link->enter(link->first);
    support::Runtime rt(4);
    Pair made;
    made.controller =
        rt.block_on(make_peer(config(link ? link->kFirstAddress : "127.0.0.1"), SignalingRole::Controller));
    made.host = (host_rt ? *host_rt : rt)
                    .block_on(make_peer(config(link ? link->kSecondAddress : "127.0.0.1"), SignalingRole::Host));
    auto pair = rt.block_on(connect(std::move(made)));
    const auto ssrc = pair.host->local_video_track()->ssrc;
    auto track_state = std::make_shared<HostVideoTrackState>(
        HostVideoTrack::create_with_ssrc(rt.executor(), pair.host->video_writer(), ssrc, support::system_random()));

    auto recorder = std::make_shared<PacingRecorder>(track_state);
    auto parts = default_worker_parts();
    parts.sink = recorder;
    parts.init_capture = [](bool, std::uint32_t, WorkerSignals&) -> CaptureInitOutcome {
      return ScreenCapturer(ScreenCapturer::Kind::Monitor, std::make_unique<CodedPicture>());
    };
    auto host_video =
        must(start_host_video_runtime(&rt, {}, track_state, pair.host->video_feedback(), std::move(parts)));
    pair.track = rt.block_on(remote_track(pair.controller));

    auto store = std::make_shared<VideoFrameStore>();
    auto emitter = std::make_shared<LatencyEmitter>(store);
    ControllerVideoInputs in;
    in.config.width = kWidth;
    in.config.height = kHeight;
    in.config.presentation_frame_rate.reset();  // every decoded picture is stored and measured
    in.sink = std::make_unique<VideoFrameSink>(emitter, "bench", store);
    in.track_updates =
        std::make_shared<TrackUpdateWatch>(TrackUpdate{std::optional<std::shared_ptr<VideoTrackBinding>>(pair.track)});
    auto controller_video = rt.block_on(start_controller(rt, std::move(in)));
    if (!controller_video) throw std::runtime_error("controller video did not start");

    std::atomic<std::uint64_t> sent{0};
    ControllerStats stats;
    auto host_counter = support::spawn(rt.executor(), count_host(host_video.get(), &sent));
    auto controller_watch = support::spawn(rt.executor(), watch_controller(&*controller_video, &stats));

    std::this_thread::sleep_for(2s);  // warm-up: first key frame, rate ladder
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) fig.load_before = load[0];
    emitter->start_recording();
    recorder->start_recording();
    const auto cpu0 = thread_cpu();
    const auto stored0 = emitter->stored();
    const std::uint64_t sent0 = sent.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto cpu1 = thread_cpu();
    const auto stored1 = emitter->stored();
    const std::uint64_t sent1 = sent.load();
    emitter->stop_recording();
    fig.longest_still_ms = emitter->longest_still_ms();
    if (::getloadavg(load, 3) > 0) fig.load_after = load[0];
    // The window's last frames arrive (or are given up) within the jitterbuffer's wait.
    std::this_thread::sleep_for(1500ms);
    const auto recorded = emitter->recorded();

    std::uint64_t rtp_received = 0, rtp_expected = 0;
    {
      auto& shared = *controller_video->shared();
      std::lock_guard lock(shared.rtp_mutex);
      rtp_received = shared.statistics.received;
      rtp_expected = std::uint64_t(shared.statistics.highest_sequence) - shared.statistics.base_sequence + 1;
    }
    fig.controller = pair.controller->video_repair_statistics();
    fig.host = pair.host->video_repair_statistics();
    must(rt.block_on(host_video->stop_host_video_runtime()));
    must(rt.block_on(controller_video->stop_controller_video_runtime()));
    rt.block_on(host_counter.join());
    rt.block_on(controller_watch.join());
    must(rt.block_on(pair.controller->close()));
    must(rt.block_on(pair.host->close()));

    const auto lat = emitter->latencies();
    std::printf("video loopback 1920x1080 (libx264 host -> libavcodec controller over WebRTC on 127.0.0.1)\n");
    std::printf("frames sent by the host (whole run): %llu\n", static_cast<unsigned long long>(sent.load()));
    std::printf("frames decoded and presented (whole run): %llu\n", static_cast<unsigned long long>(stats.decoded));
    std::printf("frames stored (whole run): %llu, of distinct captures %llu, with an unreadable number %llu\n",
                static_cast<unsigned long long>(emitter->stored()),
                static_cast<unsigned long long>(emitter->distinct()),
                static_cast<unsigned long long>(emitter->unreadable()));
    std::printf("RTP packets received %llu of %llu sent (loss %.2f%%)\n", static_cast<unsigned long long>(rtp_received),
                static_cast<unsigned long long>(rtp_expected),
                rtp_expected
                    ? 100.0 * double(rtp_expected - std::min(rtp_expected, rtp_received)) / double(rtp_expected)
                    : 0.0);
    std::printf("stored frame rate over %.1f s: %.1f fps\n", wall, double(stored1 - stored0) / wall);
    std::printf("capture -> stored picture latency: median %.1f ms, p99 %.1f ms (%zu frames)\n", percentile(lat, 0.5),
                percentile(lat, 0.99), lat.size());
    const auto above = emitter->above_floor();
    std::printf(
        "latency above the pacing floor (latency - that frame's pacing duration): median %.1f ms, p99 %.1f ms (%zu "
        "frames)\n",
        percentile(above, 0.5), percentile(above, 0.99), above.size());
    const auto paced = recorder->paced_ms();
    double paced_sum = 0;
    for (double v : paced) paced_sum += v;
    std::printf(
        "frame rate the pacing allows for the sizes sent: %.1f fps (mean pacing %.1f ms over %zu frames); "
        "measured: %.1f fps sent, %.1f fps stored\n",
        paced_sum > 0 ? 1000.0 * double(paced.size()) / paced_sum : 0.0,
        paced.empty() ? 0.0 : paced_sum / double(paced.size()), paced.size(), double(sent1 - sent0) / wall,
        double(stored1 - stored0) / wall);
    std::printf("decode per frame: median %.2f ms, p99 %.2f ms (sampled %zu)\n", percentile(stats.decode_ms, 0.5),
                percentile(stats.decode_ms, 0.99), stats.decode_ms.size());
    std::printf("NV12 -> BGRA per frame: median %.2f ms, p99 %.2f ms\n", percentile(stats.convert_ms, 0.5),
                percentile(stats.convert_ms, 0.99));
    double total0 = 0, total1 = 0;
    for (auto& [name, v] : cpu0) total0 += v;
    for (auto& [name, v] : cpu1) total1 += v;
    auto thread = [&](const std::string& prefix) {
      double a = 0, b = 0;
      for (auto& [name, v] : cpu0)
        if (name.rfind(prefix, 0) == 0) a += v;
      for (auto& [name, v] : cpu1)
        if (name.rfind(prefix, 0) == 0) b += v;
      return 100.0 * (b - a) / wall;
    };
    std::printf("CPU, host worker thread: %.0f%% of one core\n", thread("remote-host-vi"));
    std::printf("CPU, controller decoder thread: %.0f%% of one core\n", thread("remote-control"));
    std::printf("CPU, whole process (both sides, WebRTC stack included): %.0f%% of one core\n",
                100.0 * (total1 - total0) / wall);
    std::printf(
        "over the %.1f s measured: %llu frames sent, %llu captures, %llu of them presented, %llu pictures stored, "
        "%llu without a readable number (load average %.2f before, %.2f after)\n",
        wall, static_cast<unsigned long long>(sent1 - sent0), static_cast<unsigned long long>(recorded.captured),
        static_cast<unsigned long long>(recorded.presented), static_cast<unsigned long long>(recorded.stored),
        static_cast<unsigned long long>(recorded.unreadable), fig.load_before, fig.load_after);
    std::printf("longest still picture: %.0f ms\n", fig.longest_still_ms);
    std::printf(
        "jitterbuffer: %llu pushed, %llu lost, %llu late, %llu duplicates; retransmissions asked %llu, "
        "repaired %llu, round trip %llu ms; host: %llu requests, %llu retransmitted, %llu of %llu sent again on the "
        "media stream\n",
        (unsigned long long)fig.controller.pushed, (unsigned long long)fig.controller.lost,
        (unsigned long long)fig.controller.late, (unsigned long long)fig.controller.duplicates,
        (unsigned long long)fig.controller.retransmissions_asked,
        (unsigned long long)fig.controller.retransmissions_repaired, (unsigned long long)fig.controller.round_trip_ms,
        (unsigned long long)fig.host.requests_received, (unsigned long long)fig.host.retransmitted,
        (unsigned long long)fig.host.media_resent, (unsigned long long)fig.host.media_resend_requests);
    fig.sent = sent1 - sent0;
    fig.captured = recorded.captured;
    fig.presented = recorded.presented;
    fig.unreadable = recorded.unreadable;
    fig.median_ms = percentile(lat, 0.5);
    fig.p99_ms = percentile(lat, 0.99);
    fig.loss_after_repair =
        rtp_expected ? 100.0 * double(rtp_expected - std::min(rtp_expected, rtp_received)) / double(rtp_expected) : 0.0;
    fig.stored_fps = double(stored1 - stored0) / wall;
    fig.ok = true;
  }
  return fig;
}

Figures run_in_namespace(int loss, int round_trip_ms, double seconds) {
  return velmar::bench::run_in_namespace(
      loss, round_trip_ms, &Figures::wire, [&](const velmar::testing::DelayedLink* link) {
        Figures out;
        try {
          out = run(seconds, link);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "video loopback bench failed at %d %% loss: %s\n", loss, e.what());
        }
        return out;
      });
}

// Each condition beside the lossless run at its own round trip (on lo when there is none):
// its share of captures presented, beside the lossless run's, is the figure that loss and
// repair cost.
void print_table(const std::vector<Figures>& all) {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("\nload average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf(
      "UDP loss | round trip | load before/after | wire | frames sent | captured | presented (share) | unreadable | "
      "of lossless (share of captures presented) | "
      "longest still | latency median | p99 | RTP loss after repair | jb lost/late | rtx asked/repaired | host rtx "
      "requests/sent | sent again on the media stream\n");
  const auto lossless_at = [&](int round_trip_ms) -> const Figures* {
    const Figures* lo = nullptr;
    for (const auto& f : all) {
      if (f.loss != 0 || !f.ok) continue;
      if (f.round_trip_ms == round_trip_ms) return &f;
      if (f.round_trip_ms == 0) lo = &f;
    }
    return lo;
  };
  for (const auto& f : all) {
    const std::string rtt = f.round_trip_ms > 0 ? std::to_string(f.round_trip_ms) + " ms" : "lo";
    if (!f.ok) {
      std::printf("%d %% | %s | failed\n", f.loss, rtt.c_str());
      continue;
    }
    // Per capture: the host of each run captures and sends as many frames as its encoder and
    // pacing let it in those seconds, so the counts of two runs differ beside any loss; those
    // presented are counted among the window's own captures.
    std::string share = "-";
    if (const Figures* ref = lossless_at(f.round_trip_ms);
        ref && ref->presented > 0 && ref->captured > 0 && f.captured > 0)
      share = std::to_string(int(100.0 * (double(f.presented) / double(f.captured)) /
                                     (double(ref->presented) / double(ref->captured)) +
                                 0.5)) +
              " % of " + (ref->round_trip_ms > 0 ? std::to_string(ref->round_trip_ms) + " ms" : "lo");
    std::printf(
        "%d %% | %s | %.1f/%.1f | %s | %llu | %llu | %llu (%.0f %%) | %llu | %s | %.0f ms | %.0f ms | %.0f ms | %.2f "
        "%% | %llu/%llu | "
        "%llu/%llu | %llu/%llu | %llu/%llu\n",
        f.loss, rtt.c_str(), f.load_before, f.load_after, velmar::bench::describe_wire(f.loss, f.wire).c_str(), f.sent,
        f.captured, f.presented, f.captured ? 100.0 * double(f.presented) / double(f.captured) : 0.0, f.unreadable,
        share.c_str(), f.longest_still_ms, f.median_ms, f.p99_ms, f.loss_after_repair,
        (unsigned long long)f.controller.lost, (unsigned long long)f.controller.late,
        (unsigned long long)f.controller.retransmissions_asked,
        (unsigned long long)f.controller.retransmissions_repaired, (unsigned long long)f.host.requests_received,
        (unsigned long long)f.host.retransmitted, (unsigned long long)f.host.media_resent,
        (unsigned long long)f.host.media_resend_requests);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> conditions;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loss" && i + 1 < argc) {
      for (auto c : velmar::bench::parse_conditions(argv[++i])) conditions.push_back(c);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "usage: video_loopback_bench [--loss 0,1,3,5,0@100,1@100] [--seconds S]\n");
      return 2;
    }
  }
  if (conditions.empty()) {
    try {
      return run(seconds).ok ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "video loopback bench failed: %s\n", e.what());
      return 1;
    }
  }
  std::vector<Figures> all;
  for (auto [loss, rtt] : conditions) all.push_back(run_in_namespace(loss, rtt, seconds));
  print_table(all);
  for (const auto& f : all)
    if (!f.ok) return 1;
  return 0;
}
