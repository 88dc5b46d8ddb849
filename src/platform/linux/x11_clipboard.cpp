// X11 backend of the system clipboard: one helper thread per display with its own connection
// and a hidden, never mapped window. The helper owns CLIPBOARD after a write and answers other
// clients' requests (TARGETS, TIMESTAMP and the kept formats, large replies in INCR pieces);
// reads ask the current owner through a requestor window made for that one read. It sleeps in
// poll() on the X connection and an eventfd that callers ring when they queue work.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/file_uri_list.hpp"
#include "platform/linux/x11_handles.hpp"
#include "platform/system_clipboard.hpp"
#include "support/diagnostic.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace velmar::platform {

// The text shown to users. Both failure kinds put a fixed prefix before the error's own text; the
// final return covers a value outside the three kinds.
std::string display_message(const SystemClipboardError& e) {
  switch (e.kind()) {
    case SystemClipboardError::Kind::Unsupported:
      return "当前平台不支持系统剪贴板";
    case SystemClipboardError::Kind::ReadFailed:
      return "读取系统剪贴板失败: " + e.text();
    case SystemClipboardError::Kind::WriteFailed:
      return "写入系统剪贴板失败: " + e.text();
  }
  return {};
}

// The base class answers for backends that do not handle files, so such a backend need only
// override the text methods. X11Clipboard overrides both file methods.
support::Awaitable<std::expected<std::vector<std::string>, SystemClipboardError>> SystemClipboard::read_file_paths() {
  co_return std::unexpected(SystemClipboardError::unsupported());
}

support::Awaitable<std::expected<void, SystemClipboardError>> SystemClipboard::write_file_list(
    std::vector<std::string>) {
  co_return std::unexpected(SystemClipboardError::unsupported());
}

