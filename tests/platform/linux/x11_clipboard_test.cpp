// The X CLIPBOARD backend on private Xvfb servers: two of our clients as owner and requestor,
// and a plain X client for the parts no backend client plays (an owner that never answers or
// refuses, a requestor asking for other targets).
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/system_clipboard.hpp"
#include "support/async.hpp"
#include "testing/xvfb.hpp"

namespace velmar::platform {
namespace {

using namespace std::chrono_literals;
using support::Awaitable;

class PlainClient {
 public:
  explicit PlainClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
  }
  ~PlainClient() { close(); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  bool ok() const { return d_ != nullptr; }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  std::string name_of(Atom a) {
    char* n = XGetAtomName(d_, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }

  // Takes CLIPBOARD and then answers nothing unless told to.
  bool take_clipboard() {
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
    return XGetSelectionOwner(d_, clipboard_) == window_;
  }
  // Waits for one selection request and refuses it.
  bool refuse_next_request(std::chrono::milliseconds limit) {
    auto ev = next_event(SelectionRequest, limit);
    if (!ev) return false;
    const XSelectionRequestEvent& req = ev->xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = None;
    reply.time = req.time;
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
    return true;
  }
  // Answers the next text request by INCR and then hands out `pieces` pieces of `piece`, one
  // every `gap` after the requestor took the one before, then the closing empty piece. False
  // when the requestor stopped taking pieces (for `gap` plus a second) before the end.
  bool trickle_next_request(const std::string& piece, int pieces, std::chrono::milliseconds gap) {
    auto ev = next_event(SelectionRequest, 5s);
    if (!ev) return false;
    const XSelectionRequestEvent req = ev->xselectionrequest;
    XSelectInput(d_, req.requestor, PropertyChangeMask);
    long total = long(piece.size()) * pieces;
    XChangeProperty(d_, req.requestor, req.property, atom("INCR"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&total), 1);
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = req.property;
    reply.time = req.time;
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
    for (int i = 0; i <= pieces; ++i) {
      if (!next_property_delete(req.requestor, req.property, gap + 1s)) return false;
      std::this_thread::sleep_for(gap);
      const std::string bytes = i < pieces ? piece : std::string();
      XChangeProperty(d_, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
      XFlush(d_);
    }
    return true;
  }
  // Its connection goes, and with it the selection it owned.
  void close() {
    if (d_) XCloseDisplay(d_);
    d_ = nullptr;
  }

  struct Reply {
    std::string type;
    int format = 0;
    std::vector<long> items;  // format 32
    std::string bytes;        // format 8
  };
  // Asks CLIPBOARD's owner for a target; nothing when it refuses.
  std::optional<Reply> convert(const char* target) {
    const Atom property = atom("PLAIN_REPLY");
    XConvertSelection(d_, clipboard_, atom(target), property, window_, CurrentTime);
    auto ev = next_event(SelectionNotify, 5s);
    if (!ev || ev->xselection.property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
    Reply r;
    r.type = type == None ? "" : name_of(type);
    r.format = format;
    if (format == 32) r.items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    if (format == 8) r.bytes.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return r;
  }

 private:
  std::optional<XEvent> next_event(int type, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XFlush(d_);
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == type) return ev;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    }
  }

  bool next_property_delete(Window w, Atom property, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto ev = next_event(PropertyNotify, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now()));
      if (!ev) return false;
      if (ev->xproperty.window == w && ev->xproperty.atom == property && ev->xproperty.state == PropertyDelete)
        return true;
    }
  }

