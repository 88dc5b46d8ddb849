/*
 * Runs one remote session as a single coroutine that takes commands, signaling, channel and video
 * events one at a time. Each source has a pump that puts its next item into a slot of a shared
 * board; the loop picks a filled slot, handles the item, and changes and publishes the stored
 * snapshot where the item calls for it. Handlers only record an ending, and the loop then leaves
 * for a shutdown with a fixed order: pumps first, then the runtimes, then the final phase. Callers
 * hold a handle that queues commands, waits for a one-shot reply to each request and joins the
 * task for the session's result.
 */
#include "remote_control/session/session_orchestrator.hpp"

#include <array>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <random>

#include "platform/trace_points.hpp"
#include "support/log.hpp"

namespace velmar::remote_control {
namespace {

namespace ce = channel_event;
namespace sc = session_command;
using support::Awaitable;
using OK = OrchestratorError::Kind;
using Phase = RemoteSessionPhase;
using CS = SessionConnectionState;

constexpr const char* kLogTarget = "velmar_lib::remote_control::session_orchestrator";
constexpr std::string_view kControlUnavailable = "远程控制通道不可用";
constexpr std::string_view kHostVideoUnavailable = "Host 视频运行时不可用";
constexpr std::size_t kBudget = 64;  // passes between two yields to the scheduler

support::Logger log() { return support::logger(kLogTarget); }

// Joins the items into one bracketed line, escaping quotes and backslashes so that the borders
// between items stay readable. The items a"b and c give ["a\"b", "c"], and an empty vector gives
// []. Other characters, line breaks included, pass through as they are.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// ---- the five sources

enum Source : std::size_t { kCommands, kSignaling, kChannel, kHostVideo, kControllerVideo, kSourceCount };
using SourceItem =
    std::variant<std::optional<SessionCommand>, std::optional<SignalingClientEvent>, std::optional<SessionChannelEvent>,
                 std::optional<HostVideoEvent>, std::optional<ControllerVideoEvent>>;

// One slot per source, filled by that source's pump with the next item it took. A pump asks its
// source for an item only while its slot is empty and the loop is waiting for that source, so
// nothing is read ahead while an item is being handled (beyond one that was already on its
// way), and an item taken is held until the loop takes it: nothing is lost.
class SourceBoard {
 public:
  // Overwrites the slot without looking, so the caller must have come through wanted_and_free for
  // the same index. With one pump per source nobody else can fill the slot in between.
  void put(std::size_t i, SourceItem item) {
    {
      std::lock_guard lock(mutex_);
      slots_[i] = std::move(item);
    }
    changes_.set(0);
  }
  // `last` also ends the wait: no pump starts a read between the take and the handling.
  std::optional<SourceItem> take(std::size_t i, bool last = false) {
    // The outer optional tells whether the slot was filled; the one inside the item tells whether
    // the source has ended. An ended source therefore still counts as a filled slot and reaches
    // the loop like an event.
    std::optional<SourceItem> out;
    {
      std::lock_guard lock(mutex_);
      out.swap(slots_[i]);
      // Done under the lock that emptied the slot. In two steps, a pump could find its slot free
      // and still wanted, and start a read just before the item is handled.
      if (out && last) wanted_ = {};
    }
    if (out) changes_.set(0);
    return out;
  }
  // Waits for `wanted` as long as the guard is kept.
  struct Wanting {
    SourceBoard& board;
    // Clears all wishes and does not bring back earlier ones, so two guards must not overlap: the
    // end of the inner one would leave the outer wait with no pump reading for it.
    ~Wanting() { board.want({}); }
  };
  [[nodiscard]] Wanting wanting(std::array<bool, kSourceCount> wanted) {
    want(wanted);
    return Wanting{*this};
  }
  // Which sources the loop waits for now.
  void want(std::array<bool, kSourceCount> wanted) {
    {
      std::lock_guard lock(mutex_);
      wanted_ = wanted;
    }
    changes_.set(0);
  }
  // Wakes whoever waits on the board without touching a slot. It serves results kept outside the
  // board, such as that of the operation in serving_switches.
  void poke() { changes_.set(0); }
  std::uint64_t version() const { return changes_.version(); }
  Awaitable<void> changed(std::uint64_t seen) { (void)co_await changes_.changed(seen); }
  Awaitable<void> wanted_and_free(std::size_t i) {
    for (;;) {
      // The version is read before the condition is checked. A change that comes between the check
      // and the wait then makes changed(seen) return at once; read afterwards, it would be missed
      // and the pump could sleep on.
      const auto seen = version();
      {
        std::lock_guard lock(mutex_);
        if (wanted_[i] && !slots_[i]) co_return;
      }
      co_await changed(seen);
    }
  }

