// connect_signaling and the session's handle on the signaling loop it starts.
#include "remote_control/signaling/signaling_client.hpp"

#include "remote_control/signaling/signaling_client_internal.hpp"
#include "support/await_on.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/guarded.hpp"
#include "support/unbounded_queue.hpp"

namespace velmar::remote_control {

namespace asio = boost::asio;
using signaling_internal::DataChannelResult;
using signaling_internal::MediaStallNotice;
using signaling_internal::run_signaling_task;
using signaling_internal::StallQueue;
using signaling_internal::TaskInputs;
using signaling_internal::TaskResult;
using signaling_socket::SignalingSocket;
using support::Awaitable;

// ---------------------------------------------------------------- connect

Awaitable<std::expected<SignalingClient, SignalingClientError>> connect_signaling(SignalingConnectOptions options,
                                                                                  SignalingClientSeams seams) {
  auto plan = plan_signaling_request(options);
  // A request that cannot be planned ends here, before any socket exists to clean up.
  if (!plan) co_return std::unexpected(plan.error());
  auto executor = co_await asio::this_coro::executor;
  // The task and everything that touches the WebSocket run on this one strand.
  support::Executor strand = asio::make_strand(executor);
  auto opening = SignalingSocket::open(strand, *plan);
  auto opened = co_await support::await_on(strand, std::move(opening));
  if (!opened) co_return std::unexpected(opened.error());
  auto socket = std::move(*opened);

  const support::WallClock& clock = seams.wall_clock ? *seams.wall_clock : support::system_wall_clock();
  auto session = new_signaling_session(options.session_id, options.role, unix_millis(clock.now()));
  // The socket is open from here on, so each failure return before the task takes it over drops it
  // first.
  if (!session) {
    socket->drop();
    co_return std::unexpected(
        SignalingClientError::bridge(TransportSignalingError::signaling(NestedError::of(session.error()))));
  }
  // The factory makes the first peer here and then moves into the task's bridge, so it must not be
  // used after that move.
  SignalingPeerFactory factory =
      seams.peer_factory ? seams.peer_factory : SignalingPeerFactory(&create_webrtc_signaling_peer);
  auto peer = co_await factory(options.transport, options.role);
  if (!peer) {
    socket->drop();
    co_return std::unexpected(SignalingClientError::bridge(TransportSignalingError::transport(peer.error())));
  }

  // State common to the handle and the task. The task gets its own references to the queues and
  // watches below, so these outlive a handle that is dropped first.
  auto shared = std::make_shared<SignalingClient::Shared>();
  shared->role = options.role;
  shared->session_id = options.session_id;
  shared->executor = executor;
  // Two one-shots in opposite directions: the close reason goes from the handle to the task, and
  // the data channels, or an error text, come back from the task to the handle.
  auto [shutdown_tx, shutdown_rx] = support::OneShot<std::string>::make(strand);
  auto [channels_tx, channels_rx] = support::OneShot<DataChannelResult>::make(strand);
  shared->shutdown.emplace(std::move(shutdown_tx));
  shared->data_channels.emplace(std::move(channels_rx));
  shared->events = std::make_shared<support::UnboundedQueue<SignalingClientEvent>>();
  shared->current_peer = std::make_shared<support::Guarded<SignalingPeerPtr>>();
  shared->peer_close = std::make_shared<PeerCloseWatch>(std::nullopt);

  TaskInputs in{};
  in.socket = std::move(socket);
  in.bridge.session = std::move(*session);
  in.bridge.config = options.transport;
  in.bridge.transport = std::move(*peer);
  in.bridge.factory = std::move(factory);
  in.heartbeat_interval = options.heartbeat_interval;
  in.refuse_offer_with = options.refuse_offer_with;
  in.direct_connection_timeout = options.direct_connection_timeout;
  in.data_channels.emplace(std::move(channels_tx));
  in.events = shared->events;
  in.shutdown.emplace(std::move(shutdown_rx));
  in.wall_clock = seams.wall_clock;
  in.current_peer = shared->current_peer;
  in.peer_close = shared->peer_close;
  in.end_reason = shared->end_reason;
  // What exists depends on the role, and the accessors below rely on it: a controller has a track
  // watch and a stall queue, a host has video feedback. The pointers of the other role stay null.
  if (options.role == SignalingRole::Controller) {
    // The watch starts with an empty track, the one value that wait_remote_video_track keeps
    // waiting on.
    shared->video_track =
        std::make_shared<TrackUpdateWatch>(TrackUpdate{std::optional<std::shared_ptr<VideoTrackBinding>>{}});
    shared->stalls = std::make_shared<StallQueue>();
    in.video_track = shared->video_track;
    in.stalls = shared->stalls;
  } else {
    shared->feedback = std::make_shared<VideoFeedback>(std::nullopt);
    in.feedback = shared->feedback;
    // Asks the bridge's transport, because the peer has already been moved there. A host without a
    // local video track gets no path watch, so host_video_path returns null.
    if (in.bridge.transport->local_video_track()) {
      shared->host_path = std::make_shared<LocalVideoPathWatch>(std::nullopt);
      in.host_path = shared->host_path;
    }
  }

  using Done = std::optional<std::expected<TaskResult, support::TaskFailure>>;
  // Empty while the task runs. The completion handler below fills it with the task's result or its
  // failure, and holds the watch itself so that it can do so after the handle has gone.
  shared->done = std::make_shared<support::Watch<Done>>(Done{});
  auto done = shared->done;
  // Not a support::Task: dropping the handle must not cancel the task, which ends by itself
  // once it has seen the reason.
  asio::co_spawn(strand, run_signaling_task(std::move(in)), [done](std::exception_ptr e, TaskResult r) {
    // Both ways out set the watch. One that did not would leave await_signaling_task, close and
    // the waits from task_end pending for good.
    if (!e) {
      done->set(Done{std::move(r)});
      return;
    }
    // This text stays when the exception is not derived from std::exception.
    std::string text = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
    }
    done->set(Done{std::unexpected(support::TaskFailure{support::TaskFailure::Kind::Panicked, text})});
  });
  co_return SignalingClient(std::move(shared));
}