  Display* d_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None;
};

class ClipboardOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PrivateXvfb::start(320, 240);
    if (!started) GTEST_SKIP() << "Xvfb could not be started";
    xvfb_.emplace(std::move(*started));
  }

  std::shared_ptr<SystemClipboard> client(std::size_t incr_threshold = 0) {
    auto c = open_system_clipboard(xvfb_->display(), SystemClipboardOptions{incr_threshold});
    if (!c) throw std::runtime_error(display_message(c.error()));
    return *c;
  }
  std::expected<std::string, SystemClipboardError> read(const std::shared_ptr<SystemClipboard>& c) {
    return rt_.block_on(c->read_text());
  }
  void write(const std::shared_ptr<SystemClipboard>& c, std::string text) {
    auto r = rt_.block_on(c->write_text(std::move(text)));
    ASSERT_TRUE(r.has_value()) << display_message(r.error());
  }
  static std::string read_error(const std::expected<std::string, SystemClipboardError>& r) {
    return r ? "read succeeded: " + *r : display_message(r.error());
  }

  support::Runtime rt_{2};
  std::optional<testing::PrivateXvfb> xvfb_;
};

std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Pieces of 4,096 bytes make the large rows cross by INCR, whichever client owns the text.
TEST_F(ClipboardOnXvfb, TextWrittenByOneClientIsReadByAnotherBothWays) {
  auto a = client(4096), b = client(4096);
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"plain", "hello"},
      {"CJK, emoji and line ends", "剪贴板：你好，世界 🌏\r\n第二行\t制表"},
      {"above the INCR threshold", repeated("远程剪贴板 text ", 2000)},  // 40,000 bytes
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (auto [writer, reader] : {std::pair{a, b}, std::pair{b, a}}) {
      write(writer, row.text);
      auto got = read(reader);
      ASSERT_TRUE(got.has_value()) << display_message(got.error());
      EXPECT_EQ(*got, row.text);
      auto own = read(writer);  // answered from the kept text
      ASSERT_TRUE(own.has_value()) << display_message(own.error());
      EXPECT_EQ(*own, row.text);
    }
  }
}

TEST_F(ClipboardOnXvfb, ATextWrittenStaysReadableAfterTheWriteHasReturned) {
  {
    auto shared = system_clipboard(xvfb_->display());
    write(shared, "保留的文本");
  }  // the handle is gone; the process's helper for this display keeps the text
  PlainClient plain(xvfb_->display());
  ASSERT_TRUE(plain.ok());
  auto reply = plain.convert("UTF8_STRING");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, "UTF8_STRING");
  EXPECT_EQ(reply->bytes, "保留的文本");
  auto got = read(client());
  ASSERT_TRUE(got.has_value()) << display_message(got.error());
  EXPECT_EQ(*got, "保留的文本");
}

TEST_F(ClipboardOnXvfb, TheOwnerAnswersTargetsTimestampAndTextOnlyToAnyRequestor) {
  auto a = client();
  write(a, "目标");
  PlainClient plain(xvfb_->display());
  ASSERT_TRUE(plain.ok());
  auto targets = plain.convert("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->type, "ATOM");
  std::vector<std::string> names;
  for (long t : targets->items) names.push_back(plain.name_of(Atom(t)));
  EXPECT_EQ(names, (std::vector<std::string>{"TARGETS", "TIMESTAMP", "UTF8_STRING"}));
  auto stamp = plain.convert("TIMESTAMP");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->type, "INTEGER");
  ASSERT_EQ(stamp->items.size(), 1u);
  EXPECT_NE(stamp->items[0], 0);  // a server time, not CurrentTime
  auto text = plain.convert("UTF8_STRING");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->bytes, "目标");
  for (const char* other : {"STRING", "text/uri-list", "MULTIPLE"}) EXPECT_FALSE(plain.convert(other)) << other;
}

TEST_F(ClipboardOnXvfb, ReadsWithoutTextFailWithTheirReason) {
  auto reader = client();
  EXPECT_EQ(read_error(read(reader)), "读取系统剪贴板失败: 系统剪贴板中没有文本");  // nobody owns CLIPBOARD

  PlainClient owner(xvfb_->display());
  ASSERT_TRUE(owner.ok() && owner.take_clipboard());
  auto refused = support::spawn(rt_.executor(), reader->read_text());
  EXPECT_TRUE(owner.refuse_next_request(5s));
  auto r = rt_.block_on(refused.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_error(*r), "读取系统剪贴板失败: 系统剪贴板中没有文本");

  // The owner now keeps silent.
  EXPECT_EQ(read_error(read(reader)), "读取系统剪贴板失败: 系统剪贴板响应超时");
}