 private:
  std::mutex mutex_;
  std::array<std::optional<SourceItem>, kSourceCount> slots_;
  std::array<bool, kSourceCount> wanted_{};
  // The value is always 0 and carries nothing. Waiters go by the version, which tells them to look
  // at the slots and wishes again.
  support::Watch<int> changes_{0};
};

// Reads one source for as long as it lasts. `next` is a by-value parameter, so it lives in the
// coroutine's frame together with the shared pointer it captured, and the runtime or queue cannot
// go away during a pending read.
template <std::size_t I, typename Next>
Awaitable<void> pump(std::shared_ptr<SourceBoard> board, Next next) {
  for (;;) {
    co_await board->wanted_and_free(I);
    auto item = co_await next();
    const bool ended = !item;
    board->put(I, SourceItem(std::in_place_index<I>, std::move(item)));
    if (ended) co_return;
  }
}

// ---- end reasons

enum class EndReason : std::uint8_t {
  Stopped,
  HandleDropped,
  RemoteClosed,
  ControlChannelClosed,
  SignalingEnded,
  Revoked,
  Error
};

struct Ending {
  EndReason reason;
  std::string text;
};

// The phase shown while the runtimes are still being shut down. A revocation shows Closing and
// later Closed, an error Closing and later Failed, and a signaling end Failed from the start.
// Nothing is returned for RemoteClosed and ControlChannelClosed, whose snapshot gets just the
// final phase.
std::optional<CS> immediate_phase(EndReason r) {
  switch (r) {
    case EndReason::Stopped:
    case EndReason::HandleDropped:
    case EndReason::Revoked:
    case EndReason::Error:
      return CS::Closing;
    case EndReason::SignalingEnded:
      return CS::Failed;
    default:
      return std::nullopt;
  }
}
CS final_phase(EndReason r) {
  return r == EndReason::SignalingEnded || r == EndReason::Error ? CS::Failed : CS::Closed;
}

struct SnapshotUnavailable {
  std::string text;
};

// ---- the orchestrator

class Orchestrator {
 public:
  Orchestrator(SessionStateContext context, RemoteSessionRole role, std::shared_ptr<SessionEventEmitter> emitter,
               SessionRuntimes runtimes, support::BoundedReceiver<SessionCommand> commands)
      : context_(std::move(context)),
        role_(role),
        emitter_(std::move(emitter)),
        signaling_(std::move(runtimes.signaling)),
        channel_(std::move(runtimes.channel)),
        host_video_(std::move(runtimes.host_video)),
        controller_video_(std::move(runtimes.controller_video)),
        commands_(std::make_shared<support::BoundedReceiver<SessionCommand>>(std::move(commands))),
        rng_(std::random_device{}()) {}

  // Handles items until one of them records an ending, then shuts the session down. Items are
  // handled strictly one after another, so the handlers can use the members without a lock; what
  // the pumps share with the loop goes through the board.
  Awaitable<OrchestratorResult> run() {
    const auto ex = co_await support::asio::this_coro::executor;
    start_pumps(ex);
    std::size_t passes = 0;
    while (!ending_) {
      // When items are always ready, the loop might go on without ever giving up its thread.
      // Passes 64, 128 and so on therefore go through the executor's queue, which lets other work
      // run.
      if (++passes % kBudget == 0) co_await support::asio::post(ex, support::asio::use_awaitable);
      std::optional<SourceItem> item;
      // Deferred items were taken off the board earlier than anything still in a slot, so they go
      // first. Otherwise a later channel event could overtake them.
      if (!deferred_.empty()) {
        item = std::move(deferred_.front());
        deferred_.pop_front();
      } else {
        item = co_await next_item();
      }
      co_await handle(std::move(*item));
      // Checked before the loop looks at ending_, so a failed snapshot access wins over an ending
      // recorded by the same item.
      if (snapshot_error_) co_return std::unexpected(OrchestratorError(OK::SnapshotFailed, *snapshot_error_));
    }
    co_return co_await end_session(*ending_);
  }

 private:
  // ---- sources

  void start_pumps(const support::Executor& ex) {
    // The lambda holds its own share of the receiver, so the queue stays valid for the pump even
    // if the orchestrator is destroyed while a receive is pending.
    pumps_[kCommands] = support::spawn(ex, pump<kCommands>(board_, [q = commands_] { return q->receive(); }));
    active_[kCommands] = true;
    // A runtime that was not supplied gets no pump and stays inactive, so next_item never waits
    // for it.
    if (signaling_) start<kSignaling>(ex, [r = signaling_] { return r->next_event(); });
    if (channel_) start<kChannel>(ex, [r = channel_] { return r->next_channel_event(); });
    if (host_video_) start<kHostVideo>(ex, [r = host_video_] { return r->next_event(); });
    if (controller_video_) start<kControllerVideo>(ex, [r = controller_video_] { return r->next_event(); });
  }
  template <std::size_t I, typename Next>
  void start(const support::Executor& ex, Next next) {
    pumps_[I] = support::spawn(ex, pump<I>(board_, std::move(next)));
    active_[I] = true;
  }

  // The first filled slot from a random start, in cyclic order, among the sources that take part.
  Awaitable<SourceItem> next_item() {
    // Asks the pumps of all active sources to read. The guard also withdraws the wish when the
    // coroutine is destroyed while it waits.
    const auto wanting = board_->wanting(active_);
    for (;;) {
      const auto seen = board_->version();
      // The random start keeps a busy source from being served before the others each time. With 5
      // sources and first = 3, the slots are tried in the order 3, 4, 0, 1, 2. Slots passed over
      // keep their item for a later call.
      const std::size_t first = std::uniform_int_distribution<std::size_t>(0, kSourceCount - 1)(rng_);
      for (std::size_t k = 0; k < kSourceCount; ++k) {
        const std::size_t i = (first + k) % kSourceCount;
        if (!active_[i]) continue;
        if (auto item = board_->take(i, true)) co_return std::move(*item);
      }
      co_await board_->changed(seen);
    }
  }

  // Aborts all pumps before waiting for the first, so they wind down together. The joins matter
  // because an abort only asks for the end: afterwards no pump is still inside a call to a runtime
  // that is about to be shut down.
  Awaitable<void> stop_pumps() {
    for (auto& p : pumps_) p.abort();
    for (auto& p : pumps_)
      if (p.valid()) (void)co_await p.join();
  }

  Awaitable<void> handle(SourceItem item) {
    switch (item.index()) {
      case kCommands:
        co_await on_command(std::move(std::get<kCommands>(item)));
        break;
      case kSignaling:
        on_signaling(std::move(std::get<kSignaling>(item)));
        break;
      case kChannel:
        co_await on_channel(std::move(std::get<kChannel>(item)));
        break;
      case kHostVideo:
        on_host_video(std::move(std::get<kHostVideo>(item)));
        break;
      default:
        on_controller_video(std::move(std::get<kControllerVideo>(item)));
        break;
    }
  }

