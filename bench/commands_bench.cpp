// take_remote_video_frame on a 1920 x 1080 picture stored as a JPEG record of about 300 KiB:
// the answer time through the dispatcher (argument reading, the two store locks, the copy, the
// Base64 text, the answer's UTF-8 check) and of the command body alone. Target: 1 ms median.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/testing/recording_app.hpp"
#include "app/app_state.hpp"
#include "app/command_dispatcher.hpp"
#include "commands/video_frame.hpp"
#include "rounds.hpp"

namespace {

using namespace velmar;

// The size sets the work of one round: 1920 x 1080 pixels at 4 bytes each are 8,294,400 bytes
// before JPEG.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
// A lower bound of 307,200 bytes: the search for a picture stops at the first record that reaches
// it, so the measured record may be somewhat larger.
constexpr std::size_t kTargetBytes = 300 * 1024;

using bench::time_rounds;

// A desktop-like picture: flat bands with a noisy detail of the given strength, so that the
// JPEG's size can be brought to the target.
std::vector<std::uint8_t> picture(int noise) {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  // The fixed seed makes a given noise strength yield the same pixels in every run, which keeps
  // the stored record comparable between runs.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      seed = seed * 1664525 + 1013904223;
      // The top byte of the seed, 0 to 255, is folded into a range centred on zero for even
      // strengths: noise 2 gives -1 to 1, noise 254 gives -127 to 127.
      const int detail = noise == 0 ? 0 : static_cast<int>(seed >> 24) % (noise + 1) - noise / 2;
      std::uint8_t* p = &pixels[(std::size_t{y} * kWidth + x) * 4];
      // The bands alone reach (1919 / 64) * 8 = 232, so strong detail would leave the byte range
      // and wrap into opposite shades without the clamp.
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x / 64) * 8) + detail, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((y / 32) * 7) + detail, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(120 + detail, 0, 255));
      p[3] = 255;
    }
  }
  return pixels;
}

// Stores pictures of rising noise until the record reaches the target size.
std::size_t store_target_frame(remote_control::VideoFrameStore& store, const std::string& session) {
  std::size_t size = 0;
  for (int noise = 0; noise <= 255; noise += 2) {
    auto pixels = picture(noise);
    // Zero is the failure value that main tests for, so a refused picture ends the bench before
    // anything is timed.
    if (!store.publish_video_frame(session, kWidth, kHeight, kWidth * 4, pixels)) return 0;
    size = store.latest_video_record(session, 0).value().value().size();
    if (size >= kTargetBytes) break;
  }
  // If even noise 254 stays below the target, the size of that last record is returned and the
  // bench runs with it.
  return size;
}

}  // namespace

int main() {
  const std::string session = "bench-session";
  auto state = std::make_shared<app::AppState>();
  const std::size_t record_bytes = store_target_frame(state->frame_store(), session);
  if (record_bytes == 0) {
    std::fprintf(stderr, "the picture could not be stored\n");
    return 1;
  }
  // The snapshot goes in under the same session id as the picture, with its other fields left at
  // their defaults.
  remote_control::StoredSnapshot stored;
  stored.snapshot.session_id = session;
  (*state->session_states().snapshots().lock())->emplace(session, stored);

  testing::RecordingApp app;
  app::CommandDispatcher dispatcher;
  dispatcher.serve(state);
  bool ok = true;
  std::size_t answer_chars = 0;
  const auto through_dispatcher = time_rounds(201, [&] {
    // The call is built inside the timed body, so making its JSON arguments and responder counts
    // towards the dispatcher's figure.
    shell::CommandCall call{"take_remote_video_frame",
                            {{"sessionId", session}, {"afterSequence", 0}},
                            {"main", &app},
                            shell::CommandResponder(
                                [&](bool answered, support::Json v) {
                                  ok = ok && answered && v.is_string();
                                  // Taking a reference reads the length without copying the long
                                  // text within a timed round.
                                  if (ok) answer_chars = v.get_ref<const std::string&>().size();
                                },
                                "take_remote_video_frame")};
    ok = ok && dispatcher.handle_invoke(call);
  });
  const auto body = time_rounds(201, [&] {
    auto r = commands::take_remote_video_frame(state->session_states(), state->frame_store(),
                                               state->video_frame_fetches, session, 0);
    ok = ok && r.has_value();
  });
  // The largest 64-bit sequence number leaves no room for a newer frame, so this times the answer
  // that carries no picture.
  const auto nothing_new = time_rounds(201, [&] {
    auto r = commands::take_remote_video_frame(state->session_states(), state->frame_store(),
                                               state->video_frame_fetches, session, ~std::uint64_t{0});
    ok = ok && r.has_value();
  });
  std::printf("take_remote_video_frame of a %ux%u JPEG record of %zu bytes (%.1f KiB, %zu Base64 characters):\n",
              kWidth, kHeight, record_bytes, record_bytes / 1024.0, answer_chars);
  std::printf("  through the dispatcher: %.3f ms median, %.3f ms best of 201 (target 1 ms median)\n",
              through_dispatcher.median_ms, through_dispatcher.best_ms);
  std::printf("  the command body alone: %.3f ms median, %.3f ms best of 201\n", body.median_ms, body.best_ms);
  std::printf("  nothing newer (empty answer): %.4f ms median of 201\n", nothing_new.median_ms);
  // The 1 ms target is only printed; a slower median does not change the exit status.
  return ok ? 0 : 1;
}
