/*
 * Tests the marker files through which processes pass short texts, and the check that a
 * controller's frame goes through before it is stored. The marker tests cover path building,
 * replacing writes and the wait that polls until a text is there. The frame tests feed raw pixels
 * in and then look into the frame store, to see that a refused picture leaves nothing there and an
 * accepted one stays readable under its session.
 */
#include "bin/pellock/video_markers.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace velmar::pellock {
namespace {

using namespace std::chrono_literals;
namespace rc = remote_control;

// A file that cannot be opened reads as an empty string, so a missing marker shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blocks the calling thread until the operation ends, so anything that must happen during a wait
// needs a thread of its own.
template <typename T>
T run(support::Runtime& rt, support::Awaitable<T> op) {
  return rt.block_on(std::move(op));
}

TEST(VideoMarkers, PathsNameTheSessionAndRefuseIdsThatLeaveTheFolder) {
  const std::string id = "session-AbC_d-9";
  EXPECT_EQ(video_dimensions_marker_path(id).value(), checker_project_path("video-dimensions-" + id + ".txt"));
  EXPECT_EQ(video_presented_marker_path(id).value(), checker_project_path("video-presented-" + id + ".txt"));
  // Each id holds a character or a step that could lead out of the folder on some platform: a
  // backslash, a parent step, a drive colon.
  for (const std::string bad : {"a\\b", "../x", "c:d"}) {
    auto d = video_dimensions_marker_path(bad);
    auto p = video_presented_marker_path(bad);
    ASSERT_FALSE(d.has_value());
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(d.error().text().find(bad), std::string::npos);
  }
}

TEST(VideoMarkers, WritesReplaceWholeFilesWithoutFollowingLinks) {
  testing::TempDir dir;
  const auto marker = dir.path() / "video-dimensions-s.txt";
  ASSERT_TRUE(write_marker_file(marker, "1920 1080 and more").has_value());
  // The second text is shorter than the first, so leftovers of the old one would show if the file
  // were overwritten in place.
  ASSERT_TRUE(write_marker_file(marker, "1280 720").has_value());
  EXPECT_EQ(read_file(marker), "1280 720");

  // A link planted at the marker's name is replaced, its target left alone.
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  const auto linked = dir.path() / "video-presented-s.txt";
  std::filesystem::create_symlink(victim, linked);
  ASSERT_TRUE(write_marker_file(linked, "presented").has_value());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(linked));
  EXPECT_EQ(read_file(linked), "presented");
  // Nothing but the three files is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

TEST(VideoMarkers, WaitGivesTheTextAsWrittenOnceItIsNotBlank) {
  support::Runtime rt(2);
  testing::TempDir dir;
  const auto marker = dir.path() / "m.txt";
  std::ofstream(marker) << "1920 1080\n";
  EXPECT_EQ(run(rt, wait_video_marker(marker, 20s)).value(), "1920 1080\n");

  // Missing at first, then blank, then written: the wait keeps reading until the text is there.
  const auto later = dir.path() / "later.txt";
  // Declared after the folder, so the thread is joined before the folder is removed.
  std::jthread writer([later] {
    std::this_thread::sleep_for(100ms);
    std::ofstream(later) << "  \n";
    std::this_thread::sleep_for(100ms);
    // Opening truncates the file, so the reader may find it empty for a moment; that counts as
    // blank and the wait goes on.
    std::ofstream(later) << "presented";
  });
  EXPECT_EQ(run(rt, wait_video_marker(later, 20s)).value(), "presented");
}

TEST(VideoMarkers, WaitFailsAtTheLimitOrAtOnceOnAnUnreadableMarker) {
  support::Runtime rt(2);
  testing::TempDir dir;
  {
    // The limit runs on virtual time here: each 5 ms poll below moves the clock by 1 s, so the 20
    // s pass in a fraction of a second.
    support::VirtualTime time;
    const auto missing = dir.path() / "video-presented-s.txt";
    // The wait needs its own thread because this one has to move the clock.
    auto waiting = std::async(std::launch::async, [&] { return run(rt, wait_video_marker(missing, 20s)); });
    while (waiting.wait_for(5ms) != std::future_status::ready) time.advance(1s);
    auto r = waiting.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "stage=video_marker_timeout path=" + missing.string());
  }
  // A missing file is waited for, but a directory in its place is an error that ends the wait.
  auto on_dir = run(rt, wait_video_marker(dir.path(), 20s));
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_NE(on_dir.error().diagnostic().find("IsADirectory"), std::string::npos) << on_dir.error().diagnostic();

