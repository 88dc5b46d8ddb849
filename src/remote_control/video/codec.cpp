#include "remote_control/video/codec.hpp"

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "remote_control/video/video_track.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

constexpr const char* kLogTarget = "velmar_lib::remote_control::codec";

}  // namespace

int default_encoder_threads() {
  // Sliced threads split each picture into one slice per thread and add no delay; past four
  // the slices get small and each costs its own header and prediction edge.
  const unsigned processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(processors, 1u, 4u));
}

std::vector<EncoderSettings> default_encoder_candidates() {
  // The first is the quality we want; the second is cheaper, for a machine that cannot open the first.
  const int threads = default_encoder_threads();
  return {EncoderSettings{"libx264", "superfast", threads}, EncoderSettings{"libx264", "ultrafast", threads}};
}

namespace {

struct FreeContext {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct UnrefBuffer {
  void operator()(AVBufferRef* b) const noexcept { av_buffer_unref(&b); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, FreeContext>;
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;
using PacketPtr = std::unique_ptr<AVPacket, FreePacket>;
using BufferPtr = std::unique_ptr<AVBufferRef, UnrefBuffer>;

// libav's own log lines go to our log, not to standard error.
void route_libav_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback([](void* avcl, int level, const char* format, va_list args) {
      if (level > AV_LOG_WARNING) return;
      char line[1024];
      int prefix = 1;
      av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      support::logger(kLogTarget)->debug("libav: {}", text);
    });
  });
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return fmt::format("{} ({})", buf, code);
}

}  // namespace

// What a repeated picture needs of the stream: read from the encoder's parameter sets and the
// first slice of each picture it made.
struct RepeatParameters {
  std::uint32_t pps_id = 0;
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t poc_type = 0;
  std::uint32_t log2_max_poc_lsb = 4;
  bool bottom_field_poc = false;
  bool redundant_pic_cnt = false;
  bool deblocking_control = false;
  std::uint32_t macroblocks = 0;
};

struct H264EncoderSession::Impl {
  ContextPtr context;
  FramePtr frame;
  PacketPtr packet;
  std::uint32_t width = 0, height = 0, frame_rate = 0, bit_rate = 0;
  std::size_t candidate = 0;
  std::int64_t next_pts = 0;
  bool force_next = false;
  std::optional<std::vector<std::uint8_t>> parameter_sets;
  std::optional<RepeatParameters> repeat;  // none: the stream does not allow repeated pictures
  std::uint32_t last_reference_frame_num = 0, last_reference_poc_lsb = 0;
  bool have_reference = false;
  bool last_was_repeat = false;
  std::optional<std::vector<std::uint8_t>> last_key_frame;  // while it is the last picture encoded
};

