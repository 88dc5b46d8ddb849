// The joining of the pieces older builds send, one channel's arrivals at a time.
#include "remote_control/transport/transport_fragments.hpp"

#include <gtest/gtest.h>

namespace velmar::remote_control {
namespace {

// Copies the bytes, so a temporary such as the string from fragment_header may be passed in.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(TransportFragments, WhatGoesOutInPieces) {
  // Empty and large messages go whole.
  EXPECT_FALSE(needs_fragments(true, {}));
  EXPECT_FALSE(needs_fragments(false, {}));
  EXPECT_FALSE(needs_fragments(false, filled(1, 1)));
  // Size alone does not call for pieces: 262144 bytes go whole, as binary here and as text below.
  EXPECT_FALSE(needs_fragments(false, filled(262144, 1)));
  EXPECT_FALSE(needs_fragments(true, filled(262144, 'a')));
  EXPECT_FALSE(needs_fragments(true, bytes_of("{\"type\":\"HELLO\"}")));
  // A text that itself begins like a header has to go in pieces, or the other side would read it
  // as one. The literal is split after \x1E because the F that follows is a hex digit and would
  // become part of the escape.
  EXPECT_TRUE(needs_fragments(true, bytes_of("\x1E"
                                             "FRAGMENTED anything")));
  EXPECT_FALSE(needs_fragments(false, bytes_of("\x1E"
                                               "FRAGMENTED anything")));  // binary is never read as a header
  EXPECT_EQ(fragment_header(true, 133120),
            "\x1E"
            "FRAGMENTED text 133120");
  EXPECT_EQ(fragment_header(false, 70000),
            "\x1E"
            "FRAGMENTED binary 70000");
}

TEST(TransportFragments, PiecesJoinIntoTheAnnouncedMessage) {
  FragmentAssembler a(200000);
  // A header is accepted but completes nothing yet: the result holds a value, and that value is an
  // empty optional.
  EXPECT_EQ(a.push(true, bytes_of(fragment_header(true, 70000))).value(), std::nullopt);
  EXPECT_EQ(a.push(false, filled(kDataChannelPieceBytes, 'x')).value(), std::nullopt);
  // Exactly the bytes still due. Reaching the announced 70000 is what completes the message; no
  // end mark follows. The pieces travel as binary, so is_text can only come from the header.
  auto whole = a.push(false, filled(70000 - kDataChannelPieceBytes, 'y')).value();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->is_text);
  // Must hold before front() and back(), which are undefined on an empty vector.
  ASSERT_EQ(whole->payload.size(), 70000u);
  EXPECT_EQ(whole->payload.front(), 'x');
  EXPECT_EQ(whole->payload.back(), 'y');
  // An empty message is its header alone.
  auto empty = a.push(true, bytes_of(fragment_header(false, 0))).value();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->is_text);
  EXPECT_TRUE(empty->payload.empty());
  // Afterwards ordinary messages pass as they are.
  auto plain = a.push(true, bytes_of("{}")).value();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload, bytes_of("{}"));
}

// Each row: what arrives, in order; the last arrival's outcome.
TEST(TransportFragments, BrokenSequencesAreReportedAndDropped) {
  struct Arrival {
    bool text;
    std::vector<std::uint8_t> bytes;
  };
  struct Row {
    const char* name;
    std::vector<Arrival> arrivals;
    bool error;  // else: the last arrival is delivered as it is
  };
  const std::string h = fragment_header(false, 100);
  // Only a well-formed header starts a joining, and only then can an arrival be an error: 101
  // bytes where 100 were announced, or 1001 announced against a limit of 1000, refused at the
  // header itself. A text that merely resembles a header is delivered as an ordinary message.
  const Row rows[] = {
      {"a text where a piece is due", {{true, bytes_of(h)}, {true, bytes_of("{}")}}, true},
      {"an empty piece", {{true, bytes_of(h)}, {false, {}}}, true},
      {"a piece beyond the announced length", {{true, bytes_of(h)}, {false, filled(101, 1)}}, true},
      {"a header above the limit", {{true, bytes_of(fragment_header(false, 1001))}}, true},
      {"a header without a kind",
       {{true, bytes_of("\x1E"
                        "FRAGMENTED 100")}},
       false},
      {"a header with a leading zero",
       {{true, bytes_of("\x1E"
                        "FRAGMENTED text 0100")}},
       false},
      {"a header with trailing text",
       {{true, bytes_of("\x1E"
                        "FRAGMENTED text 100 ")}},
       false},
      {"a header sent as binary", {{false, bytes_of(h)}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FragmentAssembler a(1000);
    std::expected<std::optional<FragmentAssembler::Whole>, std::string> last;
    // Each arrival overwrites the outcome before it, so only the last one is judged.
    for (const auto& arrival : row.arrivals) last = a.push(arrival.text, arrival.bytes);
    if (row.error) {
      EXPECT_FALSE(last.has_value());
    } else {
      // Both layers are checked, no error and a message present, because the next line
      // dereferences both.
      ASSERT_TRUE(last.has_value() && *last);
      EXPECT_EQ((*last)->payload, row.arrivals.back().bytes);
    }
    // Whatever happened, the next ordinary message gets through.
    auto next = a.push(true, bytes_of("{}"));
    // After a broken sequence this also proves that the begun message was forgotten: an assembler
    // still waiting for its 100 bytes would refuse this text as well.
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_EQ((*next)->payload, bytes_of("{}"));
  }
}

}  // namespace
}  // namespace velmar::remote_control
