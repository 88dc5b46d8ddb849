// take_remote_video_frame through the dispatcher over the real frame store and snapshot store.
#include <gtest/gtest.h>

#include "support/base64url.hpp"
#include "support/log.hpp"
#include "testing/dispatcher_fixture.hpp"

namespace velmar::commands {
namespace {

using support::Json;

// Runs the take command against a frame store and a snapshot store that the tests fill separately.
// publish stores a picture without making its session known, and know adds a snapshot without a
// picture, so a test can set up a session with either, both or neither before it calls take.
class VideoFrameCommandTest : public testing::DispatcherFixture {
 protected:
  // One 16 x 8 picture for the session; the stored record (JPEG and trailer) as the page gets it.
  std::vector<std::uint8_t> publish(std::string_view session_id) {
    // The buffer must match the geometry passed on the next line: 16 pixels of 4 bytes make the
    // 64-byte row, and 8 such rows make 512 bytes.
    std::vector<std::uint8_t> pixels(16 * 8 * 4, 0x80);
    auto notice = state_->frame_store().publish_video_frame(session_id, 16, 8, 64, pixels);
    EXPECT_TRUE(notice.has_value());
    // Asking for anything after sequence 0 returns the record just stored. The outer value()
    // throws on a failed store and the inner one on a missing record.
    return state_->frame_store().latest_video_record(session_id, 0).value().value();
  }
  void know(std::string_view session_id) {
    remote_control::StoredSnapshot stored;
    stored.snapshot.session_id = std::string(session_id);
    (*state_->session_states().snapshots().lock())->emplace(std::string(session_id), stored);
  }
  Json take(std::string_view session_id, std::uint64_t after) {
    return ok("take_remote_video_frame", {{"sessionId", session_id}, {"afterSequence", after}}).value;
  }
};

TEST_F(VideoFrameCommandTest, OnlyANewerFrameOfTheSameSession) {
  know("s-1");
  const auto record = publish("s-1");
  // The number is read back from the trailer, so the checks around it hold whatever number the
  // store gives its first frame.
  const auto sequence = remote_control::read_video_frame_trailer(record).value().sequence;
  const Json frame = support::encode_base64_padded(record);
  EXPECT_EQ(take("s-1", 0), frame);
  EXPECT_EQ(take("s-1", 0), frame);  // the stored frame stays
  EXPECT_EQ(take("s-1", sequence - 1), frame);
  EXPECT_EQ(take("s-1", sequence), "");
  EXPECT_EQ(take("s-1", sequence + 1), "");
  EXPECT_EQ(take("s-2", 0), "");
  // "s-10" starts with "s-1", so a prefix match would wrongly return the frame here.
  EXPECT_EQ(take("s-10", 0), "");  // ids compare whole
  // A frame of a session without a snapshot is still answered.
  const auto unknown = publish("s-3");
  EXPECT_EQ(take("s-3", 0), support::encode_base64_padded(unknown));
  EXPECT_EQ(take("s-1", 0), frame);
}

TEST_F(VideoFrameCommandTest, DiagnosticsAtCallsOneTwoThreeAndEveryHundredth) {
  know("s-1");
  const auto record = publish("s-1");
  // Calls 1, 2, 3, 100 and 200 are logged, which gives the five lines expected below. Calls 1 and
  // 100 ask for "nobody", and calls 2, 3 and 200 for the known session.
  support::ScopedLogCapture capture;
  std::vector<std::string> expected;
  for (int n = 1; n <= 200; ++n) {
    // Mismatches, then this session's frame, then a known session with nothing new.
    if (n == 2) {
      take("s-1", 0);
    } else if (n == 3 || n == 200) {
      // The number lies far above the stored frame's sequence, so the answer is empty and the log
      // shows packet_bytes=0.
      take("s-1", 1'000'000);
    } else {
      take("nobody", 7);
    }
  }
  const std::string returned = "远程视频 IPC 返回: session=s-1 after_sequence=";
  EXPECT_EQ(capture.sink().texts("velmar_lib::commands::remote_session"),
            (std::vector<std::string>{
                "远程视频 IPC 会话不匹配: requested_session=nobody active_session=false after_sequence=7",
                returned + "0 packet_bytes=" + std::to_string(record.size()),
                returned + "1000000 packet_bytes=0",
                "远程视频 IPC 会话不匹配: requested_session=nobody active_session=false after_sequence=7",
                returned + "1000000 packet_bytes=0",
            }));
}

TEST_F(VideoFrameCommandTest, UnavailableStoresAndUnreadableArguments) {
  publish("s-1");
  // A failure that starts with a quote is a bare JSON string. Arguments that cannot be read fail
  // this way, while the store failures below are objects with a code.
  EXPECT_EQ(failure("take_remote_video_frame", {{"sessionId", "s-1"}, {"afterSequence", -1}}).front(), '"');
  EXPECT_EQ(failure("take_remote_video_frame", {{"sessionId", "s-1"}}).front(), '"');
  state_->frame_store().poison_for_test();
  EXPECT_EQ(failure("take_remote_video_frame", {{"sessionId", "s-1"}, {"afterSequence", 0}}),
            R"({"code":"INTERNAL","message":"远程视频帧缓存暂时不可用"})");
  // The frame store is still poisoned, yet the message changes to the session state's. This shows
  // that the snapshots are consulted before the frames.
  state_->session_states().snapshots().poison_for_test();
  EXPECT_EQ(failure("take_remote_video_frame", {{"sessionId", "s-1"}, {"afterSequence", 0}}),
            R"({"code":"INTERNAL","message":"远程会话状态暂时不可用"})");
}

}  // namespace
}  // namespace velmar::commands