  // Only records the ending; the shutdown starts when run() sees it after the current item. The
  // first reason stays, and a later call changes nothing.
  void end(EndReason reason, std::string text) {
    if (!ending_) ending_ = Ending{reason, std::move(text)};
  }

  // ---- snapshots

  void publish(const SnapshotChange& change) {
    // Three outcomes: an error is kept for run() to return, an empty value means there is nothing
    // to publish, and a snapshot goes to the emitter.
    if (!change) {
      snapshot_error_ = state_store_error_message(change.error());
      return;
    }
    if (*change) publish_snapshot_event(*emitter_, **change);
  }
  // Publishes only when `f` changed the snapshot.
  template <typename F>
  void change_and_publish(F f) {
    bool changed = false;
    auto change = change_snapshot(context_, [&](StoredSnapshot& entry) {
      // The copy is taken inside the callback, so the comparison is with the very entry that `f`
      // edits. A report of the display that is already current thus publishes nothing, and a
      // handler that returns early because its version is old needs no flag of its own.
      const RemoteSessionSnapshot before = entry.snapshot;
      f(entry.snapshot);
      changed = !(before == entry.snapshot);
    });
    if (!change) {
      snapshot_error_ = state_store_error_message(change.error());
      return;
    }
    if (changed && *change) publish_snapshot_event(*emitter_, **change);
  }

  // ---- commands

  static void answer(CommandReply& reply, RuntimeResult result) { reply.send(std::move(result)); }

  // The frame with the message it is sent as, or why it is not sent: not this session's, not
  // of the grant the session holds now (its snapshot's, which the page's frames carry), or
  // unfit in itself.
  std::expected<WrittenInputFrame, std::string> write_input(RemoteInputFrame frame) const {
    const std::string session_id = context_.session_id.value_or("");
    // Stays 0 when the store cannot be read or has no entry for the session; the frame is then
    // checked against version 0 instead of the lookup failing by itself.
    std::uint64_t grant_version = 0;
    if (auto stored = snapshot_store_get(context_.store, session_id); stored && *stored)
      grant_version = (*stored)->grant_version;
    auto written = write_valid_input_frame(std::move(frame), session_id, grant_version, 0);
    if (!written) return std::unexpected(display_message(written.error()));
    return std::move(*written);
  }
  static RuntimeResult refuse(std::string_view text) { return std::unexpected(std::string(text)); }

  // Runs a command to its end before the loop takes the next item. Each command except Stop
  // carries a reply, which its branch answers whether the operation worked or not; a caller of
  // call() waits for exactly that answer.
  Awaitable<void> on_command(std::optional<SessionCommand> command) {
    if (!command) {
      end(EndReason::HandleDropped, std::string(kHandleDroppedReason));
      co_return;
    }
    if (auto* stop = std::get_if<sc::Stop>(&*command)) {
      // Stop has no reply: the caller of stop() learns the outcome by joining the task.
      end(EndReason::Stopped, std::move(stop->reason));
    } else if (auto* input = std::get_if<sc::SendInput>(&*command)) {
      platform::trace_point("orchestrator", "input");
      RuntimeResult r = refuse(kControlUnavailable);
      // The frame is checked before the channel is looked at, so an unfit frame is reported as
      // such even when there is no channel. The refusal already in `r` remains for a good frame
      // without a channel.
      auto written = write_input(std::move(input->frame));
      if (!written) {
        r = std::unexpected(std::move(written.error()));
      } else if (channel_) {
        auto op = channel_->send_input(std::move(*written));
        r = co_await std::move(op);
      }
      answer(input->reply, std::move(r));
    } else if (auto* sync = std::get_if<sc::SyncClipboard>(&*command)) {
      co_await sync_clipboard(sync->reply);
    } else if (auto* sw = std::get_if<sc::SwitchDisplay>(&*command)) {
      RuntimeResult r = refuse(kControlUnavailable);
      if (channel_) {
        auto op = channel_->request_display_switch(std::move(sw->frame));
        r = co_await std::move(op);
      }
      answer(sw->reply, std::move(r));
    } else if (auto* approve = std::get_if<sc::ApproveControl>(&*command)) {
      RuntimeResult r = refuse(kControlUnavailable);
      if (channel_) {
        // Approval, revocation and restriction all need the host loop to take a command, so they
        // run under serving_switches. Awaited directly, they could block behind a switch that only
        // this coroutine can carry out.
        auto op = serving_switches(channel_->approve_control(approve->ttl_seconds));
        r = co_await std::move(op);
      }
      answer(approve->reply, std::move(r));
    } else if (auto* revoke = std::get_if<sc::RevokeControl>(&*command)) {
      RuntimeResult r = refuse(kControlUnavailable);
      if (channel_) {
        auto op = serving_switches(channel_->revoke_control(std::move(revoke->reason_code)));
        r = co_await std::move(op);
      }
      answer(revoke->reply, std::move(r));
    } else if (auto* restrict = std::get_if<sc::RestrictToViewing>(&*command)) {
      RuntimeResult r = refuse(kControlUnavailable);
      if (channel_) {
        auto op = serving_switches(channel_->restrict_to_viewing());
        r = co_await std::move(op);
      }
      answer(restrict->reply, std::move(r));
    } else if (auto* grant = std::get_if<sc::ApplyGrant>(&*command)) {
      answer(grant->reply, channel_ ? channel_->apply_grant_update(grant->state, std::move(grant->grant))
                                    : refuse(kControlUnavailable));
    } else {
      // Whatever was not matched above must be SelectHostDisplay. A new command type needs its own
      // branch before this one, or std::get throws here and the whole session ends as failed.
      auto& select = std::get<sc::SelectHostDisplay>(*command);
      RuntimeResult r = refuse(kHostVideoUnavailable);
      if (host_video_) r = co_await host_video_->select_display(select.display_id);
      answer(select.reply, std::move(r));
    }
  }

