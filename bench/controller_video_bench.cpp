// Controller video path on 1920x1080 changing content: the host's own encoder (libx264 with
// sliced threads, so several slices per picture) and RTP payloader, our access-unit builder,
// then decode, NV12 -> BGRA conversion and the frame store's JPEG record. Prints per-frame times
// (median, p99), counts and CPU time.
//
//   controller_video_bench [frames]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cpu_time.hpp"
#include "remote_control/video/codec.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "remote_control/video/h264_decoder.hpp"
#include "remote_control/video/h264_depacketizer.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "remote_control/video/video_track.hpp"

using namespace velmar::remote_control;
using Clock = std::chrono::steady_clock;

namespace {

// The wall times of one stage in milliseconds. Stages that a frame does not reach get no entry, so
// the n printed can differ from one series to another.
struct Series {
  std::vector<double> ms;
  void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  // Sorts the samples in place, which loses the frame order, so it belongs after the last
  // measurement.
  void print(const char* name) {
    // An empty series has no middle element and no mean, so it prints nothing.
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    // With 150 samples the index is 150 * 99 / 100 = 148, the second largest; the median above
    // takes index 75, the upper of the two middle values.
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-28s median %7.3f ms  p99 %7.3f ms  mean %7.3f ms  (n=%zu)\n", name, median, p99, sum / ms.size(),
                ms.size());
  }
};

// A busy picture (gradients and blocks) scrolled by 8 pixels per frame.
std::vector<std::uint8_t> busy_picture(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Column x of picture n shows what column x + 8n would show in picture 0, so the content
      // moves left.
      const std::uint32_t u = x + 8 * n;
      std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
      const bool block = ((u / 40) + (y / 24)) % 5 == 0;
      // The casts keep the low eight bits, so the gradients repeat instead of saturating: at u =
      // 300 a block gives 211 and the background 132.
      p[0] = std::uint8_t(block ? 255 - u : u * 3);
      p[1] = std::uint8_t(block ? 255 - y : y * 2);
      p[2] = std::uint8_t(u + y);
      p[3] = 255;
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  const std::uint32_t w = 1920, h = 1080, fps = 30;
  auto encoder = create_h264_encoder(w, h, fps, 8'000'000);
  if (!encoder) {
    std::fprintf(stderr, "encoder: %s\n", display_message(encoder.error()).c_str());
    return 1;
  }
  std::vector<Nv12Frame> pictures;  // made before the clock runs
  // The dereference relies on each conversion succeeding. Doing this up front keeps drawing and
  // colour conversion out of the encoder's times.
  for (std::uint32_t n = 0; n < 30; ++n) pictures.push_back(*convert_bgra_to_nv12(busy_picture(w, h, n), w, h));
  auto decoder = open_h264_decoder(w, h, fps);
  if (!decoder) {
    std::fprintf(stderr, "decoder: %s\n", display_message(decoder.error()).c_str());
    return 1;
  }
  H264RtpPayloader payloader(0x1234ABCD, 65500, 0);
  H264SampleBuilder builder(2048, 180000, 32);
  VideoFrameStore store;
  // One buffer serves all frames, so allocating its 8,294,400 bytes is not part of the conversion
  // time.
  BgraFrameBuffer out{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h};
  Series encode_s, assemble_s, decode_s, convert_s, decode_convert_s, store_s, receive_side_s;
  std::size_t packets = 0, units = 0, decoded = 0, stored = 0, bytes = 0;
  double encode_cpu = 0;
  const double cpu_start = velmar::bench::self_cpu_seconds();
  for (int n = 0; n < frames; ++n) {
    // This reading covers the whole process, so it includes the encoder's worker threads, which
    // the wall clock cannot add up.
    const double c0 = velmar::bench::self_cpu_seconds();
    auto t0 = Clock::now();
    // The keyframe falls on the frame where the 30 pictures start over and the scroll jumps back
    // from 232 pixels to 0. The request is inside the timed span.
    if (n % 30 == 0) (void)encoder->force_keyframe();
    auto unit = encoder->encode_frame(pictures[std::size_t(n) % pictures.size()]);
    encode_s.add(Clock::now() - t0);
    encode_cpu += velmar::bench::self_cpu_seconds() - c0;
    if (!unit) return 1;
    bytes += unit->data.size();
    auto rtp = payloader.packetize(unit->data, rtp_samples_per_frame(fps));
    packets += rtp.size();
    // Starts after packetizing, so the controller's total runs from the first packet pushed to the
    // stored record.
    const auto receive_start = Clock::now();
    t0 = Clock::now();
    for (auto& p : rtp) builder.push(std::move(p));
    auto sample = builder.pop();
    assemble_s.add(Clock::now() - t0);
    // Without a complete access unit the frame ends here, with only its encode and assembly times
    // recorded.
    if (!sample) continue;
    ++units;
    t0 = Clock::now();
    // Kept apart because t0 is reset before the conversion, while the combined figure needs the
    // start of decoding.
    const auto decode_start = t0;
    auto frame = decoder->decode_access_unit(sample->data);
    decode_s.add(Clock::now() - t0);
    // Decoding can succeed without giving a picture, so both levels are tested. The decode time is
    // already recorded by then.
    if (!frame || !frame->has_value()) continue;
    ++decoded;
    t0 = Clock::now();
    // The decoder's own stride and row count are passed since its planes may be larger than the
    // picture: H.264 codes 1080 rows as 1088, in 16-row macroblocks.
    auto converted = convert_nv12_to_bgra((*frame)->nv12, (*frame)->row_stride, (*frame)->row_count, out);
    convert_s.add(Clock::now() - t0);
    decode_convert_s.add(Clock::now() - decode_start);
    if (!converted) return 1;
    t0 = Clock::now();
    // A refused picture is left out of the count, but its time still enters the store series.
    if (store.publish_video_frame("bench", w, h, w * 4, out.bytes)) ++stored;
    store_s.add(Clock::now() - t0);
    receive_side_s.add(Clock::now() - receive_start);
  }
  // Drawing the pictures and opening the codecs came before cpu_start, so they are not in this
  // total.
  const double cpu_total = velmar::bench::self_cpu_seconds() - cpu_start;
  std::printf(
      "1920x1080, %d frames at %u fps, the host's encoder (libx264 superfast zerolatency, %d sliced threads, 8 "
      "Mbit/s)\n",
      frames, fps, default_encoder_threads());
  std::printf(
      "frames encoded %d, RTP packets %zu (%.1f per frame, %.1f KiB per frame), access units %zu, decoded %zu, "
      "stored %zu\n",
      frames, packets, double(packets) / frames, double(bytes) / frames / 1024.0, units, decoded, stored);
  encode_s.print("encode (host encoder)");
  assemble_s.print("access-unit assembly");
  decode_s.print("decode (h264 -> NV12)");
  convert_s.print("NV12 -> BGRA");
  decode_convert_s.print("decode + NV12 -> BGRA");
  store_s.print("store (JPEG q80 + trailer)");
  receive_side_s.print("controller total per frame");
  // The controller side is whatever the encoder spans did not use, so it also holds the CPU time
  // of RTP packetizing, which no wall-time series covers.
  std::printf("CPU: encoder %.2f s, controller side %.2f s (%.1f ms per frame)\n", encode_cpu, cpu_total - encode_cpu,
              (cpu_total - encode_cpu) * 1000.0 / frames);
  return 0;
}
