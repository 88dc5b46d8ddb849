/*
 * Holds incoming connection requests in a queue until the local user answers, the deadline passes
 * or the caller gives up. A request is queued first, then shown through a window, an event and a
 * notification, and its coroutine waits on a shared Reply. respond() takes the entry out by
 * session id, writes the answer into that Reply and wakes the waiter. mutex_ guards the queue and
 * the list of recently ended requests, each Reply has its own mutex, and the two are never held
 * together.
 */
#include "services/connection_approval.hpp"

#include <algorithm>

#include "database/peer_identities.hpp"
#include "domain/device_code.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "support/coroutine_frame_warning.hpp"  // see there
#include "support/log.hpp"

namespace velmar::services {

using domain::RemoteCapability;
using domain::RemoteMode;

namespace {

support::Logger log() { return support::logger("velmar_lib::services::connection_approval"); }

// Returns the bare unexpected so that one helper serves every expected type used here.
std::unexpected<ConnectionApprovalFailure> failure(ConnectionApprovalError kind, std::string detail = {}) {
  return std::unexpected(ConnectionApprovalFailure{kind, std::move(detail)});
}

}  // namespace

// The one-shot answer between the command and the waiting operation.
struct ConnectionApprovalService::Reply {
  // Guards the other fields; the waiter and respond() may run on different threads.
  std::mutex mutex;
  std::optional<bool> value;
  // Set once the waiting operation is ending, so that an answer arriving afterwards is reported as
  // dropped and not as delivered.
  bool receiver_gone = false;
  support::Wakers wakers;
};

std::string display_message(const ConnectionApprovalFailure& f) {
  switch (f.kind) {
    case ConnectionApprovalError::TooManyPending:
      return "待处理的连接申请过多";
    case ConnectionApprovalError::StateUnavailable:
      return "审批状态暂时不可用";
    case ConnectionApprovalError::PublishFailed:
      return "发布连接申请失败: " + f.detail;
    case ConnectionApprovalError::TimedOut:
      return "连接申请已超时";
    case ConnectionApprovalError::Rejected:
      return "连接申请被拒绝";
    case ConnectionApprovalError::ResponseDropped:
      return "连接申请响应已失效";
    case ConnectionApprovalError::RequestNotFound:
      return "找不到对应的连接申请";
    case ConnectionApprovalError::InvalidControllerIdentity:
      return "控制端设备身份无效";
  }
  // Reached only for a kind the switch does not name.
  return {};
}

support::Json connection_approval_request_json(const ConnectionApprovalRequest& r) {
  support::Json v = support::Json::object();
  v["sessionId"] = r.session_id;
  v["controllerDeviceId"] = r.controller_device_id;
  v["controllerDeviceCode"] = r.controller_device_code;
  v["mode"] = std::string(domain::wire_name(r.mode));
  v["requestedCapabilities"] = domain::serialize_capability(r.requested_capabilities);
  // The full waiting time as set when the request was built, not what is left of it: a card read
  // later from the queue still carries the same number.
  v["expiresInSeconds"] = r.expires_in_seconds;
  v["firstContact"] = r.first_contact;
  v["identityChanged"] = r.identity_changed;
  return v;
}

std::string approval_notification_body(const ConnectionApprovalRequest& r) {
  const std::string what = r.mode == domain::RemoteMode::RequestControl ? "请求控制屏幕、键盘和鼠标" : "仅查看屏幕";
  const std::string asks = "设备 " + r.controller_device_code + " 发起请求（" + what + "），";
  // The warning about a changed identity is tested first, so it would win if both marks were set.
  // history_marks() never sets both.
  if (r.identity_changed)
    return "注意：" + asks + "该设备码对应的设备身份与上次不同，可能有人冒充，打开 Corvane 选择接收或拒绝。";
  if (r.first_contact) return "首次连接：" + asks + "此前没有设备以该设备码连接过本机，打开 Corvane 选择接收或拒绝。";
  return asks + "打开 Corvane 选择接收或拒绝。";
}

// Fails early, before anything is queued, on a bad identity, an unavailable state or a full queue.
// After queueing, every exit runs through Cleanup. An empty success means the user approved.
support::Awaitable<std::expected<void, ConnectionApprovalFailure>>
ConnectionApprovalService::request_connection_approval(std::string session_id, std::string controller_device_id,
                                                       domain::RemoteMode mode,
                                                       std::vector<domain::RemoteCapability> capabilities) {
  using E = ConnectionApprovalError;
  // Derived before the device id is moved into the request below.
  auto code = domain::derive_device_code(controller_device_id);
  if (!code) co_return failure(E::InvalidControllerIdentity);
  ConnectionApprovalRequest request{std::move(session_id),   std::move(controller_device_id),
                                    std::move(*code),        mode,
                                    std::move(capabilities), static_cast<std::uint64_t>(kApprovalDeadline.count())};
  {
    // Awaited before mutex_ is taken, so no lock is held while the history is read.
    auto reading = history_marks(request.controller_device_code, request.controller_device_id);
    const auto [first_contact, identity_changed] = co_await std::move(reading);
    request.first_contact = first_contact;
    request.identity_changed = identity_changed;
  }
  auto reply = std::make_shared<Reply>();
  // The card's time runs from the moment it waits, however long showing it takes after.
  support::SteadyClock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) co_return failure(E::StateUnavailable);
    // Checked under the same lock as the push, so simultaneous requests cannot together exceed the
    // limit.
    if (pending_.size() >= kMaxPendingApprovals) co_return failure(E::TooManyPending);
    deadline = support::SteadyClock::now() + kApprovalDeadline;
    pending_.push_back(Pending{request, reply});
  }
  // Whatever ends this operation (an answer, the deadline, a cancellation of the caller), its
  // entry leaves the queue with it, so abandoned requests cannot fill the places.
  struct Cleanup {
    // A raw pointer, so the service must outlive this operation; request_approval() and
    // request_approval_outcome() see to that by holding a shared reference.
    ConnectionApprovalService* self;
    std::shared_ptr<Reply> reply;
    std::string session_id;
    bool approved = false;
    // How a request that no answer took out ended: dropped by its caller unless said otherwise.
    std::optional<ConnectionApprovalError> unanswered = ConnectionApprovalError::ResponseDropped;
    // Marks the Reply before touching the queue: a respond() that has already taken the entry out
    // but not yet written its answer then finds the receiver gone. The reply lock is released
    // before remove() takes mutex_.
    ~Cleanup() {
      {
        std::lock_guard lock(reply->mutex);
        reply->receiver_gone = true;
      }
      self->remove(reply, session_id, unanswered);
      // After an approval the window is left as it is.
      if (!approved) self->hide_when_idle();
    }
  } cleanup{this, reply, request.session_id};

  // Window: the approval window without focus, else the main window with focus.
  const bool approval_window = shell_->has_window(kApprovalWindowLabel);
  const std::string_view label = approval_window ? kApprovalWindowLabel : kMainWindowLabel;
  // Window failures are only logged. The request is already queued, so it can still be listed and
  // answered.
  if (approval_window || shell_->has_window(kMainWindowLabel)) {
    if (auto r = shell_->unminimize_window(label); !r) log()->debug("连接申请到达，但窗口还原失败: {}", r.error());
    if (auto r = shell_->show_window(label); !r) log()->warn("连接申请到达，但审批窗口显示失败: {}", r.error());
    if (!approval_window) {
      if (auto r = shell_->focus_window(label); !r) log()->debug("连接申请到达，但审批窗口聚焦失败: {}", r.error());
    }
  } else {
    log()->warn("连接申请到达，但未找到可显示的应用窗口");
  }

  const auto payload = connection_approval_request_json(request);
  // The text itself is discarded; this only finds out whether the payload can be serialized before
  // it is emitted.
  if (auto text = support::dump_json(payload); !text) {
    // With no reason set, remove() records nothing, and a later answer for this session gets
    // RequestNotFound unless an earlier end of the same session is still remembered.
    cleanup.unanswered.reset();
    co_return failure(E::PublishFailed, text.error().message);
  }
  // Sent after the entry was queued, so a listener that answers at once finds it.
  if (auto sent = shell_->emit_all(kConnectionRequestEvent, payload); !sent) {
    cleanup.unanswered.reset();
    co_return failure(E::PublishFailed, sent.error());
  }
  shell_->notify(kApprovalNotificationTitle, approval_notification_body(request),
                 [](const std::string& reason) { log()->warn("发送远程连接系统通知失败: {}", reason); });
  log()->warn("远程连接阶段: role=host stage=approval_request_visible");

  auto ex = co_await support::asio::this_coro::executor;
  // Each round looks at the state again after waking, so a wake without an answer just leads to
  // another wait. The lock belongs to the loop body and is therefore released before Cleanup locks
  // the same mutex on return.
  for (;;) {
    std::unique_lock lock(reply->mutex);
    // Looked at before the deadline, so an answer already written wins even when the time has run
    // out meanwhile.
    if (reply->value) {
      if (!*reply->value) co_return failure(E::Rejected);
      cleanup.approved = true;
      co_return std::expected<void, ConnectionApprovalFailure>{};
    }
    if (support::SteadyClock::now() >= deadline) {
      cleanup.unanswered = E::TimedOut;
      co_return failure(E::TimedOut);
    }
    // Registered under the lock that covered the check of the value, so an answer cannot slip in
    // between and leave this wait without its wake.
    auto waker = reply->wakers.add(ex);
    // Must be released before suspending, or respond() would block on it and the coroutine might
    // resume on another thread.
    lock.unlock();
    using namespace support::asio::experimental::awaitable_operators;
    // Uses the fixed deadline, not a duration, so repeated rounds do not lengthen the wait.
    support::Timer timer(ex, deadline);
    // Both waits end quietly when the other one wins; a cancelled request still ends here.
    co_await (support::Wakers::wait_quietly(waker) ||
              timer.async_wait(support::asio::as_tuple(support::asio::use_awaitable)));
    {
      // Taken out after every round, whichever wait won, so old wakers do not pile up in the
      // Reply.
      std::lock_guard relock(reply->mutex);
      reply->wakers.remove(waker);
    }
    // Leaves by exception when cancelled; Cleanup then records the default ResponseDropped.
    co_await support::throw_if_cancelled();
  }
}

