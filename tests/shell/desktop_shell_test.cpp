/*
 * Runs the desktop shell with real windows and web views and checks it from two sides: through the
 * shell object's methods and through JavaScript run inside a page. Most tests call make_shell,
 * wait for a page to be ready, then send scripts with page(), whose result is JSON text, so a
 * returned string arrives in quotes. What happens in its own time is awaited with pump_until,
 * while pump_for gives something unwanted the time to show itself. Bridge commands go through
 * call(), which turns a refusal into an ordinary result.
 */
#include "shell/desktop_shell.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own books (GCC ships no header for this part of it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "shell/frame_scheme.hpp"
#include "testing/shell_fixture.hpp"

namespace velmar::shell {
namespace {

using testing::pump_until;

class DesktopShellTest : public testing::ShellFixture {};

// The sizes of assets/icons, which the icon theme installs.
const std::vector<int> kIconSizes{32, 48, 128, 256, 512};

// The body runs in the page: the result of a bridge call as "ok:<json>" or "refused:<error>".
std::string call(std::string_view command, std::string_view args = "{}") {
  // The arguments are spliced in as JavaScript source, so callers may write {name:'x'} without
  // quoting the key. The command stands between single quotes and must not contain one. Because
  // the catch returns a string, page() succeeds for a refused command too, and only the prefix
  // tells the two apart.
  return "try { return 'ok:' + JSON.stringify(await window.__app.invoke('" + std::string(command) + "', " +
         std::string(args) + ")); } catch (e) { return 'refused:' + JSON.stringify(e); }";
}

TEST_F(DesktopShellTest, WindowsAreCreatedAsTheManifestSays) {
  make_shell();
  auto main = shell->window_state("main");
  auto approval = shell->window_state("connection-approval");
  // Both states are dereferenced below, so a missing window ends the test here.
  ASSERT_TRUE(main && approval);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->skip_taskbar);
  EXPECT_TRUE(main->resizable);
  EXPECT_FALSE(main->decorated);
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(1330, 830));
  EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(900, 600));
  EXPECT_FALSE(approval->visible);
  EXPECT_TRUE(approval->skip_taskbar);
  EXPECT_TRUE(approval->keep_above);
  EXPECT_FALSE(approval->resizable);
  EXPECT_EQ(std::pair(approval->width, approval->height), std::pair(360, 520));
  // Each window carries its picture at every size from the start, shown or not.
  EXPECT_EQ(main->icon_widths, kIconSizes);
  EXPECT_EQ(approval->icon_widths, kIconSizes);
}

TEST_F(DesktopShellTest, TheWebViewCacheLivesInTheCacheFolder) {
  // What an older build left among the user's data goes.
  std::filesystem::create_directories(data.path() / "webview-cache" / "WebKitCache");
  // Starts only after the old folder has been planted; otherwise the check that it is gone would
  // pass without the shell doing anything.
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "webview-cache"));
  // The web engine creates its folder in its own time, so this is waited for, whereas the removal
  // must be done by the time the page is ready.
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(data.path() / "cache" / "WebKitCache"); }));
}

