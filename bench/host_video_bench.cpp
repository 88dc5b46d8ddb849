// Host video pipeline at 1920x1080 on a private Xvfb with changing content: time per stage
// (capture, NV12 conversion, H.264 encode, track write) as median and p99, and the sustained
// frame rate of the real worker. Packets go to a writer that drops them.
// Then the anchor: ffmpeg's x11grab with libx264 at our preset, bit rate and thread count on the
// same server and content for the same seconds, and for it, for our capture + conversion +
// encode at its 30 fps and for the real worker (whose paced sends hold it below 30 fps) the
// frame rate, the CPU cores used (utime + stime from /proc over wall time) and the CPU time per
// frame, with the ratios ours / anchor. ffmpeg is a benchmark-only package (scripts/install-deps.sh); the product never
// runs it, and without it the anchor phase is skipped.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "cpu_time.hpp"
#include "remote_control/video/video_runtime.hpp"

extern char** environ;
using namespace std::chrono_literals;
namespace rc = velmar::remote_control;
using velmar::bench::stat_cpu_seconds;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr auto kPhase = std::chrono::seconds(10);
constexpr std::uint32_t kBitRate = 8'000'000;
std::atomic<long> g_painter_tid{0};

// This process without the painting thread (which stands in for the user's programs).
double own_cpu_seconds() {
  double total = stat_cpu_seconds("/proc/self/stat").value_or(0);
  if (const long painter = g_painter_tid.load(); painter != 0)
    total -= stat_cpu_seconds("/proc/self/task/" + std::to_string(painter) + "/stat").value_or(0);
  return total;
}

struct Load {
  double fps = 0, cores = 0, cpu_ms_per_frame = 0;
  void print(const char* name) const {
    std::printf("  %-34s %6.1f fps   %5.2f cores   %6.2f ms CPU per frame\n", name, fps, cores, cpu_ms_per_frame);
  }
};
Load load_of(double frames, double cpu_seconds, double wall_seconds) {
  Load l;
  if (wall_seconds > 0) {
    l.fps = frames / wall_seconds;
    l.cores = cpu_seconds / wall_seconds;
  }
  if (frames > 0) l.cpu_ms_per_frame = cpu_seconds * 1000 / frames;
  return l;
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs(path);
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const auto end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// ffmpeg grabbing the same server: its frame count from -progress, its CPU from /proc, both
// between the first report after a second of warm-up and the last report.
std::optional<Load> run_ffmpeg_anchor(const std::string& display, int threads) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kPhase).count() + 2);
  const std::string rate = std::to_string(kBitRate / 1000) + "k";
  std::vector<std::string> args{"ffmpeg",     "-hide_banner", "-nostdin",
                                "-loglevel",  "error",        "-f",
                                "x11grab",    "-draw_mouse",  "0",
                                "-framerate", "30",           "-video_size",
                                "1920x1080",  "-i",           display,
                                "-t",         seconds,        "-c:v",
                                "libx264",    "-preset",      "superfast",
                                "-tune",      "zerolatency",  "-profile:v",
                                "baseline",   "-bf",          "0",
                                "-g",         "30",           "-pix_fmt",
                                "nv12",       "-b:v",         rate,
                                "-maxrate",   rate,           "-bufsize",
                                rate,         "-threads",     std::to_string(threads),
                                "-progress",  "pipe:1",       "-stats_period",
                                "0.5",        "-f",           "null",
                                "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  struct Sample {
    velmar::support::SteadyClock::time_point at;
    double frames = 0, cpu = 0;
  };
  std::optional<Sample> first, last;
  const auto started = velmar::support::SteadyClock::now();
  std::string pending;
  double frame = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("frame=", 0) == 0) frame = std::atof(line.c_str() + 6);
      if (line == "progress=continue") {
        const auto now = velmar::support::SteadyClock::now();
        auto cpu = stat_cpu_seconds(stat_path);
        if (!cpu) continue;
        const Sample sample{now, frame, *cpu};
        if (!first && now - started >= std::chrono::seconds(1))
          first = sample;
        else if (first && now - first->at <= kPhase)
          last = sample;
      }
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!first || !last || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return load_of(last->frames - first->frames, last->cpu - first->cpu,
                 std::chrono::duration<double>(last->at - first->at).count());
}

pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                                "-nolisten", "tcp",        "+extension",           "RANDR"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) return -1;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  display = ":" + number;
  return number.empty() ? -1 : pid;
}

// Scrolls a busy picture (gradients and blocks) across a full-screen window, about 60 times a second.
void animate(const std::string& display, std::atomic<bool>& stop) {
  g_painter_tid = static_cast<long>(syscall(SYS_gettid));
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(d, w);
  const int tile_w = kWidth * 2;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(tile_w) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < tile_w; ++x) {
      std::uint32_t v = static_cast<std::uint32_t>(((x * 3) & 0xFF) << 16 | ((y * 2) & 0xFF) << 8 | ((x + y) & 0xFF));
      if (((x / 40) + (y / 24)) % 5 == 0) v = 0xFFFFFF ^ static_cast<std::uint32_t>(x * y);
      pixels[static_cast<std::size_t>(y) * tile_w + x] = v;
    }
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               tile_w, kHeight, 32, tile_w * 4);
  GC gc = XCreateGC(d, w, 0, nullptr);
  int offset = 0;
  while (!stop.load()) {
    XPutImage(d, w, gc, image, offset, 0, 0, 0, kWidth, kHeight);
    XSync(d, False);
    offset = (offset + 8) % kWidth;
    std::this_thread::sleep_for(16ms);
  }
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

struct Stats {
  std::vector<double> ms;
  void add(std::chrono::nanoseconds d) { ms.push_back(static_cast<double>(d.count()) / 1e6); }
  void print(const char* name) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("  %-34s median %7.2f ms   p99 %7.2f ms   (n=%zu)\n", name, median, p99, ms.size());
  }
};

// Like the transport's writer, it never waits.
class DroppingWriter final : public rc::RtpPacketWriter {
 public:
  velmar::support::Awaitable<std::expected<void, std::string>> write_rtp(std::vector<std::uint8_t> packet) override {
    co_return try_write_rtp(std::move(packet));
  }
  bool never_waits() const override { return true; }
  std::expected<void, std::string> try_write_rtp(std::vector<std::uint8_t> packet) override {
    bytes += packet.size();
    return {};
  }
  std::atomic<std::uint64_t> bytes{0};
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string display;
  const pid_t xvfb = start_xvfb(display);
  if (xvfb < 0) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  std::atomic<bool> stop{false};
  std::jthread painter([&] { animate(display, stop); });
  std::this_thread::sleep_for(300ms);
  velmar::support::Runtime runtime(4);
  std::printf("host video pipeline, %dx%d, Xvfb %s, %u processors\n", kWidth, kHeight, display.c_str(),
              std::thread::hardware_concurrency());