// Folds every failure into false, so the caller cannot tell a refusal from a timeout or a full
// queue.
support::Awaitable<bool> ConnectionApprovalService::request_approval(
    std::string session_id, std::string controller_device_id, domain::RemoteMode mode,
    std::vector<domain::RemoteCapability> capabilities) {
  auto self = shared_from_this();  // the caller may drop its reference while we wait
  auto r = co_await request_connection_approval(std::move(session_id), std::move(controller_device_id), mode,
                                                std::move(capabilities));
  co_return r.has_value();
}

// Returns first contact and identity changed, in that order. Without a history database both are
// false.
support::Awaitable<std::pair<bool, bool>> ConnectionApprovalService::history_marks(std::string code,
                                                                                   std::string device_id) {
  if (!history_) co_return std::pair{false, false};
  auto read = [db = history_, code] { return database::remembered_peer_id(*db, database::PeerRole::Controller, code); };
  // Starts as an error, so a background job that yields no result ends in the same branch as a
  // failed read.
  std::expected<std::optional<std::string>, database::AppError> seen =
      std::unexpected(database::AppError::custom("background task failed"));
  if (blocking_pool_) {
    auto job = support::run_blocking(*blocking_pool_, std::move(read));
    auto done = co_await std::move(job);
    if (done) seen = std::move(*done);
  } else {
    seen = read();
  }
  if (!seen) {
    // Not knowing is no first contact: the card then says nothing about the device's past.
    log()->warn("读取控制端设备身份记录失败: {}", display_message(seen.error()));
    co_return std::pair{false, false};
  }
  // Nothing remembered for the code gives true, false; another device id gives false, true; the
  // same id gives false, false.
  co_return std::pair{!*seen, *seen && **seen != device_id};
}

