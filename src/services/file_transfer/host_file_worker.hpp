#pragma once
// The host's file worker: one task per host session that answers the controller's requests
// on the session's `remote-file` channel, one at a time and in order of arrival: listings,
// downloads, uploads through temporary files (resumed only as the same file: a record beside
// the temporary file names the controller, the target, the size and the file's time), and the
// two clipboard requests of a paste.
// Every request needs control of the session (the state ConnectedWithControl, keyboard_mouse in
// an unexpired grant), and a commit also clipboard_write; otherwise it is refused and nothing is
// touched. A running download or upload is looked at again before every chunk.

#include <memory>
#include <mutex>

#include "platform/folders.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/files/file_channel.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/transport/data_channel.hpp"
#include "services/file_transfer/clipboard_staging.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"

namespace velmar::services::file_transfer {

inline constexpr std::string_view kFileTransferLogTarget = "velmar_lib::services::file_transfer";

// A read-only view of a session's live grant and connection state; read from the worker's task
// on any thread.
class SessionGrantView {
 public:
  virtual ~SessionGrantView() = default;
  virtual remote_control::SessionAuthorization current_authorization() const = 0;
};

// A grant and state that their owner replaces whenever the session's change.
class SharedSessionGrant final : public SessionGrantView {
 public:
  explicit SharedSessionGrant(remote_control::AuthorizationGrant grant)
      : authorization_{std::move(grant), remote_control::SessionConnectionState::ConnectedWithControl} {}
  remote_control::SessionAuthorization current_authorization() const override {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  void set(remote_control::AuthorizationGrant grant) {
    std::lock_guard lock(mutex_);
    authorization_.grant = std::move(grant);
  }
  void set_state(remote_control::SessionConnectionState state) {
    std::lock_guard lock(mutex_);
    authorization_.state = state;
  }

 private:
  mutable std::mutex mutex_;
  remote_control::SessionAuthorization authorization_;
};

struct HostFileWorkerContext {
  remote_control::DataChannelPtr channel;
  // The controller's device id, as its handshake proved it: an upload resumes only a temporary
  // file recorded as part of the same file from the same controller.
  std::string controller_device_id;
  std::shared_ptr<const SessionGrantView> grant;
  // Counts the request being carried out, for the session's control task; may be absent.
  remote_control::FileRequestsUnderWayPtr requests = nullptr;
  // Where the staging root is found; its environment outlives the worker.
  platform::Folders folders;
  // The host clipboard for commits; nothing where the host has none.
  std::shared_ptr<platform::SystemClipboard> clipboard;
  // Process-wide objects that outlive every session.
  support::asio::thread_pool* blocking = nullptr;
  const support::WallClock* clock = &support::system_wall_clock();
};

// The worker's body. Ends when the channel errs, closes or ends, or an answer cannot be
// sent; a failed request, a failed byte stream or an unreadable text does not end it.
support::Awaitable<void> file_request_worker(HostFileWorkerContext context);

// The host session's seam: starts the worker on the run time and lets it go; it ends by itself.
void spawn_file_request_worker(support::Executor executor, HostFileWorkerContext context);

}  // namespace velmar::services::file_transfer
