/*
 * Draws numbered test pictures, encodes them with libx264 and cuts the result into RTP packets.
 * encode() paints picture n into one reused frame and returns the Annex B bytes the encoder gives
 * back for it. packetize() splits such bytes at their start codes with split_annexb() and wraps
 * each NAL unit by its size, while make() stamps every packet with the next sequence number.
 * Encoder and packetizer share no state, so a test can drop, reorder or repeat pictures between
 * them.
 */
#include "h264_stream.hpp"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace velmar::testing {

struct TestH264Encoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // The free functions accept null, so this also cleans up when the encoder's constructor throws
  // half way.
  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

TestH264Encoder::TestH264Encoder(int width, int height, int fps)
    : impl_(std::make_unique<Impl>()), width_(width), height_(height) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw std::runtime_error("no libx264");
  auto& s = *impl_;
  s.ctx = avcodec_alloc_context3(codec);
  s.ctx->width = width;
  s.ctx->height = height;
  s.ctx->time_base = {1, fps};
  s.ctx->framerate = {fps, 1};
  s.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  // Without B-frames, and with one thread and zerolatency below, the encoder holds no picture
  // back, so each encode() returns its own picture.
  s.ctx->max_b_frames = 0;
  // A distance this long means key frames come at the start and when forced, not at regular
  // intervals within a test.
  s.ctx->gop_size = 100000;
  s.ctx->bit_rate = 4'000'000;
  s.ctx->thread_count = 1;
  av_opt_set(s.ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(s.ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(s.ctx->priv_data, "profile", "baseline", 0);
  av_opt_set(s.ctx->priv_data, "forced-idr", "1", 0);
  // Repeats SPS and PPS before each key frame, so that a receiver joining at a forced one can
  // decode it; access unit delimiters are left out.
  av_opt_set(s.ctx->priv_data, "x264-params", "repeat-headers=1:aud=0", 0);
  if (avcodec_open2(s.ctx, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2(libx264)");
  s.frame = av_frame_alloc();
  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = width;
  s.frame->height = height;
  if (av_frame_get_buffer(s.frame, 32) < 0) throw std::runtime_error("av_frame_get_buffer");
  s.packet = av_packet_alloc();
}

TestH264Encoder::~TestH264Encoder() = default;

std::vector<std::uint8_t> TestH264Encoder::encode(std::int64_t n, bool force_idr) {
  auto& s = *impl_;
  // The encoder may still hold a reference to the last picture's buffer; this gives the frame its
  // own copy in that case.
  av_frame_make_writable(s.frame);
  const int third = width_ / 3;
  const int side = std::max(8, height_ / 6);
  // The square moves 8 pixels per picture and wraps before leaving the frame. At 320x240 its side
  // is 40 and the range 280, so picture 34 has it at x 272 and picture 35 at 0 again.
  const int sx = int((n * 8) % std::max(1, width_ - side)), sy = height_ / 3;
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = s.frame->data[0] + std::ptrdiff_t(y) * s.frame->linesize[0];
    for (int x = 0; x < width_; ++x) {
      std::uint8_t v = x < third ? PatternLuma::kLeft : x < 2 * third ? PatternLuma::kMiddle : PatternLuma::kRight;
      if (y >= sy && y < sy + side && x >= sx && x < sx + side) {
        v = PatternLuma::kSquare;
      } else {
        // Fine texture that changes with n, so pictures are large enough to be fragmented.
        const std::uint32_t h = std::uint32_t(x) * 2654435761u ^ std::uint32_t(y) * 40503u ^ std::uint32_t(n) * 977u;
        // Shifts the luma by -8 to +7, so the left third stays within 32 to 47 and the thirds
        // remain far apart.
        v = std::uint8_t(v + ((h >> 13) & 15) - 8);
      }
      row[x] = v;
    }
  }
  // In 4:2:0 each chroma plane has half the width and half the height; 128 means no colour.
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < height_ / 2; ++y)
      std::memset(s.frame->data[p] + std::ptrdiff_t(y) * s.frame->linesize[p], 128, width_ / 2);
  }
  s.frame->pts = n;
  // The frame is reused, so the type has to be reset, or one forced IDR would force all later
  // ones.
  s.frame->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  std::vector<std::uint8_t> out;
  if (avcodec_send_frame(s.ctx, s.frame) < 0) throw std::runtime_error("avcodec_send_frame");
  while (avcodec_receive_packet(s.ctx, s.packet) == 0) {
    out.insert(out.end(), s.packet->data, s.packet->data + s.packet->size);
    av_packet_unref(s.packet);
  }
  return out;
}

