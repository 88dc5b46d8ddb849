#pragma once
// AppState: the one application state of the process, built by set-up from what it made and
// registered with the shell; commands, tray and window handlers borrow it. Members are
// released in declaration order.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup.hpp"
#include "database/schema/migrations.hpp"
#include "database/session_records.hpp"
#include "platform/secret_protector.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "services/connection_approval.hpp"
#include "services/managed_state.hpp"
#include "services/one_time_password.hpp"
#include "services/permanent_access_password.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"

namespace velmar::app {

// One session to stop; its failure is the display text.
using SessionStopper = std::function<support::Awaitable<std::expected<void, std::string>>()>;
// Gives the stoppers of what runs now (a service's current session, each registered controller
// session); AppState asks each of its sources in turn.
using SessionStopperSource = std::function<std::vector<SessionStopper>()>;

// Runs every stopper at once, all within one `limit`; the failure texts, in stopper order.
support::Awaitable<std::vector<std::string>> stop_all_sessions(std::vector<SessionStopper> stoppers,
                                                               std::chrono::steady_clock::duration limit);

// Which controller session each session window shows: when the window goes, however it goes,
// its session is stopped.
class SessionWindows {
 public:
  void bind(std::string label, std::string session_id) {
    std::lock_guard lock(mutex_);
    by_label_[std::move(label)] = std::move(session_id);
  }
  // The session of the window, which is then no longer bound.
  std::optional<std::string> take(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = by_label_.find(label);
    if (it == by_label_.end()) return std::nullopt;
    std::string id = std::move(it->second);
    by_label_.erase(it);
    return id;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> by_label_;
};

class AppState final : public services::ManagedState {
 public:
  std::shared_ptr<database::Database> db;
  remote_control::SharedDeviceIdentity identity;
  services::SharedOneTimePasswordService one_time_password_service;
  services::SharedPermanentAccessPasswordService permanent_password_service;
  services::SharedProofFailureGuard proof_guard;  // the host card's count of wrong passwords
  std::shared_ptr<services::ConnectionApprovalService> approval_service;
  services::SharedSessionServiceHub session_service;
  std::filesystem::path download_dir;  // the file transfers' default folder
  // The latest picture of each controller session, written by its decoder, read by the page.
  std::shared_ptr<remote_control::VideoFrameStore> frame_store = std::make_shared<remote_control::VideoFrameStore>();
  // The sessions' snapshots.
  remote_control::RemoteSessionStateStore session_states;
  // take_remote_video_frame calls so far; thins out its diagnostics.
  std::atomic<std::uint64_t> video_frame_fetches{0};
  services::file_transfer::FileTransferService file_transfer;  // shared with the core
  // Opens the favourites' saved codes.
  const platform::SecretProtector* protector = nullptr;
  std::shared_ptr<database::SessionRecordsKeeper> records;
  const support::Environment* environment = &support::process_environment();
  // The agreement's acceptance time.
  const support::WallClock* clock = &support::system_wall_clock();
  SessionWindows session_windows;
  // Keeps what set-up built (the listener among it) alive as long as the state.
  std::shared_ptr<AppCore> core;

  void add_stopper_source(SessionStopperSource source);
  // Every running session at once, each within kSessionStopLimit; the failures joined by "; ".
  support::Awaitable<std::expected<void, std::string>> stop_every_session() override;
  std::optional<std::vector<std::uint8_t>> controller_frame_record(std::string_view session_id,
                                                                   std::uint64_t after_sequence) override;

 private:
  std::mutex sources_mutex_;
  std::vector<SessionStopperSource> sources_;
};

// The state of a core: its members, the approval service, and the core's session service as
// the first stopper source.
std::shared_ptr<AppState> make_app_state(const std::shared_ptr<AppCore>& core);

// Fills the approval and state hooks of set-up with the service and the AppState above.
void install_dispatcher_hooks(SetupHooks& hooks);

}  // namespace velmar::app