// The counterpart of display_message for diagnostics: it keeps the kind's name and passes the
// error's text through diag_text instead of building a sentence.
std::string diagnostic_form(const SystemClipboardError& e) {
  switch (e.kind()) {
    case SystemClipboardError::Kind::Unsupported:
      return "Unsupported";
    case SystemClipboardError::Kind::ReadFailed:
      return support::diag_tuple("ReadFailed", support::diag_text(e.text()));
    case SystemClipboardError::Kind::WriteFailed:
      return support::diag_tuple("WriteFailed", support::diag_text(e.text()));
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLogTarget = "velmar_lib::platform::clipboard";
constexpr std::string_view kConnectionLost = "X 显示服务器连接已断开";
constexpr std::string_view kHelperStopped = "系统剪贴板助手已停止";
constexpr std::string_view kOwnershipRefused = "无法取得系统剪贴板所有权";
// A text of 65,536 UTF-16 units takes at most three UTF-8 bytes per unit.
constexpr std::size_t kMaxTextBytes = 3 * kMaxClipboardTextUtf16Units;
// 128 paths of 32,768 bytes, every byte percent-encoded: a longer list cannot be one we take.
constexpr std::size_t kMaxFileListBytes = kMaxClipboardFileCount * (3 * kMaxClipboardFilePathBytes + 16);
// This text is also a signal: read_file_paths compares the helper's failure with it and turns a
// match into an empty list. Both sides must keep using this constant.
constexpr std::string_view kFileListTooLarge = "系统剪贴板文件列表过大";
// An outgoing INCR transfer whose requestor stopped taking pieces is given up after this.
constexpr auto kIncrStallLimit = std::chrono::seconds(5);

const support::Logger& log() {
  static const support::Logger l = support::logger(kLogTarget);
  return l;
}

// Counts from lead bytes alone, without checking validity. "a€😀" is 1 + 3 + 4 bytes and gives 1 +
// 1 + 2 = 4 units. A sequence cut off at the end of an INCR piece is already counted by its lead
// byte, so the count cannot fall as more pieces arrive.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char b : utf8) {
    if ((b & 0xC0) == 0x80) continue;  // continuation bytes add nothing
    units += b >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

// ---------------------------------------------------------------- jobs

// One representation of what a write puts on the clipboard: the target a requestor names and
// the property type of the reply (both UTF8_STRING for text).
struct Format {
  std::string target;
  std::string type;
  std::string bytes;
};

using ReadResult = std::expected<std::string, std::string>;  // the bytes, or the failure text
using WriteResult = std::expected<void, std::string>;

// A request for one target. Failures travel back as text, and callers compare that text with
// constants to tell "nothing there" from real errors.
struct ReadJob {
  std::string target;
  // A hard cap in bytes, tested before a property's contents are fetched. `too_large` can add a
  // finer test and may be empty, as it is for file lists.
  std::size_t max_bytes = 0;
  std::string too_large_text;
  // Checked after each INCR piece, so that an oversized transfer stops early.
  std::function<bool(std::string_view)> too_large;
  support::OneShot<ReadResult>::Sender reply;
};
// All formats of one write are offered together under a single ownership, so a requestor can
// choose among them through TARGETS.
struct WriteJob {
  std::vector<Format> formats;
  support::OneShot<WriteResult>::Sender reply;
};
using Job = std::variant<ReadJob, WriteJob>;

// ---------------------------------------------------------------- the helper

class SelectionHelper {
 public:
  static std::expected<std::unique_ptr<SelectionHelper>, std::string> start(const std::string& display_name,
                                                                            SystemClipboardOptions options);
  ~SelectionHelper();
  SelectionHelper(const SelectionHelper&) = delete;
  SelectionHelper& operator=(const SelectionHelper&) = delete;

  // Queues a job; once the helper has ended the job fails at once.
  void submit(Job job);
  bool running() const { return !ended_.load(); }

 private:
  // The bytes are shared with running transfers: a new write or a lost selection can replace
  // owned_ while an INCR reply still sends the old contents.
  struct OwnedFormat {
    Atom target = None;
    Atom type = None;
    std::shared_ptr<const std::string> bytes;
  };
  struct ActiveRead {
    ReadJob job;
    Atom target = None;
    // A requestor window of this read alone: destroying it tells an owner in the middle of
    // an INCR transfer that we stopped, and no late piece can land in a later read.
    Window window = None;
    // Timestamp waits for the server time, Converting for the owner's SelectionNotify, Incr for
    // the pieces. A reply that fits one property finishes straight from Converting. Events that do
    // not match the stage are ignored.
    enum class Stage { Timestamp, Converting, Incr } stage = Stage::Timestamp;
    std::string data;
    // For the whole read, set once at its start: an owner that trickles its INCR pieces must
    // not hold the clipboard task longer than one that never answers.
    Clock::time_point deadline;
  };
  // A write waits only for its timestamp; finish_write then does the rest in one go.
  struct ActiveWrite {
    WriteJob job;
    Clock::time_point deadline;
  };
  // A reply going out in INCR pieces.
  struct Transfer {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> bytes;
    // Bytes already handed over. When it equals the size, the next piece is empty and marks the
    // end.
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  SelectionHelper() = default;
  void run();
  void dispatch(XEvent& ev);
  void start_next_job();
  void expire(Clock::time_point now);
  int poll_timeout_ms(Clock::time_point now) const;
  void fail_all(std::string_view text);

  void append_for_timestamp(Window w);
  void finish_write(Time when);
  void finish_read(ReadResult result);
  void on_converted(Atom property);
  void on_incr_piece();
  // The type, format and length in bytes of a property of `w`, without its bytes.
  struct PropertyShape {
    Atom type = None;
    int format = 0;
    unsigned long bytes = 0;
  };
  PropertyShape peek_property(Window w, Atom property);
  // Reads `bytes` of a property and deletes it.
  std::string take_property(Window w, Atom property, unsigned long bytes);
  void drop_owned_if_lost();

  void answer_request(const XSelectionRequestEvent& req);
  bool start_transfer(Window requestor, Atom property, const OwnedFormat& format);
  void send_next_piece(std::size_t index);
  void end_transfer(std::size_t index);

  SystemClipboardOptions options_;
  // Serves twice: a reply longer than this goes out by INCR, and each piece of it carries at most
  // this many bytes.
  std::size_t incr_threshold_ = 0;
  std::unique_ptr<bool> lost_ = std::make_unique<bool>(false);  // read by Xlib's handler: address stays put
  x11::DisplayPtr display_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, incr_ = None, atom_ = None, integer_ = None;
  Atom selection_property_ = None, timestamp_property_ = None;
  // Stays -1 without the XFixes extension; loss of ownership is then learnt from SelectionClear
  // and from the owner check made before each read.
  int xfixes_event_base_ = -1;
  int wake_fd_ = -1;

  // Helper thread only.
  std::vector<OwnedFormat> owned_;
  Time owned_time_ = CurrentTime;
  // At most one job is in progress, and the others wait in jobs_. Transfers are kept apart, so
  // other clients are still served while a read or write is pending.
  std::optional<std::variant<ActiveRead, ActiveWrite>> current_;
  std::vector<Transfer> transfers_;

  // Shared with callers.
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::atomic<bool> ended_{false};
  // A copy of *lost_ that callers may read. The plain bool belongs to the thread that is using the
  // X connection.
  std::atomic<bool> lost_seen_{false};

  std::thread thread_;  // joined by the destructor; declared last, started last
};

// Everything up to the thread's start runs on the caller's thread, and from then on the connection
// belongs to the helper. An early return destroys the half-built object, so the destructor has to
// cope with a missing display, window, descriptor or thread.
std::expected<std::unique_ptr<SelectionHelper>, std::string> SelectionHelper::start(const std::string& display_name,
                                                                                    SystemClipboardOptions options) {
  std::unique_ptr<SelectionHelper> h(new SelectionHelper());
  h->options_ = options;
  h->display_ = x11::open_display(h->lost_.get(), display_name);
  if (!h->display_) return std::unexpected("无法连接 X 显示服务器 " + display_name);
  Display* d = h->display_.get();
  int error_base = 0;
  if (!XFixesQueryExtension(d, &h->xfixes_event_base_, &error_base)) h->xfixes_event_base_ = -1;
  const Window root = DefaultRootWindow(d);
  h->window_ = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);  // never mapped
  // Without this mask the server would not report the zero-length append on window_, and each
  // write would wait until its deadline.
  XSelectInput(d, h->window_, PropertyChangeMask);
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  h->clipboard_ = atom("CLIPBOARD");
  h->targets_ = atom("TARGETS");
  h->timestamp_ = atom("TIMESTAMP");
  h->incr_ = atom("INCR");
  h->atom_ = XA_ATOM;
  h->integer_ = XA_INTEGER;
  h->selection_property_ = atom("VELMAR_SELECTION");
  h->timestamp_property_ = atom("VELMAR_TIMESTAMP");
  if (h->xfixes_event_base_ >= 0) {
    // Another client taking CLIPBOARD is seen here even when no SelectionClear reaches us.
    XFixesSelectSelectionInput(d, h->window_, h->clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  // The core request limit in bytes, less the ChangeProperty header.
  const std::size_t request_limit = std::size_t(XMaxRequestSize(d)) * 4 - 24;
  // Zero selects the server's limit, and a larger option is cut down to it. A server that reports
  // 65,535 four-byte units gives 65,535 * 4 - 24 = 262,116 bytes.
  h->incr_threshold_ =
      options.incr_threshold_bytes ? std::min(options.incr_threshold_bytes, request_limit) : request_limit;
  // The requests above are only buffered. This round trip brings a broken connection to light
  // before a thread is started on it.
  XSync(d, False);
  if (*h->lost_) return std::unexpected(std::string(kConnectionLost));
  h->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (h->wake_fd_ < 0) return std::unexpected(std::string("无法创建系统剪贴板唤醒描述符"));
  // The thread holds a plain pointer. That works because the destructor joins the thread before
  // any member goes away.
  SelectionHelper* self = h.get();
  h->thread_ = std::thread([self] {
    // Linux allows thread names of at most 15 characters; this one has 13.
    pthread_setname_np(pthread_self(), "clipboard-x11");
    self->run();
  });
  return h;
}

// The order matters: set the flag, ring the eventfd so that poll() returns, join, and only then
// touch the connection. After the join no other thread is using the display. The flag alone would
// not wake a helper that sleeps without a deadline.
SelectionHelper::~SelectionHelper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (display_ && *lost_) {
    // Xlib leaves a connection that broke under a call locked, and XCloseDisplay would wait
    // on that lock for ever: give back the socket and leave the rest.
    ::close(ConnectionNumber(display_.get()));
    (void)display_.release();
  } else if (display_ && window_ != None) {
    XDestroyWindow(display_.get(), window_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The test and the push happen under the mutex that run() holds while it sets ended_. A job is
// therefore either queued before that point and answered by fail_all, or refused here; it cannot
// slip into a queue that nobody drains.
void SelectionHelper::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && !ended_) {
      jobs_.push_back(std::move(job));
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
      return;
    }
  }
  // lost_seen_ is set before ended_ under the same lock, so a caller that was refused because the
  // helper ended gets the matching reason.
  const std::string text(lost_seen_ ? kConnectionLost : kHelperStopped);
  std::visit([&](auto& j) { j.reply.send(std::unexpected(text)); }, job);
}

// Each round handles pending X events, starts a job if none is active, expires what is late, and
// then sleeps until the socket, the eventfd or the nearest deadline. *lost_ is tested again after
// steps that talk to the server, because no Xlib call may follow a lost connection.
void SelectionHelper::run() {
  Display* d = display_.get();
  const int xfd = ConnectionNumber(d);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    while (!*lost_ && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      dispatch(ev);
    }
    if (*lost_) break;
    if (!current_) start_next_job();
    expire(Clock::now());
    // poll() knows nothing of Xlib's output buffer. Requests left there would not reach the
    // server, and the helper would sleep waiting for replies to them.
    XFlush(d);
    if (*lost_) break;
    // Calls that wait for a reply, such as XGetSelectionOwner, can read events into Xlib's queue.
    // The socket is then no longer readable for them, so sleeping now would leave them unhandled.
    if (XEventsQueued(d, QueuedAlready) > 0) continue;
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, poll_timeout_ms(Clock::now()));
    // Reading resets the eventfd's counter. If it stayed above zero, poll() would return at once
    // in every round.
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
    }
    // A hang-up is noticed by the next XPending, which runs Xlib's I/O error handling.
  }
  {
    // ended_ must be set before fail_all empties the queue; otherwise a job could be added after
    // the last drain and get no answer.
    std::lock_guard lock(mutex_);
    lost_seen_ = *lost_;
    ended_ = true;
  }
  if (*lost_) log()->warn("系统剪贴板助手结束: X 显示服务器连接已断开");
  fail_all(*lost_ ? kConnectionLost : kHelperStopped);
}

