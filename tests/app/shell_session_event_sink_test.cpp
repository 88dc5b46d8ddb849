/*
 * Sends session snapshots through the emitter and the shell's event sink, then compares what
 * arrives with the core's own serialized text. The sink checks the event name before anything
 * reaches a window. A snapshot event carries the snapshot passed in, while the active-session list
 * is drawn from the store, so the tests store their snapshots before they emit. A recording app
 * shows names, order and payloads; a real shell shows what the pages themselves receive.
 */
#include "app/shell_session_event_sink.hpp"

#include <gtest/gtest.h>

#include "testing/recording_app.hpp"
#include "testing/shell_fixture.hpp"

namespace velmar::app {
namespace {

using remote_control::RemoteSessionPhase;
using remote_control::RemoteSessionSnapshot;
using remote_control::RemoteSessionStateStore;
using remote_control::SessionEventEmitter;
using remote_control::StoredSnapshot;

// Stores the snapshot under its id, replacing one with the same id, and returns a copy for the
// test to emit and compare. The store is const here, but its map is reached through the lock and
// can be changed.
RemoteSessionSnapshot stored_snapshot(const RemoteSessionStateStore& store, std::string id, RemoteSessionPhase phase) {
  RemoteSessionSnapshot s;
  s.session_id = id;
  s.phase = phase;
  s.grant_version = 3;
  s.displays = {{1, "主显示器", 1920, 1080, true}};
  s.device_name = "书房电脑";
  s.platform = "linux";
  (**store.snapshots().lock())[id] = StoredSnapshot{s, {}};
  return s;
}

TEST(ShellSessionEventSink, EventNames) {
  testing::RecordingApp app;
  ShellSessionEventSink handle(app);
  for (const char* good : {"remote-session://snapshot", "remote-session://active-sessions", "a_b:C-9/x"}) {
    EXPECT_TRUE(handle.emit_to_all_windows(good, nullptr)) << good;
  }
  // Covers the empty name, a space, non-ASCII letters, a dot and a quote. The accepted names above
  // use letters, digits, hyphen, underscore, colon and slash.
  for (const char* bad : {"", "remote session", "事件", "a.b", "x'y"}) {
    auto sent = handle.emit_to_all_windows(bad, nullptr);
    ASSERT_FALSE(sent) << bad;
    EXPECT_EQ(sent.error(), "事件名称无效: " + std::string(bad));
  }
  EXPECT_EQ(app.events().size(), 3u) << "a refused name reaches no window";
}

TEST(ShellSessionEventSink, SessionEventsReachTheShell) {
  testing::RecordingApp app;
  RemoteSessionStateStore store;
  const auto live = stored_snapshot(store, "live", RemoteSessionPhase::Connected);
  // Closed, so it must stay out of the active list: two sessions are stored and one is expected.
  stored_snapshot(store, "ended", RemoteSessionPhase::Closed);
  SessionEventEmitter emitter(make_session_event_sink(app), store);
  remote_control::publish_snapshot_event(emitter, live);

  EXPECT_EQ(app.ops(),
            (std::vector<std::string>{"emit remote-session://snapshot", "emit remote-session://active-sessions"}));
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  // Compared as text, so a change in key order or number format on the way would fail too.
  EXPECT_EQ(events[0].second.dump(), remote_control::serialize_remote_session_snapshot(live));
  ASSERT_EQ(events[1].second.size(), 1u);
  EXPECT_EQ(events[1].second[0].dump(), remote_control::serialize_remote_session_snapshot(live));
}

class ShellApplicationHandleShell : public testing::ShellFixture {};

// The real shell: both windows' pages hear the snapshot and the list, each as the core wrote it.
TEST_F(ShellApplicationHandleShell, EveryWindowHearsTheSnapshot) {
  make_shell();
  const std::vector<std::string> labels = {"main", "connection-approval"};
  // Both pages have to be listening before anything is emitted. Each keeps what it hears in
  // arrival order, marked "one" or "all"; the returned 1 only confirms that the script ran.
  for (const auto& label : labels) {
    ASSERT_TRUE(wait_page_ready(label)) << label;
    ASSERT_TRUE(
        page(label,
             "window.__heard = [];"
             "window.__app.listen('remote-session://snapshot', (p) => window.__heard.push('one ' + JSON.stringify(p)));"
             "window.__app.listen('remote-session://active-sessions', (p) => window.__heard.push('all ' + "
             "JSON.stringify(p)));"
             "return 1;"));
  }
  RemoteSessionStateStore store;
  // Connecting is not yet Connected, but the session is expected in the active list all the same.
  const auto live = stored_snapshot(store, "live", RemoteSessionPhase::Connecting);
  SessionEventEmitter emitter(make_session_event_sink(*shell), store);
  ASSERT_TRUE(emitter.emit_session_events(live));

  const std::string text = remote_control::serialize_remote_session_snapshot(live);
  // The list holds one session, so its text is the snapshot's text in square brackets. The outer
  // array matches window.__heard with the snapshot first.
  const auto expected = support::Json::array({"one " + text, "all [" + text + "]"}).dump();
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    // Delivery to the pages takes time, so the array is polled. A page that gives no answer counts
    // as an empty string and is asked again.
    EXPECT_TRUE(testing::pump_until([&] { return page(label, "return window.__heard;").value_or("") == expected; }))
        << page(label, "return window.__heard;").value_or("(no answer)");
  }
}

}  // namespace
}  // namespace velmar::app