TEST_F(DesktopShellTest, ShellCommandsAreJudgedByTheNativeLabelOfTheCallingWindow) {
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  // Three labels that resemble permitted ones. The table below shows that remote-session-pending-x
  // may show itself while remote-session may not, so the label has to fit more closely than by its
  // first words.
  for (const char* label : {"remote-session-pending-x", "remote-session", "main2"}) {
    auto made = page("main", call("plugin:webview|create_webview_window",
                                  std::string("{label:'") + label + "', options:{url:'index.html', visible:false}}"));
    ASSERT_TRUE(made && made->starts_with("\"ok:")) << label << " " << made.value_or(made.error());
  }
  // main2 is left out because no script runs in it here; connection-approval is there from the
  // shell's start.
  for (const char* label : {"connection-approval", "remote-session-pending-x", "remote-session"}) {
    ASSERT_TRUE(wait_page_ready(label)) << label;
  }
  // A row is judged by the prefix of the answer alone, so every kind of error counts as not
  // allowed, an unknown command included. The opener rows repeat a command with different
  // arguments: /tmp opens and /etc/passwd does not, so the argument takes part in the decision as
  // well as the window.
  struct Case {
    std::string label, command, args;
    bool allowed;
  } cases[] = {
      {"main", "plugin:window|show", "{}", true},
      {"connection-approval", "plugin:window|show", "{}", true},
      {"remote-session-pending-x", "plugin:window|show", "{}", true},
      {"remote-session", "plugin:window|show", "{}", false},
      {"main", "plugin:window|set_title", "{title:'x'}", false},
      {"main", "plugin:webview|create_webview", "{}", false},
      {"main", "plugin:autostart|enable", "{}", false},
      {"main", "plugin:opener|open_url", "{url:'file:///etc/passwd'}", false},
      {"main", "plugin:opener|open_url", "{url:'https://127.0.0.1/x'}", true},
      {"main", "plugin:opener|open_path", "{path:'/tmp'}", true},
      {"main", "plugin:opener|open_path", "{path:'/etc/passwd'}", false},
      {"main", "plugin:app|version", "{}", true},
      {"remote-session", "greet", "{name:'x'}", true},  // application commands stand outside the table
      {"main", "no_such_command", "{}", false},
  };
  for (const auto& c : cases) {
    auto r = page(c.label, call(c.command, c.args));
    ASSERT_TRUE(r) << c.label << " " << c.command << ": " << r.error();
    // The leading quote belongs to the JSON string that page() returns around the text built by
    // call().
    EXPECT_EQ(r->starts_with("\"ok:"), c.allowed) << c.label << " " << c.command << ": " << *r;
  }
  // Quoted twice: JSON.stringify in call() quotes the greeting, then page() quotes the whole
  // string, which puts a backslash before the inner quotes. The characters outside ASCII must
  // survive the way in and out.
  EXPECT_EQ(*page("main", call("greet", "{name:'世界'}")), R"("ok:\"Hello, 世界! 来自 C++ 核心的问候!\"")");
  EXPECT_EQ(*page("main", call("plugin:app|version")), "\"ok:\\\"" + std::string(kAppVersion) + "\\\"\"");
  EXPECT_NE(page("main", call("greet", "{name:''}"))->find("INVALID_INPUT"), std::string::npos);
}

TEST_F(DesktopShellTest, MessagesWithAWrongTokenAndForeignNavigationAreRefused) {
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  // Posts straight to the native handler instead of going through window.__app, so that the script
  // can choose its own token. The refusal comes back as a normal reply with ok false and not as a
  // rejected promise, which is why it can be parsed here.
  auto forged = page("main",
                     "const raw = await window.webkit.messageHandlers.app.postMessage("
                     "JSON.stringify({t:'forged', cmd:'greet', args:{name:'x'}})); return JSON.parse(raw);");
  ASSERT_TRUE(forged);
  EXPECT_NE(forged->find("\"ok\":false"), std::string::npos) << *forged;
  // The script's result is not checked, since it only starts the navigation. The pause that
  // follows gives a navigation that was let through time to change the origin read afterwards.
  page("main", "location.href = 'https://127.0.0.1:9/elsewhere'; return 1;");
  testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(*page("main", "return location.origin;"), R"("app://localhost")");
}

TEST_F(DesktopShellTest, AnEventSentBeforeThePageIsReadyArrives) {
  make_shell();
  // Sent at once: the page has not loaded, let alone listened. Without an accepted agreement
  // the page shows the agreement, which quits on a close request.
  shell->emit_to("main", "app://close-requested", nullptr);
  // This wait includes the page's whole start, hence its own limit.
  ASSERT_TRUE(pump_until([&] { return shell->requested_exit().has_value(); }, testing::kPageStartLimit));
  EXPECT_EQ(*shell->requested_exit(), 0);
}

TEST_F(DesktopShellTest, EventsReachThePagesListenersAsTheyWereSentAfterEachListenAndRemoval) {
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  // The array is turned into text in the page and quoted again by page(). An empty one therefore
  // reads as [] within quotes, and getting the values back takes two parses.
  const std::string seen = "return JSON.stringify(window.__got);";
  page(
      "main",
      "window.__got = []; window.__off = window.__app.listen('remote-session://snapshot', (p) => window.__got.push(p));"
      "return 1;");
  // The listen reaches the core before anything the page sends after it.
  page("main", call("plugin:window|is_visible"));
  // Holds what easily breaks when text is placed inside a script: quotes, a closing script tag and
  // the line separator U+2028, along with a null and a nested array. It must come back equal and
  // as the only element.
  const auto payload = support::Json::parse(R"({"deviceName":"A \"B\" </script>\u2028","fps":null,"n":[1,2]})");
  shell->emit_all("remote-session://snapshot", payload);
  ASSERT_TRUE(pump_until([&] { return page("main", seen).value_or("") != R"("[]")"; }));
  EXPECT_EQ(support::Json::parse(support::Json::parse(*page("main", seen)).get<std::string>()),
            support::Json::array({payload}));
  // Removed, then listened again: events come again.
  page("main",
       "window.__off(); window.__got = []; window.__app.listen('remote-session://snapshot', (p) => "
       "window.__got.push(p));"
       "return 1;");
  page("main", call("plugin:window|is_visible"));
  shell->emit_all("remote-session://snapshot", support::Json(7));
  // Exactly one 7 is wanted. A listener that survived __off would push into the same array and
  // make it [7,7].
  ASSERT_TRUE(pump_until([&] { return page("main", seen).value_or("") == R"("[7]")"; }));
}