  Awaitable<void> sync_clipboard(CommandReply& reply) {
    // At the largest value the addition below would wrap to 0, so the sync is refused instead.
    if (clipboard_seq_ == std::numeric_limits<std::uint64_t>::max()) {
      answer(reply, refuse("剪贴板同步序号已耗尽"));
    } else if (!channel_) {
      answer(reply, refuse("远程剪贴板通道不可用"));
    } else {
      // The counter moves only on success, so a failed sync leaves its number to be asked for
      // again. With the counter at 4 this asks for 5; if the task reports 9 as sent, the next sync
      // asks for 10.
      auto sent = co_await channel_->sync_clipboard(clipboard_seq_ + 1);
      // The task may have sent a higher number than asked for (after frames it applied);
      // counting on from that one keeps later syncs from being refused.
      if (sent) clipboard_seq_ = *sent;
      answer(reply, sent ? RuntimeResult{} : RuntimeResult(std::unexpected(sent.error())));
    }
  }

  // The host loop takes no command while a display switch waits for its outcome, so an approval
  // or revocation queued behind one would wait for ever if the switch were not served meanwhile.
  // Other channel events that arrive are kept, in order, for afterwards. An operation that
  // throws does so here too, as one awaited in place would: the session is then contained
  // instead of waiting for ever for a result that cannot come.
  Awaitable<RuntimeResult> serving_switches(Awaitable<RuntimeResult> op) {
    // Carries the outcome from the spawned runner to the waiting coroutine: a result or an
    // exception, written once under the mutex. It is shared because either side may go first.
    struct Done {
      std::mutex mutex;
      std::optional<RuntimeResult> result;
      std::exception_ptr thrown;
    };
    auto done = std::make_shared<Done>();
    auto board = board_;
    // The lambda captures nothing and takes all it needs as parameters. Parameters are moved into
    // the coroutine's frame, whereas captures would stay in this local lambda object, which can be
    // gone while the runner is still suspended.
    auto runner = [](Awaitable<RuntimeResult> op, std::shared_ptr<Done> done,
                     std::shared_ptr<SourceBoard> board) -> Awaitable<void> {
      std::optional<RuntimeResult> r;
      std::exception_ptr thrown;
      try {
        r = co_await std::move(op);
      } catch (...) {
        thrown = std::current_exception();
      }
      {
        std::lock_guard lock(done->mutex);
        done->result = std::move(r);
        done->thrown = thrown;
      }
      // Comes after the outcome is stored and its lock released. The waiter reads the board's
      // version before it looks at the outcome, so it either sees the outcome or is woken by this.
      board->poke();
    };
    // Spawned rather than awaited, so that the operation advances while the loop below carries out
    // switches.
    auto task = support::spawn(co_await support::asio::this_coro::executor, runner(std::move(op), done, board));
    // Only the channel is asked for more. The other pumps start no new read meanwhile, and an item
    // they had already taken waits in its slot.
    std::array<bool, kSourceCount> channel_only{};
    channel_only[kChannel] = active_[kChannel];
    const auto wanting = board_->wanting(channel_only);
    for (;;) {
      const auto seen = board_->version();
      {
        std::lock_guard lock(done->mutex);
        // The outcome is looked at before the slot. Once the operation is finished, an event still
        // in the slot stays there for next_item, which runs after the deferred ones, so the
        // channel's order holds.
        if (done->thrown) std::rethrow_exception(done->thrown);
        if (done->result) co_return std::move(*done->result);
      }
      if (active_[kChannel]) {
        // Taken without `last`, so the pump may fetch the next channel event while this one is
        // being served.
        if (auto item = board_->take(kChannel)) {
          auto& event = std::get<kChannel>(*item);
          // The end of the channel is an empty event; it is deferred like the others and acted on
          // by on_channel after the command has been answered.
          if (event && std::holds_alternative<ce::DisplaySwitchRequested>(*event))
            co_await carry_out_switch(std::get<ce::DisplaySwitchRequested>(*event).display_id);
          else
            deferred_.push_back(std::move(*item));
          continue;
        }
      }
      co_await board_->changed(seen);
    }
  }

  // ---- signaling

  void on_signaling(std::optional<SignalingClientEvent> event) {
    // The end of the event stream ends the session in either case, but the outcome differs. With a
    // channel it counts as a normal remote close and finishes as Closed; without one it finishes
    // as Failed and run() returns an error.
    if (!event) {
      active_[kSignaling] = false;
      if (channel_) {
        log()->warn("信令任务已结束，主动回收远程会话并恢复 Host 在线监听");
        end(EndReason::RemoteClosed, "remote_session_closed");
      } else {
        end(EndReason::SignalingEnded, "signaling_ended");
      }
      return;
    }
    const auto* state = std::get_if<SessionStateEvent>(&*event);
    const bool closed = state && state->state == SignalingSessionState::Closed;
    // A Closed state, unlike the end of the stream, leaves a session with a data channel running,
    // and its snapshot untouched.
    if (closed && channel_) {
      log()->warn("信令会话已关闭，但远程数据通道仍可用，保留控制会话");
      return;
    }
    publish(change_snapshot(context_, [&](StoredSnapshot& entry) {
      auto& s = entry.snapshot;
      // Signaling events that carry no session state just put the phase at Connecting and leave
      // the transport path alone.
      if (!state) {
        s.phase = Phase::Connecting;
        return;
      }
      s.transport_path = state->path;
      switch (state->state) {
        case SignalingSessionState::RelayPending:
          s.phase = Phase::RelayPending;
          break;
        case SignalingSessionState::Connected:
          // A connection alone must not hide that the host still has to decide. The phase leaves
          // AwaitingApproval for Connected when on_channel handles a newly installed grant.
          if (!(s.role == RemoteSessionRole::Host && s.phase == Phase::AwaitingApproval)) s.phase = Phase::Connected;
          break;
        case SignalingSessionState::Closed:
          s.phase = Phase::Closed;
          break;
        default:
          s.phase = Phase::Connecting;
          break;
      }
    }));
    if (closed) end(EndReason::RemoteClosed, "remote_session_closed");
  }