  // 1. Stage by stage, back to back (no pacing): what each stage costs.
  {
    auto capturer = rc::create_screen_capturer(0);
    auto encoder = rc::create_h264_encoder(kWidth, kHeight, 30, 8'000'000);
    if (!capturer || !encoder) {
      std::fprintf(stderr, "capture or encoder could not be opened\n");
      return 1;
    }
    auto writer = std::make_shared<DroppingWriter>();
    auto state = std::make_shared<rc::HostVideoTrackState>(
        rc::HostVideoTrack::create(runtime.executor(), writer, velmar::support::system_random()));
    Stats capture, convert, both, encode, packetize;
    rc::CapturedFrame frame;
    rc::Nv12Frame picture;
    std::uint64_t encoded_bytes = 0;
    const int frames = 150;
    for (int i = 0; i < frames; ++i) {
      // A read before the picture moved again answers "no change": the next one is timed.
      auto t0 = velmar::support::SteadyClock::now();
      for (;;) {
        auto read = rc::capture_frame(*capturer, 100ms, frame);
        if (read) break;
        if (read.error().kind() != rc::CaptureError::Kind::Timeout) return 1;
        std::this_thread::sleep_for(1ms);
        t0 = velmar::support::SteadyClock::now();
      }
      const auto t1 = velmar::support::SteadyClock::now();
      // Each picture takes the storage of the one before, as the worker's do.
      auto nv12 =
          rc::convert_bgra_to_nv12_even(frame.rows, frame.width, frame.height, frame.row_bytes, std::move(picture));
      const auto t2 = velmar::support::SteadyClock::now();
      if (i % 30 == 0) (void)encoder->force_keyframe();
      auto unit = encoder->encode_frame(*nv12);
      picture = std::move(*nv12);
      const auto t3 = velmar::support::SteadyClock::now();
      encoded_bytes += unit->data.size();
      // Packetising and handing every packet to the transport, without the pacing pauses.
      auto track = *state->current();
      const auto t4 = velmar::support::SteadyClock::now();
      (void)runtime.block_on(
          [](std::shared_ptr<rc::HostVideoTrack> t, std::vector<std::uint8_t> au) -> velmar::support::Awaitable<void> {
            for (const auto& packet : co_await t->packetize(au, rc::rtp_samples_per_frame(30)))
              (void)t->try_write_packet(packet);
          }(track, std::move(unit->data)));
      const auto t5 = velmar::support::SteadyClock::now();
      capture.add(t1 - t0);
      convert.add(t2 - t1);
      both.add(t2 - t0);
      encode.add(t3 - t2);
      packetize.add(t5 - t4);
    }
    std::printf("stages back to back (%d frames):\n", frames);
    capture.print("capture (XShm)");
    convert.print("BGRA -> NV12");
    both.print("capture + conversion");
    encode.print(("encode (libx264, " + std::to_string(rc::default_encoder_threads()) + " sliced threads)").c_str());
    packetize.print("write (packetise + send, unpaced)");
    std::printf("  mean encoded frame %.1f KiB\n", static_cast<double>(encoded_bytes) / frames / 1024.0);
  }