namespace {

// ---- repeated pictures: the few H.264 syntax elements they need ----------------------------

// Reads an RBSP (emulation prevention bytes removed); a read past the end sets `failed`.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> nal) {
    int zeros = 0;
    for (std::size_t i = 1; i < nal.size(); ++i) {  // past the NAL header
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(nal[i]);
    }
  }
  std::uint32_t u(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (!failed && bit() == 0) {
      if (++zeros > 31) failed = true;
    }
    if (failed) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  bool failed = false;

 private:
  std::uint32_t bit() {
    if (pos_ >= rbsp_.size() * 8) {
      failed = true;
      return 0;
    }
    const std::uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
};

class BitWriter {
 public:
  void u(unsigned n, std::uint32_t v) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned bits = 0;
    while ((x >> bits) > 1) ++bits;
    u(bits, 0);
    for (unsigned i = bits + 1; i-- > 0;) bit((x >> i) & 1);
  }
  void se(std::int32_t v) {
    ue(v > 0 ? static_cast<std::uint32_t>(2 * v - 1) : static_cast<std::uint32_t>(-2 * std::int64_t{v}));
  }
  // rbsp_trailing_bits, then the NAL unit with emulation prevention bytes, after a start code.
  std::vector<std::uint8_t> finish_nal(std::uint8_t header) {
    bit(1);
    while (count_ % 8 != 0) bit(0);
    std::vector<std::uint8_t> out{0, 0, 0, 1, header};
    int zeros = 0;
    for (std::uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(std::uint32_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

// Only what a skipped picture can be written for: frames (no fields), CAVLC, one slice group,
// no weighted prediction, picture order by count or by frame number.
std::optional<RepeatParameters> read_repeat_parameters(std::span<const std::uint8_t> sps,
                                                       std::span<const std::uint8_t> pps) {
  RepeatParameters p;
  BitReader s(sps);
  const std::uint32_t profile = s.u(8);
  s.u(16);  // constraint flags, level
  s.ue();   // seq_parameter_set_id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    if (s.ue() == 3) s.u(1);
    s.ue();
    s.ue();
    s.u(1);
    if (s.u(1) != 0) return std::nullopt;  // scaling matrices
  }
  p.log2_max_frame_num = s.ue() + 4;
  p.poc_type = s.ue();
  if (p.poc_type == 0)
    p.log2_max_poc_lsb = s.ue() + 4;
  else if (p.poc_type != 2)
    return std::nullopt;
  s.ue();  // max_num_ref_frames
  s.u(1);  // gaps_in_frame_num_value_allowed_flag
  const std::uint64_t mbs = std::uint64_t{s.ue()} + 1;
  const std::uint64_t rows = std::uint64_t{s.ue()} + 1;
  if (s.u(1) != 1) return std::nullopt;  // frame_mbs_only_flag
  if (s.failed || p.log2_max_frame_num > 16 || p.log2_max_poc_lsb > 16 || mbs * rows > (1u << 20)) return std::nullopt;
  p.macroblocks = static_cast<std::uint32_t>(mbs * rows);

  BitReader q(pps);
  p.pps_id = q.ue();
  q.ue();                                // seq_parameter_set_id
  if (q.u(1) != 0) return std::nullopt;  // CABAC
  p.bottom_field_poc = q.u(1) != 0;
  if (q.ue() != 0) return std::nullopt;  // slice groups
  q.ue();
  q.ue();
  if (q.u(1) != 0) return std::nullopt;  // weighted prediction
  q.u(2);
  q.se();
  q.se();
  q.se();
  p.deblocking_control = q.u(1) != 0;
  q.u(1);
  p.redundant_pic_cnt = q.u(1) != 0;
  if (q.failed || p.pps_id > 255) return std::nullopt;
  return p;
}

// The picture after the last reference one, not itself a reference: every macroblock skipped.
std::vector<std::uint8_t> skipped_picture(const RepeatParameters& p, std::uint32_t frame_num, std::uint32_t poc_lsb) {
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(5);  // P, as every slice of the picture
  w.ue(p.pps_id);
  w.u(p.log2_max_frame_num, (frame_num + 1) & ((1u << p.log2_max_frame_num) - 1));
  if (p.poc_type == 0) {
    w.u(p.log2_max_poc_lsb, (poc_lsb + 1) & ((1u << p.log2_max_poc_lsb) - 1));
    if (p.bottom_field_poc) w.se(0);
  }
  if (p.redundant_pic_cnt) w.ue(0);
  w.u(1, 1);                          // num_ref_idx_active_override_flag
  w.ue(0);                            // one reference: the picture before
  w.u(1, 0);                          // no reference list modification
  w.se(0);                            // slice_qp_delta
  if (p.deblocking_control) w.ue(1);  // nothing to filter
  w.ue(p.macroblocks);                // mb_skip_run: all of them
  return w.finish_nal(0x01);          // nal_ref_idc 0, a non-IDR slice
}

}  // namespace

namespace {

std::expected<std::unique_ptr<H264EncoderSession::Impl>, CodecError> open_candidate(const EncoderSettings& settings,
                                                                                    std::uint32_t width,
                                                                                    std::uint32_t height,
                                                                                    std::uint32_t frame_rate,
                                                                                    std::uint32_t bit_rate) {
  route_libav_log();
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec.c_str());
  if (codec == nullptr) return std::unexpected(CodecError::Query{fmt::format("找不到编码器 {}", settings.codec)});
  auto impl = std::make_unique<H264EncoderSession::Impl>();
  impl->context.reset(avcodec_alloc_context3(codec));
  if (!impl->context) return std::unexpected(CodecError::Initialization{"avcodec_alloc_context3"});
  AVCodecContext* c = impl->context.get();
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  c->time_base = AVRational{1, static_cast<int>(frame_rate)};
  c->framerate = AVRational{static_cast<int>(frame_rate), 1};
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->max_b_frames = 0;
  c->gop_size = static_cast<int>(frame_rate);
  c->bit_rate = bit_rate;
  c->rc_max_rate = bit_rate;
  // One second of video in the buffer, within what the field holds (a bit rate above
  // 2^31 - 1 would wrap negative and fail every open).
  c->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(bit_rate, std::numeric_limits<int>::max()));
  c->thread_count = settings.threads;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  c->level = 31;
  // Slice threads only: frame threads would hold a picture per thread (zerolatency asks for
  // the same), and each thread codes its own slice of the picture.
  c->thread_type = FF_THREAD_SLICE;
  auto set = [&](const char* key, const char* value) -> std::expected<void, CodecError> {
    if (int rc = av_opt_set(c->priv_data, key, value, 0); rc < 0)
      return std::unexpected(CodecError::MediaType{fmt::format("配置 H.264 {}: {}", key, av_error_text(rc))});
    return {};
  };
  for (auto [key, value] : {std::pair{"preset", settings.preset.c_str()}, std::pair{"tune", "zerolatency"},
                            std::pair{"profile", "baseline"}, std::pair{"forced-idr", "1"},
                            // Slices that each fit one RTP packet: a lost packet costs a strip of
                            // the picture, which the decoder conceals, instead of the whole picture.
                            std::pair{"x264-params", "repeat-headers=1:aud=0:annexb=1:slice-max-size=1100"}}) {
    if (auto ok = set(key, value); !ok) return std::unexpected(ok.error());
  }
  if (int rc = avcodec_open2(c, codec, nullptr); rc < 0)
    return std::unexpected(CodecError::Encode{fmt::format("激活编码器: {}", av_error_text(rc))});
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->frame || !impl->packet) return std::unexpected(CodecError::Initialization{"av_frame_alloc"});
  impl->width = width;
  impl->height = height;
  impl->frame_rate = frame_rate;
  impl->bit_rate = bit_rate;
  return impl;
}

}  // namespace

