/*
 * Checks the message bridge between a page and the shell without opening a window. Raw JSON goes
 * through parse_bridge_message, which yields a message with a kind or a BridgeRefusal.
 * PendingEvents holds events back until mark_ready and then lets through only those the page
 * listens to. The script, token, event and reply builders are compared as plain values or text.
 * Each test makes its own objects, so none depends on another having run.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace velmar::shell {
namespace {

TEST(Bridge, MessagesNeedThisWindowsTokenAndAWellFormedBody) {
  // A missing token is refused as WrongToken, just like a differing one. A repeated key is
  // Malformed even when both copies hold the right token, and the event name is tried one byte
  // past its limit.
  struct Case {
    std::string raw;
    // Empty means the message must parse. The kind is compared only then, so refused rows leave it
    // at its default.
    std::optional<BridgeRefusal> refusal;
    BridgeMessage::Kind kind = BridgeMessage::Kind::Invoke;
  } cases[] = {
      {R"({"t":"tok","cmd":"greet","args":{"name":"x"}})", std::nullopt},
      {R"({"t":"tok","cmd":"greet"})", std::nullopt},
      {R"({"t":"tok","ready":true})", std::nullopt, BridgeMessage::Kind::Ready},
      {R"({"t":"tok","listen":"remote-session://snapshot","on":true})", std::nullopt, BridgeMessage::Kind::Listen},
      {R"({"t":"tok","listen":"remote-session://snapshot","on":false})", std::nullopt, BridgeMessage::Kind::Listen},
      {R"({"t":"tok","listen":"remote-session://snapshot"})", BridgeRefusal::Malformed},
      {R"({"t":"tok","listen":7,"on":true})", BridgeRefusal::Malformed},
      {R"({"t":"tok","listen":"","on":true})", BridgeRefusal::Malformed},
      {R"({"t":"tok","listen":")" + std::string(kMaxEventNameBytes + 1, 'e') + R"(","on":true})",
       BridgeRefusal::Malformed},
      {R"({"t":"other","listen":"x","on":true})", BridgeRefusal::WrongToken},
      {R"({"t":"other","cmd":"greet"})", BridgeRefusal::WrongToken},
      {R"({"cmd":"greet"})", BridgeRefusal::WrongToken},
      {R"({"t":"tok","cmd":7})", BridgeRefusal::Malformed},
      {R"({"t":"tok","cmd":"greet","args":[]})", BridgeRefusal::Malformed},
      {R"({"t":"tok","ready":false})", BridgeRefusal::Malformed},
      {R"({"t":"tok","t":"tok","cmd":"greet"})", BridgeRefusal::Malformed},
      {"not json", BridgeRefusal::Malformed},
  };
  for (const auto& c : cases) {
    auto m = parse_bridge_message(c.raw, "tok");
    if (c.refusal) {
      // Stops the test before error() is read from a result that holds a message.
      ASSERT_FALSE(m) << c.raw;
      EXPECT_EQ(m.error(), *c.refusal) << c.raw;
    } else {
      ASSERT_TRUE(m) << c.raw;
      EXPECT_EQ(m->kind, c.kind);
    }
  }
}

TEST(Bridge, EventsWaitUntilThePageIsReadyAndTheQueueIsBounded) {
  PendingEvents events;
  events.listen("e", true);
  // True means the event may go to the page at once. False means it waits, or, once the page is
  // ready, that the page does not listen to it.
  EXPECT_FALSE(events.offer({"e", "1"}));
  EXPECT_FALSE(events.offer({"e", "2"}));
  auto waiting = events.mark_ready();
  EXPECT_EQ(waiting, (std::deque<PageEvent>{{"e", "1"}, {"e", "2"}}));
  EXPECT_TRUE(events.offer({"e", "3"}));
  // A new document waits again; what was queued for it stays.
  events.reset();
  events.listen("e", true);
  // Five more than fit are offered, numbered from 0. The oldest make room, so 0 to 4 are dropped
  // and 5 is at the front.
  for (std::size_t i = 0; i < kMaxQueuedEvents + 5; ++i) events.offer({"e", std::to_string(i)});
  EXPECT_EQ(events.queued(), kMaxQueuedEvents);
  EXPECT_EQ(events.mark_ready().front().payload, "5");
}

TEST(Bridge, AWindowGetsOnlyTheEventsItsPageListensTo) {
  PendingEvents events;
  // Before the page is ready every event waits; at ready only the listened ones come out.
  events.listen("remote-session://snapshot", true);
  events.offer({"remote-session://active-sessions", "[]"});
  events.offer({"remote-session://snapshot", "{}"});
  EXPECT_EQ(events.mark_ready(), (std::deque<PageEvent>{{"remote-session://snapshot", "{}"}}));
  EXPECT_TRUE(events.offer({"remote-session://snapshot", "{}"}));
  EXPECT_FALSE(events.offer({"remote-session://active-sessions", "[]"}));
  events.listen("remote-session://active-sessions", true);
  EXPECT_TRUE(events.offer({"remote-session://active-sessions", "[]"}));
  events.listen("remote-session://snapshot", false);
  EXPECT_FALSE(events.offer({"remote-session://snapshot", "{}"}));
  // A new document listens to nothing until it says so.
  events.reset();
  // Ready again on purpose: the false below then comes from the cleared listeners and not from
  // waiting.
  events.mark_ready();
  EXPECT_FALSE(events.offer({"remote-session://active-sessions", "[]"}));
}

TEST(Bridge, ScriptCarriesTokenAndLabelAndEventsSpliceJson) {
  const auto token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  // The quote inside the label shows that it is escaped before it becomes script source.
  const auto script = bridge_script(token, "main\"x");
  EXPECT_NE(script.find("\"" + token + "\""), std::string::npos);
  EXPECT_NE(script.find(R"(const label = "main\"x";)"), std::string::npos);
  // Every event goes through the same source; the payload travels as JSON text.
  EXPECT_EQ(page_event("app://close-requested", nullptr), (PageEvent{"app://close-requested", "null"}));
  EXPECT_NE(script.find("JSON.parse(payload)"), std::string::npos);
  EXPECT_EQ(bridge_reply(false, "x"), R"({"ok":false,"error":"x"})");
}

}  // namespace
}  // namespace velmar::shell