// An owner that hands out its INCR pieces slowly, each well within the owner's time limit but
// together far past it: the limit holds for the whole read, which fails as a silent owner's.
TEST_F(ClipboardOnXvfb, ATricklingOwnerIsGivenTheTimeLimitForTheWholeRead) {
  auto reader = client();
  PlainClient owner(xvfb_->display());
  ASSERT_TRUE(owner.ok() && owner.take_clipboard());
  auto reading = support::spawn(rt_.executor(), reader->read_text());
  const bool served_to_the_end = owner.trickle_next_request(repeated("片", 100), 12, 400ms);
  auto r = rt_.block_on(reading.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_error(*r), "读取系统剪贴板失败: 系统剪贴板响应超时");
  EXPECT_FALSE(served_to_the_end);  // the reader stopped taking pieces
}

TEST_F(ClipboardOnXvfb, AnotherClientTakingTheClipboardDropsOurCopy) {
  auto a = client(), b = client();
  write(a, "ours");
  PlainClient other(xvfb_->display());
  ASSERT_TRUE(other.ok() && other.take_clipboard());
  // a asks the new (silent) owner instead of answering from its old copy.
  EXPECT_EQ(read_error(read(a)), "读取系统剪贴板失败: 系统剪贴板响应超时");
  other.close();  // CLIPBOARD is unowned now
  EXPECT_EQ(read_error(read(a)), "读取系统剪贴板失败: 系统剪贴板中没有文本");
  EXPECT_EQ(read_error(read(b)), "读取系统剪贴板失败: 系统剪贴板中没有文本");
}

// 65,536 UTF-16 units is the most a read gives; the owner's bytes must be UTF-8; text ends at
// its first NUL. Rows with a 4,096-byte threshold arrive by INCR and stop as soon as they are
// known to be too large.
TEST_F(ClipboardOnXvfb, ReadTextIsLimitedAndChecked) {
  const std::string too_large = "读取系统剪贴板失败: 系统剪贴板文本大小超出限制";
  const struct {
    const char* name;
    std::string text;
    std::size_t incr_threshold;
    std::optional<std::string> expected;  // nothing: the error below
    std::string error;
  } rows[] = {
      {"65,536 CJK units", repeated("界", 65536), 0, repeated("界", 65536), {}},
      {"65,536 units of surrogate pairs", repeated("😀", 32768), 4096, repeated("😀", 32768), {}},
      {"65,537 ASCII units", std::string(65537, 'a'), 0, std::nullopt, too_large},
      {"65,537 ASCII units by INCR", std::string(65537, 'a'), 4096, std::nullopt, too_large},
      {"65,538 units of surrogate pairs", repeated("😀", 32769), 0, std::nullopt, too_large},
      {"over 196,608 bytes by INCR", repeated("界", 70000), 4096, std::nullopt, too_large},
      {"invalid UTF-8", "ok\xC3\x28", 0, std::nullopt, "读取系统剪贴板失败: 系统剪贴板包含无效 UTF-8 文本"},
      {"a NUL ends the text", std::string("ab\0cd", 5), 0, "ab", {}},
  };
  auto reader = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto writer = client(row.incr_threshold);
    write(writer, row.text);
    auto got = read(reader);
    if (row.expected) {
      ASSERT_TRUE(got.has_value()) << display_message(got.error());
      EXPECT_EQ(*got, *row.expected);
    } else {
      EXPECT_EQ(read_error(got), row.error);
    }
  }
}

TEST(SystemClipboardError, Texts) {
  EXPECT_EQ(display_message(SystemClipboardError::unsupported()), "当前平台不支持系统剪贴板");
  EXPECT_EQ(display_message(SystemClipboardError::read_failed("x")), "读取系统剪贴板失败: x");
  EXPECT_EQ(display_message(SystemClipboardError::write_failed("y")), "写入系统剪贴板失败: y");
  EXPECT_EQ(diagnostic_form(SystemClipboardError::read_failed("x")), "ReadFailed(\"x\")");
}

}  // namespace
}  // namespace velmar::platform