// Runs after ended_ is set, so the queue can no longer grow. The jobs are swapped out under the
// lock and answered outside it, which keeps the replies from running while the mutex is held.
void SelectionHelper::fail_all(std::string_view text) {
  const std::string t(text);
  if (current_) {
    std::visit([&](auto& a) { a.job.reply.send(std::unexpected(t)); }, *current_);
    current_.reset();
  }
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(jobs_);
  }
  for (auto& j : left) std::visit([&](auto& job) { job.reply.send(std::unexpected(t)); }, j);
}

// Returns -1, meaning no time limit, when neither a job nor a transfer has a deadline, and 0 when
// one has already passed.
int SelectionHelper::poll_timeout_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (current_) std::visit([&](const auto& a) { consider(a.deadline); }, *current_);
  for (const auto& t : transfers_) consider(t.deadline);
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up: with 0.4 ms left this gives 1. Rounding down would give 0 and make the loop spin
  // until the deadline is reached.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return int(std::min<long long>(ms, INT_MAX));
}

// A late job is answered with the owner timeout, while a late transfer is only logged and dropped,
// since no local caller waits for it.
void SelectionHelper::expire(Clock::time_point now) {
  if (current_) {
    const bool late = std::visit([now](const auto& a) { return a.deadline <= now; }, *current_);
    if (late) {
      if (std::holds_alternative<ActiveRead>(*current_)) {
        finish_read(std::unexpected(std::string(kClipboardOwnerTimeout)));
      } else {
        std::get<ActiveWrite>(*current_).job.reply.send(std::unexpected(std::string(kClipboardOwnerTimeout)));
        current_.reset();
      }
    }
  }
  // Goes backwards because end_transfer erases entry i; the entries still to be visited keep their
  // indexes.
  for (std::size_t i = transfers_.size(); i-- > 0;) {
    if (transfers_[i].deadline <= now) {
      log()->warn("系统剪贴板 INCR 传输无进展，已放弃: requestor=0x{:x}", transfers_[i].requestor);
      end_transfer(i);
    }
  }
}

