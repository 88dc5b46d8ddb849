#pragma once
// What a peer connection reports (its state, its local candidates) and its data channels:
// their labels, bounds, events and the channel itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"
#include "support/secret_buffer.hpp"

namespace velmar::remote_control {

enum class PeerConnectionState { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
std::string_view to_string(PeerConnectionState state);

struct LocalIceCandidate {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  // {"candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...}
  std::string to_json() const;
};
// A gathered candidate, or the text of the failure to put it in its JSON form.
using LocalCandidateItem = std::expected<LocalIceCandidate, std::string>;

inline constexpr std::string_view kControlChannelLabel = "remote-control";
inline constexpr std::string_view kClipboardChannelLabel = "remote-clipboard";
inline constexpr std::string_view kFileChannelLabel = "remote-file";
// The largest message our descriptions announce (a=max-message-size) and that a channel
// sends when the peer announced as much: a clipboard frame takes up to 133,120 bytes and a
// directory listing on "remote-file" up to about 1 MiB.
inline constexpr std::size_t kMaxDataChannelMessageBytes = 4 * 1024 * 1024;
// What a peer whose description announces no size takes (RFC 8841).
inline constexpr std::size_t kDefaultDataChannelMessageBytes = 65536;
// What one channel holds of messages nobody has read yet (each event counted with
// kQueuedEventBytes on top of its payload). A peer that goes past it, such as one that fills a
// channel the handshake does not read, loses that channel and the session.
inline constexpr std::size_t kMaxUnreadDataChannelBytes = 4 * kMaxDataChannelMessageBytes;
// What a queued message costs beyond its payload: the event and its queue slot, the payload's
// own block and what the stack allocated on its way, with the allocator's overhead and the
// holes that blocks freed in between leave (about 200 bytes of live heap each, several times
// that in resident memory). Counted at this, a flood of tiny messages holds about as much
// memory as the bound says, whatever their size.
inline constexpr std::size_t kQueuedEventBytes = 1024;

// Channels the peer opens beyond the session's three (under a label we do not know, or one
// already taken) are closed on arrival; one more than this many ends the connection.
inline constexpr std::uint64_t kMaxRefusedDataChannels = 4;

enum class DataChannelState { Connecting, Open, Closing, Closed };
std::string_view to_string(DataChannelState state);

// Refused: a message arrived that the channel does not hand over (a text with U+0000 in it);
// `error` says why. It counts as an unreadable message, where the channel's reader has one.
struct DataChannelEvent {
  enum class Kind { Message, Open, Error, Closing, Close, BufferedAmountLow, BufferedAmountHigh, Refused };
  Kind kind = Kind::Message;
  std::vector<std::uint8_t> payload;  // Message
  bool is_text = false;               // Message
  std::string error;                  // Error, Refused
  // The message's bytes read as text (not checked); valid while the event lives.
  std::string_view text() const { return {reinterpret_cast<const char*>(payload.data()), payload.size()}; }
};

// How far the connection's SCTP association has come, for a wait that lasts while it moves:
// the chunks it holds that the peer has not acknowledged, and, counted since it began, the
// bytes of every channel that the peer has acknowledged and those that arrived from the peer.
struct TransportProgress {
  std::uint64_t unacknowledged_chunks = 0;
  std::uint64_t acknowledged_bytes = 0;
  std::uint64_t received_bytes = 0;
};

// One data channel of the peer connection. Sends wait while too much is buffered (up to a
// bound), so a fast sender cannot grow the buffer without limit.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  // The order in which the peer's channels arrived (0 = first); 0 for channels created here.
  virtual std::uint64_t arrival_index() const = 0;
  virtual DataChannelState ready_state() const = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  virtual support::Awaitable<std::expected<void, TransportError>> send_text(std::string text) = 0;
  // A text that carries a secret (the handshake's PROVE): no copy on its way to the WebRTC
  // stack outlives the send unwiped.
  virtual support::Awaitable<std::expected<void, TransportError>> send_secret_text(support::SecretBuffer text) = 0;
  virtual support::Awaitable<std::expected<void, TransportError>> send_binary(std::vector<std::uint8_t> bytes) = 0;
  // Next event; nothing once the channel is closed and all events were read.
  virtual support::Awaitable<std::optional<DataChannelEvent>> next_event() = 0;
  // Waits (up to `limit`) until the channel is open; false when it closed or the limit passed.
  virtual support::Awaitable<bool> wait_open(support::SteadyClock::duration limit) = 0;
  // Refuses sends from now on and returns at once; the close reaches the peer after everything
  // sent before it (the stack is given a short while to take it).
  virtual void close() = 0;
  // While the returned hold lives, the connection asks the peer for a sign of life about every
  // second (SCTP heartbeats, which every peer answers): a peer with nothing to send, such as a
  // controller waiting for the person at the host, is still heard from, and one that has gone
  // is missed. Nothing where the channel cannot.
  virtual std::shared_ptr<void> hold_heartbeats() { return nullptr; }
  // The connection's SCTP progress (beyond the channel's own queue: what SCTP holds once the
  // stack has handed it over); nothing where the channel cannot tell.
  virtual std::optional<TransportProgress> transport_progress() const { return std::nullopt; }
  // Whether the channel ended because more arrived than may wait unread (what waited is gone).
  virtual bool overflowed() const { return false; }
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

// The display text of a send on a channel that is not open.
inline constexpr std::string_view kDataChannelClosedText = "data channel closed";
// The error a text with U+0000 in it is refused with, received or to be sent: text messages
// are read up to their first NUL along the way, so they could only arrive shortened.
inline constexpr std::string_view kTextWithNulText = "数据通道文本消息含有 U+0000 字符，已拒绝";

// Waits until the channel has handed everything queued to the network, while it is open, at
// most `limit`: a last message must leave before the peer connection closes behind it.
support::Awaitable<void> wait_until_sent(const DataChannel& channel, support::SteadyClock::duration limit);
// The last message of a channel that closes now: once the queue is handed over, the channel is
// closed and awaited (at most `limit` in all). Its stream is reset only after the peer has
// acknowledged what was sent, so a peer connection closed afterwards loses nothing.
support::Awaitable<void> close_when_sent(DataChannel& channel, support::SteadyClock::duration limit);

}  // namespace velmar::remote_control