// Bytes the process holds from the heap right now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer replaces malloc, so the C library's own counters would not see these
  // allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  // Large blocks are mapped on their own and appear only in hblkhd, so it is added to the bytes in
  // use in the arenas. The fields of mallinfo2 are size_t and do not wrap at the int range as
  // those of mallinfo do.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST_F(DesktopShellTest, DeliveredEventsLeaveNothingBehindInTheCore) {
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  page("main", "window.__n = 0; window.__app.listen('app://heap-probe', () => window.__n++); return 1;");
  // The page says it is ready only once its first content has loaded, which on a busy machine
  // came after the first round: until then the shell keeps only the last 256 events. Said here,
  // every event of the rounds is delivered at once.
  page("main", "return window.__app.ready().then(() => 1);");
  page("main", call("plugin:window|is_visible"));
  // A session sends notices of this size several times a second for hours.
  const support::Json payload = {{"sessionId", "ctl-1"}, {"note", std::string(2048, 'x')}};
  constexpr int kRound = 2000;
  int sent = 0;
  // The page's counter is never set back, so the target grows with each round: 2000 after the
  // first, 4000 after the second. Waiting for the full count matters for the measurement, because
  // events still on their way would be counted as memory held.
  auto round = [&] {
    for (int i = 0; i < kRound; ++i) shell->emit_all("app://heap-probe", payload);
    sent += kRound;
    const std::string want = "\"" + std::to_string(sent) + "\"";
    std::string got;
    return pump_until([&] { return (got = page("main", "return String(window.__n);").value_or("")) == want; })
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << "the page counted " << got << " of " << sent;
  };
  // The first round pays for what is made once (the page's compiled function, the view's buffers).
  ASSERT_TRUE(round());
  // Measured between the rounds, so the growth covers the second round alone.
  const std::size_t before = heap_in_use();
  ASSERT_TRUE(round());
  const std::size_t after = heap_in_use();
  const std::size_t bytes_sent = std::size_t(kRound) * payload.dump().size();
  // The sizes are unsigned, so a heap that shrank is taken as no growth instead of wrapping to a
  // huge number. One payload is 2079 bytes as text, a round about 4.16 million, and the limit a
  // quarter of that, 1,039,500. Keeping even one copy of each event would go far past it, while
  // ordinary variation of the heap has room.
  EXPECT_LT(after > before ? after - before : 0, bytes_sent / 4) << "held after " << kRound << " events";
}

