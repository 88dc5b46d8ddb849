#pragma once
// start_host_session: one rendezvous ticket turned into a running host session, stage by
// stage: the ticket bound to this host, the input injector, signaling, the data channels, the
// host half of the handshake, the channel runtime (and the control grant it starts with or
// issues after a manual approval), the display topology, the video runtime, and at last the
// published session with its orchestrator. Each failure closes what it must, gives the
// signaling service its reason and is one StartFailed error.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/schema/migrations.hpp"
#include "platform/folders.hpp"
#include "platform/system_clipboard.hpp"
#include "remote_control/control/channel_session.hpp"
#include "remote_control/handshake/authorization_grant.hpp"
#include "remote_control/handshake/host_handshake.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_ticket.hpp"
#include "remote_control/session/session_publication.hpp"
#include "remote_control/session/session_snapshot.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/video/video_runtime.hpp"
#include "services/file_transfer/host_file_worker.hpp"
#include "services/host_door.hpp"
#include "services/host_secret_verifier.hpp"
#include "services/remote_session.hpp"
#include "support/async.hpp"
#include "support/environment.hpp"

namespace velmar::services {

// The two network waits of a host start, with their labels in the expiry text.
struct HostStartLimits {
  std::chrono::steady_clock::duration signaling = std::chrono::seconds(20);      // "信令 WebSocket 连接"
  std::chrono::steady_clock::duration data_channels = std::chrono::seconds(40);  // "WebRTC DataChannel 就绪"
};

// What every host start of one listener is given alike; the listener holds it and hands it to
// each start.
struct HostStartSetting {
  // The publication context: events to the page and the snapshot store.
  std::shared_ptr<remote_control::SessionEventSink> app;
  remote_control::RemoteSessionStateStore store;
  remote_control::SharedDeviceIdentity identity;
  std::shared_ptr<const domain::DeviceSigningKey> signing_key;  // the identity's key, restored at set-up
  remote_control::SharedSecretVerifier verifier;
  remote_control::SharedConnectionApprovalCallback approval;  // absent: manual approval is refused
  support::Runtime* runtime = nullptr;  // runs the channel tasks, the orchestrator and the blocking work
  HostStartLimits limits;
  const support::Environment* environment = &support::process_environment();  // REMOTE_UDP_BIND_ADDRESSES
  std::shared_ptr<platform::SystemClipboard> clipboard;                       // the host clipboard; may be absent
  // Where the host's file worker finds its staging root; the start runs the worker on the
  // session's "remote-file" channel with the session's live grant. Absent: no file worker.
  std::optional<platform::Folders> file_folders;
  // The agreement state (absent: the listener fails every ticket); the start remembers the
  // controllers that got in.
  database::SharedDatabase db;
  SharedHostCollaboration collaboration;  // the host's "协作" switch; absent: on
  SharedProofFailureGuard proof_guard;    // keeps new devices out during a pause; may be absent
};

// Everything a host start is given; moved into the operation.
struct HostSessionInputs : HostStartSetting {
  remote_control::ValidatedRendezvousTicket ticket;
  remote_control::CapabilityPolicy policy;
  remote_control::AuthorizationGrant first_grant;
  remote_control::HostVideoConfig video;
  remote_control::SessionClockPtr clock;
  remote_control::SignalingClientSeams signaling_seams;  // tests replace nothing here as a rule
  std::shared_ptr<HostDoorPassage> door;                 // the start's way through the host's door; may be absent
};

// The expiry text of a host stage.
std::string host_stage_expired_text(std::string_view label);

support::Awaitable<StartResult> start_host_session(HostSessionInputs inputs);

}  // namespace velmar::services
