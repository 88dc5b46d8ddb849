#include "services/host_listener.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/trace_points.hpp"
#include "remote_control/handshake/session_grant.hpp"
#include "services/authorization_status.hpp"
#include "services/session_close.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/diagnostic.hpp"
#include "support/log.hpp"

namespace velmar::services {

namespace rc = remote_control;
namespace asio = support::asio;
using support::Awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

auto log() { return support::logger("velmar_lib::services::host_listener"); }

constexpr std::string_view kUnknownPanic = "未知 panic（Host rendezvous 线程已停止）";

// The listener's stop: any change of the watched value.
class StopSignal {
 public:
  explicit StopSignal(std::shared_ptr<support::Watch<bool>> watch)
      : watch_(std::move(watch)), seen_(watch_ ? watch_->version() : 0) {}
  bool raised() const { return !watch_ || watch_->version() != seen_; }
  Awaitable<void> changed() const {
    if (!watch_) co_return;
    (void)co_await watch_->changed(seen_);
  }

 private:
  std::shared_ptr<support::Watch<bool>> watch_;
  std::uint64_t seen_;
};

// An operation that runs as its own task while the listener waits for other things too. Its
// outcome is kept in a slot and waited for without taking it, so a wait that loses a race
// (two events ready at once, one of them taken) loses nothing; a panic inside it becomes its
// text. Dropping the object cancels the operation.
template <typename T>
class Contained {
 public:
  using Outcome = std::expected<T, std::string>;
  Contained(support::Executor ex, Awaitable<T> op) {
    task_ = support::Task<void>::spawn(ex, run(std::move(op), slot_));
  }
  Awaitable<void> ready() {
    (void)co_await slot_->ready.wait_for([](bool r) { return r; });
  }
  // The outcome, once ready() has completed.
  Outcome take() {
    std::lock_guard lock(slot_->mutex);
    return std::move(*slot_->outcome);
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    support::Watch<bool> ready{false};
  };
  static Awaitable<void> run(Awaitable<T> op, std::shared_ptr<Slot> slot) {
    Outcome out = std::unexpected(std::string(kUnknownPanic));
    try {
      out = co_await std::move(op);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // cancelled: nobody waits
      out = std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
      out = std::unexpected(std::string(e.what()));
    } catch (...) {
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->outcome = std::move(out);
    }
    slot->ready.set(true);
  }
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  support::Task<void> task_;
};

// A period timer whose first tick is immediate and whose missed ticks come one after another.
// Waiting takes nothing: the tick is used up only by next().
class HeartbeatTicks {
 public:
  HeartbeatTicks() : next_(support::SteadyClock::now()) {}
  Awaitable<void> due() {
    support::Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(next_);
    co_await timer.async_wait(asio::use_awaitable);
  }
  void next() { next_ += kHeartbeatPeriod; }