std::expected<H264EncoderSession, CodecError> create_h264_encoder(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t frame_rate, std::uint32_t bit_rate,
                                                                  const std::vector<EncoderSettings>& candidates) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
    return std::unexpected(CodecError::InvalidFrameDimensions{width, height});
  if (bit_rate == 0 || frame_rate == 0 || frame_rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return std::unexpected(CodecError::InvalidEncoderParameters{frame_rate, bit_rate});
  if (candidates.empty()) return std::unexpected(CodecError::EncoderUnavailable{});
  std::string failures;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto opened = open_candidate(candidates[i], width, height, frame_rate, bit_rate);
    if (opened) {
      (*opened)->candidate = i;
      return H264EncoderSession(std::move(*opened));
    }
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("#{}: {}", i, display_message(opened.error()));
  }
  return std::unexpected(CodecError::Encode{failures});
}

H264EncoderSession::H264EncoderSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264EncoderSession::H264EncoderSession(H264EncoderSession&&) noexcept = default;
H264EncoderSession& H264EncoderSession::operator=(H264EncoderSession&&) noexcept = default;
H264EncoderSession::~H264EncoderSession() = default;

std::uint32_t H264EncoderSession::width() const { return impl_->width; }
std::uint32_t H264EncoderSession::height() const { return impl_->height; }
std::uint32_t H264EncoderSession::frame_rate() const { return impl_->frame_rate; }
std::uint32_t H264EncoderSession::bit_rate() const { return impl_->bit_rate; }
std::int64_t H264EncoderSession::rate_control_buffer_bits() const { return impl_->context->rc_buffer_size; }
std::size_t H264EncoderSession::candidate_index() const { return impl_->candidate; }

