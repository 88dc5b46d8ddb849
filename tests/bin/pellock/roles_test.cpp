/*
 * Runs the host role as a child process against an HTTP server that refuses it, and calls two
 * controller helpers directly: the parser of the picture size and the read-back of a stored frame.
 * The host test judges the program from outside, by exit code, error output and number of
 * requests. The controller tests start no process and compare results and exact diagnostic texts,
 * so a changed wording fails them.
 */
#include "bin/pellock/roles.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "remote_control/video/video_frame_store.hpp"
#include "testing/http_server.hpp"
#include "testing/process.hpp"

namespace velmar::pellock {
namespace {

// A refused listen ends the host role with the client's error in its diagnostic form.
TEST(HostRole, ARefusedListenEndsWithTheClientsErrorForm) {
  // The same 409 answers whatever request arrives, so the single request counted at the end shows
  // that the host does not ask again after this refusal.
  testing::TestHttpServer server(std::nullopt, [](const auto&) {
    return testing::TestReply{testing::http_reply(409, R"({"code":"DEVICE_CODE_COLLISION","message":"设备码冲突"})")};
  });
  // No display: the host's moving picture stays off the display that other tests share.
  auto r = testing::run_process(
      PELLOCK_EXECUTABLE,
      {"--role", "host", "--endpoint", "http://127.0.0.1:" + std::to_string(server.port()), "--mode", "one-time"},
      {"DISPLAY="});
  EXPECT_EQ(r.exit_code, 1);
  // The host's marker carries its ready line; nobody else reads this one.
  const std::string ready = r.out.substr(0, r.out.find('\n'));
  std::error_code ec;
  // Marker names end in a process id that this test does not know, so the file is found by its
  // content. Markers with other content stay, as they may belong to hosts still running. With an
  // error code given, a missing folder makes the loop run zero times instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(checker_base_path(), ec)) {
    if (!entry.path().filename().string().starts_with("host-ready-")) continue;
    std::ifstream in(entry.path());
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without the check for an empty line, a host that printed nothing would match any empty
    // marker.
    if (!ready.empty() && content == ready) std::filesystem::remove(entry.path(), ec);
  }
  const std::string line =
      "Error: ServiceRejected { status: 409, code: \"DEVICE_CODE_COLLISION\", message: \"设备码冲突\" }\n";
  EXPECT_TRUE(r.err.ends_with(line)) << r.err;
  EXPECT_EQ(server.requests().size(), 1u);
}

namespace rc = remote_control;

TEST(ControllerRole, DimensionsMarkerGivesTwoNonZeroNumbers) {
  const std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>> good[] = {
      {"1280 720", {1280, 720}},
      {"1280\n720", {1280, 720}},
      {" \n1920 \t 1080\n ", {1920, 1080}},
      {"+1281 720", {1281, 720}},  // odd sizes pass here; the runtime start refuses them
  };
  for (const auto& [text, size] : good) {
    auto r = parse_video_dimensions(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->width, size.first);
    EXPECT_EQ(r->height, size.second);
  }
  // The number of pieces and the numbers themselves fail differently: a missing or third piece
  // gives a stage, a bad number keeps the parser's own error. Zero parses but is refused as a
  // size, and 4294967296 is one more than 32 bits hold.
  const std::pair<const char*, const char*> bad[] = {
      {"", "\"stage=video_width_missing\""},
      {" \n ", "\"stage=video_width_missing\""},
      {"1280", "\"stage=video_height_missing\""},
      {"1280 720 3", "\"stage=video_dimensions_invalid\""},
      {"0 720", "\"stage=video_dimensions_invalid\""},
      {"1280 0", "\"stage=video_dimensions_invalid\""},
      {"12a0 720", "ParseIntError { kind: InvalidDigit }"},
      {"1280 4294967296", "ParseIntError { kind: PosOverflow }"},
  };
  for (const auto& [text, form] : bad) EXPECT_EQ(parse_video_dimensions(text).error().diagnostic(), form) << text;
}

TEST(ControllerRole, ReadsTheStoredFrameBackRaw) {
  const std::uint32_t w = 64, h = 32, stride = w * 4;
  const std::vector<std::uint8_t> pixels(std::size_t(stride) * h, 0x7F);
  rc::VideoFrameStore store;
  ASSERT_TRUE(store.publish_video_frame("other", w, h, stride, pixels).has_value());
  // A frame of another session counts as no frame at all.
  EXPECT_EQ(read_back_stored_frame(store, "mine", w, h).error().diagnostic(),
            "\"stage=controller_video_frame_store_empty\"");
  ASSERT_TRUE(store.publish_video_frame("mine", w, h, stride, pixels).has_value());
  // The raw record: every BGRA byte of the picture, not its JPEG form.
  auto read = read_back_stored_frame(store, "mine", w, h);
  ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
  // The frame of "other" took number 1, so the first frame of "mine" has 2: the store counts
  // across sessions.
  EXPECT_EQ(read->sequence, 2u);
  EXPECT_EQ(read->pixel_bytes, pixels.size());
  // The stored picture is 32 rows high and 34 are asked for, so the record is refused.
  EXPECT_EQ(read_back_stored_frame(store, "mine", w, h + 2).error().diagnostic(),
            "\"stage=controller_video_frame_store_invalid\"");
  // A good frame is in the store by now, so the error below comes from the failed read and not
  // from an empty store.
  store.poison_for_test();
  EXPECT_EQ(read_back_stored_frame(store, "mine", w, h).error().diagnostic(),
            "\"stage=controller_video_frame_store_read error=远程视频帧缓存暂时不可用\"");
}

}  // namespace
}  // namespace velmar::pellock