 private:
  support::SteadyClock::time_point next_;
};

// Whole seconds, as the waits are written in the warnings ("2s").
std::string backoff_form(std::chrono::seconds d) { return support::diag_duration(d); }

// One heartbeat awaited alone, at most 5 s; the warnings of the phase name it. The failure's
// text, or nothing when the service took it.
Awaitable<std::optional<std::string>> heartbeat(const rc::HostListenContext& context, std::string_view failed,
                                                std::string_view timed_out) {
  auto sending = send_host_heartbeat(context);
  auto limited = support::with_timeout(kHeartbeatLimit, std::move(sending));
  auto sent = co_await std::move(limited);
  if (!sent) {
    log()->warn("{}", timed_out);
    co_return std::string(timed_out);
  }
  if (!*sent) {
    log()->warn("{}: {}", failed, support::diag_tuple("Failed", support::diag_text(sent->error())));
    co_return std::move(sent->error());
  }
  co_return std::nullopt;
}

void tell(const HostListenerInputs& in, HostListenerStatus status) {
  if (in.status) in.status->set(std::move(status));
}

// Listening, and during a pause after wrong passwords until when only known devices get in.
// The heartbeats tell it every 3 s, so the page sees a pause end within a heartbeat.
HostListenerStatus listening(const HostListenerInputs& in) {
  HostListenerStatus status{HostListenerState::Listening, "", std::nullopt, std::nullopt};
  if (in.proof_guard) status.paused_until = in.proof_guard->status().paused_until;
  return status;
}

void tell_retrying(const HostListenerInputs& in, std::string reason, std::optional<std::uint64_t> retry_in) {
  tell(in, {HostListenerState::Retrying, std::move(reason), retry_in, std::nullopt});
}

// A heartbeat's outcome while the host waits or serves: taken, the host is reachable; refused,
// it is not, whatever the open listen request says later.
void tell_heartbeat(const HostListenerInputs& in, const std::optional<std::string>& failure) {
  if (!failure)
    tell(in, listening(in));
  else
    tell_retrying(in, *failure, std::nullopt);
}

enum class Waited { Stop, Tick, Done };

// Waits for the first of: the stop signal, a heartbeat tick, the operation's outcome. Each
// wait only looks, so the ones that lose keep their event for the next wait.
template <typename T>
Awaitable<Waited> wait_phase(const StopSignal& stop, HeartbeatTicks& ticks, Contained<T>& op) {
  auto stopping = stop.changed();
  auto ticking = ticks.due();
  auto finishing = op.ready();
  auto first = co_await (std::move(stopping) || std::move(ticking) || std::move(finishing));
  if (first.index() == 0) co_return Waited::Stop;
  if (first.index() == 1) {
    ticks.next();
    co_return Waited::Tick;
  }
  co_return Waited::Done;
}

// Waits `d` unless the stop comes first; false on stop.
Awaitable<bool> wait_unless_stopped(const StopSignal& stop, support::SteadyClock::duration d) {
  auto stopping = stop.changed();
  auto sleeping = support::sleep_for(d);
  auto first = co_await (std::move(stopping) || std::move(sleeping));
  co_return first.index() == 1;
}

using Listen = std::shared_ptr<const rc::HostListenContext>;

// Ends once the service takes a heartbeat again, trying once a heartbeat period from now on:
// a back-off longer than that is cut short when the service comes back. Failures are quiet, as
// the failed listen before the back-off has said the service is away.
Awaitable<void> service_back(Listen listen) {
  for (;;) {
    co_await support::sleep_for(kHeartbeatPeriod);
    auto sending = support::with_timeout(kHeartbeatLimit, send_host_heartbeat(*listen));
    auto sent = co_await std::move(sending);
    if (sent && *sent) co_return;
  }
}

// The back-off: `d`, or less when the application asks for a retry (after `pokes_seen`) or a new
// target meanwhile, or the service at `listen` takes a heartbeat again; false on stop.
Awaitable<bool> back_off(const StopSignal& stop, support::SteadyClock::duration d, HostListenerNudge* nudge,
                         std::uint64_t pokes_seen, Listen listen) {
  auto stopping = stop.changed();
  auto sleeping = support::sleep_for(d);
  auto back = service_back(std::move(listen));
  if (nudge == nullptr) {
    auto first = co_await (std::move(stopping) || std::move(sleeping) || std::move(back));
    if (first.index() == 2) log()->info("Host rendezvous 服务已恢复在线心跳，立即重试监听");
    co_return first.index() != 0;
  }
  auto poking = nudge->poked(pokes_seen);
  auto first = co_await (std::move(stopping) || std::move(sleeping) || std::move(poking) || std::move(back));
  if (first.index() == 2) log()->info("Host rendezvous 立即重试监听");
  if (first.index() == 3) log()->info("Host rendezvous 服务已恢复在线心跳，立即重试监听");
  co_return first.index() != 0;
}

// The listen request at `listen`, given up (nothing) once the application names another target.
Awaitable<std::optional<rc::HostListenOutcome>> listen_unless_moved(Listen listen, HostListenerNudge* nudge,
                                                                    std::uint64_t target_seen) {
  // Wrapped, because the race operator would flatten the outcome's own variant into its result.
  auto listening = [](Listen at) -> Awaitable<std::optional<rc::HostListenOutcome>> {
    co_return co_await rc::host_listen_once(*at);
  }(listen);
  if (nudge == nullptr) co_return co_await std::move(listening);
  auto moving = nudge->moved(target_seen);
  auto first = co_await (std::move(listening) || std::move(moving));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

std::chrono::seconds doubled(std::chrono::seconds d) {
  if (d.count() > std::numeric_limits<std::chrono::seconds::rep>::max() / 2) return kMaxBackoff;
  return std::min(d * 2, std::chrono::seconds(kMaxBackoff));
}

enum class Pass { Next, Backoff, Stop };

using SharedInputs = std::shared_ptr<const HostListenerInputs>;

// Runs `op` with the listener's inputs kept alive: a stopping listener drops its contained
// operations without waiting for them, and a cancelled one may still be on its way out (an
// answer that arrived just then) reading the inputs it was given by reference.
template <typename T>
Awaitable<T> holding([[maybe_unused]] SharedInputs inputs, Awaitable<T> op) {
  auto result = co_await std::move(op);
  co_return result;
}

// The starts the listener runs, each as its own task, side by side: dropping the set (the
// listener's stop) cancels them all.
class RunningStarts {
 public:
  void add(support::Task<void> task) {
    std::erase_if(tasks_, [](const support::Task<void>& t) { return t.finished(); });
    tasks_.push_back(std::move(task));
  }

 private:
  std::vector<support::Task<void>> tasks_;
};

// One ticket's start, to its end: what it came to is logged, never waited for by the listener.
Awaitable<void> serve_ticket(SharedInputs shared, SharedHostDoor door, rc::ValidatedRendezvousTicket ticket) {
  const HostListenerInputs& in = *shared;
  auto handling = handle_host_ticket(std::move(ticket), in, door);
  auto result = co_await std::move(handling);
  if (result) {
    log()->info("Host 远程会话已启动，进入在线租约维护");
    co_return;
  }
  const RemoteSessionError& error = result.error();
  if (error.is_busy_or_cancelled()) co_return;
  if (error.kind() == RemoteSessionError::Kind::Held) {
    log()->info("Host 远程会话请求已暂缓: {}", display_message(error));
    co_return;
  }
  log()->warn("Host 远程会话启动失败: {}", display_message(error));
}

// Steps 4-7 of one pass, from the listen request to the ticket, at `listen` (of target
// `target_seen`): the ticket's start runs on beside the listener, which listens again at once.
Awaitable<Pass> listen_and_serve(const SharedInputs& shared, const StopSignal& stop, std::chrono::seconds& backoff,
                                 const SharedHostDoor& door, RunningStarts& starts, const Listen& listen_at,
                                 std::uint64_t target_seen) {
  const HostListenerInputs& in = *shared;
  log()->info("Host rendezvous 监听进入 next_ticket，等待新的远程请求");
  platform::trace_point("host_listen");
  auto ex = co_await asio::this_coro::executor;
  std::optional<rc::ValidatedRendezvousTicket> ticket;
  {
    Contained<std::optional<rc::HostListenOutcome>> listen(
        ex, holding(shared, listen_unless_moved(listen_at, in.nudge.get(), target_seen)));
    HeartbeatTicks ticks;
    for (;;) {
      const Waited what = co_await wait_phase(stop, ticks, listen);
      if (what == Waited::Stop) co_return Pass::Stop;
      if (what == Waited::Tick) {
        tell_heartbeat(in, co_await heartbeat(*listen_at, "Host 等待连接期间在线心跳刷新失败，将继续尝试",
                                              "Host 等待连接期间在线心跳超时，将继续等待连接"));
        continue;
      }
      auto outcome = listen.take();
      if (!outcome) {
        log()->error("Host rendezvous 请求线程 panic，已隔离并重试: {}", outcome.error());
        tell_retrying(in, outcome.error(), static_cast<std::uint64_t>(backoff.count()));
        co_return Pass::Backoff;
      }
      if (!*outcome) {
        log()->info("Host rendezvous 地址已更新，放弃旧地址上的监听");
        co_return Pass::Next;
      }
      auto& result = **outcome;
      if (std::holds_alternative<rc::HostListenIdle>(result)) {
        log()->info("Host rendezvous 长轮询到期，准备重新登记");
        tell(in, listening(in));
        backoff = kInitialBackoff;
        co_return Pass::Next;
      }
      if (auto* failed = std::get_if<std::string>(&result)) {
        log()->warn("Host rendezvous 监听失败，将在 {} 后重试: {}", backoff_form(backoff), *failed);
        tell_retrying(in, *failed, static_cast<std::uint64_t>(backoff.count()));
        co_return Pass::Backoff;
      }
      ticket.emplace(std::move(std::get<rc::ValidatedRendezvousTicket>(result)));
      break;
    }
  }
  backoff = kInitialBackoff;
  tell(in, listening(in));
  log()->info("远程连接阶段: role=host stage=ticket_acquired");
  // Nothing the ticket says about who asks is taken at its word: every ticket starts alike, and
  // the door judges the controller by its signed proof.
  starts.add(support::Task<void>::spawn(ex, serve_ticket(shared, door, std::move(*ticket))));
  co_return Pass::Next;
}

Awaitable<void> listener_passes(const SharedInputs& shared) {
  const HostListenerInputs& in = *shared;
  const StopSignal stop(in.stop);
  if (!in.listen || !in.service) throw std::runtime_error("监听输入不完整");
  std::chrono::seconds backoff = kInitialBackoff;
  Listen listen = std::make_shared<const rc::HostListenContext>(*in.listen);
  std::uint64_t target_seen = 0;
  const auto door = std::make_shared<HostDoor>(in.service, in.proof_guard, in.db, in.approval_rest);
  RunningStarts starts;
  while (!stop.raised()) {
    // A saved configuration: listen there from now on, with the back-off from its start.
    if (in.nudge) {
      if (auto [moved, version] = in.nudge->target(); version != target_seen && moved) {
        listen = std::move(moved);
        target_seen = version;
        backoff = kInitialBackoff;
        tell(in, {HostListenerState::Connecting, "", std::nullopt, std::nullopt});
      }
    }
    // Settle.
    if (!co_await wait_unless_stopped(stop, kListenSettleDelay)) break;
    // Counted before the pass tells the page it retries: a retry asked for as soon as the page
    // reads that must end the back-off that follows.
    const std::uint64_t pokes_seen = in.nudge ? in.nudge->pokes() : 0;
    const Pass pass = co_await listen_and_serve(shared, stop, backoff, door, starts, listen, target_seen);
    if (pass == Pass::Stop) break;
    if (pass == Pass::Backoff) {
      if (!co_await back_off(stop, backoff, in.nudge.get(), pokes_seen, listen)) break;
      backoff = doubled(backoff);
    }
  }
  // Stopped: a start that holds the service gives it back, then leaving drops every start.
  co_await in.service->cancel_start();
}

// A start's run through the door: it runs unclaimed until its controller is let in (the pass
// then holds the service's attempt), from then on raced against the attempt's cancellation, and
// it ends at once when the door lets it go for a newer ticket. Its outcome is committed through
// the service when it holds the attempt.
Awaitable<std::expected<rc::RemoteSessionSnapshot, RemoteSessionError>> run_through_door(
    SharedRemoteSessionService service, std::shared_ptr<HostDoorPassage> pass, Awaitable<StartResult> start) {
  // A start cancelled with its task (the listener's end drops every start) never reaches the
  // service's finish below: an attempt it claimed is given back all the same. A claim made just
  // after the listener's cancel_start held the host in Starting for good, every later
  // controller told that it is busy.
  struct GiveBackUnfinished {
    support::Executor ex;
    SharedRemoteSessionService service;
    std::shared_ptr<HostDoorPassage> pass;
    bool finished = false;
    ~GiveBackUnfinished() {
      if (finished) return;
      const auto attempt = pass->claim();
      if (!attempt) return;
      // The frame holds the service: the finish may run after everyone else let it go.
      support::spawn_detached(ex, [](SharedRemoteSessionService service, std::uint64_t attempt) -> Awaitable<void> {
        auto finishing = service->finish_session_start(
            attempt, std::unexpected(RemoteSessionError(RemoteSessionError::Kind::Cancelled)));
        (void)co_await std::move(finishing);
      }(service, *attempt));
    }
  };
  // Read before the braces: with the co_await inside them GCC 12 released `pass` twice.
  const support::Executor ex = co_await asio::this_coro::executor;
  GiveBackUnfinished give_back{ex, service, pass};
  auto cancelled = [](SharedRemoteSessionService service, std::shared_ptr<HostDoorPassage> pass) -> Awaitable<void> {
    const std::uint64_t attempt = co_await pass->claimed();
    co_await service->wait_start_cancelled(attempt);
  }(service, pass);
  auto evicted = pass->evicted();
  auto raced = co_await (std::move(start) || std::move(cancelled) || std::move(evicted));
  StartResult result = std::unexpected(RemoteSessionError(RemoteSessionError::Kind::Cancelled));
  if (raced.index() == 0) {
    result = std::move(std::get<0>(raced));
  } else if (raced.index() == 2) {
    result = std::unexpected(RemoteSessionError::start_failed("等待验证的连接请求过多，已让位于更新的请求"));
  }
  auto attempt = pass->claim();
  if (!attempt && result) {
    // A start that came up without passing the door (a stand-in of the tests') claims now.
    auto beginning = service->begin_session_start();
    auto begun = co_await std::move(beginning);
    if (!begun) {
      auto stopping = stop_orchestrator(std::move(result->handle), "user_cancelled");
      (void)co_await std::move(stopping);
      co_return std::unexpected(std::move(begun.error()));
    }
    attempt = *begun;
  }
  if (!attempt) co_return std::unexpected(std::move(result.error()));
  auto finishing = service->finish_session_start(*attempt, std::move(result));
  auto finished = co_await std::move(finishing);
  give_back.finished = true;
  co_return finished;
}

}  // namespace

void HostListenerNudge::retry_now() { pokes_.set(true); }

void HostListenerNudge::listen_at(rc::HostListenContext context) {
  {
    std::lock_guard lock(mutex_);
    target_ = std::make_shared<const rc::HostListenContext>(std::move(context));
    ++target_version_;
  }
  pokes_.set(true);
}

std::pair<std::shared_ptr<const rc::HostListenContext>, std::uint64_t> HostListenerNudge::target() const {
  std::lock_guard lock(mutex_);
  return {target_, target_version_};
}

Awaitable<void> HostListenerNudge::poked(std::uint64_t seen) { (void)co_await pokes_.changed(seen); }

Awaitable<void> HostListenerNudge::moved(std::uint64_t seen_target) {
  for (;;) {
    // The poke's version before the target is read: a target set in between is a change seen.
    const auto pokes = pokes_.version();
    if (target().second != seen_target) co_return;
    (void)co_await pokes_.changed(pokes);
  }
}

rc::HostVideoConfig host_session_video_config() {
  rc::HostVideoConfig config;
  config.use_display = false;
  config.capture_timeout = std::chrono::milliseconds(100);
  config.max_frame_rate = 30;
  config.min_frame_rate = 10;
  config.bit_rate = 8'000'000;
  return config;
}

Awaitable<std::expected<void, std::string>> send_host_heartbeat(const rc::HostListenContext& context) {
  auto url = rc::heartbeat_url_from_listen_url(context.client.endpoint);
  if (!url) co_return std::unexpected(domain::display_message(url.error()));
  auto sending = rc::host_heartbeat_once(context, *url);
  co_return co_await std::move(sending);
}

Awaitable<std::expected<void, RemoteSessionError>> handle_host_ticket(rc::ValidatedRendezvousTicket ticket,
                                                                      const HostListenerInputs& in,
                                                                      SharedHostDoor door) {
  // 1. The user agreement.
  if (!in.db) co_return std::unexpected(RemoteSessionError::start_failed("授权状态尚未初始化"));
  auto status = read_authorization_status(*in.db);
  if (!status) co_return std::unexpected(RemoteSessionError::start_failed(display_message(status.error())));
  if (!status->authorized)
    co_return std::unexpected(RemoteSessionError::start_failed("本机尚未完成用户服务协议与隐私授权"));
  // 2-4. The first grant, until the ticket expires and at least one second.
  auto now = unix_seconds_now(*in.wall_clock);
  if (!now) co_return std::unexpected(std::move(now.error()));
  const rc::CapabilityPolicy policy;
  auto grant = rc::initial_session_grant(policy, ticket.mode, ticket.capabilities, ticket.expires_at, *now);
  if (!grant) co_return std::unexpected(RemoteSessionError::start_failed(rc::display_message(grant.error())));
  // 5. The start's inputs.
  HostSessionInputs start_inputs;
  static_cast<HostStartSetting&>(start_inputs) = in;
  start_inputs.ticket = std::move(ticket);
  start_inputs.policy = policy;
  start_inputs.first_grant = std::move(*grant);
  start_inputs.video = host_session_video_config();
  start_inputs.clock = std::make_shared<rc::SessionClock>(*in.wall_clock);
  // 6-8. Through the door: the service is claimed only once the controller is let in, raced
  // against its cancellation from then on, and committed.
  std::shared_ptr<HostDoorPassage> pass = door ? door->enter() : nullptr;
  start_inputs.door = pass;
  auto start = in.start ? in.start(std::move(start_inputs)) : start_host_session(std::move(start_inputs));
  if (!pass) {
    auto running = in.service->run_session_start(std::move(start));
    auto started = co_await std::move(running);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return std::expected<void, RemoteSessionError>{};
  }
  auto running = run_through_door(in.service, pass, std::move(start));
  auto started = co_await std::move(running);
  if (!started) {
    // A start that held a place for a controller the host does not know and ended before its
    // proof was judged (a ticket never used, a controller that never proves, a card left to run
    // out or held back by the rest, the handshake's limit, a place given up for a newer ticket)
    // counts as half a wrong proof: such requests would otherwise cost their sender nothing.
    if (in.proof_guard && pass->counts_as_unfinished() && !started.error().is_busy_or_cancelled())
      in.proof_guard->record(ProofFailure::UnfinishedStart);
    co_return std::unexpected(std::move(started.error()));
  }
  co_return std::expected<void, RemoteSessionError>{};
}

Awaitable<void> host_listener_loop(HostListenerInputs inputs) {
  const SharedInputs shared = std::make_shared<const HostListenerInputs>(std::move(inputs));
  std::string panic;
  try {
    co_await listener_passes(shared);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    panic = e.what();
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = kUnknownPanic;
  }
  if (panic.empty()) co_return;
  log()->error("Host rendezvous 监听线程 panic，已停止监听但保留主程序: {}", panic);
  tell(*shared, {HostListenerState::Stopped, panic, std::nullopt, std::nullopt});
}

HostListenerTask::HostListenerTask(support::Executor ex, HostListenerInputs inputs) {
  if (!inputs.stop) inputs.stop = std::make_shared<support::Watch<bool>>(false);
  stop_ = inputs.stop;
  task_ = support::Task<void>::spawn(ex, host_listener_loop(std::move(inputs)));
}

Awaitable<bool> HostListenerTask::stop(std::chrono::steady_clock::duration limit) {
  stop_->set(true);
  auto joining = task_.join();
  auto joined = co_await support::with_timeout(limit, std::move(joining));
  co_return joined.has_value();
}

}  // namespace velmar::services