std::expected<void, CodecError> H264EncoderSession::force_keyframe() {
  if (!impl_) return std::unexpected(CodecError::Encode{"Media Foundation 编码会话已关闭"});
  impl_->force_next = true;
  return {};
}

namespace {

// Keeps what a repeat of this picture needs: the stream's parameters (from its SPS and PPS) and
// the frame number and order count of the last reference picture.
void note_picture_for_repeats(H264EncoderSession::Impl& s, std::span<const std::uint8_t> access_unit) {
  s.last_was_repeat = false;
  std::optional<std::span<const std::uint8_t>> sps, pps;
  bool slice_seen = false;
  for (auto unit : split_annex_b_nal_units(access_unit)) {
    if (unit.empty()) continue;
    const auto type = nal_unit_type(unit[0]);
    if (type == kNalSps)
      sps = unit;
    else if (type == kNalPps)
      pps = unit;
    else if ((type == 1 || type == kNalIdr) && !slice_seen) {
      slice_seen = true;
      if (sps && pps) s.repeat = read_repeat_parameters(*sps, *pps);
      if (!s.repeat) {
        s.have_reference = false;
        return;
      }
      if ((unit[0] & 0x60) == 0) continue;  // not a reference: the last one stays
      BitReader r(unit);
      r.ue();  // first_mb_in_slice
      r.ue();  // slice_type
      if (r.ue() != s.repeat->pps_id) {
        s.repeat.reset();
        s.have_reference = false;
        return;
      }
      const std::uint32_t frame_num = r.u(s.repeat->log2_max_frame_num);
      if (type == kNalIdr) r.ue();  // idr_pic_id
      const std::uint32_t poc_lsb = s.repeat->poc_type == 0 ? r.u(s.repeat->log2_max_poc_lsb) : 0;
      s.have_reference = !r.failed;
      s.last_reference_frame_num = frame_num;
      s.last_reference_poc_lsb = poc_lsb;
    }
  }
}

}  // namespace

