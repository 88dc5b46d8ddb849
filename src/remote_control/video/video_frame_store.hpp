#pragma once
// The process-wide store of each controller session's latest decoded picture and the sessions'
// sinks into it. A stored picture is kept as a JPEG record with a 24-byte trailer ("CVF1",
// sequence, width, height, row stride, little-endian) and is only ever handed to the session
// that presented it; sessions running at the same time keep one entry each.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/guarded.hpp"

namespace velmar::remote_control {

inline constexpr std::string_view kVideoFrameAvailableEvent = "remote-session://video-frame-available";
inline constexpr std::size_t kVideoFrameTrailerSize = 24;
inline constexpr int kStoredJpegQuality = 80;
inline constexpr std::uint32_t kStoreMaxWidth = 1920;
inline constexpr std::uint32_t kStoreMaxHeight = 1080;

class VideoFrameStoreError {
 public:
  struct CacheUnavailable {};
  struct InvalidSize {};
  struct InvalidPixelLength {};
  struct JpegEncode {
    std::string message;
  };
  struct SequenceExhausted {};
  using Value = std::variant<CacheUnavailable, InvalidSize, InvalidPixelLength, JpegEncode, SequenceExhausted>;
  template <typename V>
  requires std::is_constructible_v<Value, V> VideoFrameStoreError(V v)
      : value_(std::move(v)) {}  // NOLINT: implicit from an alternative
  const Value& value() const { return value_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

 private:
  Value value_;
};
std::string frame_store_error_to_string(const VideoFrameStoreError& e);
inline std::string display_message(const VideoFrameStoreError& e) { return frame_store_error_to_string(e); }
std::string diagnostic_form(const VideoFrameStoreError& e);

struct RemoteVideoFrameNotice {
  std::string session_id;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0, height = 0, row_stride = 0;
  friend bool operator==(const RemoteVideoFrameNotice&, const RemoteVideoFrameNotice&) = default;
};
// {"sessionId","sequence","width","height","rowStride"} in that order.
std::string notice_json(const RemoteVideoFrameNotice& notice);

struct VideoFrameTrailer {
  std::uint64_t sequence = 0;
  std::uint32_t width = 0, height = 0, row_stride = 0;
  friend bool operator==(const VideoFrameTrailer&, const VideoFrameTrailer&) = default;
};
void append_video_frame_trailer(std::vector<std::uint8_t>& record, const VideoFrameTrailer& trailer);
// Nothing when the record is shorter than a trailer or lacks the magic.
std::optional<VideoFrameTrailer> read_video_frame_trailer(std::span<const std::uint8_t> record);

class VideoFrameStore {
 public:
  VideoFrameStore() = default;
  VideoFrameStore(const VideoFrameStore&) = delete;
  VideoFrameStore& operator=(const VideoFrameStore&) = delete;

  // Validates, numbers, encodes and stores one BGRA picture; the lock is held throughout.
  std::expected<RemoteVideoFrameNotice, VideoFrameStoreError> publish_video_frame(std::string_view session_id,
                                                                                  std::uint32_t width,
                                                                                  std::uint32_t height,
                                                                                  std::uint32_t row_stride,
                                                                                  std::span<const std::uint8_t> pixels);
  // The same, but `pixels`' buffer becomes the stored copy instead of being copied, and
  // `pixels` receives the buffer of the entry it replaces (empty when there was none). A
  // refused picture leaves `pixels` as it was.
  std::expected<RemoteVideoFrameNotice, VideoFrameStoreError> publish_owned_video_frame(
      std::string_view session_id, std::uint32_t width, std::uint32_t height, std::uint32_t row_stride,
      std::vector<std::uint8_t>& pixels);
  // A copy of the stored record when it belongs to session_id and is newer than after_sequence.
  std::expected<std::optional<std::vector<std::uint8_t>>, VideoFrameStoreError> latest_video_record(
      std::string_view session_id, std::uint64_t after_sequence);
  // False when no stored record of any session is newer than after_sequence: read without the
  // lock (which a picture being encoded holds), so an empty poll costs next to nothing.
  bool may_hold_newer(std::uint64_t after_sequence) const {
    return after_sequence < newest_stored_.load(std::memory_order_acquire);
  }
  // The stored BGRA rows with the same trailer, under the same conditions.
  std::optional<std::vector<std::uint8_t>> latest_raw_video_record(std::string_view session_id,
                                                                   std::uint64_t after_sequence);
  // Removes the entry of session_id; the other sessions' entries stay.
  void forget_session_frame(std::string_view session_id);