// Bytes before the first start code are dropped and empty units skipped. For example 00 00 00 01
// 67 AA 00 00 01 68 gives the units 67 AA and 68.
std::vector<std::vector<std::uint8_t>> split_annexb(const std::vector<std::uint8_t>& b) {
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t i = 0;
  auto code_at = [&](std::size_t k) -> std::size_t {
    // The four-byte form is recognised as a whole; otherwise its first zero would end up at the
    // tail of the unit before it.
    if (k + 4 <= b.size() && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 0 && b[k + 3] == 1) return 4;
    if (k + 3 <= b.size() && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1) return 3;
    return 0;
  };
  while (i < b.size()) {
    const std::size_t c = code_at(i);
    if (c == 0) {
      ++i;
      continue;
    }
    std::size_t begin = i + c, end = begin;
    while (end < b.size() && code_at(end) == 0) ++end;
    if (end > begin) units.emplace_back(b.begin() + std::ptrdiff_t(begin), b.begin() + std::ptrdiff_t(end));
    i = end;
  }
  return units;
}

remote_control::RtpPacket TestRtpPacketizer::make(std::vector<std::uint8_t> payload, std::uint32_t timestamp) {
  remote_control::RtpPacket p;
  p.payload_type = 102;
  // The 16-bit counter wraps to 0 after 65535, as RTP sequence numbers do; from the default start
  // of 65500 that happens after 36 packets.
  p.sequence_number = sequence_++;
  p.timestamp = timestamp;
  p.ssrc = ssrc_;
  p.payload = std::move(payload);
  return p;
}

std::vector<remote_control::RtpPacket> TestRtpPacketizer::packetize(const std::vector<std::uint8_t>& annexb,
                                                                    std::uint32_t timestamp,
                                                                    bool aggregate_parameter_sets) {
  std::vector<remote_control::RtpPacket> out;
  auto units = split_annexb(annexb);
  std::size_t i = 0;
  if (aggregate_parameter_sets) {
    std::vector<std::uint8_t> stap{24};
    std::size_t taken = 0;
    while (i + taken < units.size()) {
      const auto& u = units[i + taken];
      const std::uint8_t type = u[0] & 0x1F;
      // Types 7 and 8 are SPS and PPS. Collecting stops at the first other unit, or when the two
      // length bytes plus the unit would exceed the MTU.
      if ((type != 7 && type != 8) || stap.size() + 2 + u.size() > mtu_) break;
      stap.push_back(std::uint8_t(u.size() >> 8));
      stap.push_back(std::uint8_t(u.size()));
      stap.insert(stap.end(), u.begin(), u.end());
      ++taken;
    }
    // A single collected unit is not worth an aggregate: the buffer is dropped, i stays put and
    // the loop below sends the unit by itself.
    if (taken >= 2) {
      stap[0] = std::uint8_t(24 | (units[i][0] & 0x60));
      out.push_back(make(std::move(stap), timestamp));
      i += taken;
    }
  }
  for (; i < units.size(); ++i) {
    const auto& u = units[i];
    if (u.size() <= mtu_) {
      out.push_back(make(u, timestamp));
      continue;
    }
    // The unit's own header byte is not sent but split: its upper three bits go into the
    // indicator, its type into the second byte. An IDR header of 0x65 gives 0x7C, then 0x85 in the
    // first fragment and 0x45 in the last.
    const std::uint8_t indicator = std::uint8_t((u[0] & 0xE0) | 28);
    std::size_t pos = 1;
    while (pos < u.size()) {
      // Two bytes of each packet go to the fragment headers. With an MTU of 1200, a unit of 3000
      // bytes has 2999 to send, in pieces of 1198, 1198 and 603.
      const std::size_t n = std::min(mtu_ - 2, u.size() - pos);
      std::vector<std::uint8_t> fu{indicator, std::uint8_t(u[0] & 0x1F)};
      if (pos == 1) fu[1] |= 0x80;
      if (pos + n == u.size()) fu[1] |= 0x40;
      fu.insert(fu.end(), u.begin() + std::ptrdiff_t(pos), u.begin() + std::ptrdiff_t(pos + n));
      out.push_back(make(std::move(fu), timestamp));
      pos += n;
    }
  }
  if (!out.empty()) out.back().marker = true;
  return out;
}

}  // namespace velmar::testing