TEST_F(DesktopShellTest, ThePagesOwnDownloadsAreSavedUnderTheirBaseNameWithoutOverwriting) {
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  const auto dir = data.path() / "Downloads";
  const std::string csv = R"(\ufeff"时间"\r\n)";  // JavaScript escapes
  // Clicks a temporary link to an object URL. The suggested name tries to climb two folders up,
  // and only its last part, r.csv, may be used.
  const std::string script =
      "const a = document.createElement('a');"
      "a.href = URL.createObjectURL(new Blob(['" +
      csv +
      "'], {type: 'text/csv;charset=utf-8'}));"
      "a.download = '../../r.csv'; document.body.appendChild(a); a.click(); a.remove(); return 1;";
  // The same text as UTF-8 bytes: the byte order mark becomes EF BB BF, each of the two characters
  // takes three bytes, and the line still ends in CR LF.
  const std::string expected = "\xEF\xBB\xBF\"\xE6\x97\xB6\xE9\x97\xB4\"\r\n";
  // A file that does not exist yet reads as an empty string, so the waits below can poll from the
  // start, and a half-written file simply does not match yet. Binary mode keeps the bytes as they
  // are.
  auto content = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(page("main", script));
  ASSERT_TRUE(pump_until([&] { return content(dir / "r.csv") == expected; }));
  // The same name a second time: r.csv is taken, so this one has to land in r (1).csv.
  ASSERT_TRUE(page("main", script));
  ASSERT_TRUE(pump_until([&] { return content(dir / "r (1).csv") == expected; }));
  EXPECT_EQ(content(dir / "r.csv"), expected);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "r.csv"));
  EXPECT_EQ(*page("main", "return location.origin;"), R"("app://localhost")") << "the object URL was saved, not shown";
}

TEST_F(DesktopShellTest, PagesMayWriteTheClipboardAndHearTheirWindowResize) {
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  // The copy command takes the current selection, so the text area must be in the document and
  // selected first. Its result only says that the page was allowed to copy; the clipboard is read
  // natively below to see that the text arrived.
  auto copied = page("main",
                     "const t = document.createElement('textarea'); t.value = '123 456 789';"
                     "document.body.appendChild(t); t.select(); const ok = document.execCommand('copy'); t.remove();"
                     "return ok;");
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, "true");
  EXPECT_EQ(testing::clipboard_text().value_or(""), "123 456 789");

  // Collects every size instead of the last one, since others may be reported before or after the
  // one asked for. The listener has to be there before the resize is requested.
  page("main",
       "window.__sizes = []; window.__app.listen('app://window-resized', (p) => window.__sizes.push(p)); return 1;");
  page("main", call("plugin:window|set_size", "{width: 1000, height: 700}"));
  ASSERT_TRUE(pump_until([&] {
    return page("main", "return window.__sizes.some((s) => s.width === 1000 && s.height === 700);").value_or("") ==
           "true";
  }));
}