// A zero-length append makes the server report a PropertyNotify carrying its own time, the
// timestamp the selection rules ask for instead of CurrentTime.
void SelectionHelper::append_for_timestamp(Window w) {
  XChangeProperty(display_.get(), w, timestamp_property_, timestamp_property_, 8, PropModeAppend, nullptr, 0);
}

// Takes the job out under the lock and does the X work without it, so callers of submit do not
// wait for server round trips. It only begins the job: writes and foreign reads continue in
// dispatch when their timestamp event arrives, while the other reads are answered here.
void SelectionHelper::start_next_job() {
  std::optional<Job> job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return;
    job.emplace(std::move(jobs_.front()));
    jobs_.pop_front();
  }
  Display* d = display_.get();
  // The time limit begins when the job starts, so time spent waiting in the queue does not count
  // against it.
  const auto deadline = Clock::now() + options_.owner_timeout;
  if (auto* w = std::get_if<WriteJob>(&*job)) {
    append_for_timestamp(window_);
    current_.emplace(ActiveWrite{std::move(*w), deadline});
    return;
  }
  auto& r = std::get<ReadJob>(*job);
  const Atom target = XInternAtom(d, r.target.c_str(), False);
  // The event that reports a lost selection may not have been handled yet. Asking the server first
  // prevents the answer below from using contents that another program has since replaced.
  drop_owned_if_lost();
  if (!owned_.empty()) {
    // Our own text: no round trip through the server.
    auto it = std::find_if(owned_.begin(), owned_.end(), [target](const OwnedFormat& f) { return f.target == target; });
    if (it == owned_.end())
      r.reply.send(std::unexpected(std::string(kClipboardNoText)));
    else if (it->bytes->size() > r.max_bytes || (r.too_large && r.too_large(*it->bytes)))
      r.reply.send(std::unexpected(r.too_large_text));
    else
      r.reply.send(*it->bytes);
    return;
  }
  // With no owner there is nobody to convert the selection, so the read ends here without a window
  // or a wait.
  if (XGetSelectionOwner(d, clipboard_) == None) {
    r.reply.send(std::unexpected(std::string(kClipboardNoText)));
    return;
  }
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  // Window creation reports errors later, not through its return value. The sync brings a failure
  // in before the id is used or stored in current_.
  x11::ErrorTrap trap(d);
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                 CWEventMask, &attrs);
  trap.sync();
  if (trap.failed()) {
    r.reply.send(std::unexpected("X 请求失败: " + trap.describe()));
    return;
  }
  ActiveRead a{std::move(r), target, w, ActiveRead::Stage::Timestamp, {}, deadline};
  append_for_timestamp(w);
  current_.emplace(std::move(a));
}

// Routes each event to the job or transfer it belongs to by comparing window, atom and stage. Late
// events of an earlier read name a window that is no longer current, so they fall through without
// effect.
void SelectionHelper::dispatch(XEvent& ev) {
  switch (ev.type) {
    case PropertyNotify: {
      const XPropertyEvent& p = ev.xproperty;
      if (current_ && p.atom == timestamp_property_ && p.state == PropertyNewValue) {
        // The window tells the two uses of the timestamp property apart: writes append on window_,
        // reads on their own requestor window.
        if (auto* w = std::get_if<ActiveWrite>(&*current_); w && p.window == window_) {
          finish_write(p.time);
          return;
        }
        if (auto* r = std::get_if<ActiveRead>(&*current_);
            r && p.window == r->window && r->stage == ActiveRead::Stage::Timestamp) {
          // The second step of a read. The owner is to store its answer in selection_property_ on
          // this read's window and then announce it with SelectionNotify.
          XConvertSelection(display_.get(), clipboard_, r->target, selection_property_, r->window, p.time);
          r->stage = ActiveRead::Stage::Converting;
          return;
        }
      }
      if (current_ && p.atom == selection_property_ && p.state == PropertyNewValue) {
        // The INCR announcement itself also raises a new-value event, but that comes while the
        // stage is still Converting. Without the stage test it would be taken for the first piece.
        if (auto* r = std::get_if<ActiveRead>(&*current_);
            r && p.window == r->window && r->stage == ActiveRead::Stage::Incr) {
          on_incr_piece();
          return;
        }
      }
      // A requestor deletes the property when it is ready for more. The first deletion removes the
      // INCR announcement and brings out the first piece; later ones acknowledge the pieces.
      if (p.state == PropertyDelete) {
        for (std::size_t i = 0; i < transfers_.size(); ++i) {
          if (transfers_[i].requestor == p.window && transfers_[i].property == p.atom) {
            send_next_piece(i);
            return;
          }
        }
      }
      return;
    }
    case SelectionNotify: {
      const XSelectionEvent& s = ev.xselection;
      if (!current_) return;
      if (auto* r = std::get_if<ActiveRead>(&*current_);
          r && s.requestor == r->window && r->stage == ActiveRead::Stage::Converting)
        on_converted(s.property);
      return;
    }
    case SelectionRequest:
      answer_request(ev.xselectionrequest);
      return;
    case SelectionClear:
      if (ev.xselectionclear.window == window_ && ev.xselectionclear.selection == clipboard_) drop_owned_if_lost();
      return;
    case DestroyNotify:
      // One window may have several transfers running on different properties, and all of them end
      // with it.
      for (std::size_t i = transfers_.size(); i-- > 0;)
        if (transfers_[i].requestor == ev.xdestroywindow.window) end_transfer(i);
      return;
    default:
      // Extension events have no fixed number: theirs is the base given by the server plus the
      // event's own offset, so this cannot be a case label.
      if (xfixes_event_base_ >= 0 && ev.type == xfixes_event_base_ + XFixesSelectionNotify) {
        const auto& f = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
        // Only tells us that the owner changed; it never starts anything.
        if (f.selection == clipboard_ && f.owner != window_) drop_owned_if_lost();
      }
      return;
  }
}

