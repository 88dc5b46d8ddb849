/*
 * Takes decoded BGRA pictures from a session's sink, shrinks those larger than 1920 x 1080, and
 * keeps the latest one per session both as raw rows and as a JPEG record. The sink's two entry
 * points meet in VideoFrameSink::present, which scales, stores, logs and then announces the
 * picture; the store's two meet in VideoFrameStore::publish, which numbers and encodes it under
 * the lock. Readers poll with the last sequence they saw and get a copy with a trailer appended,
 * or nothing when there is no newer picture.
 */
#include "remote_control/video/video_frame_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "remote_control/video/jpeg_encoder.hpp"
#include "support/diagnostic.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The logger is created at the first call, not during static initialisation.
const support::Logger& sink_log() {
  static const support::Logger log = support::logger("velmar_lib::services::remote_session");
  return log;
}

// A plain 32-bit product would wrap: a width of 1073741824 would give 0, and the stride check in
// publish would then accept any stride.
std::uint32_t saturating_times4(std::uint32_t v) {
  const std::uint64_t p = std::uint64_t(v) * 4;
  return p > kU32Max ? kU32Max : std::uint32_t(p);
}

// Rounds first, then drops to an even number: 803.7 becomes 804, and 805 becomes 804 too. Results
// below 3 become 2, so a very thin picture keeps a usable side.
std::uint32_t scaled_dimension(std::uint32_t value, double s) {
  double r = std::round(double(value) * s);
  r = std::clamp(r, 0.0, double(kU32Max));
  auto n = std::uint32_t(r);
  if (n < 3) return 2;
  return n & ~std::uint32_t{1};
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
// Starts at the highest byte, so the bytes 34 12 read as 0x1234; the inverse of put_le.
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string frame_store_error_to_string(const VideoFrameStoreError& e) {
  using E = VideoFrameStoreError;
  if (e.is<E::CacheUnavailable>()) return "远程视频帧缓存暂时不可用";
  if (e.is<E::InvalidSize>()) return "远程视频帧尺寸无效";
  if (e.is<E::InvalidPixelLength>()) return "远程视频帧像素长度无效";
  if (const auto* j = std::get_if<E::JpegEncode>(&e.value())) return "远程视频帧 JPEG 编码失败: " + j->message;
  // Reached by elimination for SequenceExhausted; a new alternative without its own test above
  // would get this text as well.
  return "远程视频帧序号已耗尽";
}

std::string diagnostic_form(const VideoFrameStoreError& e) {
  using E = VideoFrameStoreError;
  if (e.is<E::CacheUnavailable>()) return "CacheUnavailable";
  if (e.is<E::InvalidSize>()) return "InvalidSize";
  if (e.is<E::InvalidPixelLength>()) return "InvalidPixelLength";
  if (const auto* j = std::get_if<E::JpegEncode>(&e.value()))
    return support::diag_tuple("JpegEncode", support::diag_text(j->message));
  return "SequenceExhausted";
}

std::string notice_json(const RemoteVideoFrameNotice& n) {
  support::Json j = support::Json::object();
  j["sessionId"] = n.session_id;
  j["sequence"] = n.sequence;
  j["width"] = n.width;
  j["height"] = n.height;
  j["rowStride"] = n.row_stride;
  return j.dump();
}

// 4 magic bytes, 8 for the sequence and three times 4 make up kVideoFrameTrailerSize. The offsets
// in read_video_frame_trailer depend on this order, so the two must change together.
void append_video_frame_trailer(std::vector<std::uint8_t>& record, const VideoFrameTrailer& t) {
  record.insert(record.end(), {'C', 'V', 'F', '1'});
  put_le(record, t.sequence, 8);
  put_le(record, t.width, 4);
  put_le(record, t.height, 4);
  put_le(record, t.row_stride, 4);
}

std::optional<VideoFrameTrailer> read_video_frame_trailer(std::span<const std::uint8_t> record) {
  if (record.size() < kVideoFrameTrailerSize) return std::nullopt;
  // The trailer is found from the end, so the length of the JPEG or raw rows before it need not be
  // known.
  const std::uint8_t* p = record.data() + record.size() - kVideoFrameTrailerSize;
  if (std::memcmp(p, "CVF1", 4) != 0) return std::nullopt;
  return VideoFrameTrailer{get_le(p + 4, 8), std::uint32_t(get_le(p + 12, 4)), std::uint32_t(get_le(p + 16, 4)),
                           std::uint32_t(get_le(p + 20, 4))};
}

std::optional<ScaledPicture> downscale_to_fit(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t row_stride) {
  if (width < 2 || height < 2 || (width <= kStoreMaxWidth && height <= kStoreMaxHeight)) return std::nullopt;
  // One factor for both sides keeps the aspect ratio, up to the rounding to even sizes: 3440 x
  // 1440 gives min(0.558, 0.75) and so 1920 x 804.
  const double s = std::min({double(kStoreMaxWidth) / width, double(kStoreMaxHeight) / height, 1.0});
  const std::uint32_t new_width = scaled_dimension(width, s);
  const std::uint32_t new_height = scaled_dimension(height, s);
  if (!(new_width < width || new_height < height)) return std::nullopt;
  ScaledPicture out;
  out.width = std::min(width, new_width);
  out.height = std::min(height, new_height);
  out.row_stride = saturating_times4(out.width);
  out.pixels.assign(std::size_t(out.row_stride) * out.height, 0);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Maps the row back in 64 bits, since the product can exceed 32 bits. From 1440 to 1080 rows,
    // target row 3 reads source row 4 and source row 3 is skipped.
    const std::uint64_t source_y = std::uint64_t(y) * height / out.height;
    std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.row_stride;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint64_t source_x = std::uint64_t(x) * width / out.width;
      const std::uint64_t offset = source_y * row_stride + 4 * source_x;
      // A source pixel beyond the end of the input is not read; its target keeps the zeros from
      // the assign above.
      if (offset + 4 <= pixels.size()) std::memcpy(dst + std::size_t(x) * 4, pixels.data() + offset, 4);
    }
  }
  return out;
}