// ---------------------------------------------------------------- the handle

SignalingClient::SignalingClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
// The moved-from handle has a null shared_, which is how its destructor knows that the session is
// no longer its own.
SignalingClient::SignalingClient(SignalingClient&&) noexcept = default;
// The old session moves into a local handle whose destructor ends it just as dropping the handle
// would. A defaulted assignment would only release the shared state and send no close reason. The
// self-assignment test keeps a handle from ending its own session.
SignalingClient& SignalingClient::operator=(SignalingClient&& other) noexcept {
  if (this != &other) {
    SignalingClient dropped(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

// Asks the task to end but does not wait for it; use close to wait. After a close the reason has
// already been sent, so only the queues are closed here.
SignalingClient::~SignalingClient() {
  if (!shared_) return;
  if (shared_->shutdown) {
    (void)shared_->shutdown->send("client_handle_dropped");
    shared_->shutdown.reset();
  }
  if (shared_->stalls) shared_->stalls->close();
  if (shared_->events) shared_->events->close_and_clear();
}

SignalingRole SignalingClient::role() const { return shared_->role; }
const std::string& SignalingClient::session_id() const { return shared_->session_id; }

Awaitable<std::optional<SignalingClientEvent>> SignalingClient::next_signaling_event() {
  // The coroutine keeps the queue itself, so once started it no longer depends on the handle.
  auto events = shared_->events;
  auto r = co_await events->receive();
  co_return r;
}

std::string SignalingClient::end_reason() const { return shared_->end_reason->get(); }

// Reports the task's result once. After a call has seen the end, later calls return success, even
// if the task failed, so the first caller must not discard an error that someone else needs.
Awaitable<std::expected<void, SignalingClientError>> SignalingClient::await_signaling_task() {
  auto shared = shared_;
  if (shared->joined) co_return std::expected<void, SignalingClientError>{};
  using Done = std::optional<std::expected<TaskResult, support::TaskFailure>>;
  Done done = co_await shared->done->wait_for([](const Done& d) { return d.has_value(); });
  shared->joined = true;
  // Two layers of failure: the outer one is a task that ended by an exception, reported as a join
  // error; the inner one is the result the task itself returned, passed on as it is.
  if (!*done) co_return std::unexpected(SignalingClientError::task_join(diagnostic_form(done->error())));
  co_return **done;
}

std::optional<std::string> SignalingClient::peer_close_reason() const {
  if (!shared_ || !shared_->peer_close) return std::nullopt;
  return shared_->peer_close->get();
}

namespace {
template <typename DoneWatch>
Awaitable<void> wait_task_done(std::shared_ptr<DoneWatch> done) {
  (void)co_await done->wait_for([](const auto& d) { return d.has_value(); });
}
}  // namespace

// Waits for the end without marking the task as joined, so its result is still there for
// await_signaling_task. The returned function is empty when there is no task to watch, so test it
// before calling.
std::function<Awaitable<void>()> SignalingClient::task_end() const {
  if (!shared_ || !shared_->done) return {};
  // The coroutine holds the watch itself: the function may go while it waits.
  return [done = shared_->done] { return wait_task_done(done); };
}

// Can be used once. The receiver is taken out before the wait, so a second call fails at once even
// while the first is still waiting. The handle must stay in place until the call finishes, because
// the fallback below uses it again.
Awaitable<std::expected<SessionDataChannels, SignalingClientError>> SignalingClient::take_data_channels() {
  auto shared = shared_;
  if (!shared->data_channels)
    co_return std::unexpected(SignalingClientError::data_channels_unavailable("数据通道已被获取"));
  auto receiver = std::move(*shared->data_channels);
  shared->data_channels.reset();
  auto got = co_await receiver.receive();
  // A value is either the channels or the error text the task sent. No value means the task will
  // send none, so its own result is awaited to explain why.
  if (got) {
    if (*got) co_return std::move(**got);
    co_return std::unexpected(SignalingClientError::data_channels_unavailable(got->error()));
  }
  // An error from the task is more telling than the general text below, which is left for a task
  // that ended without an error or whose result was already reported.
  auto ended = co_await await_signaling_task();
  if (!ended) co_return std::unexpected(ended.error());
  co_return std::unexpected(
      SignalingClientError::data_channels_unavailable("信令任务在数据通道就绪前结束，且未返回关闭原因"));
}

Awaitable<std::expected<std::shared_ptr<TrackUpdateWatch>, SignalingClientError>>
SignalingClient::wait_remote_video_track() {
  auto shared = shared_;
  if (!shared->video_track || shared->video_track_taken)
    co_return std::unexpected(SignalingClientError::video_track_unavailable("视频轨道订阅已被获取或当前角色不支持"));
  // Set before the wait, so the subscription is used up even if the wait ends in an error.
  shared->video_track_taken = true;
  auto watch = shared->video_track;
  TrackUpdate value = co_await watch->wait_for([](const TrackUpdate& v) {
    // Only an empty track keeps the wait going. A track, an error text, an ended session or closed
    // updates all finish it, and the last three become errors below.
    if (auto* track = std::get_if<std::optional<std::shared_ptr<VideoTrackBinding>>>(&v)) return track->has_value();
    return true;
  });
  if (auto* text = std::get_if<std::string>(&value))
    co_return std::unexpected(SignalingClientError::video_track_unavailable(*text));
  if (auto* ended = std::get_if<TrackSessionEnded>(&value))
    co_return std::unexpected(SignalingClientError::video_track_unavailable(ended->reason));
  if (std::holds_alternative<TrackUpdatesClosed>(value))
    co_return std::unexpected(SignalingClientError::video_track_unavailable("信令任务在视频轨道就绪前结束"));
  // Hands out the watch rather than the track, so the caller can go on to follow later updates.
  co_return watch;
}

std::shared_ptr<LocalVideoPathWatch> SignalingClient::host_video_path() const { return shared_->host_path; }

// The first call on a host gets the feedback; later calls, and any call on a controller, get null.
std::shared_ptr<VideoFeedback> SignalingClient::take_video_feedback() {
  return std::exchange(shared_->feedback, nullptr);
}

// Empty on a host, so test it before calling. The sender holds the queue rather than the handle
// and may therefore outlive it.
MediaStallNoticeSender SignalingClient::media_stall_sender() const {
  if (!shared_->stalls) return {};
  return [stalls = shared_->stalls] { return stalls->push(MediaStallNotice{}); };
}

std::shared_ptr<SignalingPeer> SignalingClient::current_peer() const {
  auto slot = shared_->current_peer->lock();
  // A lock that fails looks the same to the caller as having no peer. Otherwise the copied pointer
  // keeps the peer alive after the lock is released.
  if (!slot) return nullptr;
  return **slot;
}

Awaitable<std::expected<void, SignalingClientError>> SignalingClient::close(std::string reason) {
  auto shared = shared_;
  // Only the first close sends its reason, and emptying the slot also keeps the destructor from
  // sending another. Later calls just wait for the task, or return success once it has been
  // joined.
  if (shared->shutdown) {
    (void)shared->shutdown->send(normalize_close_reason(reason));
    shared->shutdown.reset();
  }
  auto r = co_await await_signaling_task();
  co_return r;
}

// Takes the client by value, so the handle lives until the task has ended and is then destroyed,
// which clears the events nobody has read.
Awaitable<std::expected<void, SignalingClientError>> shutdown_signaling_client(SignalingClient client,
                                                                               std::string reason) {
  auto r = co_await client.close(std::move(reason));
  co_return r;
}

}  // namespace velmar::remote_control