  // 2. Capture, conversion and encode alone at the anchor's 30 fps for the phase's seconds (a
  // key frame once a second, as the worker forces): the same work as the anchor's at its rate,
  // so that each frame carries as much motion as one of ffmpeg's.
  Load stages_at_30;
  {
    auto capturer = rc::create_screen_capturer(0);
    auto encoder = rc::create_h264_encoder(kWidth, kHeight, 30, kBitRate);
    if (!capturer || !encoder) return 1;
    rc::CapturedFrame frame;
    rc::Nv12Frame picture;
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / 30);
    const auto start = velmar::support::SteadyClock::now();
    const double start_cpu = own_cpu_seconds();
    int frames = 0;
    for (auto next = start; next < start + kPhase; next += interval) {
      std::this_thread::sleep_until(next);
      // No change since the last read: the last picture is encoded again, as ffmpeg's would be.
      auto read = rc::capture_frame(*capturer, 100ms, frame);
      if (!read && read.error().kind() != rc::CaptureError::Kind::Timeout) return 1;
      auto nv12 = read || picture.data.empty() ? rc::convert_bgra_to_nv12_even(frame.rows, frame.width, frame.height,
                                                                               frame.row_bytes, std::move(picture))
                                               : std::expected<rc::Nv12Frame, rc::CodecError>(std::move(picture));
      if (frames % 30 == 0) (void)encoder->force_keyframe();
      if (!nv12 || !encoder->encode_frame(*nv12)) return 1;
      picture = std::move(*nv12);
      ++frames;
    }
    const double seconds = std::chrono::duration<double>(velmar::support::SteadyClock::now() - start).count();
    stages_at_30 = load_of(frames, own_cpu_seconds() - start_cpu, seconds);
  }

  // 3. The real worker for the phase's seconds at the default settings (30 fps max, 8 Mbit/s).
  Load ours;
  {
    auto writer = std::make_shared<DroppingWriter>();
    auto state = std::make_shared<rc::HostVideoTrackState>(
        rc::HostVideoTrack::create(runtime.executor(), writer, velmar::support::system_random()));
    auto feedback = std::make_shared<rc::VideoFeedback>(std::nullopt);
    auto worker = rc::start_host_video_runtime(&runtime, {}, state, feedback);
    if (!worker) return 1;
    Stats capture, convert, encode, send;
    std::uint64_t first = 0, last = 0;
    velmar::support::SteadyClock::time_point first_at{}, last_at{};
    double first_cpu = 0, last_cpu = 0;
    const auto until = velmar::support::SteadyClock::now() + kPhase + 1s;
    while (velmar::support::SteadyClock::now() < until) {
      auto e = runtime.block_on(velmar::support::with_timeout(2s, (*worker)->next_host_video_event()));
      if (!e || !*e) break;
      if (auto* f = std::get_if<rc::FrameSentEvent>(&**e)) {
        if (first == 0) {
          first = f->frame_number;
          first_at = velmar::support::SteadyClock::now();
          first_cpu = own_cpu_seconds();
          continue;  // the first frame opens the encoder
        }
        last = f->frame_number;
        last_at = velmar::support::SteadyClock::now();
        last_cpu = own_cpu_seconds();
        capture.add(f->capture_time);
        convert.add(f->conversion_time);
        encode.add(f->encode_time);
        send.add(f->send_time);
      } else if (auto* failed = std::get_if<rc::FailedEvent>(&**e)) {
        std::fprintf(stderr, "worker failed: %s\n", failed->text.c_str());
        break;
      }
    }
    (void)runtime.block_on((*worker)->stop_host_video_runtime());
    std::printf("real worker, %lld s, default settings (30/20/10 fps ladder, 8 Mbit/s):\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPhase).count()));
    capture.print("capture");
    convert.print("conversion");
    encode.print("encode");
    send.print("send (paced over the frame)");
    const double seconds = std::chrono::duration<double>(last_at - first_at).count();
    if (seconds > 0)
      std::printf("  sustained frame rate %.1f fps (%llu frames in %.1f s), %.2f Mbit/s on the track\n",
                  static_cast<double>(last - first) / seconds, static_cast<unsigned long long>(last - first), seconds,
                  static_cast<double>(writer->bytes.load()) * 8 / seconds / 1e6);
    ours = load_of(static_cast<double>(last - first), last_cpu - first_cpu, seconds);
  }

  // 4. The anchor: ffmpeg on the same server and content, then the ratios.
  std::printf(
      "anchor, %lld s: ffmpeg x11grab 30 fps, libx264 superfast zerolatency baseline, no B-frames, 8 Mbit/s, %d "
      "threads\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kPhase).count()),
      rc::default_encoder_threads());
  stages_at_30.print("ours, capture + conversion + encode");
  ours.print("ours, real worker (paced sends)");
  if (!on_path("ffmpeg")) {
    std::printf("  ffmpeg not found: anchor skipped (a benchmark-only package, listed in scripts/install-deps.sh)\n");
  } else if (auto anchor = run_ffmpeg_anchor(display, rc::default_encoder_threads()); !anchor) {
    std::printf("  ffmpeg did not run to its end: anchor skipped\n");
  } else {
    anchor->print("ffmpeg");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  ours / ffmpeg, capture + conversion + encode at 30 fps: CPU per frame %.2f\n",
                ratio(stages_at_30.cpu_ms_per_frame, anchor->cpu_ms_per_frame));
    std::printf("  ours / ffmpeg, real worker: frame rate %.2f, cores %.2f, CPU per frame %.2f\n",
                ratio(ours.fps, anchor->fps), ratio(ours.cores, anchor->cores),
                ratio(ours.cpu_ms_per_frame, anchor->cpu_ms_per_frame));
  }
  stop = true;
  painter.join();
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}
