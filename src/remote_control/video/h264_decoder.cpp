/*
 * Turns H.264 access units into tightly packed NV12 pictures through libavcodec. open_h264_decoder
 * checks the settings, builds the codec context with one reusable packet and two reusable frames,
 * and hands them over as an open session. Each decode copies its unit into the packet, sends it,
 * reads out every picture that is ready and converts the newest. However a decode ends, the kept
 * frame is left empty, so no picture carries over into the next unit's result. Nothing here takes
 * a lock, so calls on one session must not overlap.
 */
#include "remote_control/video/h264_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from.h>

#include "support/clock.hpp"

namespace velmar::remote_control {

namespace {

struct CodecContextFree {
  // The libav free functions take the address of the pointer and null it. Here that is only the
  // parameter's own copy, which is enough because unique_ptr drops its pointer itself.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  // The number is kept beside the text because several codes can share one generic description. On
  // Linux, EAGAIN reads "Resource temporarily unavailable (-11)".
  av_strerror(code, buf, sizeof buf);
  return std::string(buf) + " (" + std::to_string(code) + ")";
}

CodecError decode_error(std::string text) { return CodecError::Decode{std::move(text)}; }

}  // namespace

// Members are destroyed in reverse order, so the context, declared first, goes last, after the
// frames and packet used with it. This covers a session replaced by move assignment, which does
// not go through close().
struct H264DecoderSession::Impl {
  std::unique_ptr<AVCodecContext, CodecContextFree> context;
  std::unique_ptr<AVFrame, FrameFree> frame;     // the newest picture taken
  std::unique_ptr<AVFrame, FrameFree> received;  // the one being read
  std::unique_ptr<AVPacket, PacketFree> packet;
  std::unique_ptr<SwsContext, SwsFree> sws;  // only for decoder formats other than 4:2:0 planar
  std::uint32_t width = 0, height = 0, frame_rate = 0;
  std::uint32_t output_width = 0, output_height = 0;
  std::uint64_t max_pixels = kMaxDecodedPixels;
  std::int64_t sample_time = 0;  // synthetic, 100 ns units
  // Kept apart from the existence of Impl: after close() the Impl remains, so the size getters
  // still answer while decoding is refused.
  bool open = false;
  H264DecoderCalls calls = libavcodec_decoder_calls();

  // Both decoder calls go through `calls`, so a replacement set for a test affects every send and
  // receive.
  int send(const AVPacket* p) { return calls.send(context.get(), p); }

  // The stream's picture size as its active parameter set gives it, once past the bound: the
  // decoder has refused to allocate it (max_pixels) and only reports that as a missing picture.
  std::optional<CodecError> oversized() const {
    // Negative sizes are clamped to 0 first, since a cast would turn them into huge unsigned
    // values. The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 and pass the
    // bound.
    const auto w = std::uint32_t(std::max(context->width, 0)), h = std::uint32_t(std::max(context->height, 0));
    if (std::uint64_t(w) * h > max_pixels) return CodecError::FrameTooLarge{w, h};
    return std::nullopt;
  }
  int receive(AVFrame* f) { return calls.receive(context.get(), f); }

  // Without `pixels`, the picture's size alone (nv12 left empty).
  std::expected<DecodedNv12Frame, CodecError> to_nv12(const AVFrame& f, bool pixels) {
    // NV12 holds one U/V pair per 2 x 2 block of pixels, so an odd side would leave the
    // half-height plane and the 3/2 size below inexact.
    if (f.width <= 0 || f.height <= 0 || (f.width % 2) != 0 || (f.height % 2) != 0) {
      return std::unexpected(CodecError::InvalidFrameDimensions{std::uint32_t(std::max(f.width, 0)),
                                                                std::uint32_t(std::max(f.height, 0))});
    }
    const auto w = std::uint32_t(f.width), h = std::uint32_t(f.height);
    if (std::uint64_t(w) * h > max_pixels) return std::unexpected(CodecError::FrameTooLarge{w, h});
    DecodedNv12Frame out;
    out.width = w;
    out.height = h;
    out.row_stride = w;
    out.row_count = h;
    if (!pixels) return out;
    // For 1920 x 1080 this is 2,073,600 bytes of Y and 1,036,800 of U/V, 3,110,400 in all. The U/V
    // plane starts directly after the last Y row.
    out.nv12.resize(std::size_t(w) * h * 3 / 2);
    std::uint8_t* y = out.nv12.data();
    std::uint8_t* uv = y + std::size_t(w) * h;
    const auto format = AVPixelFormat(f.format);
    // Both formats have the same plane layout and differ only in value range. Samples are copied
    // as they are, so full-range input stays full-range in the output.
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
      libyuv::I420ToNV12(f.data[0], f.linesize[0], f.data[1], f.linesize[1], f.data[2], f.linesize[2], y, int(w), uv,
                         int(w), int(w), int(h));
      return out;
    }
    if (format == AV_PIX_FMT_NV12) {
      // Rows are copied one at a time because the decoder's rows may be padded beyond the width,
      // while the output has no gaps. The offset is signed since libav allows a negative linesize.
      for (std::uint32_t r = 0; r < h; ++r)
        std::memcpy(y + std::size_t(r) * w, f.data[0] + std::ptrdiff_t(r) * f.linesize[0], w);
      for (std::uint32_t r = 0; r < h / 2; ++r)
        std::memcpy(uv + std::size_t(r) * w, f.data[1] + std::ptrdiff_t(r) * f.linesize[1], w);
      return out;
    }
    // sws_getCachedContext returns the old context if it still fits, or frees it and makes
    // another. Ownership is therefore released before the call; keeping it in `sws` would free the
    // old one twice after a format or size change.
    sws.reset(sws_getCachedContext(sws.release(), f.width, f.height, format, f.width, f.height, AV_PIX_FMT_NV12,
                                   SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) return std::unexpected(decode_error("转换 NV12 解码输出失败"));
    std::uint8_t* dst[4] = {y, uv, nullptr, nullptr};
    int dst_stride[4] = {int(w), int(w), 0, 0};
    sws_scale(sws.get(), f.data, f.linesize, 0, f.height, dst, dst_stride);
    return out;
  }