// Events about an earlier owner change can still be queued after a new write took CLIPBOARD
// back; the server's current owner decides.
void SelectionHelper::drop_owned_if_lost() {
  if (owned_.empty()) return;
  // For example, a notice that another program took the selection may arrive after finish_write
  // has taken it back. The server then names window_, and the new contents stay.
  if (XGetSelectionOwner(display_.get(), clipboard_) == window_) return;
  owned_.clear();
  owned_time_ = CurrentTime;
  log()->debug("系统剪贴板已被其他程序取得，本机保存的内容已丢弃");
}

// Runs when the timestamp for the active write has arrived. The job is moved out before current_
// is cleared, because clearing destroys the stored copy.
void SelectionHelper::finish_write(Time when) {
  auto job = std::move(std::get<ActiveWrite>(*current_).job);
  current_.reset();
  Display* d = display_.get();
  std::vector<OwnedFormat> formats;
  for (auto& f : job.formats) {
    formats.push_back(OwnedFormat{XInternAtom(d, f.target.c_str(), False), XInternAtom(d, f.type.c_str(), False),
                                  std::make_shared<const std::string>(std::move(f.bytes))});
  }
  XSetSelectionOwner(d, clipboard_, window_, when);
  // XSetSelectionOwner returns no result, and the server ignores a time older than the last
  // ownership change. Asking for the owner is how a refusal is noticed.
  if (XGetSelectionOwner(d, clipboard_) != window_) {
    job.reply.send(std::unexpected(std::string(kOwnershipRefused)));
    return;
  }
  // The contents change only after ownership is confirmed, together with the time that
  // answer_request compares with and reports for TIMESTAMP.
  owned_ = std::move(formats);
  owned_time_ = when;
  job.reply.send(WriteResult{});
}

// The single end of an active read, for success and failure alike. It destroys the requestor
// window, frees current_ and then replies. References into current_ are dangling afterwards, so
// callers must return at once.
void SelectionHelper::finish_read(ReadResult result) {
  auto& r = std::get<ActiveRead>(*current_);
  if (r.window != None) {
    x11::ErrorTrap trap(display_.get());
    XDestroyWindow(display_.get(), r.window);
  }
  // The sender lives inside current_, so it has to be moved out before the reset.
  auto reply = std::move(r.job.reply);
  current_.reset();
  reply.send(std::move(result));
}

// Asks for zero units of data: the server then returns the type and format and reports the whole
// length as bytes remaining. The property is not deleted, since in an INCR transfer a deletion
// would ask for the next piece.
SelectionHelper::PropertyShape SelectionHelper::peek_property(Window w, Atom property) {
  PropertyShape shape;
  unsigned long items = 0;
  unsigned char* raw = nullptr;
  XGetWindowProperty(display_.get(), w, property, 0, 0, False, AnyPropertyType, &shape.type, &shape.format, &items,
                     &shape.bytes, &raw);
  if (raw) XFree(raw);
  return shape;
}

std::string SelectionHelper::take_property(Window w, Atom property, unsigned long bytes) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  // The length is counted in four-byte units and rounded up: 10 bytes need (10 + 3) / 4 = 3 units.
  // The server deletes the property only if nothing remains unread, so a length that is too short
  // would leave it in place.
  XGetWindowProperty(display_.get(), w, property, 0, long((bytes + 3) / 4), True, AnyPropertyType, &type, &format,
                     &items, &after, &raw);
  std::string out(reinterpret_cast<const char*>(raw), raw ? items : 0);
  if (raw) XFree(raw);
  return out;
}