std::expected<RemoteVideoFrameNotice, VideoFrameStoreError> VideoFrameStore::publish_video_frame(
    std::string_view session_id, std::uint32_t width, std::uint32_t height, std::uint32_t row_stride,
    std::span<const std::uint8_t> pixels) {
  return publish(session_id, width, height, row_stride, pixels, nullptr);
}

std::expected<RemoteVideoFrameNotice, VideoFrameStoreError> VideoFrameStore::publish_owned_video_frame(
    std::string_view session_id, std::uint32_t width, std::uint32_t height, std::uint32_t row_stride,
    std::vector<std::uint8_t>& pixels) {
  return publish(session_id, width, height, row_stride, pixels, &pixels);
}

// `owned` is null for a copying publish; otherwise `pixels` must view that same vector. Whatever
// can refuse the picture comes before `owned` is touched, which is how a refused picture leaves
// the caller's buffer intact.
std::expected<RemoteVideoFrameNotice, VideoFrameStoreError> VideoFrameStore::publish(
    std::string_view session_id, std::uint32_t width, std::uint32_t height, std::uint32_t row_stride,
    std::span<const std::uint8_t> pixels, std::vector<std::uint8_t>* owned) {
  if (session_id.empty() || row_stride < saturating_times4(width))
    return std::unexpected(VideoFrameStoreError::InvalidSize{});
  const std::uint64_t needed = std::uint64_t(row_stride) * height;
  if (pixels.size() < needed) return std::unexpected(VideoFrameStoreError::InvalidPixelLength{});
  auto guard = state_.lock();
  if (!guard) return std::unexpected(VideoFrameStoreError::CacheUnavailable{});
  auto& state = **guard;
  // Tested before the increment, because a wrap to 0 would make new pictures look older than those
  // the readers already have.
  if (state.last_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(VideoFrameStoreError::SequenceExhausted{});
  }
  const std::uint64_t sequence = ++state.last_sequence;  // consumed even when encoding fails
  auto jpeg = encode_bgra_jpeg(pixels, width, height, row_stride, kStoredJpegQuality);
  if (!jpeg) return std::unexpected(VideoFrameStoreError::JpegEncode{jpeg.error()});
  append_video_frame_trailer(*jpeg, {sequence, width, height, row_stride});
  auto it = state.entries.find(session_id);
  std::vector<std::uint8_t> kept;
  if (owned) {
    // Swapping moves the buffer without copying it. The size check above guarantees at least
    // `needed` bytes, so the resize can only trim what follows the last row and never reallocates.
    kept.swap(*owned);
    kept.resize(needed);
    // The caller gets this session's previous buffer back to fill next.
    if (it != state.entries.end()) owned->swap(it->second.pixels);
  } else {
    kept.assign(pixels.begin(), pixels.begin() + std::ptrdiff_t(needed));
  }
  Entry entry{sequence, width, height, row_stride, std::move(kept), std::move(*jpeg)};
  if (it != state.entries.end())
    it->second = std::move(entry);
  else
    state.entries.emplace(std::string(session_id), std::move(entry));
  // Set after the entry is in place and while the lock is still held, so publishes store their
  // numbers in rising order. The release pairs with the acquire load in may_hold_newer.
  newest_stored_.store(sequence, std::memory_order_release);
  return RemoteVideoFrameNotice{std::string(session_id), sequence, width, height, row_stride};
}

// The pointer refers into the locked state, so callers must copy what they need before their guard
// goes. An equal sequence counts as already seen.
const VideoFrameStore::Entry* VideoFrameStore::newer_entry(const State& state, std::string_view session_id,
                                                           std::uint64_t after_sequence) {
  const auto it = state.entries.find(session_id);
  if (it == state.entries.end() || it->second.sequence <= after_sequence) return nullptr;
  return &it->second;
}