  // Takes every picture the decoder has ready and keeps the newest in `frame` (one kept from
  // before stays unless a newer one comes); whether any came.
  std::expected<bool, CodecError> receive_all() {
    bool any = false;
    for (;;) {
      // EAGAIN means the decoder wants more input and EOF that it has been drained; both end the
      // loop normally. Any other negative code is a failure, which also discards a picture kept
      // earlier.
      const int got = receive(received.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) {
        av_frame_unref(frame.get());
        return std::unexpected(decode_error("读取 NV12 解码输出: " + av_error_text(got)));
      }
      // av_frame_move_ref overwrites its target without releasing it, so the older picture must be
      // dropped first or its buffers leak. The move leaves `received` blank for the next turn.
      // With pictures A then B ready, A is released and B remains.
      av_frame_unref(frame.get());
      av_frame_move_ref(frame.get(), received.get());
      any = true;
    }
    // Tells only about this call. A caller that drained earlier must remember that result itself,
    // as decode_access_unit does with `have`.
    return any;
  }
};

H264DecoderCalls libavcodec_decoder_calls() {
  return H264DecoderCalls{[](void* c, const void* p) {
                            return avcodec_send_packet(static_cast<AVCodecContext*>(c),
                                                       static_cast<const AVPacket*>(p));
                          },
                          [](void* c, void* f) {
                            return avcodec_receive_frame(static_cast<AVCodecContext*>(c), static_cast<AVFrame*>(f));
                          }};
}

// Does nothing on a moved-from session, which has no Impl.
void H264DecoderSession::replace_calls_for_test(H264DecoderCalls calls) {
  if (impl_) impl_->calls = std::move(calls);
}

H264DecoderSession::H264DecoderSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264DecoderSession::H264DecoderSession(H264DecoderSession&&) noexcept = default;
H264DecoderSession& H264DecoderSession::operator=(H264DecoderSession&&) noexcept = default;
// close() accepts a moved-from session, so destroying one after its contents were handed on does
// nothing.
H264DecoderSession::~H264DecoderSession() { close(); }

bool H264DecoderSession::is_open() const { return impl_ && impl_->open; }
std::uint32_t H264DecoderSession::width() const { return impl_ ? impl_->width : 0; }
std::uint32_t H264DecoderSession::height() const { return impl_ ? impl_->height : 0; }
std::uint32_t H264DecoderSession::frame_rate() const { return impl_ ? impl_->frame_rate : 0; }
std::uint32_t H264DecoderSession::output_width() const { return impl_ ? impl_->output_width : 0; }
std::uint32_t H264DecoderSession::output_height() const { return impl_ ? impl_->output_height : 0; }

void H264DecoderSession::close() {
  if (!impl_ || !impl_->open) return;
  impl_->open = false;
  impl_->sws.reset();
  impl_->packet.reset();
  impl_->received.reset();
  impl_->frame.reset();
  impl_->context.reset();
}

std::expected<std::optional<DecodedNv12Frame>, CodecError> H264DecoderSession::decode_access_unit(
    std::span<const std::uint8_t> annexb, const std::function<bool()>& wanted) {
  // Passing this check also proves that impl_ is non-null, which the dereference further down
  // relies on.
  if (!is_open()) return std::unexpected(decode_error("Media Foundation 解码会话已关闭"));
  if (annexb.empty()) return std::unexpected(decode_error("H.264 输入帧不能为空"));
  // Keeps both the cast to int and the size with padding added within the range av_new_packet
  // takes.
  if (annexb.size() > std::size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return std::unexpected(decode_error("提交 H.264 输入帧: 输入帧过大"));
  }
  auto& s = *impl_;
  const auto start = support::SteadyClock::now();
  // The decoder reads a little past the end of its input: hand it a padded copy.
  if (av_new_packet(s.packet.get(), int(annexb.size())) < 0)
    return std::unexpected(decode_error("提交 H.264 输入帧: 内存不足"));
  std::memcpy(s.packet->data, annexb.data(), annexb.size());
  s.packet->pts = s.sample_time;
  // The clock advances by one nominal frame per unit, even if the send then fails. At 30 frames
  // per second the step is 333,333 units of 100 ns, the fraction being cut off. A zero rate would
  // divide by zero; opening refuses it.
  s.sample_time += 10'000'000 / s.frame_rate;
  int sent = s.send(s.packet.get());
  // The decoder takes no input while it holds output: read that first, then send the same
  // unit again, so that no access unit is lost. Of several pictures the newest is kept.
  bool have = false;
  if (sent == AVERROR(EAGAIN)) {
    auto drained = s.receive_all();
    if (!drained) {
      av_packet_unref(s.packet.get());
      return std::unexpected(drained.error());
    }
    have = *drained;
    // Sent only once more: if the decoder still answers EAGAIN after being drained, that counts as
    // a failed send below.
    sent = s.send(s.packet.get());
  }
  av_packet_unref(s.packet.get());
  // Checked ahead of the send result, so that an oversized stream is reported as FrameTooLarge and
  // not as a general decode error or a missing picture.
  std::optional<CodecError> failed = s.oversized();
  if (!failed && sent < 0) failed = decode_error("提交 H.264 输入帧: " + av_error_text(sent));
  if (failed) {
    // A picture drained before the second send may still be held here; it is dropped along with
    // the failed unit.
    av_frame_unref(s.frame.get());
    return std::unexpected(*failed);
  }
  auto received = s.receive_all();
  if (!received) return std::unexpected(received.error());
  // Both results count. If the drain gave a picture and this read gave none, the drained one is
  // still in `frame` and is handed out.
  if (!have && !*received) return std::optional<DecodedNv12Frame>{};
  // The decoder's planes are interleaved only for a picture that is wanted.
  auto out = s.to_nv12(*s.frame, !wanted || wanted());
  // Released before the result is examined, so success and failure both give the buffers back. The
  // output holds its own copy of the pixels.
  av_frame_unref(s.frame.get());
  if (!out) return std::unexpected(out.error());
  std::optional<DecodedNv12Frame> newest(std::move(*out));
  // Updated even when only the size was asked for, so a size change in the stream shows up before
  // its pixels are wanted.
  s.output_width = newest->width;
  s.output_height = newest->height;
  // The time spans the input copy, sending, reading, the `wanted` call and the NV12 conversion,
  // not the codec's work alone.
  newest->decode_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(support::SteadyClock::now() - start);
  return newest;
}

std::expected<H264DecoderSession, CodecError> open_h264_decoder(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t frame_rate, std::uint64_t max_pixels) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return std::unexpected(CodecError::InvalidFrameDimensions{width, height});
  }
  if (frame_rate == 0) return std::unexpected(CodecError::InvalidDecoderParameters{0});
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return std::unexpected(CodecError::EncoderUnavailable{});
  auto impl = std::make_unique<H264DecoderSession::Impl>();
  impl->context.reset(avcodec_alloc_context3(codec));
  impl->frame.reset(av_frame_alloc());
  impl->received.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->context || !impl->frame || !impl->received || !impl->packet)
    return std::unexpected(decode_error("#0: 分配解码器失败"));
  auto* c = impl->context.get();
  // These fields must be set before avcodec_open2, which reads them when it sets up the decoder
  // and its threads.
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  c->flags2 |= AV_CODEC_FLAG2_FAST;
  // Slice threads add no delay; frame threads would hold a picture per thread.
  c->thread_type = FF_THREAD_SLICE;
  // Zero lets libavcodec choose the number of threads.
  c->thread_count = 0;
  c->width = int(width);
  c->height = int(height);
  c->framerate = AVRational{int(frame_rate), 1};
  // The decoder checks its picture buffers against this with their rows aligned to up to 64
  // pixels: that much room on top, and the exact bound is ours (oversized, to_nv12).
  max_pixels = std::min(max_pixels, kMaxDecodedPixels);
  // For a bound of 1920 x 1080 the decoder's limit is 2,073,600 + 524,288 = 2,597,888 pixels. A
  // picture between the two values gets past the decoder and is refused by the exact checks.
  c->max_pixels = std::int64_t(max_pixels + std::uint64_t{64} * 8192);
  // Matches the 100 ns units in which sample_time stamps each packet.
  c->time_base = AVRational{1, 10'000'000};
  if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
    return std::unexpected(
        decode_error("#0: " + display_message(CodecError::Decode{"启动解码器流: " + av_error_text(rc)})));
  }
  // The output size starts as the configured one and follows the stream from the first picture
  // handed out.
  impl->width = impl->output_width = width;
  impl->height = impl->output_height = height;
  impl->frame_rate = frame_rate;
  impl->max_pixels = max_pixels;
  impl->open = true;
  return H264DecoderSession(std::move(impl));
}

}  // namespace velmar::remote_control
