#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace velmar::shell {
namespace {

TEST(Bridge, MessagesNeedThisWindowsTokenAndAWellFormedBody) {
  struct Case {
    std::string raw;
    std::optional<BridgeRefusal> refusal;
    BridgeMessage::Kind kind = BridgeMessage::Kind::Invoke;
  } cases[] = {
      {R"({"t":"tok","cmd":"greet","args":{"name":"x"}})", std::nullopt},
      {R"({"t":"tok","cmd":"greet"})", std::nullopt},
      {R"({"t":"tok","ready":true})", std::nullopt, BridgeMessage::Kind::Ready},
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
  EXPECT_FALSE(events.offer("a"));
  EXPECT_FALSE(events.offer("b"));
  auto waiting = events.mark_ready();
  EXPECT_EQ(waiting, (std::deque<std::string>{"a", "b"}));
  EXPECT_TRUE(events.offer("c"));
  // A new document waits again; what was queued for it stays.
  events.reset();
  for (std::size_t i = 0; i < kMaxQueuedEvents + 5; ++i) events.offer(std::to_string(i));
  EXPECT_EQ(events.queued(), kMaxQueuedEvents);
  EXPECT_EQ(events.mark_ready().front(), "5");
}

TEST(Bridge, ScriptCarriesTokenAndLabelAndEventsSpliceJson) {
  const auto token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  const auto script = bridge_script(token, "main\"x");
  EXPECT_NE(script.find("\"" + token + "\""), std::string::npos);
  EXPECT_NE(script.find(R"(const label = "main\"x";)"), std::string::npos);
  EXPECT_EQ(event_script("app://close-requested", nullptr),
            R"(window.__app&&window.__app._emit("app://close-requested",null))");
  EXPECT_EQ(bridge_reply(false, "x"), R"({"ok":false,"error":"x"})");
}

}  // namespace
}  // namespace velmar::shell
