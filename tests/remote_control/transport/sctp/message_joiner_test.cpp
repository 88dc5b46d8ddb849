// The joining of the peer's messages from the parts the SCTP library hands over, on its own:
// each case is the parts in the order they come, what each push answers, and the messages that
// go, in their order.
#include "remote_control/transport/sctp/message_joiner.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace velmar::remote_control::sctp {
namespace {

using Outcome = MessageJoiner::Outcome;

// Small enough to reach by hand: the table joins "1234" and "5678" to exactly eight bytes, while
// "1234" and "56789" make nine and are refused.
constexpr std::size_t kLargest = 8;

// One call on the joiner. Without abort it is a push whose answer must equal outcome; with abort
// set, the stream alone is used.
struct Step {
  std::uint16_t stream;
  std::uint32_t tsn;  // the TSN the part's message began with
  bool ordered;
  std::string part;
  bool last;
  Outcome outcome;
  bool abort = false;  // instead of a part: the library gave up on the stream's message in parts
};
// The fields between the stream and the flag only fill their places, since the loop does not read
// them for an abort.
Step abort_stream(std::uint16_t stream) { return Step{stream, 0, true, "", false, Outcome::Held, true}; }

using Gone = std::tuple<std::uint16_t, std::uint32_t, std::string>;  // stream, ppid, bytes

// What gone lists is what take_ready hands out. A part answered Alone is not repeated there, so a
// case made of such parts expects an empty list.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Gone> gone;
  // Bytes still kept after the last step. Zero demands that joined, refused and dropped messages
  // leave nothing counted; the one 5 is "other" on stream 2, which an abort of stream 1 must not
  // touch.
  std::size_t held_after = 0;
};

TEST(MessageJoiner, JoinsHoldsAndRefusesAsThePartsCome) {
  // The limit holds for each message, not for what a stream holds together: "first!", "next" and
  // "third" make 15 bytes on stream 1 and none is refused. There TSN 12 arrives whole but is Held,
  // not Alone, because TSN 10 is unfinished; the "!" that ends 10 lets all three go at once, in
  // TSN order.
  const Case cases[] = {
      {"a whole message in one part goes as that part",
       {{1, 10, true, "hello", true, Outcome::Alone}, {1, 11, false, "again", true, Outcome::Alone}},
       {}},
      {"a message in parts goes whole at its last part",
       {{1, 10, true, "ab", false, Outcome::Held},
        {1, 10, true, "cd", false, Outcome::Held},
        {1, 10, true, "e", true, Outcome::Held}},
       {{1, 10, "abcde"}}},
      {"an unordered message in parts goes whole at its last part",
       {{2, 20, false, "xy", false, Outcome::Held}, {2, 20, false, "z", true, Outcome::Held}},
       {{2, 20, "xyz"}}},
      {"streams' parts interleave and each goes whole",
       {{1, 10, true, "a1", false, Outcome::Held},
        {2, 30, true, "b1", false, Outcome::Held},
        {1, 10, true, "a2", true, Outcome::Held},
        {2, 30, true, "b2", true, Outcome::Held}},
       {{1, 10, "a1a2"}, {2, 30, "b1b2"}}},
      {"an ordered message waits for one begun ahead of it, and both go in their order",
       {{1, 10, true, "first", false, Outcome::Held},
        {1, 12, true, "next", true, Outcome::Held},
        {1, 14, true, "th", false, Outcome::Held},
        {1, 14, true, "ird", true, Outcome::Held},
        {1, 10, true, "!", true, Outcome::Held}},
       {{1, 10, "first!"}, {1, 12, "next"}, {1, 14, "third"}}},
      {"an unordered message passes an ordered one in parts on its stream",
       {{1, 10, true, "slow", false, Outcome::Held},
        {1, 11, false, "quick", true, Outcome::Alone},
        {1, 12, false, "qu", false, Outcome::Held},
        {1, 12, false, "ick", true, Outcome::Held},
        {1, 10, true, "er", true, Outcome::Held}},
       {{1, 12, "quick"}, {1, 10, "slower"}}},
      {"the limit itself is joined",
       {{1, 10, true, "1234", false, Outcome::Held},
        {1, 10, true, "5678", true, Outcome::Held},
        {1, 11, true, "12345678", true, Outcome::Alone}},
       {{1, 10, "12345678"}}},
      {"a message past the limit is refused where it passes it and dropped to its end",
       {{1, 10, true, "1234", false, Outcome::Held},
        {1, 10, true, "56789", false, Outcome::Refused},
        {1, 10, true, "more", false, Outcome::Dropped},
        {1, 10, true, "end", true, Outcome::Dropped},
        {1, 11, true, "after", true, Outcome::Alone}},
       {}},
      {"an unordered message past the limit is refused and dropped to its end",
       {{3, 10, false, "12345", false, Outcome::Held},
        {3, 10, false, "6789", true, Outcome::Refused},
        {3, 11, false, "123456789", true, Outcome::Refused},
        {3, 12, false, "123456789", false, Outcome::Refused},
        {3, 12, false, "x", true, Outcome::Dropped}},
       {}},
      {"a refused message lets the ones behind it go",
       {{1, 10, true, "1234", false, Outcome::Held},
        {1, 12, true, "behind", true, Outcome::Held},
        {1, 10, true, "56789", false, Outcome::Refused},
        {1, 10, true, "x", true, Outcome::Dropped}},
       {{1, 12, "behind"}}},
      {"a whole part past the limit is refused and nothing is kept of it",
       {{1, 10, true, "123456789", true, Outcome::Refused}, {1, 10, true, "ok", true, Outcome::Alone}},
       {}},
      {"an aborted message goes and what waited behind it is ready",
       {{1, 10, true, "gone", false, Outcome::Held},
        {1, 12, true, "kept", true, Outcome::Held},
        {2, 20, true, "other", false, Outcome::Held},
        abort_stream(1),
        {1, 14, true, "new", true, Outcome::Alone}},
       {{1, 12, "kept"}},
       5},
      {"an abort ends the dropping of a refused message",
       {{1, 10, true, "123456789", false, Outcome::Refused},
        abort_stream(1),
        {1, 10, true, "ok", true, Outcome::Alone}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new joiner for each case, so that parts held or a message being dropped in one case cannot
    // change the answers of the next.
    MessageJoiner joiner(kLargest);
    std::vector<Gone> gone;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.abort) {
        // An abort gives no answer to check. Its effect shows in what take_ready returns right
        // after it and in the outcome of the following pushes.
        joiner.abort(s.stream);
      } else {
        // These bytes live for this step only, so a message finished in a later step cannot lean
        // on them.
        const std::vector<std::uint8_t> part(s.part.begin(), s.part.end());
        // The PPID names the message (its first TSN), so that a part joined to the wrong one shows.
        EXPECT_EQ(joiner.push(s.stream, s.tsn, s.ordered, s.tsn, part, s.last), s.outcome);
      }
      // Emptied after every step, aborts included, because an abort can also make messages ready:
      // "kept" goes once the unfinished "gone" ahead of it is given up.
      for (auto& w : joiner.take_ready())
        gone.emplace_back(w.stream, w.ppid, std::string(w.bytes.begin(), w.bytes.end()));
    }
    // Comparing the whole list catches a missing or extra message, a wrong order and a PPID taken
    // from another message.
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(joiner.held_bytes(), c.held_after);
  }
}

}  // namespace
}  // namespace velmar::remote_control::sctp