support::Awaitable<remote_control::ApprovalAnswer> ConnectionApprovalService::request_approval_outcome(
    std::string session_id, std::string controller_device_id, domain::RemoteMode mode,
    std::vector<domain::RemoteCapability> capabilities) {
  using remote_control::ApprovalOutcome;
  auto self = shared_from_this();
  auto r = co_await request_connection_approval(std::move(session_id), std::move(controller_device_id), mode,
                                                std::move(capabilities));
  if (r) co_return remote_control::ApprovalAnswer{ApprovalOutcome::Approved};
  switch (r.error().kind) {
    case ConnectionApprovalError::TimedOut:
      co_return remote_control::ApprovalAnswer{ApprovalOutcome::TimedOut};
    // Everything but a timeout counts as refused, including a full queue, a failed publication and
    // an invalid identity.
    default:
      co_return remote_control::ApprovalAnswer{ApprovalOutcome::Refused};
  }
}

void ConnectionApprovalService::remove(const std::shared_ptr<Reply>& reply, const std::string& session_id,
                                       std::optional<ConnectionApprovalError> unanswered) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  // Matched by the Reply and not by session id, so two requests with the same session id cannot
  // remove each other's entry.
  const auto it = std::ranges::find(pending_, reply, &Pending::reply);
  if (it == pending_.end()) return;  // an answer took it out
  pending_.erase(it);
  if (!unanswered) return;
  // Remembered so that a late answer can be told why the request ended. The oldest go first once
  // the list exceeds the queue's own limit.
  ended_.emplace_back(session_id, *unanswered);
  while (ended_.size() > kMaxPendingApprovals) ended_.pop_front();
}

