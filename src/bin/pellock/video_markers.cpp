/*
 * Lets two processes signal each other through small files and checks the frames the controller
 * receives. A writer fills a temporary file and renames it over the marker; a reader polls the
 * name until it holds text, so the two sides need no common start. On the frame side, the sink
 * passes both of its entry points through one check, which stores a picture only after it proved
 * neither empty nor all zero.
 */
#include "bin/pellock/video_markers.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/random.hpp"
#include "support/utf8.hpp"

namespace velmar::pellock {

namespace rc = remote_control;
using support::IoError;

namespace {

// The id goes into the name unchanged: "s1" with the prefix "video-presented-" gives
// video-presented-s1.txt.
CheckerResult<std::filesystem::path> marker_path(std::string_view prefix, std::string_view session_id) {
  if (session_id.find_first_of("\\/:") != std::string_view::npos)
    return std::unexpected(CheckerError::message("会话 ID 不能用作标记文件名: " + std::string(session_id)));
  return checker_project_path(std::string(prefix) + std::string(session_id) + ".txt");
}

// True for an empty text as well, so an empty marker counts as not yet written.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Missing is kept apart from Failed because a waiter goes on polling after the first and gives up
// at once on the second.
enum class ReadOutcome { Text, Missing, Failed };

// One synchronous read of the whole file; a link is not followed.
ReadOutcome read_marker(const std::filesystem::path& path, std::string& text, IoError& error) {
  // With O_NOFOLLOW a link at this name fails the open with an error other than ENOENT, so it ends
  // the wait rather than counting as missing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::Missing;
    error = IoError::from_errno("读取标记文件 " + path.string());
    return ReadOutcome::Failed;
  }
  text.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      error = IoError::from_errno("读取标记文件 " + path.string());
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so memory stays bounded by the limit plus one buffer; exactly
    // 65536 bytes still pass.
    if (text.size() > 64 * 1024) {  // a marker is a few bytes; anything this big is not one
      error = IoError::from_errno("标记文件过大 " + path.string(), EFBIG);
      ::close(fd);
      return ReadOutcome::Failed;
    }
  }
  ::close(fd);
  if (!support::is_valid_utf8(text)) {
    error = IoError{std::error_code(EILSEQ, std::generic_category()), "stream did not contain valid UTF-8"};
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Text;
}

// Routes frames into the store instead of a display. The owned variant reads the vector through a
// span and leaves it as it was.
class CheckerFrameSink final : public rc::VideoFrameSink {
 public:
  CheckerFrameSink(std::string session_id, std::shared_ptr<rc::VideoFrameStore> store)
      : VideoFrameSink(nullptr, std::move(session_id), std::move(store)) {}

  std::expected<void, std::string> present_video_frame(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t row_stride) override {
    return check_controller_frame(session_id(), *store(), pixels, width, height, row_stride);
  }
  std::expected<void, std::string> present_owned_video_frame(std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                                             std::uint32_t height, std::uint32_t row_stride) override {
    return check_controller_frame(session_id(), *store(), pixels, width, height, row_stride);
  }
  // The picture stays in the store: the checker reads it back while the runtime runs and
  // drops the whole store afterwards.
  void release_session_frame() override {}
};

}  // namespace

CheckerResult<std::filesystem::path> video_dimensions_marker_path(std::string_view session_id) {
  return marker_path("video-dimensions-", session_id);
}

CheckerResult<std::filesystem::path> video_presented_marker_path(std::string_view session_id) {
  return marker_path("video-presented-", session_id);
}

// Writes, closes and renames in that order. A failure after the temporary file was created removes
// it again, and a marker already at the path stays until the rename replaces it.
CheckerResult<> write_marker_file(const std::filesystem::path& path, std::string_view text) {
  std::uint8_t random[8];
  support::system_random().fill(random);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1], random[2],
                random[3], random[4], random[5], random[6], random[7]);
  // The suffix is added to the full path, so both names share a folder and the rename stays within
  // one file system.
  const std::filesystem::path temp = path.string() + suffix;
  // O_EXCL makes an existing file of this name an error, so another writer's temporary file is not
  // overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(CheckerError::io(IoError::from_errno("创建标记文件 " + temp.string())));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = IoError::from_errno("写入标记文件 " + temp.string());
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(CheckerError::io(e));
    }
    // A write may take fewer bytes than asked; the next turn continues behind them.
    written += static_cast<std::size_t>(n);
  }
  // A failed close skips the rename, so a text whose writing was not confirmed does not become the
  // marker.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    auto e = IoError::from_errno("写入标记文件 " + path.string());
    ::unlink(temp.c_str());
    return std::unexpected(CheckerError::io(e));
  }
  return {};
}

// Polls with a timer, so other work on the executor can run between the reads; the reads
// themselves block.
support::Awaitable<CheckerResult<std::string>> wait_video_marker(std::filesystem::path path,
                                                                 support::SteadyClock::duration limit) {
  const auto start = support::SteadyClock::now();
  support::Timer timer(co_await support::asio::this_coro::executor);
  for (;;) {
    // Tested before each read: a limit of zero times out without a look at the file, and a timeout
    // can be noticed up to one pause late.
    if (support::SteadyClock::now() - start >= limit)
      co_return std::unexpected(CheckerError::message("stage=video_marker_timeout path=" + path.string()));
    std::string text;
    IoError error;
    const auto outcome = read_marker(path, text, error);
    if (outcome == ReadOutcome::Failed) co_return std::unexpected(CheckerError::io(error));
    if (outcome == ReadOutcome::Text && !is_blank(text)) co_return text;
    // A blank file already exists and may be filled soon, so it is looked at again sooner (10 ms)
    // than a missing one (25 ms).
    timer.expires_after(outcome == ReadOutcome::Missing ? kMarkerMissingPause : kMarkerBlankPause);
    co_await timer.async_wait(support::asio::use_awaitable);
  }
}

std::expected<void, std::string> check_controller_frame(std::string_view session_id, rc::VideoFrameStore& store,
                                                        std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t row_stride) {
  // Computed in 64 bits, where the product of two 32-bit values cannot overflow: 720 rows of 5120
  // bytes make 3686400.
  const std::uint64_t area = std::uint64_t(height) * row_stride;
  // A buffer longer than the area is accepted. A row stride of 0 gives an area of 0, passes here
  // and is refused below as blank.
  if (width == 0 || height == 0 || pixels.size() < area)
    return std::unexpected(std::string("stage=controller_video_empty_frame"));
  // Cuts off what lies behind the last row, so surplus bytes neither count as content nor reach
  // the store.
  const auto picture = pixels.first(static_cast<std::size_t>(area));
  bool any = false;
  // Stops at the first non-zero byte, so an ordinary picture costs little; an all-zero one is read
  // to its end.
  for (std::uint8_t b : picture) {
    if (b != 0) {
      any = true;
      break;
    }
  }
  if (!any) return std::unexpected(std::string("stage=controller_video_blank_frame"));
  auto stored = store.publish_video_frame(session_id, width, height, row_stride, picture);
  if (!stored) return std::unexpected("stage=controller_video_frame_store error=" + display_message(stored.error()));
  return {};
}

std::unique_ptr<rc::VideoFrameSink> check_controller_frames(std::string session_id,
                                                            std::shared_ptr<rc::VideoFrameStore> store) {
  return std::make_unique<CheckerFrameSink>(std::move(session_id), std::move(store));
}

}  // namespace velmar::pellock