TEST_F(DesktopShellTest, CloseRequestsOfTheConfiguredWindowsAreIntercepted) {
  make_shell();
  ASSERT_TRUE(wait_page_ready("main"));
  page("main", "window.__closes = 0; window.__app.listen('app://close-requested', () => window.__closes++); return 1;");
  // A window the manifest does not configure, to compare with main and connection-approval: its
  // close request destroys it.
  page("main", call("plugin:webview|create_webview_window", "{label:'main2', options:{url:'index.html'}}"));
  // Asked twice to show that the first request does not use up the interception. The page counts
  // both and the window stays visible.
  shell->request_close("main");
  shell->request_close("main");
  ASSERT_TRUE(pump_until([&] { return page("main", "return window.__closes;").value_or("") == "2"; }));
  EXPECT_TRUE(shell->window_state("main")->visible);

  // With a label in its arguments the command acts on that window and not on the one that calls.
  page("main", call("plugin:window|show", "{label:'connection-approval'}"));
  ASSERT_TRUE(pump_until([&] { return shell->window_state("connection-approval")->visible; }));
  // This window is hidden and kept, so it can be shown again. The state is read without pumping,
  // so the change must be complete when request_close returns.
  shell->request_close("connection-approval");
  EXPECT_FALSE(shell->window_state("connection-approval")->visible);
  EXPECT_TRUE(shell->has_window("connection-approval"));

  ASSERT_TRUE(shell->has_window("main2"));
  shell->request_close("main2");
  EXPECT_FALSE(shell->has_window("main2"));

  // A session window closes unless its page intercepts; while it does, the window stays and
  // only its own page hears of it (main's close goes to main alone, and the other way round).
  const std::string session = "remote-session-pending-c";
  // One counter for each of the two close events. Both run in the session page, so an event meant
  // for another window shows up as a wrong count.
  const std::string listen_both =
      "window.__closes = 0; window.__own = 0;"
      "window.__app.listen('app://close-requested', () => window.__closes++);"
      "window.__app.listen('app://window-close-requested', () => window.__own++); return 1;";
  // Called twice with the same label, which relies on the first window being gone after its close.
  auto open_session = [&] {
    page("main", call("plugin:webview|create_webview_window",
                      "{label:'" + session + "', options:{url:'index.html', visible:false}}"));
    ASSERT_TRUE(wait_page_ready(session));
    page(session, listen_both);
  };
  open_session();
  shell->request_close(session);
  EXPECT_FALSE(shell->has_window(session)) << "a page that did not ask (here the agreement) does not hold its window";

  open_session();
  // main still has its listener from above.
  page("main",
       "window.__closes = 0; window.__own = 0;"
       "window.__app.listen('app://window-close-requested', () => window.__own++); return 1;");
  // What follows depends on the interception being in place, so a refusal ends the test here. A
  // command without a result answers null.
  ASSERT_EQ(*page(session, call("plugin:window|intercept_close", "{value:true}")), R"("ok:null")");
  // Both requests go out before any waiting, so each page has the chance to receive the event that
  // belongs to the other.
  shell->request_close(session);
  shell->request_close("main");
  ASSERT_TRUE(pump_until([&] {
    return page(session, "return window.__own;").value_or("") == "1" &&
           page("main", "return window.__closes;").value_or("") == "1";
  }));
  EXPECT_TRUE(shell->has_window(session));
  // The wanted counts have arrived by now; this leaves a misdirected event time to arrive too
  // before the zeros are checked.
  testing::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(*page(session, "return window.__closes;"), "0") << "main's close reached a session window";
  EXPECT_EQ(*page("main", "return window.__own;"), "0");

  // A new document starts without the interception.
  page(session, "location.reload(); return 1;");
  // The old document can still answer just after the reload. Its __own is a number, so undefined
  // proves that the new document is answering, and only then does waiting for readiness concern
  // the right page.
  ASSERT_TRUE(
      pump_until([&] { return page(session, "return typeof window.__own;").value_or("") == R"("undefined")"; }));
  ASSERT_TRUE(wait_page_ready(session));
  shell->request_close(session);
  EXPECT_FALSE(shell->has_window(session));
}

TEST_F(DesktopShellTest, ShowMainWindowBringsItBackFromTheTray) {
  make_shell();
  // There is no wait for the page, because only the state of the native window is looked at.
  shell->minimize_to_tray();
  auto hidden = shell->window_state("main");
  EXPECT_FALSE(hidden->visible);
  EXPECT_TRUE(hidden->skip_taskbar);
  shell->show_main_window();
  auto shown = shell->window_state("main");
  EXPECT_TRUE(shown->visible);
  EXPECT_FALSE(shown->skip_taskbar);
  EXPECT_EQ(shown->icon_widths, kIconSizes);
}

// The application state's frame source over real stores.
class FrameState final : public services::ManagedState {
 public:
  // No sessions run in these tests, so there is nothing to stop and success is returned at once.
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override {
    co_return std::expected<void, std::string>{};
  }
  std::optional<std::vector<std::uint8_t>> controller_frame_record(std::string_view id, std::uint64_t after) override {
    // The shell:: prefix is needed: without it the name would find this member function first and
    // hide the free function.
    return shell::controller_frame_record(sessions, frames, {std::string(id), after});
  }
  // Takes no session id, so true says only that something newer may exist, perhaps for another
  // session. The record above gives the real answer.
  bool controller_frame_may_be_newer(std::uint64_t after) override { return frames.may_hold_newer(after); }
  remote_control::RemoteSessionStateStore sessions;
  remote_control::VideoFrameStore frames;
};