  // ---- channel events

  Awaitable<void> carry_out_switch(std::uint32_t display_id) {
    // Starts out as a failure so that the host loop gets an answer even without a video runtime.
    // It takes no further commands until one arrives, so no path may skip the submission below.
    DisplaySwitchOutcome outcome = std::unexpected(std::string(kHostVideoUnavailable));
    if (host_video_) outcome = co_await host_video_->select_display(display_id);
    // channel_ needs no check: callers get here with a request that came out of that channel.
    auto op = channel_->submit_display_switch_result(std::move(outcome));
    auto r = co_await std::move(op);
    if (!r) log()->warn("显示器切换结果回传控制通道失败: {}", r.error());
  }

  Awaitable<void> on_channel(std::optional<SessionChannelEvent> event) {
    // The channel runtime has no more events to give, which is treated as an error of the session,
    // unlike an announced close of the control channel further down.
    if (!event) {
      active_[kChannel] = false;
      end(EndReason::Error, "远程数据通道运行时已结束");
      co_return;
    }
    if (auto* request = std::get_if<ce::DisplaySwitchRequested>(&*event)) {
      co_await carry_out_switch(request->display_id);
      co_return;
    }
    if (auto* committed = std::get_if<ce::DisplaySwitchCommitted>(&*event)) {
      change_and_publish([&](RemoteSessionSnapshot& s) { s.current_display_id = committed->display_id; });
    } else if (auto* info = std::get_if<ce::DisplayInfoReceived>(&*event)) {
      change_and_publish([&](RemoteSessionSnapshot& s) {
        s.displays = info->displays;
        s.current_display_id = info->current_display_id;
      });
    } else if (auto* grant = std::get_if<ce::GrantInstalled>(&*event)) {
      change_and_publish([&](RemoteSessionSnapshot& s) {
        // Versions only go up, so repeated and late reports are dropped: with the snapshot at 5, a
        // grant of version 5 or lower is ignored and 6 is applied.
        if (grant->version <= s.grant_version) return;
        const bool control = grant->state == CS::ConnectedWithControl;
        s.grant_version = grant->version;
        s.control_allowed = control;
        s.mode = control ? domain::RemoteMode::RequestControl : domain::RemoteMode::View;
        s.phase = Phase::Connected;
      });
    } else if (auto* expired = std::get_if<ce::ControlExpired>(&*event)) {
      log()->info("远程控制授权已到期，会话转为仅观看: role={} session={} grant_version={}", wire_name(role_),
                  context_.session_id.value_or(""), expired->version);
      change_and_publish([&](RemoteSessionSnapshot& s) {
        // Here an equal version must pass, because it is the grant now held that runs out. With
        // the snapshot at 5, the expiry of 5 takes control away, while that of 4 is ignored. The
        // phase is left alone, since the session goes on for viewing.
        if (expired->version < s.grant_version) return;  // a newer grant came first
        s.control_allowed = false;
        s.mode = domain::RemoteMode::View;
      });
    } else if (auto* revoked = std::get_if<ce::AuthorizationRevoked>(&*event)) {
      change_and_publish([&](RemoteSessionSnapshot& s) {
        if (revoked->version <= s.grant_version) return;
        s.grant_version = revoked->version;
        s.control_allowed = false;
        s.phase = Phase::Closing;
      });
      // Outside the version check on purpose: the session ends even if the snapshot had already
      // reached that version.
      end(EndReason::Revoked, revoked->reason_code.value_or("remote_authorization_revoked"));
    } else if (std::holds_alternative<ce::ClipboardChannelFailed>(*event)) {
      log()->warn("远程剪贴板通道已停止，视频会话继续运行");
    } else if (auto* failed = std::get_if<ce::ControlChannelFailed>(&*event)) {
      log()->warn("远程控制通道已停止，整个远程会话将终止");
      end(EndReason::Error, "远程控制通道失败: " + failed->text);
    } else if (std::holds_alternative<ce::ControlChannelClosed>(*event)) {
      end(EndReason::ControlChannelClosed, "remote_control_channel_closed");
    }
  }

  // ---- video events

  void on_host_video(std::optional<HostVideoEvent> event) {
    // Losing the video does not end the session. The source is merely taken out of the waiting
    // set, as its pump has returned and will fill the slot no more.
    if (!event) {
      log()->warn("Host 视频事件流已结束，保留信令与控制会话");
      active_[kHostVideo] = false;
      return;
    }
    if (auto* failed = std::get_if<FailedEvent>(&*event)) {
      log()->error("Host 视频运行时失败，保留信令与控制会话: stage={} message={}", stage_name(failed->stage),
                   failed->text);
      // The source is no longer waited for, yet this last event still goes into the snapshot
      // below. host_video_ itself is kept, so display selections still reach it and end_session
      // still stops it.
      active_[kHostVideo] = false;
    } else if (std::holds_alternative<StoppedEvent>(*event)) {
      log()->warn("Host 视频运行时已停止但保留远程控制会话");
      active_[kHostVideo] = false;
    }
    publish(apply_host_video_event(context_, *event));
  }