// Handles the owner's answer. It either ends the read with a result or failure, or, for an INCR
// announcement, moves on to Incr and leaves the read active.
void SelectionHelper::on_converted(Atom property) {
  auto& r = std::get<ActiveRead>(*current_);
  if (property == None) {
    finish_read(std::unexpected(std::string(kClipboardNoText)));  // the owner refused the target
    return;
  }
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  const PropertyShape shape = peek_property(r.window, selection_property_);
  if (trap.failed() || shape.type == None) {
    finish_read(std::unexpected(std::string(kClipboardNoText)));
    return;
  }
  if (shape.type == incr_) {
    // Reads the announced size without deleting the property. Xlib hands out 32-bit items as
    // `long`, hence the cast. If the size cannot be read, `announced` stays 0 and the transfer
    // goes on, with on_incr_piece checking the total.
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    long announced = 0;
    if (XGetWindowProperty(d, r.window, selection_property_, 0, 1, False, incr_, &type, &format, &items, &after,
                           &raw) == Success &&
        raw && items == 1 && format == 32)
      announced = *reinterpret_cast<long*>(raw);
    if (raw) XFree(raw);
    // The owner's announced size is a lower bound of what follows.
    if (announced > 0 && std::size_t(announced) > r.job.max_bytes) {
      finish_read(std::unexpected(r.job.too_large_text));
      return;
    }
    XDeleteProperty(d, r.window, selection_property_);  // asks for the first piece
    r.stage = ActiveRead::Stage::Incr;
    return;
  }
  // Only eight-bit data whose type equals the requested target is accepted; any other answer
  // counts as if the format were not offered.
  if (shape.type != r.target || shape.format != 8) {
    finish_read(std::unexpected(std::string(kClipboardNoText)));
    return;
  }
  if (shape.bytes > r.job.max_bytes) {  // refused before its bytes are fetched
    finish_read(std::unexpected(r.job.too_large_text));
    return;
  }
  std::string bytes = take_property(r.window, selection_property_, shape.bytes);
  // The sync brings in errors from the fetch before the bytes are accepted as a result.
  trap.sync();
  if (trap.failed()) {
    finish_read(std::unexpected("X 请求失败: " + trap.describe()));
    return;
  }
  finish_read(std::move(bytes));
}

// Called once for each new property value in stage Incr. Returning without finish_read keeps the
// read open for the next piece, and the deadline is not renewed.
void SelectionHelper::on_incr_piece() {
  auto& r = std::get<ActiveRead>(*current_);
  x11::ErrorTrap trap(display_.get());
  const PropertyShape shape = peek_property(r.window, selection_property_);
  if (shape.bytes == 0) {  // the zero-length piece ends the transfer
    XDeleteProperty(display_.get(), r.window, selection_property_);
    finish_read(std::move(r.data));
    return;
  }
  // The sum is tested before the piece is fetched. With a cap of 196,608 bytes, 190,000 held and a
  // piece of 10,000 make 200,000, and the read is refused without copying the piece.
  if (r.data.size() + shape.bytes > r.job.max_bytes) {
    finish_read(std::unexpected(r.job.too_large_text));
    return;
  }
  r.data += take_property(r.window, selection_property_, shape.bytes);  // deleting it asks for the next piece
  trap.sync();
  if (trap.failed()) {
    finish_read(std::unexpected("X 请求失败: " + trap.describe()));
    return;
  }
  if (r.job.too_large && r.job.too_large(r.data)) {
    finish_read(std::unexpected(r.job.too_large_text));
    return;
  }
}

// Puts the requested data on the requestor's window and then sends SelectionNotify. A reply goes
// out in each case: property None, the initial value, tells the requestor that it was refused, so
// it need not wait for its own timeout.
void SelectionHelper::answer_request(const XSelectionRequestEvent& req) {
  Display* d = display_.get();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  reply.property = None;
  // Clients of the old rules leave the property out and mean the target's name.
  const Atom property = req.property == None ? req.target : req.property;
  x11::ErrorTrap trap(d);
  // A request dated before our ownership was meant for an earlier owner. With owned_time_ at 5000,
  // a time of 4990 is refused and 5000 is served; CurrentTime carries no date and is accepted.
  const bool ours = req.selection == clipboard_ && req.owner == window_ && !owned_.empty() &&
                    (req.time == CurrentTime || req.time >= owned_time_);
  if (ours) {
    if (req.target == targets_) {
      // Property data of format 32 is passed to Xlib as an array of `long`, even where `long` has
      // 64 bits. An array of 32-bit integers would be read wrongly there.
      std::vector<long> atoms{long(targets_), long(timestamp_)};
      for (const auto& f : owned_) atoms.push_back(long(f.target));
      XChangeProperty(d, req.requestor, property, atom_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), int(atoms.size()));
      reply.property = property;
    } else if (req.target == timestamp_) {
      long when = long(owned_time_);
      XChangeProperty(d, req.requestor, property, integer_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&when), 1);
      reply.property = property;
    } else {
      auto it =
          std::find_if(owned_.begin(), owned_.end(), [&](const OwnedFormat& f) { return f.target == req.target; });
      if (it != owned_.end()) {
        if (it->bytes->size() > incr_threshold_) {
          if (start_transfer(req.requestor, property, *it)) reply.property = property;
        } else {
          XChangeProperty(d, req.requestor, property, it->type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(it->bytes->data()), int(it->bytes->size()));
          reply.property = property;
        }
      }
    }
  }
  // Errors from the property changes arrive only with this sync. It has to come before the
  // notification, so that a failed store is reported as a refusal and a transfer just begun for it
  // is removed.
  trap.sync();
  if (trap.failed()) {
    reply.property = None;
    for (std::size_t i = transfers_.size(); i-- > 0;)
      if (transfers_[i].requestor == req.requestor && transfers_[i].property == property) end_transfer(i);
  }
  // The requestor may have gone away by now, so sending the notification gets its own trap.
  x11::ErrorTrap send_trap(d);
  XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  send_trap.sync();
}