TEST_F(DesktopShellTest, FramesAreServedRawToSessionWindowsOnlyAndNeverCached) {
  make_shell();
  auto state = std::make_shared<FrameState>();
  // The session is entered in the snapshot store under its own id, since a record is looked up in
  // both the sessions and the frames.
  remote_control::StoredSnapshot stored;
  stored.snapshot.session_id = "ctl-1";
  (**state->sessions.snapshots().lock())["ctl-1"] = stored;
  // 32 by 16 pixels of 4 bytes, 2048 bytes in all. The 128 passed on publishing equals 32 * 4, the
  // bytes of one row.
  const std::vector<std::uint8_t> pixels(32 * 16 * 4, 0x40);
  auto notice = state->frames.publish_video_frame("ctl-1", 32, 16, 128, pixels);
  ASSERT_TRUE(notice);
  shell->manage_state(state);
  ASSERT_TRUE(wait_page_ready("main"));
  ASSERT_TRUE(page("main", call("plugin:webview|create_webview_window",
                                "{label:'remote-session-pending-f', options:{url:'index.html', visible:false}}")));
  ASSERT_TRUE(wait_page_ready("remote-session-pending-f"));
  ASSERT_TRUE(wait_page_ready("connection-approval"));
  // status, length, the trailer's magic and the no-store header, or the fetch error; `after`:
  // the sequence in the header, as the page sends it.
  auto fetch = [&](std::string_view label, std::string_view path, std::string_view after = {}) {
    // Without a sequence the header is left out altogether, so the address alone decides.
    const std::string init = after.empty() ? "" : ", { headers: { 'X-After-Sequence': '" + std::string(after) + "' } }";
    // The trailer is the last 24 bytes and its first four are the magic, hence the slice from -24
    // to -20. An empty body gives an empty string there, so an answer without a picture reads
    // [200,0,"","no-store"].
    return page(
        label,
        "try { const r = await fetch('" + std::string(path) + "'" + init +
            ");"
            "const b = new Uint8Array(await r.arrayBuffer());"
            "return [r.status, b.length, String.fromCharCode(...b.slice(-24, -20)), r.headers.get('cache-control')]; }"
            " catch (e) { return 'failed'; }");
  };
  auto got = fetch("remote-session-pending-f", "app://localhost/frame/ctl-1?afterSequence=0");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("[200,")) << *got;
  EXPECT_NE(got->find("\"CVF1\",\"no-store\"]"), std::string::npos) << *got;
  EXPECT_EQ(got->find("[200,0,"), std::string::npos) << *got;
  const auto newest = std::to_string(notice->sequence);
  // An empty want stands for a picture, recognised by its ending because the length is not fixed
  // here. The row with 0 in the address and the newest sequence in the header expects an empty
  // answer, so the header goes before the address. A sequence that is no number gets 403, unlike
  // an unknown session, which gets an empty 200.
  struct Case {
    std::string label, path, after, want;
  } cases[] = {
      // The sequence in the header, the address the same for every poll.
      {"remote-session-pending-f", "app://localhost/frame/ctl-1", "0", ""},
      {"remote-session-pending-f", "app://localhost/frame/ctl-1", std::to_string(notice->sequence - 1), ""},
      // Nothing newer, or not a controller session: an empty answer.
      {"remote-session-pending-f", "app://localhost/frame/ctl-1", newest, R"([200,0,"","no-store"])"},
      {"remote-session-pending-f", "app://localhost/frame/ctl-1?afterSequence=0", newest, R"([200,0,"","no-store"])"},
      {"remote-session-pending-f", "app://localhost/frame/ctl-1?afterSequence=" + newest, "",
       R"([200,0,"","no-store"])"},
      {"remote-session-pending-f", "app://localhost/frame/other", "0", R"([200,0,"","no-store"])"},
      {"remote-session-pending-f", "app://localhost/frame/ctl-1", "x", R"([403,0,"","no-store"])"},
      {"remote-session-pending-f", "app://localhost/frame/ctl-1?afterSequence=x", "", R"([403,0,"","no-store"])"},
      // Another window's page gets nothing at all.
      {"main", "app://localhost/frame/ctl-1", "0", R"([403,0,"","no-store"])"},
      {"connection-approval", "app://localhost/frame/ctl-1?afterSequence=0", "", R"([403,0,"","no-store"])"},
  };
  for (const auto& c : cases) {
    const auto got = fetch(c.label, c.path, c.after).value_or("no answer");
    if (c.want.empty()) {
      EXPECT_NE(got.find("\"CVF1\",\"no-store\"]"), std::string::npos) << c.label << " " << c.path << " " << c.after;
    } else {
      EXPECT_EQ(got, c.want) << c.label << " " << c.path << " " << c.after;
    }
  }
}