  const auto bad = dir.path() / "bad.txt";
  // Neither byte can occur in UTF-8, so this is a read error and not a text still being written.
  std::ofstream(bad) << "\xff\xfe";
  auto not_utf8 = run(rt, wait_video_marker(bad, 20s));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_NE(not_utf8.error().text().find("stream did not contain valid UTF-8"), std::string::npos);
}

TEST(FrameCheck, RefusesEmptyAndBlankPicturesAndStoresTheRest) {
  struct Case {
    std::uint32_t width, height, stride;
    std::vector<std::uint8_t> pixels;
    const char* refusal;  // nullptr: stored
  };
  std::vector<std::uint8_t> one_set(8, 0);
  one_set[5] = 1;
  std::vector<std::uint8_t> black_with_alpha{0, 0, 0, 255, 0, 0, 0, 255};
  // A picture needs stride times height bytes: at 2x2 with stride 8 that is 16, so 15 are too few.
  // Eight zero bytes for that size are reported as empty, not blank, so the length is checked
  // first. Blank means that every byte is zero: one set byte, or black with alpha 255, is stored.
  // Stride 7 is less than the 8 bytes of two pixels; it passes both checks and the store refuses
  // it.
  const Case cases[] = {
      {0, 2, 8, std::vector<std::uint8_t>(16, 1), "stage=controller_video_empty_frame"},
      {2, 2, 8, std::vector<std::uint8_t>(15, 1), "stage=controller_video_empty_frame"},
      {2, 2, 8, std::vector<std::uint8_t>(8, 0), "stage=controller_video_empty_frame"},
      {2, 1, 8, std::vector<std::uint8_t>(8, 0), "stage=controller_video_blank_frame"},
      {2, 1, 8, one_set, nullptr},
      {2, 1, 8, black_with_alpha, nullptr},
      {2, 1, 7, std::vector<std::uint8_t>(8, 1), "stage=controller_video_frame_store error=远程视频帧尺寸无效"},
  };
  for (const auto& c : cases) {
    // A new store for each case, so a record found below can only come from that case.
    rc::VideoFrameStore store;
    auto r = check_controller_frame("session-a", store, c.pixels, c.width, c.height, c.stride);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.refusal);
      EXPECT_FALSE(store.latest_video_record("session-a", 0).value().has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(store.latest_video_record("session-a", 0).value().has_value());
    }
  }
  rc::VideoFrameStore poisoned;
  poisoned.poison_for_test();
  // These pixels were accepted above, so the error here is the store's own.
  EXPECT_EQ(check_controller_frame("session-a", poisoned, one_set, 2, 1, 8).error(),
            "stage=controller_video_frame_store error=远程视频帧缓存暂时不可用");
}

TEST(FrameCheck, TheSinkKeepsTheLatestFrameOfItsSessionThroughTheRuntimeEnd) {
  auto store = std::make_shared<rc::VideoFrameStore>();
  auto sink = check_controller_frames("session-a", store);
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 90);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink->present_video_frame(pixels, 16, 16, 64).has_value());
  // Releasing the sink's frame must leave the record in the store, where it is read next.
  sink->release_session_frame();
  auto record = store->latest_video_record("session-a", 0).value();
  ASSERT_TRUE(record.has_value());
  auto trailer = rc::read_video_frame_trailer(*record);
  ASSERT_TRUE(trailer.has_value());
  // Three frames were presented and the record carries number 3, so the last one replaced the
  // others.
  EXPECT_EQ(trailer->sequence, 3u);
  EXPECT_EQ(trailer->width, 16u);
  EXPECT_EQ(trailer->height, 16u);
  EXPECT_FALSE(store->latest_video_record("session-b", 0).value().has_value());
}

}  // namespace
}  // namespace velmar::pellock