// Three outcomes: an error when the lock cannot be had, an empty optional when nothing is newer,
// or a copy of the record.
std::expected<std::optional<std::vector<std::uint8_t>>, VideoFrameStoreError> VideoFrameStore::latest_video_record(
    std::string_view session_id, std::uint64_t after_sequence) {
  auto guard = state_.lock();
  if (!guard) return std::unexpected(VideoFrameStoreError::CacheUnavailable{});
  const Entry* entry = newer_entry(**guard, session_id, after_sequence);
  if (!entry) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(entry->record);
}

std::optional<std::vector<std::uint8_t>> VideoFrameStore::latest_raw_video_record(std::string_view session_id,
                                                                                  std::uint64_t after_sequence) {
  auto guard = state_.lock();
  // Unlike latest_video_record, a failed lock looks the same to the caller as having no newer
  // picture.
  if (!guard) return std::nullopt;
  const Entry* entry = newer_entry(**guard, session_id, after_sequence);
  if (!entry) return std::nullopt;
  std::vector<std::uint8_t> raw;
  // Room for both parts is reserved first, so appending the trailer need not reallocate a full
  // picture.
  raw.reserve(entry->pixels.size() + kVideoFrameTrailerSize);
  raw = entry->pixels;
  append_video_frame_trailer(raw, {entry->sequence, entry->width, entry->height, entry->row_stride});
  return raw;
}

// The sequence and newest_stored_ stay as they are, so may_hold_newer can still answer true
// afterwards; the lookup under the lock then finds nothing.
void VideoFrameStore::forget_session_frame(std::string_view session_id) {
  auto guard = state_.lock();
  if (!guard) return;
  auto& entries = (*guard)->entries;
  if (auto it = entries.find(session_id); it != entries.end()) entries.erase(it);
}

// Seeding the maximum makes the next valid publish return SequenceExhausted.
void VideoFrameStore::set_last_sequence_for_test(std::uint64_t value) {
  if (auto guard = state_.lock()) (*guard)->last_sequence = value;
}

std::expected<void, std::string> VideoFrameSink::present_video_frame(std::span<const std::uint8_t> pixels,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t row_stride) {
  return present(pixels, width, height, row_stride, nullptr);
}

std::expected<void, std::string> VideoFrameSink::present_owned_video_frame(std::vector<std::uint8_t>& pixels,
                                                                           std::uint32_t width, std::uint32_t height,
                                                                           std::uint32_t row_stride) {
  return present(pixels, width, height, row_stride, &pixels);
}

std::expected<void, std::string> VideoFrameSink::present(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t row_stride,
                                                         std::vector<std::uint8_t>* owned) {
  if (width == 0 || height == 0 || pixels.empty()) return std::unexpected(std::string("远端视频呈现帧为空"));
  auto scaled = downscale_to_fit(pixels, width, height, row_stride);
  if (scaled) {
    // `pixels` now views the storage of `scaled`, which therefore has to live until the publish
    // below returns. The caller's own buffer is left unchanged in this case.
    pixels = scaled->pixels;
    width = scaled->width;
    height = scaled->height;
    row_stride = scaled->row_stride;
    owned = nullptr;  // the store copies the scaled picture
  }
  // After an owned publish the old `pixels` view points at memory the store holds, so nothing
  // below may read it; the later steps use the notice instead.
  auto notice = owned ? store_->publish_owned_video_frame(session_id_, width, height, row_stride, *owned)
                      : store_->publish_video_frame(session_id_, width, height, row_stride, pixels);
  if (!notice) return std::unexpected(frame_store_error_to_string(notice.error()));
  // The exchange returns the earlier value, so one call alone logs the first frame even if several
  // run at once.
  if (!first_frame_logged_.exchange(true)) {
    sink_log()->warn("远程视频阶段: role=controller stage=first_frame_presented size={}x{} stride={}", notice->width,
                     notice->height, notice->row_stride);
  }
  // fetch_add returns the count before this picture, hence the + 1; progress is logged at 50, 100
  // and so on. Refused pictures have returned earlier and are not counted.
  const std::uint64_t presented = presented_frames_.fetch_add(1) + 1;
  if (presented % 50 == 0) {
    sink_log()->warn("远程视频阶段: role=controller stage=frame_present_progress frames={} sequence={} size={}x{}",
                     presented, notice->sequence, notice->width, notice->height);
  }
  if (app_) {
    // The picture is already stored by now, so a failed announcement, returned or thrown as a
    // std::exception, is logged and does not turn the result into an error.
    std::string failure;
    try {
      auto emitted = app_->emit(kVideoFrameAvailableEvent, notice_json(*notice));
      if (!emitted) failure = emitted.error();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) sink_log()->warn("远程视频事件通知失败，将由前端轮询补偿: {}", failure);
  }
  return {};
}

void VideoFrameSink::release_session_frame() {
  if (store_) store_->forget_session_frame(session_id_);
}

}  // namespace velmar::remote_control
