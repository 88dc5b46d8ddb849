#pragma once
// The clipboard synchronisation task of a session, one per side: on request it reads this
// machine's clipboard once and sends the text as one frame on "remote-clipboard"; it applies
// every acceptable frame that arrives by writing its text to this machine's clipboard. Nothing
// watches the clipboard and nothing is echoed. Failures are reported as channel events; none of
// them ends the session.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "remote_control/clipboard/clipboard_channel.hpp"
#include "remote_control/control/channel_runtime.hpp"
#include "remote_control/control/channel_session.hpp"
#include "support/async.hpp"
#include "support/channel.hpp"

namespace velmar::remote_control {

// Success carries the frame that was sent: its seq is the one the owner counts on from then on.
using ClipboardSyncResult = std::expected<ClipboardFrame, ClipboardDispatchError>;

struct ClipboardSyncCommand {
  // The owner's choice (its last successful one plus 1). The frame goes out with this number
  // or, when this side has already sent or applied that far, the next free one.
  std::uint64_t seq = 0;
  support::OneShot<ClipboardSyncResult>::Sender reply;
};

inline constexpr std::size_t kClipboardQueueCapacity = 32;
using ClipboardCommandSender = support::BoundedSender<ClipboardSyncCommand>;
using ClipboardCommandReceiver = support::BoundedReceiver<ClipboardSyncCommand>;
std::pair<ClipboardCommandSender, ClipboardCommandReceiver> make_clipboard_queue(support::Executor ex);

// Runs one command or one arrival at a time, to its end, until every sender of `commands` has
// gone (no event), the channel fails (event 16), closes or its events end (event 10), or a send
// on it fails (event 16). System clipboard operations are awaited on this machine's clipboard
// helper, never on a run-time or blocking-pool thread.
support::Awaitable<void> clipboard_sync_task(ClipboardTaskParts parts, ClipboardCommandReceiver commands,
                                             AuthorizationCellPtr authorization, SessionClockPtr clock,
                                             ChannelEventSender events);

// The runtime's side of a sync: puts the command on the queue (waiting for room) and waits for
// the task's answer. A closed queue is ClipboardTaskUnavailable, a reply dropped unanswered
// TaskNoResult, the task's refusal ClipboardDispatch.
support::Awaitable<std::expected<ClipboardFrame, ChannelRuntimeError>> request_clipboard_sync(
    const ClipboardCommandSender& queue, std::uint64_t seq);

}  // namespace velmar::remote_control