// Hides the approval window only when no other request still waits, so callers take their own
// entry out first. The lock is dropped before the shell is called.
void ConnectionApprovalService::hide_when_idle() {
  {
    std::lock_guard lock(mutex_);
    if (poisoned_ || !pending_.empty()) return;
  }
  if (shell_->has_window(kApprovalWindowLabel)) shell_->hide_window(kApprovalWindowLabel);
}

std::expected<std::optional<ConnectionApprovalRequest>, ConnectionApprovalFailure>
ConnectionApprovalService::pending_request() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return failure(ConnectionApprovalError::StateUnavailable);
  // An empty queue is a success without a request, not a failure.
  if (pending_.empty()) return std::optional<ConnectionApprovalRequest>{};
  // New requests are added at the back, so the front one has waited longest.
  return std::optional<ConnectionApprovalRequest>{pending_.front().request};
}

std::expected<std::vector<ConnectionApprovalRequest>, ConnectionApprovalFailure>
ConnectionApprovalService::pending_requests() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return failure(ConnectionApprovalError::StateUnavailable);
  std::vector<ConnectionApprovalRequest> out;
  for (const auto& p : pending_) out.push_back(p.request);
  return out;
}

// Delivers the user's answer to one waiting request. Success means the answer was written into the
// Reply, not that the waiter has already resumed.
std::expected<void, ConnectionApprovalFailure> ConnectionApprovalService::respond(std::string_view session_id,
                                                                                  bool approved) {
  std::shared_ptr<Reply> reply;
  std::optional<ConnectionApprovalError> ended;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return failure(ConnectionApprovalError::StateUnavailable);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->request.session_id == session_id) {
        reply = it->reply;
        // Taking the entry out here makes the answer one-shot: a second answer no longer finds it.
        // With duplicate session ids only the oldest entry is answered.
        pending_.erase(it);
        break;
      }
    }
    if (!reply) {
      // Searched from the newest, since the same session id may have ended more than once.
      for (auto it = ended_.rbegin(); it != ended_.rend() && !ended; ++it)
        if (it->first == session_id) ended = it->second;
    }
  }
  // Too late: the request's own end says why.
  if (!reply) return failure(ended.value_or(ConnectionApprovalError::RequestNotFound));
  bool delivered = false;
  {
    std::lock_guard lock(reply->mutex);
    if (!reply->receiver_gone) {
      reply->value = approved;
      reply->wakers.notify_all();
      delivered = true;
    }
  }
  // The entry has already left the queue, so a refusal of the last card hides the window even if
  // its receiver is gone.
  if (!approved) hide_when_idle();
  if (!delivered) return failure(ConnectionApprovalError::ResponseDropped);
  return {};
}

// Makes later requests, answers and queue reads fail with StateUnavailable. A request already
// waiting can then end only by its deadline or a cancellation, and its entry stays in the queue.
void ConnectionApprovalService::poison_for_test() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

}  // namespace velmar::services