// Stores only the INCR marker with the total size. The data follows from send_next_piece, each
// time the requestor deletes the property.
bool SelectionHelper::start_transfer(Window requestor, Atom property, const OwnedFormat& format) {
  Display* d = display_.get();
  // Watch the requestor before it can delete the property, and see it go away.
  XSelectInput(d, requestor, PropertyChangeMask | StructureNotifyMask);
  long size = long(format.bytes->size());
  XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
  transfers_.push_back(Transfer{requestor, property, format.type, format.bytes, 0, Clock::now() + kIncrStallLimit});
  return true;
}

// With a threshold of 100, a text of 250 bytes goes out as 100, 100, 50 and 0 bytes, at offsets 0,
// 100, 200 and 250. The empty piece tells the requestor that the data is complete.
void SelectionHelper::send_next_piece(std::size_t index) {
  Transfer& t = transfers_[index];
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  const std::size_t n = std::min(incr_threshold_, t.bytes->size() - t.offset);
  XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.bytes->data() + t.offset), int(n));
  trap.sync();
  // end_transfer erases the entry that `t` refers to, so `t` must not be used after this branch.
  if (trap.failed() || n == 0) {  // after the zero-length piece the transfer is complete
    end_transfer(index);
    return;
  }
  t.offset += n;
  // Each accepted piece renews the limit: it bounds the wait between pieces, not the length of the
  // whole transfer.
  t.deadline = Clock::now() + kIncrStallLimit;
}

// Stops watching the requestor only when its last transfer ends. Clearing the mask earlier would
// cut off the deletion events that drive its other transfers. The trap is needed because the
// window may already be destroyed.
void SelectionHelper::end_transfer(std::size_t index) {
  const Window requestor = transfers_[index].requestor;
  transfers_.erase(transfers_.begin() + std::ptrdiff_t(index));
  const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                [requestor](const Transfer& t) { return t.requestor == requestor; });
  if (!more) {
    x11::ErrorTrap trap(display_.get());
    XSelectInput(display_.get(), requestor, NoEventMask);
    trap.sync();
  }
}

// ---------------------------------------------------------------- the process's helpers