  void set_last_sequence_for_test(std::uint64_t value);
  void poison_for_test() { state_.poison_for_test(); }

 private:
  std::expected<RemoteVideoFrameNotice, VideoFrameStoreError> publish(std::string_view session_id, std::uint32_t width,
                                                                      std::uint32_t height, std::uint32_t row_stride,
                                                                      std::span<const std::uint8_t> pixels,
                                                                      std::vector<std::uint8_t>* owned);
  struct Entry {
    std::uint64_t sequence = 0;
    std::uint32_t width = 0, height = 0, row_stride = 0;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> record;
  };
  struct State {
    // One entry per session: with one shared entry, two sessions at once would overwrite each
    // other's picture and each reader would mostly find the other's.
    std::map<std::string, Entry, std::less<>> entries;
    std::uint64_t last_sequence = 0;  // one rising sequence over all sessions
  };
  static const Entry* newer_entry(const State& state, std::string_view session_id, std::uint64_t after_sequence);
  support::Guarded<State> state_;
  std::atomic<std::uint64_t> newest_stored_{0};  // the sequence of the latest stored record
};

// Where the sink announces stored pictures to the page (the application shell implements it).
class FrameEventEmitter {
 public:
  virtual ~FrameEventEmitter() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

// A picture after fitting into 1920 x 1080.
struct ScaledPicture {
  std::uint32_t width = 0, height = 0, row_stride = 0;
  std::vector<std::uint8_t> pixels;
};
// Nearest-neighbour downscale; nothing when the picture needs none.
std::optional<ScaledPicture> downscale_to_fit(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t row_stride);

// One per controller session; owned by its decode loop. The loopback checker puts a sink of
// its own in place (it checks every frame before storing it).
class VideoFrameSink {
 public:
  VideoFrameSink(std::shared_ptr<FrameEventEmitter> app, std::string session_id, std::shared_ptr<VideoFrameStore> store)
      : app_(std::move(app)), session_id_(std::move(session_id)), store_(std::move(store)) {}
  virtual ~VideoFrameSink() = default;
  VideoFrameSink(const VideoFrameSink&) = delete;
  VideoFrameSink& operator=(const VideoFrameSink&) = delete;

  // The error text is "远端视频呈现帧为空" or the store error's text.
  virtual std::expected<void, std::string> present_video_frame(std::span<const std::uint8_t> pixels,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t row_stride);
  // The decode loop's form: the same, but a picture stored as it is (not downscaled) keeps
  // `pixels`' buffer as the store's copy, and `pixels` gets back the buffer the store held
  // before, to convert the next picture into: the converted picture is not copied again.
  virtual std::expected<void, std::string> present_owned_video_frame(std::vector<std::uint8_t>& pixels,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t row_stride);
  // Run when the decode loop that owns the sink ends: the session's picture leaves the store.
  virtual void release_session_frame();

  const std::string& session_id() const { return session_id_; }
  std::uint64_t presented_frames() const { return presented_frames_.load(); }
  const std::shared_ptr<VideoFrameStore>& store() const { return store_; }

 private:
  std::expected<void, std::string> present(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t row_stride,
                                           std::vector<std::uint8_t>* owned);

  std::shared_ptr<FrameEventEmitter> app_;
  std::string session_id_;
  std::shared_ptr<VideoFrameStore> store_;
  std::atomic<std::uint64_t> presented_frames_{0};
  std::atomic<bool> first_frame_logged_{false};
};

}  // namespace velmar::remote_control
