#include "shell/frame_scheme.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace velmar::shell {
namespace {

TEST(FrameScheme, OnlyWellFormedFrameAddressesParse) {
  // A left-out afterSequence means 0, but one that is present must be a whole unsigned 64-bit
  // number: 18446744073709551615 is the largest accepted, and one more is refused instead of
  // wrapping to 0.
  struct Case {
    const char* uri;
    std::optional<FrameRequest> want;
  } cases[] = {
      {"app://localhost/frame/s-1?afterSequence=7", FrameRequest{"s-1", 7}},
      {"app://localhost/frame/a.b_c:D9", FrameRequest{"a.b_c:D9", 0}},
      {"app://localhost/frame/s?x=1&afterSequence=18446744073709551615#f",
       FrameRequest{"s", std::numeric_limits<std::uint64_t>::max()}},
      {"app://localhost/frame/s?afterSequence=18446744073709551616", std::nullopt},
      {"app://localhost/frame/s?afterSequence=-1", std::nullopt},
      {"app://localhost/frame/s?afterSequence=", std::nullopt},
      {"app://localhost/frame/s?afterSequence=1x", std::nullopt},
      {"app://localhost/frame/", std::nullopt},
      {"app://localhost/frame/../index.html", std::nullopt},
      {"app://localhost/frame/a/b", std::nullopt},
      {"app://localhost/frame/a%2Fb", std::nullopt},
      {"app://elsewhere/frame/s", std::nullopt},
      {"https://localhost/frame/s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frame_uri(c.uri), c.want) << c.uri;
  // The header, as the page sends it, wins over the address and is read the same way.
  struct Header {
    // An empty header counts as present and is refused, unlike a missing one. A valid header
    // doesn't excuse a bad address: afterSequence=x fails even with header 7.
    const char* uri;
    const char* header;
    std::optional<FrameRequest> want;
  } headers[] = {
      {"app://localhost/frame/s-1", "7", FrameRequest{"s-1", 7}},
      {"app://localhost/frame/s-1?afterSequence=3", "18446744073709551615",
       FrameRequest{"s-1", std::numeric_limits<std::uint64_t>::max()}},
      {"app://localhost/frame/s-1", "", std::nullopt},
      {"app://localhost/frame/s-1", " 7", std::nullopt},
      {"app://localhost/frame/s-1", "18446744073709551616", std::nullopt},
      {"app://localhost/frame/s-1?afterSequence=x", "7", std::nullopt},
      {"app://localhost/frame/a/b", "7", std::nullopt},
  };
  for (const auto& c : headers) EXPECT_EQ(parse_frame_uri(c.uri, c.header), c.want) << c.uri << " " << c.header;
  // The id uses only allowed letters, so its length of 129 is what gets it refused.
  EXPECT_EQ(parse_frame_uri("app://localhost/frame/" + std::string(129, 'a')), std::nullopt);
  // Every /frame/ path is the frame source's, so a malformed one is refused, never an asset.
  EXPECT_TRUE(is_frame_uri("app://localhost/frame/../index.html"));
  // The slash after frame is part of the match, or an asset named frames.js would be taken for a
  // frame.
  EXPECT_FALSE(is_frame_uri("app://localhost/frames.js"));
}

TEST(FrameScheme, OnlySessionWindowsFetch) {
  EXPECT_TRUE(is_session_window_label("remote-session-pending-x"));
  EXPECT_TRUE(is_session_window_label("remote-session-1"));
  // The bare prefix isn't enough here, though the page permissions do grant window commands to
  // that same label.
  EXPECT_FALSE(is_session_window_label("remote-session-"));
  EXPECT_FALSE(is_session_window_label("main"));
  EXPECT_FALSE(is_session_window_label("connection-approval"));
}

// Puts a snapshot with just an id and a role straight into the store's map, under its lock.
void put_snapshot(remote_control::RemoteSessionStateStore& store, const std::string& id,
                  remote_control::RemoteSessionRole role) {
  remote_control::StoredSnapshot stored;
  stored.snapshot.session_id = id;
  stored.snapshot.role = role;
  (**store.snapshots().lock())[id] = stored;
}

TEST(FrameScheme, RecordsGoOnlyToControllerSessionsAndOnlyWhenNewer) {
  remote_control::RemoteSessionStateStore sessions;
  remote_control::VideoFrameStore frames;
  put_snapshot(sessions, "ctl", remote_control::RemoteSessionRole::Controller);
  put_snapshot(sessions, "host", remote_control::RemoteSessionRole::Host);
  // Sixteen pixels of 4 bytes make the 64-byte row passed below, and 8 rows make 512 bytes.
  const std::vector<std::uint8_t> pixels(16 * 8 * 4, 0x80);
  auto notice = frames.publish_video_frame("ctl", 16, 8, 64, pixels);
  ASSERT_TRUE(notice);
  ASSERT_TRUE(frames.publish_video_frame("host", 16, 8, 64, pixels));
  // Publishing asks for no role or snapshot, so frames exist for all three ids and the refusals
  // below come from the session lookup.
  ASSERT_TRUE(frames.publish_video_frame("unknown", 16, 8, 64, pixels));

  auto record = controller_frame_record(sessions, frames, {"ctl", 0});
  ASSERT_TRUE(record);
  auto trailer = remote_control::read_video_frame_trailer(*record);
  ASSERT_TRUE(trailer);
  EXPECT_EQ(trailer->width, 16u);
  EXPECT_EQ(trailer->height, 8u);
  EXPECT_EQ((*record)[0], 0xFF);  // JPEG
  EXPECT_EQ((*record)[1], 0xD8);
  // Newer is strict: asking with the sequence just received gives nothing until another frame is
  // published.
  EXPECT_FALSE(controller_frame_record(sessions, frames, {"ctl", trailer->sequence}));
  EXPECT_FALSE(controller_frame_record(sessions, frames, {"host", 0}));
  EXPECT_FALSE(controller_frame_record(sessions, frames, {"unknown", 0}));
}

}  // namespace
}  // namespace velmar::shell