std::expected<EncodedAccessUnit, CodecError> H264EncoderSession::encode_frame(const Nv12Frame& nv12) {
  if (!impl_) return std::unexpected(CodecError::Encode{"Media Foundation 编码会话已关闭"});
  Impl& s = *impl_;
  if (nv12.width != s.width || nv12.height != s.height)
    return std::unexpected(CodecError::FrameSizeMismatch{s.width, s.height, nv12.width, nv12.height});
  if (nv12.stride != nv12.width) return std::unexpected(CodecError::InvalidStride{nv12.width, nv12.stride});
  const std::uint64_t expected = static_cast<std::uint64_t>(nv12.width) * nv12.height * 3 / 2;
  if (nv12.data.size() != expected) return std::unexpected(CodecError::InvalidBufferLength{expected, nv12.data.size()});

  const auto start = support::SteadyClock::now();
  // The encoder reads the caller's planes in place (it copies the picture into its own frame
  // anyway): a buffer reference that frees nothing lends them for this call only.
  auto* planes = const_cast<std::uint8_t*>(nv12.data.data());
  BufferPtr lent(av_buffer_create(
      planes, nv12.data.size(), [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY));
  AVFrame* f = s.frame.get();
  f->buf[0] = lent ? av_buffer_ref(lent.get()) : nullptr;
  if (f->buf[0] == nullptr) return std::unexpected(CodecError::Encode{"锁定 NV12 输入缓冲区: 内存不足"});
  f->format = AV_PIX_FMT_NV12;
  f->width = static_cast<int>(s.width);
  f->height = static_cast<int>(s.height);
  f->data[0] = planes;
  f->data[1] = planes + static_cast<std::size_t>(s.width) * s.height;
  f->linesize[0] = f->linesize[1] = static_cast<int>(s.width);
  f->pts = s.next_pts;
  f->pict_type = s.force_next ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int sent = avcodec_send_frame(s.context.get(), f);
  av_frame_unref(f);
  EncodedAccessUnit out;
  int received = sent;
  while (received >= 0) {
    received = avcodec_receive_packet(s.context.get(), s.packet.get());
    if (received < 0) break;
    out.data.insert(out.data.end(), s.packet->data, s.packet->data + s.packet->size);
    out.key_frame = out.key_frame || (s.packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(s.packet.get());
  }
  // An encoder that kept the picture past this call would read it after the caller freed it:
  // such a session is closed here, which drops what it holds.
  if (av_buffer_get_ref_count(lent.get()) > 1) {
    impl_.reset();
    return std::unexpected(CodecError::Encode{"编码器在编码结束后仍持有输入帧，编码会话已关闭"});
  }
  if (sent < 0) return std::unexpected(CodecError::Encode{fmt::format("提交 NV12 输入帧: {}", av_error_text(sent))});
  s.force_next = false;
  if (received != AVERROR(EAGAIN) && received != AVERROR_EOF)
    return std::unexpected(CodecError::Encode{fmt::format("读取 H.264 编码输出: {}", av_error_text(received))});
  if (out.data.empty()) return std::unexpected(CodecError::Encode{"等待非空 H.264 输出超时"});
  out.encode_time = support::SteadyClock::now() - start;

  const auto format = detect_h264_bitstream_format(out.data);
  if (!out.key_frame) {
    if (format == H264BitstreamFormat::AnnexB) out.key_frame = annex_b_contains_idr(out.data);
  }
  if (format == H264BitstreamFormat::Avcc) {
    // An encoder that writes length prefixes: rewrite as start codes.
    auto units = split_avcc_nal_units(out.data);
    if (!units) return std::unexpected(CodecError::Encode{"H.264 AVCC 帧长度前缀无效"});
    std::vector<std::uint8_t> annex_b;
    for (auto u : *units) {
      annex_b.insert(annex_b.end(), {0, 0, 0, 1});
      annex_b.insert(annex_b.end(), u.begin(), u.end());
    }
    out.data = std::move(annex_b);
    out.key_frame = out.key_frame || annex_b_contains_idr(out.data);
  }
  const auto own_sets = annex_b_parameter_sets(out.data);
  if (own_sets) s.parameter_sets = own_sets;
  if (out.key_frame && !own_sets) {
    if (!s.parameter_sets) return std::unexpected(CodecError::Encode{"H.264 关键帧缺少 SPS/PPS，编码器也未公布序列头"});
    out.data.insert(out.data.begin(), s.parameter_sets->begin(), s.parameter_sets->end());
  }
  note_picture_for_repeats(s, out.data);
  if (out.key_frame)
    s.last_key_frame = out.data;
  else
    s.last_key_frame.reset();
  if (s.next_pts == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(CodecError::Encode{"媒体样本时间戳溢出"});
  ++s.next_pts;
  return out;
}

std::optional<EncodedAccessUnit> H264EncoderSession::repeat_last_picture() {
  if (!impl_) return std::nullopt;
  Impl& s = *impl_;
  // Two pictures in a row that nothing refers to would share their order count.
  if (!s.repeat || !s.have_reference || s.last_was_repeat) return std::nullopt;
  EncodedAccessUnit out;
  out.data = skipped_picture(*s.repeat, s.last_reference_frame_num, s.last_reference_poc_lsb);
  s.last_was_repeat = true;
  return out;
}

std::optional<EncodedAccessUnit> H264EncoderSession::repeat_last_key_frame() {
  if (!impl_ || !impl_->last_key_frame) return std::nullopt;
  Impl& s = *impl_;
  EncodedAccessUnit out;
  out.data = *s.last_key_frame;
  out.key_frame = true;
  s.force_next = false;
  s.last_was_repeat = false;  // a reference picture again: one repeat may follow it
  return out;
}

void shutdown_encoder_session(EncoderSlot& slot) {
  if (!slot) return;
  support::logger(kLogTarget)->debug("H.264 编码会话关闭: {}x{}", slot->width(), slot->height());
  slot.reset();
}

}  // namespace velmar::remote_control