  // Mirrors on_host_video for the controller: an ended, failed or stopped video leaves signaling
  // and control running, and a failure or stop is still applied to the snapshot.
  void on_controller_video(std::optional<ControllerVideoEvent> event) {
    if (!event) {
      log()->warn("Controller 视频事件流已结束，保留信令与控制会话");
      active_[kControllerVideo] = false;
      return;
    }
    if (auto* failed = std::get_if<ControllerVideoFailed>(&*event)) {
      log()->error("Controller 视频运行时失败，保留信令与控制会话: stage={} message={}", stage_name(failed->stage),
                   failed->message);
      active_[kControllerVideo] = false;
    } else if (std::holds_alternative<ControllerVideoStopped>(*event)) {
      log()->warn("Controller 视频运行时已停止，保留信令与控制会话");
      active_[kControllerVideo] = false;
    }
    publish(apply_controller_video_event(context_, *event));
  }

  // ---- the end

  // Abandons the operation when the limit passes first.
  static Awaitable<void> stop_within_limit(std::string_view name, Awaitable<RuntimeResult> op,
                                           std::vector<std::string>& failures) {
    // The outer result is empty when the limit passed; the inner one is the runtime's own answer.
    // Both failures are only collected, so one runtime that hangs or fails does not keep the next
    // from being stopped.
    auto r = co_await support::with_timeout(kRuntimeShutdownLimit, std::move(op));
    if (!r)
      failures.push_back(std::string(name) + ": 关闭超时（>5s）");
    else if (!*r)
      failures.push_back(std::string(name) + ": " + r->error());
  }

  // A host's revocation travels as a DECISION on the control channel, and the controller ends on
  // it. Were the host to close first, its signaling CLOSE (over TCP) could reach the controller
  // before the DECISION (over SCTP) had been read, and the controller, closing its connection
  // on that CLOSE, would end on its channels' close instead: so the host lets the controller
  // end first (its signaling, or its control channel, ends here), a few seconds at most. Only
  // the end of the peer's side is looked at; the reason stays the revocation's.
  Awaitable<void> let_the_controller_end_first() {
    // A fixed point in time rather than a fresh limit per wait. If an event arrives after a third
    // of the limit, the next wait gets the remaining two thirds, so a chatty peer cannot stretch
    // the waiting.
    const auto until = support::SteadyClock::now() + kRevokedPeerEndLimit;
    const auto peer_ended = [](const SourceItem& item) {
      // Only the end of the signaling stream counts, not an event that reports the state Closed.
      if (item.index() == kSignaling) return !std::get<kSignaling>(item).has_value();
      if (item.index() != kChannel) return false;
      const auto& event = std::get<kChannel>(item);
      return !event || std::holds_alternative<ce::ControlChannelClosed>(*event) ||
             std::holds_alternative<ce::ControlChannelFailed>(*event);
    };
    // serving_switches may have set the peer's end aside while the revocation was being sent. It
    // is off the board by then and its pump may be finished, so waiting for it below would use up
    // the whole limit.
    for (const auto& item : deferred_)
      if (peer_ended(item)) co_return;
    std::array<bool, kSourceCount> peer_side{};
    peer_side[kSignaling] = active_[kSignaling];
    peer_side[kChannel] = active_[kChannel];
    // With both sources already finished there is nothing left to wait for.
    if (!peer_side[kSignaling] && !peer_side[kChannel]) co_return;
    const auto wanting = board_->wanting(peer_side);
    for (;;) {
      const auto seen = board_->version();
      for (const std::size_t source : {std::size_t(kSignaling), std::size_t(kChannel)}) {
        if (!peer_side[source]) continue;
        // Items other than the peer's end and switch requests are dropped here, so they no longer
        // change the snapshot that already shows Closing.
        auto item = board_->take(source);
        if (!item) continue;
        if (peer_ended(*item)) co_return;
        // The host loop waits for the outcome of a switch asked for meanwhile.
        if (auto* event = source == kChannel ? &std::get<kChannel>(*item) : nullptr;
            event && *event && std::holds_alternative<ce::DisplaySwitchRequested>(**event))
          co_await carry_out_switch(std::get<ce::DisplaySwitchRequested>(**event).display_id);
      }
      const auto now = support::SteadyClock::now();
      if (now >= until) co_return;
      auto waiting = support::with_timeout(until - now, board_->changed(seen));
      if (!co_await std::move(waiting)) co_return;
    }
  }

  Awaitable<OrchestratorResult> end_session(Ending ending) {
    // The one trace of why a session ended: signaling takes the same text as its close reason.
    log()->info("远程会话结束: role={} session={} reason={}", wire_name(role_), context_.session_id.value_or(""),
                ending.text);
    if (auto phase = immediate_phase(ending.reason)) {
      publish(apply_connection_phase(context_, *phase));
      if (snapshot_error_) co_return std::unexpected(OrchestratorError(OK::SnapshotFailed, *snapshot_error_));
    }
    // Must come before stop_pumps, because the peer's end is read through the signaling and
    // channel pumps.
    if (ending.reason == EndReason::Revoked && role_ == RemoteSessionRole::Host)
      co_await let_the_controller_end_first();
    co_await stop_pumps();
    std::vector<std::string> failures;
    if (signaling_) co_await stop_within_limit("signaling", signaling_->shutdown(ending.text), failures);
    if (channel_) co_await channel_->close();
    if (controller_video_) co_await stop_within_limit("controller_video", controller_video_->stop(), failures);
    if (host_video_) co_await stop_within_limit("host_video", host_video_->stop(), failures);

    // Applied after the runtimes have been told to stop, whether or not that worked, so a Closed
    // or Failed snapshot from here means the shutdown has been gone through.
    auto final_change = apply_connection_phase(context_, final_phase(ending.reason));
    if (!final_change)
      co_return std::unexpected(OrchestratorError(OK::SnapshotFailed, state_store_error_message(final_change.error())));
    if (*final_change) publish_snapshot_event(*emitter_, **final_change);
    commands_.reset();
    // An unexpected signaling end outranks shutdown failures in the result; those then leave just
    // a general warning in the log.
    if (ending.reason == EndReason::SignalingEnded) {
      if (!failures.empty()) log()->warn("远程会话异常结束后有运行时未能完整关闭");
      co_return std::unexpected(OrchestratorError(OK::SignalingEnded));
    }
    if (!failures.empty()) {
      // A session that ended by itself has nobody collecting this result: the log keeps it.
      OrchestratorError failed = OrchestratorError::shutdown_failed(std::move(failures));
      log()->warn("{}", display_message(failed));
      co_return std::unexpected(std::move(failed));
    }
    co_return OrchestratorResult{};
  }

