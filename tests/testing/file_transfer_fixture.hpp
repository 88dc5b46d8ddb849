#pragma once
// A controller's file-transfer service and a host's file worker, each on its side of a real
// loopback pair: the controller's `remote-file` channel registered for session "s1", the
// worker answering on the host's channel with a grant the test can change.

#include <filesystem>
#include <string>

#include "services/file_transfer/controller_transfers.hpp"
#include "services/file_transfer/host_file_worker.hpp"
#include "support/environment.hpp"
#include "support/unix_time.hpp"
#include "testing/file_channel_pair.hpp"

namespace velmar::services::file_transfer::testing {

using namespace remote_control::testing;
using domain::RemoteCapability;
using remote_control::AuthorizationGrant;

inline constexpr std::string_view kSession = "s1";
// The device id of the host at the other end of the session's channel.
inline constexpr std::string_view kHostDevice = "host-device-1";
// The device id of the controller, as the host's worker knows it from the handshake.
inline constexpr std::string_view kControllerDevice = "controller-device-1";

inline AuthorizationGrant grant_of(std::vector<domain::RemoteCapability> capabilities,
                                   std::uint64_t expires_at = 4'000'000'000) {
  return AuthorizationGrant{std::move(capabilities), 2, expires_at};
}
inline AuthorizationGrant control_grant() {
  return grant_of({domain::RemoteCapability::ViewScreen, domain::RemoteCapability::KeyboardMouse,
                   domain::RemoteCapability::ClipboardRead, domain::RemoteCapability::ClipboardWrite});
}

class FileTransferSession : public FileChannelPair {
 protected:
  std::shared_ptr<SharedSessionGrant> grant = std::make_shared<SharedSessionGrant>(control_grant());
  support::MapEnvironment env;
  FileTransferService service;
  std::shared_ptr<platform::SystemClipboard> clipboard;
  support::Task<void> worker;

  void SetUp() override {
    FileChannelPair::SetUp();
    std::filesystem::create_directories(dir.path() / "host");
    env.set("HOME", (dir.path() / "home").string());
    env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
    service = make_file_transfer_service(platform::Folders(env), rt.blocking_pool());
    service.default_download_dir = path("downloads");
    auto attached = run(attach_session_file_channel(*service.registry, std::string(kSession), controller_file,
                                                    std::string(kHostDevice)));
    ASSERT_TRUE(attached.has_value());
  }
  void TearDown() override {
    FileChannelPair::TearDown();
    if (worker.valid()) run(worker.shutdown(std::chrono::seconds(10)));
  }

  void start_worker() {
    HostFileWorkerContext c{
        host_file,          std::string(kControllerDevice), grant, nullptr, platform::Folders(env), clipboard,
        &rt.blocking_pool()};
    worker = support::spawn(rt.executor(), file_request_worker(std::move(c)));
  }

  std::string host_path(const std::string& name) const { return path("host/" + name); }
  std::string staging_root() const { return path("cache/com.lunder.velmar/tmp/Corvane/clipboard"); }

  template <typename T>
  static std::string error_text(const std::expected<T, database::AppError>& r) {
    return r ? std::string("<success>") : display_message(r.error());
  }
};

}  // namespace velmar::services::file_transfer::testing