std::string resolved_display(const std::string& name) {
  // An empty name and the value of DISPLAY must give the same key. With DISPLAY=:0, both "" and
  // ":0" then share one helper instead of opening two connections.
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// Keeps one running helper for each display name. A helper that has ended, for example after a
// lost connection, is replaced at the next request.
class HelperRegistry {
 public:
  std::expected<std::shared_ptr<SelectionHelper>, std::string> get(const std::string& name) {
    const std::string key = resolved_display(name);
    // Held while a helper starts, so that two callers asking for the same display at once do not
    // both start one.
    std::lock_guard lock(mutex_);
    auto& slot = helpers_[key];
    if (!slot || !slot->running()) {
      // Gives up the registry's share only; calls still using the old helper keep it alive until
      // they finish.
      slot.reset();
      auto started = SelectionHelper::start(key, SystemClipboardOptions{});
      if (!started) {
        // Removes the empty slot, and the next call tries to connect again.
        helpers_.erase(key);
        return std::unexpected(started.error());
      }
      slot = std::move(*started);
    }
    return slot;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SelectionHelper>> helpers_;
};

HelperRegistry& registry() {
  static HelperRegistry r;  // its end at exit joins the helpers
  return r;
}

// ---------------------------------------------------------------- the clipboard

std::expected<std::string, SystemClipboardError> checked_text(std::string bytes) {
  // Text ends at its first NUL, as the clipboard's text format always has.
  if (const auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
  if (!support::is_valid_utf8(bytes))
    return std::unexpected(SystemClipboardError::read_failed(std::string(kClipboardInvalidUtf8)));
  // Needed although the helper limits bytes: a reply in a single property is not tested for units
  // there. With a limit of 65,536 units, 70,000 ASCII bytes pass the cap of 196,608 bytes but are
  // refused here.
  if (utf16_units(bytes) > kMaxClipboardTextUtf16Units)
    return std::unexpected(SystemClipboardError::read_failed(std::string(kClipboardTextTooLarge)));
  return bytes;
}

// Turns each call into a job for the helper and waits for the reply without blocking the executor.
// The local `helper` pointer is held across the wait, so the helper cannot be destroyed while the
// call is pending.
class X11Clipboard final : public SystemClipboard {
 public:
  explicit X11Clipboard(std::string display_name) : display_name_(std::move(display_name)) {}
  explicit X11Clipboard(std::shared_ptr<SelectionHelper> own) : own_(std::move(own)) {}

  support::Awaitable<std::expected<std::string, SystemClipboardError>> read_text() override {
    auto helper = this->helper();
    if (!helper) co_return std::unexpected(SystemClipboardError::read_failed(helper.error()));
    auto [tx, rx] = support::OneShot<ReadResult>::make(co_await support::asio::this_coro::executor);
    ReadJob job{"UTF8_STRING", kMaxTextBytes, std::string(kClipboardTextTooLarge),
                [](std::string_view got) { return utf16_units(got) > kMaxClipboardTextUtf16Units; }, std::move(tx)};
    (*helper)->submit(std::move(job));
    auto r = co_await rx.receive();
    // There are two levels of failure: a receive that brings no reply is reported as a stopped
    // helper, while a reply holding an error keeps the helper's text.
    if (!r) co_return std::unexpected(SystemClipboardError::read_failed(std::string(kHelperStopped)));
    if (!*r) co_return std::unexpected(SystemClipboardError::read_failed(std::move(r->error())));
    co_return checked_text(std::move(**r));
  }

  support::Awaitable<std::expected<void, SystemClipboardError>> write_text(std::string text) override {
    std::vector<Format> formats{Format{"UTF8_STRING", "UTF8_STRING", std::move(text)}};
    co_return co_await write_formats(std::move(formats));
  }

  support::Awaitable<std::expected<std::vector<std::string>, SystemClipboardError>> read_file_paths() override {
    auto helper = this->helper();
    if (!helper) co_return std::unexpected(SystemClipboardError::read_failed(helper.error()));
    // One job per target, in order of preference. The second is tried only if the first is not
    // available; a list that was read but cannot be parsed ends the call with an error.
    for (std::string_view target : {kUriListTarget, kGnomeCopiedFilesTarget}) {
      auto [tx, rx] = support::OneShot<ReadResult>::make(co_await support::asio::this_coro::executor);
      ReadJob job{std::string(target), kMaxFileListBytes, std::string(kFileListTooLarge), {}, std::move(tx)};
      (*helper)->submit(std::move(job));
      auto r = co_await rx.receive();
      if (!r) co_return std::unexpected(SystemClipboardError::read_failed(std::string(kHelperStopped)));
      if (!*r) {
        if (r->error() == kClipboardNoText) continue;  // no owner, or not this form: try the next
        if (r->error() == kFileListTooLarge) co_return std::vector<std::string>{};  // far more than 128 files
        co_return std::unexpected(SystemClipboardError::read_failed(std::move(r->error())));
      }
      auto paths = parse_file_uri_list(**r, target == kGnomeCopiedFilesTarget);
      if (!paths) co_return std::unexpected(SystemClipboardError::read_failed(std::move(paths.error())));
      co_return std::move(*paths);
    }
    // Neither form was on offer. That is a normal state of the clipboard, so the result is an
    // empty list and not an error.
    co_return std::vector<std::string>{};
  }

  support::Awaitable<std::expected<void, SystemClipboardError>> write_file_list(
      std::vector<std::string> paths) override {
    // Checks the count and each path before anything is queued, so an invalid list leaves the
    // present clipboard contents alone.
    if (paths.empty() || paths.size() > kMaxClipboardFileCount)
      co_return std::unexpected(SystemClipboardError::write_failed("剪贴板文件数量无效"));
    for (const auto& p : paths)
      if (p.empty() || p.size() > kMaxClipboardFilePathBytes)
        co_return std::unexpected(SystemClipboardError::write_failed("剪贴板文件路径无效"));
    // The same paths in two notations under one write, so that file managers asking for either
    // target are served.
    std::vector<Format> formats{
        Format{std::string(kUriListTarget), std::string(kUriListTarget), file_uri_list(paths)},
        Format{std::string(kGnomeCopiedFilesTarget), std::string(kGnomeCopiedFilesTarget), gnome_copied_files(paths)}};
    co_return co_await write_formats(std::move(formats));
  }

 private:
  // Shared by the text and file writes. Success means that the helper holds the selection, not
  // that another program has fetched the contents.
  support::Awaitable<std::expected<void, SystemClipboardError>> write_formats(std::vector<Format> formats) {
    auto helper = this->helper();
    if (!helper) co_return std::unexpected(SystemClipboardError::write_failed(helper.error()));
    auto [tx, rx] = support::OneShot<WriteResult>::make(co_await support::asio::this_coro::executor);
    WriteJob job{std::move(formats), std::move(tx)};
    (*helper)->submit(std::move(job));
    auto r = co_await rx.receive();
    if (!r) co_return std::unexpected(SystemClipboardError::write_failed(std::string(kHelperStopped)));
    if (!*r) co_return std::unexpected(SystemClipboardError::write_failed(std::move(r->error())));
    co_return std::expected<void, SystemClipboardError>{};
  }

  // A clipboard with its own helper stays with it even after it has ended, and its calls then
  // fail. Otherwise the registry is asked on each call, which lets a clipboard recover after a
  // lost connection.
  std::expected<std::shared_ptr<SelectionHelper>, std::string> helper() {
    if (own_) return own_;
    return registry().get(display_name_);
  }
  std::string display_name_;
  std::shared_ptr<SelectionHelper> own_;
};

}  // namespace

// Does not connect yet: the helper is found or started at the first read or write, where a missing
// display is reported.
std::shared_ptr<SystemClipboard> system_clipboard(const std::string& display_name) {
  return std::make_shared<X11Clipboard>(display_name);
}

// Connects at once with a helper of its own, so the options apply to this clipboard only; helpers
// from the registry use the defaults. The thread is joined when the last share of the helper is
// dropped.
std::expected<std::shared_ptr<SystemClipboard>, SystemClipboardError> open_system_clipboard(
    const std::string& display_name, SystemClipboardOptions options) {
  auto helper = SelectionHelper::start(display_name, options);
  if (!helper) return std::unexpected(SystemClipboardError::unsupported());  // no X display to serve
  return std::make_shared<X11Clipboard>(std::shared_ptr<SelectionHelper>(std::move(*helper)));
}

}  // namespace velmar::platform