  SessionStateContext context_;
  RemoteSessionRole role_;
  std::shared_ptr<SessionEventEmitter> emitter_;
  // Shared with the pumps, which may outlive a failed body by a moment.
  std::shared_ptr<SignalingRuntime> signaling_;
  std::shared_ptr<SessionChannelRuntime> channel_;
  std::shared_ptr<HostVideoRuntimeSlot> host_video_;
  std::shared_ptr<ControllerVideoRuntimeSlot> controller_video_;
  std::shared_ptr<support::BoundedReceiver<SessionCommand>> commands_;
  std::shared_ptr<SourceBoard> board_ = std::make_shared<SourceBoard>();
  // The sources next_item waits for. An entry is set when its pump starts and cleared once the
  // source has ended or its video has failed or stopped; it is not set again.
  std::array<bool, kSourceCount> active_{};
  // Channel events put aside by serving_switches, oldest first.
  std::deque<SourceItem> deferred_;
  std::uint64_t clipboard_seq_ = 0;  // the last sync's number that was sent
  std::optional<Ending> ending_;
  std::optional<std::string> snapshot_error_;
  std::minstd_rand rng_;
  std::array<support::Task<void>, kSourceCount> pumps_;  // declared last: dropped first
};

// Keeps an exception from leaving the task: it becomes a TaskFailed result, so one broken session
// does not bring down others on the same executor.
Awaitable<OrchestratorResult> run_session_orchestrator_task(std::unique_ptr<Orchestrator> orchestrator,
                                                            std::shared_ptr<support::Watch<bool>> finished) {
  OrchestratorResult result;
  std::optional<std::string> panic;
  try {
    result = co_await orchestrator->run();
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "未知 panic（远程会话编排任务已停止）";
  }
  // Destroyed before `finished` is set, so whoever waits for that flag finds the orchestrator and
  // its shares of the runtimes already released.
  orchestrator.reset();
  if (panic) {
    log()->error("远程会话编排任务 panic，已隔离当前会话: {}", *panic);
    result = std::unexpected(OrchestratorError(OK::TaskFailed, *panic));
  }
  finished->set(true);
  co_return result;
}

}  // namespace

std::string display_message(const OrchestratorError& e) {
  switch (e.kind()) {
    case OK::NotInRuntime:
      return "远程会话编排任务必须在异步运行时中启动";
    case OK::SnapshotFailed:
      return "远程会话快照失败: " + e.text();
    case OK::SignalingEnded:
      return "信令运行时意外结束";
    case OK::RuntimeShutdownFailed:
      return "远程会话运行时关闭失败: " + quoted_list(e.failures());
    case OK::InputSendFailed:
      return "远程输入发送失败: " + e.text();
    case OK::ClipboardSyncFailed:
      return "剪贴板同步失败: " + e.text();
    case OK::DisplaySwitchFailed:
      return "Host 显示器切换失败: " + e.text();
    case OK::TaskFailed:
      return "等待远程会话编排任务失败: " + e.text();
  }
  return "";
}

// Only the handle that holds the task asks the session to stop; dropping a command_copy leaves it
// running. A destructor cannot wait, hence try_send. Should the queue be full, the loop still ends
// as HandleDropped when its receive comes back empty once no sender is left.
SessionOrchestratorHandle::~SessionOrchestratorHandle() {
  if (task_.valid() && commands_) {
    SessionCommand stop(sc::Stop{std::string(kHandleDroppedReason)});
    (void)commands_->try_send(std::move(stop));
  }
  commands_.reset();
  // The task runs on to its end: a small holder keeps its handle until then.
  if (task_.valid())
    support::spawn_detached(executor_,
                            [task = std::move(task_)]() mutable -> Awaitable<void> { (void)co_await task.join(); });
}

// The copy can send commands but has no task, so it neither stops the session when it goes nor can
// wait for its end.
SessionOrchestratorHandle SessionOrchestratorHandle::command_copy() const {
  SessionOrchestratorHandle copy;
  copy.executor_ = executor_;
  copy.session_id_ = session_id_;
  copy.finished_ = finished_;
  copy.commands_ = commands_;
  return copy;
}

// Sends one command and waits for its answer, with every failure reported under the kind `wrap`.
// The texts tell the cases apart: no sender in this handle, a queue that has closed, a reply
// dropped without an answer (`lost`), or a refusal from the session itself.
template <typename Make>
Awaitable<OrchestratorResult> SessionOrchestratorHandle::call(OK wrap, std::string_view lost, Make make) {
  if (!commands_) co_return std::unexpected(OrchestratorError(wrap, "远程会话命令通道不可用"));
  // Its own copy of the sender: the handle may go while this waits.
  const support::BoundedSender<SessionCommand> sender = *commands_;
  auto [reply, answer] =
      support::OneShot<std::expected<void, std::string>>::make(co_await support::asio::this_coro::executor);
  SessionCommand command(make(std::move(reply)));
  // Waits for room while the queue is full, which slows callers down instead of dropping their
  // commands.
  if (!co_await sender.send(std::move(command))) co_return std::unexpected(OrchestratorError(wrap, "远程会话已关闭"));
  auto r = co_await answer.receive();
  if (!r) co_return std::unexpected(OrchestratorError(wrap, std::string(lost)));
  if (!*r) co_return std::unexpected(OrchestratorError(wrap, std::move(r->error())));
  co_return OrchestratorResult{};
}

Awaitable<OrchestratorResult> SessionOrchestratorHandle::send_input(RemoteInputFrame frame) {
  // Capturing `frame` by reference works because the parameter lives in this coroutine's frame,
  // which stays until call() has finished. The other commands with captured arguments rely on the
  // same.
  co_return co_await call(OK::InputSendFailed, "远程会话已关闭，请重新连接", [&frame](CommandReply reply) {
    return sc::SendInput{std::move(frame), std::move(reply)};
  });
}
Awaitable<OrchestratorResult> SessionOrchestratorHandle::sync_clipboard() {
  co_return co_await call(OK::ClipboardSyncFailed, "剪贴板同步响应已丢失",
                          [](CommandReply reply) { return sc::SyncClipboard{std::move(reply)}; });
}
Awaitable<OrchestratorResult> SessionOrchestratorHandle::switch_display(DisplayControlFrame frame) {
  co_return co_await call(OK::DisplaySwitchFailed, "显示器切换发送响应已丢失", [&frame](CommandReply reply) {
    return sc::SwitchDisplay{std::move(frame), std::move(reply)};
  });
}
Awaitable<OrchestratorResult> SessionOrchestratorHandle::approve_control(std::uint64_t ttl_seconds) {
  co_return co_await call(OK::InputSendFailed, "授权响应已丢失", [ttl_seconds](CommandReply reply) {
    return sc::ApproveControl{ttl_seconds, std::move(reply)};
  });
}
Awaitable<OrchestratorResult> SessionOrchestratorHandle::revoke_control(std::optional<std::string> reason_code) {
  co_return co_await call(OK::InputSendFailed, "授权响应已丢失", [&reason_code](CommandReply reply) {
    return sc::RevokeControl{std::move(reason_code), std::move(reply)};
  });
}

Awaitable<OrchestratorResult> SessionOrchestratorHandle::restrict_to_viewing() {
  co_return co_await call(OK::InputSendFailed, "授权响应已丢失",
                          [](CommandReply reply) { return sc::RestrictToViewing{std::move(reply)}; });
}

// Asks for the end and waits for the session's own result. The sender and then the task are moved
// out, so later calls on this handle are refused, a second stop returns success at once, and the
// destructor has nothing left to do.
Awaitable<OrchestratorResult> SessionOrchestratorHandle::stop(std::string reason) {
  if (commands_) {
    auto commands = std::move(*commands_);
    commands_.reset();
    SessionCommand command(sc::Stop{std::move(reason)});
    (void)co_await commands.send(std::move(command));
  }
  // Also the way out for a command_copy: it delivers the stop but returns without waiting for the
  // session to end.
  if (!task_.valid()) co_return OrchestratorResult{};
  auto task = std::move(task_);
  auto joined = co_await task.join();
  // This is a failure of the task itself; an error the session ended with is inside `joined` and
  // is passed on by the next line.
  if (!joined) co_return std::unexpected(OrchestratorError(OK::TaskFailed, diagnostic_form(joined.error())));
  co_return std::move(*joined);
}

std::expected<SessionOrchestratorHandle, OrchestratorError> spawn_session_orchestrator(
    support::Executor ex, SessionStateContext context, std::shared_ptr<SessionEventEmitter> emitter,
    RemoteSessionSnapshot first_snapshot, SessionRuntimes runtimes) {
  if (!ex) return std::unexpected(OrchestratorError(OK::NotInRuntime));
  const std::string session_id = first_snapshot.session_id;
  {
    // The block releases the store's locks before the snapshot is published, so an emitter that
    // reads the store cannot meet a lock held here. Without the snapshot map nothing is started,
    // while an unavailable active-session cell is passed over.
    auto map = context.store.snapshots().lock();
    if (!map)
      return std::unexpected(OrchestratorError(
          OK::SnapshotFailed, state_store_error_message(RemoteSessionStateStoreError::Kind::Unavailable)));
    (**map)[session_id] = StoredSnapshot{first_snapshot, FrameRateSample{}};
    if (auto active = context.store.active_session_id().lock()) **active = session_id;
  }
  // Published before the task is spawned, so listeners get the first snapshot ahead of anything
  // the loop sends. It also has to precede the move of `emitter` into the orchestrator.
  publish_snapshot_event(*emitter, first_snapshot);

  auto [sender, receiver] = support::make_bounded_channel<SessionCommand>(ex, kSessionCommandQueueCapacity);
  SessionOrchestratorHandle handle;
  handle.executor_ = ex;
  handle.session_id_ = session_id;
  handle.finished_ = std::make_shared<support::Watch<bool>>(false);
  handle.commands_ = sender;
  auto orchestrator = std::make_unique<Orchestrator>(std::move(context), first_snapshot.role, std::move(emitter),
                                                     std::move(runtimes), std::move(receiver));
  handle.task_ = support::Task<OrchestratorResult>::spawn(
      ex, run_session_orchestrator_task(std::move(orchestrator), handle.finished_));
  return handle;
}

}  // namespace velmar::remote_control