// A poll with nothing newer is held, not answered at once: the next picture announced answers
// it, a picture of another session leaves it waiting, and with a hold of minutes nothing else
// could answer it in time.
TEST_F(DesktopShellTest, AHeldFramePollIsAnsweredByTheNextPictureOfItsSession) {
  frame_hold = std::chrono::minutes(10);
  make_shell();
  auto state = std::make_shared<FrameState>();
  // ctl-2 is registered as well, so its picture below is a genuine one that still must not answer
  // the poll for ctl-1.
  for (const char* id : {"ctl-1", "ctl-2"}) {
    remote_control::StoredSnapshot stored;
    stored.snapshot.session_id = id;
    (**state->sessions.snapshots().lock())[id] = stored;
  }
  const std::vector<std::uint8_t> pixels(32 * 16 * 4, 0x40);
  auto first = state->frames.publish_video_frame("ctl-1", 32, 16, 128, pixels);
  ASSERT_TRUE(first);
  shell->manage_state(state);
  ASSERT_TRUE(wait_page_ready("main"));
  ASSERT_TRUE(page("main", call("plugin:webview|create_webview_window",
                                "{label:'remote-session-pending-h', options:{url:'index.html', visible:false}}")));
  ASSERT_TRUE(wait_page_ready("remote-session-pending-h"));
  // The fetch is not awaited: the script returns 1 at once and the answer lands in __got later,
  // since waiting here would last as long as the hold. The sequence is read as a little-endian
  // 32-bit number at 20 bytes from the end, right after the magic; an empty answer would store 0.
  ASSERT_TRUE(page("remote-session-pending-h",
                   "window.__got = null; fetch('/frame/ctl-1', { headers: { 'X-After-Sequence': '" +
                       std::to_string(first->sequence) +
                       "' } }).then(async (r) => { const b = new Uint8Array(await r.arrayBuffer());"
                       " window.__got = [r.status, b.length > 24 ? new DataView(b.buffer).getUint32(b.length - 20, "
                       "true) : 0]; }); return 1;"));
  auto got = [&] { return page("remote-session-pending-h", "return window.__got;").value_or("failed"); };
  // Publishes before it emits, because the poll woken by the notice reads the picture from the
  // store. Returns the new sequence, or 0 if publishing failed.
  auto announce = [&](const char* id) {
    auto n = state->frames.publish_video_frame(id, 32, 16, 128, pixels);
    EXPECT_TRUE(n);
    EXPECT_TRUE(shell->emit_all(remote_control::kVideoFrameAvailableEvent, support::Json::parse(notice_json(*n))));
    return n ? n->sequence : 0;
  };
  testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(got(), "null") << "answered before any picture";
  announce("ctl-2");
  testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(got(), "null") << "another session's picture answered it";
  // The answer must carry the sequence of this picture, which shows that the poll received the new
  // one and neither an empty body nor the first picture.
  const auto sequence = announce("ctl-1");
  EXPECT_TRUE(pump_until([&] { return got() == "[200," + std::to_string(sequence) + "]"; })) << got();
}

}  // namespace
}  // namespace velmar::shell
