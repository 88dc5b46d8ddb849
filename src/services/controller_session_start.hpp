#pragma once
// The controller's way into a session: the context the configured launcher captures at set-up,
// and start_controller_session, which finds the host through the rendezvous service, binds the
// ticket to this device and brings up signaling, channels, handshake, channel tasks, video and
// the orchestrator stage by stage. Each failure closes what it must, gives the signaling
// service its reason and is one RemoteSessionError.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/schema/migrations.hpp"
#include "platform/secret_protector.hpp"
#include "platform/system_clipboard.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/session/session_publication.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/video/video_frame_store.hpp"
#include "services/file_transfer/file_channel_registry.hpp"
#include "services/remote_session.hpp"
#include "support/async.hpp"
#include "support/clock.hpp"
#include "support/environment.hpp"

namespace velmar::services {

// The waits of a controller start that have a limit of the start's own. The first two hold
// the start gate against a silent signaling service or host; the display wait's expiry is no
// failure (the fall-back size is used).
struct ControllerStartLimits {
  std::chrono::steady_clock::duration signaling = std::chrono::seconds(20);      // "信令 WebSocket 连接"
  std::chrono::steady_clock::duration data_channels = std::chrono::seconds(40);  // "WebRTC DataChannel 就绪"
  std::chrono::steady_clock::duration display_info = std::chrono::seconds(10);
  std::chrono::steady_clock::duration video_track = std::chrono::seconds(45);
};

// What the configured launcher captured at set-up and lends to every start.
struct ControllerLauncherContext {
  explicit ControllerLauncherContext(remote_control::RendezvousClient client) : rendezvous(std::move(client)) {}

  std::shared_ptr<remote_control::SessionEventSink> app;
  remote_control::RendezvousClient rendezvous;  // the controller endpoint, 10 s per request
  file_transfer::FileTransferService file_transfer;
  remote_control::RemoteSessionStateStore store;
  remote_control::SharedDeviceIdentity identity;
  const platform::SecretProtector* protector = nullptr;  // opens the identity's signing key; outlives the context
  std::shared_ptr<remote_control::VideoFrameStore> frames;
  std::shared_ptr<platform::SystemClipboard> clipboard;  // may be absent
  support::Runtime* runtime = nullptr;                   // channel tasks, video, orchestrator
  const support::WallClock* wall_clock = &support::system_wall_clock();
  const support::Environment* environment = &support::process_environment();  // REMOTE_UDP_BIND_ADDRESSES
  ControllerStartLimits limits;
  remote_control::SignalingClientSeams signaling_seams;
  // Remembers the host reached under each code; absent: no host is remembered or checked.
  database::SharedDatabase db;
};

// Whole Unix seconds of the system clock, 0 before 1970; one shared instance.
remote_control::SessionClockPtr unix_seconds_clock();

// The expiry text of a controller stage with a limit.
std::string controller_stage_expired_text(std::string_view label);

inline constexpr std::string_view kSelfConnectionText = "不能连接本机设备码，请在另一台设备上打开应用后再连接";
inline constexpr std::uint32_t kFallbackDisplayWidth = 1920;
inline constexpr std::uint32_t kFallbackDisplayHeight = 1080;

// One start, run while awaited; dropping it releases everything it holds (a running signaling
// client ends with "client_handle_dropped").
support::Awaitable<StartResult> start_controller_session(ControllerStartRequest request,
                                                         const ControllerLauncherContext& context);

// Runs start_controller_session with the context it keeps.
std::shared_ptr<ControllerSessionLauncher> configured_controller_launcher(ControllerLauncherContext context);

}  // namespace velmar::services
