// The associations under the SCTP encoder and decoder (AF_CONN: the packets travel through the
// elements' pads, to and from DTLS). One association per encoder and decoder pair, found by
// their shared "sctp-association-id". The library calls us on its own threads (the timer thread
// below, and whichever thread hands it a packet or a message): those callbacks only copy and
// queue; what reaches GStreamer (pads, signals) happens on the association's own worker thread,
// and nothing calls the library while holding a lock that a callback takes.
#include "remote_control/transport/sctp/sctp_association.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "remote_control/transport/sctp/packet_checksum.hpp"
#include "remote_control/transport/sctp/sctp_chunks.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "remote_control/transport/sctp/sctp_socket_options.hpp"

namespace velmar::remote_control::sctp {
namespace internal {

const support::Logger& log() {
  static const support::Logger l = support::logger("velmar_lib::remote_control::transport");
  return l;
}

namespace {

// ---------------------------------------------------------------- the association's settings

// Retransmission timers. The timer's floor follows the path: the smoothed round trip plus a
// margin for what may hold an acknowledgement past it (a standard peer delays a lone packet's
// SACK up to 200 ms, RFC 4960 6.2; queues on the path; a busy host), and never under 120 ms.
// A timeout fired short of that cuts the window to one packet and sends the whole flight
// again: one whose acknowledgement the peer then shows late doubles the margin, up to its most,
// and each 30 s without another halves it again, down to where it began. The
// first value (before any round trip is measured) is 300 ms. The ceiling keeps a repeatedly lost
// packet from waiting seconds, and bounds what the first round trip costs when it is measured
// from the first INIT (the library does): a peer whose DTLS came up seconds after ours answers
// late, and that sample would otherwise set every timer of the association's start to the
// maximum. It also bounds the floor: on a path of a round trip near 1 s or more the timer fires
// early (each such timeout is undone, but its flight has been sent twice).
constexpr std::uint32_t kRtoMinMs = 120;
constexpr std::uint32_t kRtoMarginMs = 200;
constexpr std::uint32_t kRtoMarginMostMs = 800;
constexpr auto kRtoMarginHeld = std::chrono::seconds(30);
constexpr std::uint32_t kRtoInitialMs = 300;
constexpr std::uint32_t kRtoMaxMs = 1000;
// The INIT is resent from 300 ms on, doubling up to 1 s and then every second, up to this many
// times: a lost INIT costs a fraction of a second, not 3 s and then 10.
constexpr std::uint16_t kInitAttempts = 30;
constexpr std::uint16_t kInitRtoMaxMs = 1000;
// A SACK goes out for every second packet, or this long after a lone one.
constexpr std::uint32_t kSackDelayMs = 20;
constexpr std::uint32_t kSackFrequency = 2;
// The send buffer holds the largest message we announce (4 MiB) with room for more behind
// it; the data channel's own back-pressure (4 MiB high, 1 MiB low) is in front of it. The
// receive buffer sets the window the peer may have in flight, and holds a whole message of the
// largest size we announce: the library hands a message over in parts only past half of it
// (and past the partial-delivery point), which no message we take reaches.
constexpr int kSendBufferBytes = 8 * 1024 * 1024;
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
// Parts that the library still hands over (a message above it) are joined again here, up to the
// largest message we take (kLargestMessage, the size we announce).
constexpr std::uint32_t kPartialDeliveryPoint = 8 * 1024 * 1024;
// SCTP packets inside DTLS inside UDP: this leaves room for both on a 1280-byte path.
constexpr std::uint32_t kPathMtu = 1200;
// Heartbeats (the peer address parameters): the library asks an idle peer for an answer after
// this long (its own default); while a heartbeat hold is taken (a session's, from the hand-over
// of its channels: a peer may send nothing for minutes, such as one whose person reads the
// approval card, or an idle one without video), after this long, so that each side's silence
// limit (8 s) hears from a peer that is there, and misses one that is gone.
// The library adds a retransmission timeout and some jitter to each.
constexpr std::uint32_t kHeartbeatIntervalMs = 30'000;
constexpr std::uint32_t kHeldHeartbeatIntervalMs = 1'000;
constexpr std::uint16_t kStreams = 1024;
// The window. The first is ten packets (RFC 6928's, as the browsers' stack starts with); each
// output may send up to ten packets without the window being cut back to what is in flight (the
// library's other way of bounding a burst, which left a window that acknowledgements had opened
// at once no wider than a burst). At most this many chunks wait in the library, so that its
// send buffer, not a count of chunks, bounds what is in flight.
constexpr std::uint32_t kInitialWindowPackets = 10;
constexpr std::uint32_t kMaxBurstPackets = 10;
constexpr std::uint32_t kMostQueuedChunks = 8192;
// Pacing (PacketPacer): a path of this round trip or more has its data packets spread over it,
// at twice the window per round trip, in bursts of a few packets or a millisecond's worth.
constexpr std::uint32_t kPacingFromRoundTripMs = 2;
constexpr double kPacingGain = 2.0;
constexpr std::uint32_t kPacingBurstPackets = 8;
// Interleaving: streams are served by what each has sent (the library's fair-bandwidth
// scheduler), so a stream of short messages goes before the next part of a long one instead of
// after a whole message of every other stream; with a peer that supports I-DATA (RFC 8260),
// messages of different streams also interleave within one another.
constexpr std::uint32_t kStreamScheduler = SCTP_SS_FAIR_BANDWITH;
// The library's timers advance this often; the timers are fitted to each path this often.
constexpr auto kTimerTick = std::chrono::milliseconds(1);
constexpr auto kTuneEvery = std::chrono::milliseconds(10);
// With no packet in or out for kQuietAfter, the timers advance every kQuietTick instead, and the
// next packet brings the millisecond back at once: a still session sends a few packets a second,
// and a thousand wake-ups a second for them were most of what it cost at rest. A packet of
// heartbeats and their answers alone does not: a session asks for one each second both ways,
// and each brought the millisecond back for its quarter second (some 400 wake-ups a second at
// rest); what they leave due (a heartbeat's answer, a retransmission timeout away) bears the
// later tick, as does everything else due in a quiet association.
constexpr auto kQuietAfter = std::chrono::milliseconds(250);
constexpr auto kQuietTick = std::chrono::milliseconds(25);
// A send waiting for room looks again at least this often.
constexpr auto kSendRecheck = std::chrono::milliseconds(10);
// Packets that arrive before the association has been started are held, up to this many.
constexpr std::size_t kEarlyPackets = 64;

// The timer thread's rest: when the last packet went in or out, and whether the thread waits for
// the next one.
struct TimerRest {
  std::atomic<std::int64_t> last_packet_ns{0};
  std::atomic<bool> resting{false};
  std::mutex mutex;
  std::condition_variable wake;
};
TimerRest& timer_rest() {
  static auto* r = new TimerRest();  // outlives the detached timer thread
  return *r;
}
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// A packet in or out: the timers run at their full rate again, unless it carries heartbeats only.
void note_packet(const std::uint8_t* packet, std::size_t size) {
  if (only_heartbeats(packet, size)) return;
  TimerRest& r = timer_rest();
  r.last_packet_ns.store(steady_ns(), std::memory_order_relaxed);
  if (r.resting.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(r.mutex);
      r.resting.store(false, std::memory_order_release);
    }
    r.wake.notify_one();
  }
}
// One tick of the timer thread: a millisecond, or while nothing moves, until the next packet or
// the quiet tick.
void timer_wait() {
  TimerRest& r = timer_rest();
  const auto quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietAfter).count();
  if (steady_ns() - r.last_packet_ns.load(std::memory_order_relaxed) < quiet_ns) {
    std::this_thread::sleep_for(kTimerTick);
    return;
  }
  std::unique_lock lock(r.mutex);
  r.resting.store(true, std::memory_order_release);
  // A packet noted between the look above and the flag goes unheard: look again.
  if (steady_ns() - r.last_packet_ns.load(std::memory_order_relaxed) >= quiet_ns)
    r.wake.wait_for(lock, kQuietTick, [&r] { return !r.resting.load(std::memory_order_acquire); });
  r.resting.store(false, std::memory_order_release);
}

}  // namespace

std::chrono::steady_clock::time_point last_timer_packet() {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(timer_rest().last_packet_ns.load(std::memory_order_relaxed)));
}

namespace {

// Timeouts undone over the process's life, for the stack's counters.
std::atomic<std::uint64_t> timeouts_undone{0};

// Reliable messages are sent with a retransmission limit that no chunk reaches. The library
// handles a SACK without gaps on a fast path while no partially reliable chunk is outstanding,
// and that path does not restart the retransmission timer as the acknowledgements advance
// (RFC 4960 6.3.2 R3): the timer runs from the flight's first packet and fires an RTO later into
// a healthy flow, cutting the window to one packet. A limit keeps every SACK on the full path,
// which restarts it; the peer sees ordinary reliable data (nothing is ever abandoned).
constexpr std::uint32_t kNeverAbandoned = UINT32_MAX;

// ---------------------------------------------------------------- the library, once per process

int on_packet_out(void* addr, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df);

}  // namespace

std::unique_lock<std::mutex> enter_library() {
  static auto* m = new std::mutex();  // outlives the detached threads that close sockets
  return std::unique_lock(*m);
}

void send_reliably(struct sctp_sendv_spa& spa) {
  spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
  spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
  spa.sendv_prinfo.pr_value = kNeverAbandoned;
}

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No threads of the library's own (it would also open raw SCTP sockets on the host): our
    // thread below drives its timers.
    usrsctp_init_nothreads(0, on_packet_out, nullptr);
    // Checksums are ours (packet_checksum.hpp): sealed as a packet leaves, checked as one arrives.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_rto_min_default(kRtoMinMs);
    usrsctp_sysctl_set_sctp_rto_initial_default(kRtoInitialMs);
    usrsctp_sysctl_set_sctp_rto_max_default(kRtoMaxMs);
    usrsctp_sysctl_set_sctp_init_rto_max_default(kInitRtoMaxMs);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(kInitAttempts);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(kSackDelayMs);
    usrsctp_sysctl_set_sctp_sack_freq_default(kSackFrequency);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
    usrsctp_sysctl_set_sctp_nr_incoming_streams_default(kStreams);
    usrsctp_sysctl_set_sctp_initial_cwnd(kInitialWindowPackets);
    usrsctp_sysctl_set_sctp_max_burst_default(kMaxBurstPackets);
    usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMostQueuedChunks);
    std::thread([] {
      auto last = std::chrono::steady_clock::now();
      auto tuned = last;
      for (;;) {
        timer_wait();
        const auto now = std::chrono::steady_clock::now();
        if (now - tuned >= kTuneEvery) {
          tuned = now;
          tune_associations();
        }
        release_paced_packets();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (ms <= 0) continue;
        last += std::chrono::milliseconds(ms);
        const auto in = enter_library();
        usrsctp_handle_timers(std::uint32_t(ms));
      }
    }).detach();  // the library lives as long as the process
  });
}

// ---------------------------------------------------------------- associations

Socket::~Socket() {
  std::thread([s = s, key = key] {
    const auto in = enter_library();
    struct linger l {};
    l.l_onoff = 1;
    l.l_linger = 0;  // the connection is going away: an ABORT, not a wait for the peer
    usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    usrsctp_close(s);
    usrsctp_deregister_address(reinterpret_cast<void*>(key));
  }).detach();
}

namespace {

struct Registry {
  std::shared_mutex mutex;  // every packet out looks its association up: shared
  std::map<std::pair<guint, const void*>, std::weak_ptr<Association>> by_pair;
  std::map<std::uintptr_t, std::weak_ptr<Association>> by_key;
  std::uintptr_t next_key = 1;
};
Registry& registry() {
  static auto* r = new Registry();  // outlives every callback of the library
  return *r;
}

}  // namespace

std::shared_ptr<Association> join(guint id, const void* bin) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto pair = std::pair{id, bin};
  // A stopped one belongs to a pair that is going away (a bin freed, and another made at its
  // address, may meet it).
  if (auto a = r.by_pair[pair].lock(); a && !a->stopped()) return a;
  std::erase_if(r.by_key, [](const auto& kv) { return kv.second.expired(); });
  std::erase_if(r.by_pair, [](const auto& kv) { return kv.second.expired(); });
  auto a = std::make_shared<Association>(id, r.next_key++);
  r.by_pair[pair] = a;  // its key (the association's address for the library) is never used again
  return a;
}

namespace {

void index_key(std::uintptr_t key, const std::shared_ptr<Association>& a) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_key[key] = a;
}

// Every association that has been started and not yet freed.
std::vector<std::shared_ptr<Association>> started_associations() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  std::vector<std::shared_ptr<Association>> live;
  for (const auto& [key, w] : r.by_key)
    if (auto a = w.lock()) live.push_back(std::move(a));
  return live;
}

std::shared_ptr<Association> by_key(const void* addr) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.by_key.find(reinterpret_cast<std::uintptr_t>(addr));
  return it == r.by_key.end() ? nullptr : it->second.lock();
}

int on_packet_out(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto a = by_key(addr);
  if (!a) return 0;
  note_packet(static_cast<const std::uint8_t*>(buffer), length);
  seal_packet(static_cast<std::uint8_t*>(buffer), length);
  a->send_out(buffer, length);
  return 0;
}

int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length, struct sctp_rcvinfo info,
               int flags, void* ulp) {
  auto a = by_key(ulp);
  if (!a || !data) {
    std::free(data);
    return 1;
  }
  if (flags & MSG_NOTIFICATION) {
    if (length >= sizeof(sctp_notification::sctp_tlv))
      a->on_notification(*static_cast<const union sctp_notification*>(data), length);
    std::free(data);
    return 1;
  }
  a->on_data(data, length, info, flags);  // takes the data
  return 1;
}

int on_writable(struct socket*, std::uint32_t, void* ulp) {
  if (auto a = by_key(ulp)) a->wake_writers();
  return 1;
}

template <typename T>
void set_option(struct socket* s, int level, int name, const T& value, const char* what) {
  int failed = 0;
  {
    const auto in = enter_library();
    if (usrsctp_setsockopt(s, level, name, &value, socklen_t(sizeof value)) != 0) failed = errno;
  }
  if (failed) log()->warn("SCTP 选项 {} 设置失败: {}", what, std::strerror(failed));
}

// The association's status; false when the library has none for it.
bool read_status(struct socket* s, struct sctp_status& st) {
  socklen_t len = sizeof st;
  const auto in = enter_library();
  return usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &st, &len) == 0;
}

// A joined message as the buffer handed to the decoder, which then owns its bytes.
Work joined_message(MessageJoiner::Whole&& whole) {
  auto* heap = new std::vector<std::uint8_t>(std::move(whole.bytes));
  Work w;
  w.kind = Work::Kind::Message;
  w.stream = whole.stream;
  w.ppid = whole.ppid;
  w.buffer.reset(gst_buffer_new_wrapped_full(GstMemoryFlags(0), heap->data(), heap->size(), 0, heap->size(), heap,
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }));
  return w;
}

}  // namespace

namespace {

// The type of a packet's first chunk (INIT and INIT ACK travel alone), 0 for none.
std::uint8_t first_chunk(const std::uint8_t* packet, std::size_t size) { return size > 12 ? packet[12] : 0; }
constexpr std::uint8_t kInitChunk = 1;
constexpr std::uint8_t kInitAckChunk = 2;

}  // namespace

void Association::packet_in(const std::uint8_t* data, std::size_t size) {
  // DTLS already checks what it carries; a damaged packet here comes from a peer gone wrong.
  if (!packet_intact(data, size)) {
    log()->debug("SCTP 关联 {}: 校验和不符的包已丢弃 ({} 字节)", id_, size);
    return;
  }
  // The library measures the association's first round trip from its first INIT to the INIT ACK,
  // whichever copy of the INIT that answers. A peer whose DTLS came up seconds after ours answers
  // only a late copy: that sample would hold every timer of the association (and its pacing) at
  // seconds for its first many round trips. When the peer has sent an INIT of its own, the
  // answer to a resent INIT of ours is let go (as if lost): the association comes up on the
  // peer's INIT instead, whose COOKIE ECHO the library times from our INIT ACK, one round trip.
  // Only while the peer has sent one INIT: one that resent its own may be letting our answers go
  // the same way, and both would wait for a COOKIE ECHO that never comes.
  const std::uint8_t chunk = first_chunk(data, size);
  if (chunk == kInitChunk) {
    ++peer_inits_;
  } else if (chunk == kInitAckChunk && inits_sent_ > 1 && peer_inits_ == 1 && !established_) {
    log()->debug("SCTP 关联 {}: 对端对重发的 INIT 的应答不计入往返时间，改由对端的 INIT 建立", id_);
    return;
  }
  watch_.received(data, size);
  {
    std::lock_guard lock(mutex_);
    if (!socket_) {
      if (!stopped_ && early_.size() < kEarlyPackets) early_.emplace_back(data, data + size);
      return;
    }
  }
  note_packet(data, size);
  const auto in = enter_library();
  usrsctp_conninput(reinterpret_cast<void*>(key_), data, size, 0);
}

void Association::wait_writable() {
  std::unique_lock lock(wait_mutex_);
  writable_.wait_for(lock, kSendRecheck);
}

bool Association::start() {
  start_library();
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
  std::uint32_t partial_delivery_point = kPartialDeliveryPoint;
  {
    std::lock_guard lock(mutex_);
    if (socket_ || stopped_) return socket_ != nullptr;
    local = local_port_;
    if (partial_delivery_point_) partial_delivery_point = partial_delivery_point_;
    remote = remote_port_;
  }
  index_key(key_, shared_from_this());
  struct socket* s = nullptr;
  int failed = 0;
  {
    const auto in = enter_library();
    usrsctp_register_address(reinterpret_cast<void*>(key_));
    s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, on_writable, std::uint32_t(kSendBufferBytes / 4),
                       reinterpret_cast<void*>(key_));
    if (s) {
      usrsctp_set_non_blocking(s, 1);
    } else {
      failed = errno;
      usrsctp_deregister_address(reinterpret_cast<void*>(key_));
    }
  }
  if (!s) {
    log()->error("无法创建 SCTP 套接字: {}", std::strerror(failed));
    return false;
  }
  auto sock = std::make_shared<Socket>();
  sock->s = s;
  sock->key = key_;
  set_option(s, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes, "SO_SNDBUF");
  set_option(s, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes, "SO_RCVBUF");
  set_option(s, IPPROTO_SCTP, SCTP_NODELAY, int(1), "SCTP_NODELAY");
  set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, int(1), "SCTP_RECVRCVINFO");
  set_option(s, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, partial_delivery_point, "SCTP_PARTIAL_DELIVERY_POINT");
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "SCTP_ENABLE_STREAM_RESET");
  struct sctp_rtoinfo rto {};
  rto.srto_initial = kRtoInitialMs;
  rto.srto_min = kRtoMinMs;
  rto.srto_max = kRtoMaxMs;
  set_option(s, IPPROTO_SCTP, SCTP_RTOINFO, rto, "SCTP_RTOINFO");
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  init.sinit_max_attempts = kInitAttempts;
  init.sinit_max_init_timeo = kInitRtoMaxMs;
  set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG");
  struct sctp_sack_info sack {};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_delay = kSackDelayMs;
  sack.sack_freq = kSackFrequency;
  set_option(s, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack, "SCTP_DELAYED_SACK");
  struct sctp_assoc_value scheduler {};
  scheduler.assoc_id = SCTP_FUTURE_ASSOC;
  scheduler.assoc_value = kStreamScheduler;
  set_option(s, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduler, "SCTP_PLUGGABLE_SS");
  // I-DATA needs both kinds of interleaving of received parts; the joining of parts per stream
  // (on_data) takes them.
  set_option(s, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, int(SCTP_FRAG_LEVEL_2), "SCTP_FRAGMENT_INTERLEAVE");
  struct sctp_assoc_value interleaving {};
  interleaving.assoc_id = SCTP_FUTURE_ASSOC;
  interleaving.assoc_value = 1;
  set_option(s, IPPROTO_SCTP, SCTP_INTERLEAVING_SUPPORTED, interleaving, "SCTP_INTERLEAVING_SUPPORTED");
  for (std::uint16_t type : {std::uint16_t(SCTP_ASSOC_CHANGE), std::uint16_t(SCTP_STREAM_RESET_EVENT),
                             std::uint16_t(SCTP_REMOTE_ERROR), std::uint16_t(SCTP_SHUTDOWN_EVENT),
                             std::uint16_t(SCTP_SEND_FAILED_EVENT), std::uint16_t(SCTP_PARTIAL_DELIVERY_EVENT)}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    set_option(s, IPPROTO_SCTP, SCTP_EVENT, ev, "SCTP_EVENT");
  }
  struct sockaddr_conn here {};
  here.sconn_family = AF_CONN;
  here.sconn_port = g_htons(local);
  here.sconn_addr = reinterpret_cast<void*>(key_);
  {
    const auto in = enter_library();
    if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&here), sizeof here) != 0) failed = errno;
  }
  if (failed) {
    log()->error("SCTP 绑定端口 {} 失败: {}", local, std::strerror(failed));
    return false;
  }
  {
    std::lock_guard lock(work_mutex_);
    if (!worker_started_) {
      worker_started_ = true;
      std::thread([self = shared_from_this()] { self->run_worker(); }).detach();
    }
  }
  std::vector<std::vector<std::uint8_t>> early;
  {
    std::lock_guard lock(mutex_);
    socket_ = sock;
    early.swap(early_);
  }
  struct sockaddr_conn there = here;
  there.sconn_port = g_htons(remote);
  auto in = enter_library();
  if (usrsctp_connect(s, reinterpret_cast<struct sockaddr*>(&there), sizeof there) != 0 && errno != EINPROGRESS) {
    failed = errno;
    in.unlock();
    log()->error("SCTP 连接失败: {}", std::strerror(failed));
    return false;
  }
  for (const auto& p : early) usrsctp_conninput(reinterpret_cast<void*>(key_), p.data(), p.size(), 0);
  return true;
}

void Association::stop() {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    sock = std::move(socket_);
    early_.clear();
  }
  closed_ = true;
  established_ = false;
  wake_writers();
  if (sock) log_status(sock->s);
  {
    std::lock_guard lock(work_mutex_);
    worker_stop_ = true;
    work_.clear();
    work_ready_.notify_all();
  }
}

void Association::hold_heartbeats(bool hold) {
  {
    std::lock_guard lock(mutex_);
    heartbeat_holds_ += hold ? 1 : -1;
  }
  apply_heartbeats();
}

void Association::apply_heartbeats() {
  auto sock = socket();
  if (!sock || !established_) return;  // the association applies them when it comes up
  std::uint32_t interval = kHeartbeatIntervalMs;
  {
    std::lock_guard lock(mutex_);
    if (heartbeat_holds_ > 0) interval = kHeldHeartbeatIntervalMs;
  }
  auto p = path_params();
  p.spp_flags = SPP_HB_ENABLE;
  p.spp_hbinterval = interval;
  set_option(sock->s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, p, "SCTP_PEER_ADDR_PARAMS");
}

Association::Progress Association::progress() {
  Progress p;
  p.received_bytes = received_bytes_.load(std::memory_order_relaxed);
  // Read before what the library holds: bytes it takes meanwhile are counted as held, not as
  // acknowledged.
  const std::uint64_t taken = taken_bytes_.load(std::memory_order_relaxed);
  std::uint64_t held = 0;
  if (auto sock = socket(); sock && !closed_) {
    struct sctp_status st {};
    if (read_status(sock->s, st)) p.unacknowledged_chunks = st.sstat_unackdata;
    SctpBufferUse use{};
    socklen_t len = sizeof use;
    const auto in = enter_library();
    if (usrsctp_getsockopt(sock->s, IPPROTO_SCTP, SCTP_GET_SNDBUF_USE, &use, &len) == 0) held = use.send_bytes;
  }
  // The library counts what it holds a little apart from what it took (a message's last bytes
  // may still be on their way in): what it tells never goes back.
  std::lock_guard lock(progress_mutex_);
  acknowledged_seen_ = std::max(acknowledged_seen_, taken - std::min(taken, held));
  p.acknowledged_bytes = acknowledged_seen_;
  return p;
}

void Association::log_status(struct socket* s) {
  struct sctp_status st {};
  if (!read_status(s, st)) return;
  log()->debug(
      "SCTP 关联 {} 结束: 拥塞窗口 {} 字节, 平滑往返 {} 毫秒, 重传超时 {} 毫秒 (平滑往返之上 {} 毫秒), 未确认 {} 块, "
      "撤销的伪超时 {} 次",
      id_, st.sstat_primary.spinfo_cwnd, st.sstat_primary.spinfo_srtt, st.sstat_primary.spinfo_rto,
      rto_margin_ms_.load(), st.sstat_unackdata, timeouts_undone_.load());
}

void Association::reset_outgoing(std::span<const std::uint16_t> streams) {
  auto sock = socket();
  if (!sock || closed_) return;
  std::vector<std::uint8_t> raw(sizeof(struct sctp_reset_streams) + streams.size_bytes());
  auto* r = reinterpret_cast<struct sctp_reset_streams*>(raw.data());
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = std::uint16_t(streams.size());
  if (!streams.empty())
    std::memcpy(raw.data() + sizeof(struct sctp_reset_streams), streams.data(), streams.size_bytes());
  // The library sends the reset only once everything queued on the stream has been acknowledged,
  // and the peer applies it only after the data before it.
  int failed = 0;
  {
    const auto in = enter_library();
    if (usrsctp_setsockopt(sock->s, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(), socklen_t(raw.size())) != 0)
      failed = errno;
  }
  if (failed)
    log()->warn("SCTP 流 {} 重置失败: {}", streams.size() == 1 ? std::to_string(streams[0]) : std::string("(全部)"),
                std::strerror(failed));
}

void Association::on_data(void* data, std::size_t length, const struct sctp_rcvinfo& info, int flags) {
  received_bytes_.fetch_add(length, std::memory_order_relaxed);
  const std::uint16_t stream = info.rcv_sid;
  const std::uint32_t ppid = g_ntohl(info.rcv_ppid);
  std::vector<Work> out;
  {
    std::lock_guard lock(partial_mutex_);
    const std::span part(static_cast<const std::uint8_t*>(data), length);
    const bool ordered = (info.rcv_flags & SCTP_UNORDERED) == 0;
    switch (joiner_.push(stream, info.rcv_tsn, ordered, ppid, part, (flags & MSG_EOR) != 0)) {
      case MessageJoiner::Outcome::Alone: {
        Work w;
        w.kind = Work::Kind::Message;
        w.stream = stream;
        w.ppid = ppid;
        w.buffer.reset(gst_buffer_new_wrapped_full(GstMemoryFlags(0), data, length, 0, length, data, std::free));
        data = nullptr;
        out.push_back(std::move(w));
        break;
      }
      case MessageJoiner::Outcome::Refused: {
        log()->warn("SCTP 流 {} 的消息超过本端公布的上限 {} 字节，已丢弃并关闭该流", stream, kLargestMessage);
        // After what was whole before it, so that the stream's end falls where its gap is.
        for (auto& whole : joiner_.take_ready()) out.push_back(joined_message(std::move(whole)));
        Work w;
        w.kind = Work::Kind::Oversized;
        w.stream = stream;
        out.push_back(std::move(w));
        break;
      }
      case MessageJoiner::Outcome::Held:
      case MessageJoiner::Outcome::Dropped:
        break;
    }
    for (auto& whole : joiner_.take_ready()) out.push_back(joined_message(std::move(whole)));
  }
  std::free(data);
  for (auto& w : out) queue_work(std::move(w));
}

namespace {

// What the peer's ABORT says (RFC 4960 3.3.7 and 3.3.10): the text of a User-Initiated Abort
// cause (the browsers' stack sends "Close called" when its connection closes), with what is
// not printable ASCII written out and at most 128 bytes of it; empty without one.
std::string abort_cause_text(std::span<const std::uint8_t> chunk) {
  constexpr std::uint8_t kAbortChunk = 6;
  constexpr std::uint16_t kUserInitiatedAbort = 12;
  constexpr std::size_t kShown = 128;
  const auto be16 = [&](std::size_t at) { return std::uint16_t(chunk[at] << 8 | chunk[at + 1]); };
  if (chunk.size() < 4 || chunk[0] != kAbortChunk) return {};
  const std::size_t end = std::min<std::size_t>(chunk.size(), be16(2));
  for (std::size_t at = 4; at + 4 <= end;) {
    const std::uint16_t code = be16(at), length = be16(at + 2);
    if (length < 4 || at + length > end) break;
    if (code == kUserInitiatedAbort) {
      std::string text;
      for (std::size_t i = at + 4; i < at + length && text.size() < kShown; ++i) {
        const std::uint8_t c = chunk[i];
        if (c >= 0x20 && c < 0x7F) {
          text += char(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          text += hex;
        }
      }
      return text;
    }
    at += (std::size_t(length) + 3) & ~std::size_t(3);
  }
  return {};
}

}  // namespace

void Association::peer_shut_down() {
  std::lock_guard lock(mutex_);
  peer_shut_down_ = true;
}

std::string Association::end_reason() {
  std::lock_guard lock(mutex_);
  return end_reason_;
}

void Association::on_notification(const union sctp_notification& n, std::size_t length) {
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& change = n.sn_assoc_change;
      const auto state = change.sac_state;
      if (state == SCTP_COMM_UP) {
        if (!established_.exchange(true)) queue_work(Work{Work::Kind::Up});
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        // The library hands over the peer's ABORT, when there was one, behind the notification.
        const std::size_t whole = std::min<std::size_t>(length, change.sac_length);
        const std::span info(change.sac_info, whole > sizeof change ? whole - sizeof change : 0);
        std::string reason;
        if (state == SCTP_SHUTDOWN_COMP) {
          reason = "SCTP 关联已关闭（SHUTDOWN）";
        } else if (!info.empty() && info[0] == 6) {
          const std::string cause = abort_cause_text(info);
          reason = cause.empty() ? "对端中止了 SCTP 关联（ABORT）" : "对端中止了 SCTP 关联（ABORT: " + cause + "）";
        } else {
          reason = state == SCTP_CANT_STR_ASSOC ? "SCTP 关联无法建立" : "SCTP 关联失去联系";
        }
        {
          std::lock_guard lock(mutex_);
          if (state == SCTP_SHUTDOWN_COMP && peer_shut_down_) reason = "对端关闭了 SCTP 关联（SHUTDOWN）";
          if (end_reason_.empty()) end_reason_ = reason;
        }
        closed_ = true;
        wake_writers();
        if (established_.exchange(false) || state == SCTP_CANT_STR_ASSOC) queue_work(Work{Work::Kind::Down});
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      peer_shut_down();
      closed_ = true;
      wake_writers();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n.sn_strreset_event;
      if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      const std::size_t count =
          std::min<std::size_t>(length, e.strreset_length) > sizeof(struct sctp_stream_reset_event)
              ? (std::min<std::size_t>(length, e.strreset_length) - sizeof(struct sctp_stream_reset_event)) /
                    sizeof(std::uint16_t)
              : 0;
      Work w;
      w.kind = Work::Kind::StreamReset;
      w.streams.assign(e.strreset_stream_list, e.strreset_stream_list + count);
      queue_work(std::move(w));
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // A message handed over in parts that the library gave up on: its parts must not become
      // the start of the stream's next message.
      const auto& e = n.sn_pdapi_event;
      if (e.pdapi_indication != SCTP_PARTIAL_DELIVERY_ABORTED) break;
      const auto stream = static_cast<std::uint16_t>(e.pdapi_stream);
      std::vector<MessageJoiner::Whole> ready;
      {
        std::lock_guard lock(partial_mutex_);
        joiner_.abort(stream);
        ready = joiner_.take_ready();
      }
      log()->warn("SCTP 流 {} 的分段消息被中止，已丢弃已收到的部分", stream);
      for (auto& whole : ready) queue_work(joined_message(std::move(whole)));
      break;
    }
    case SCTP_SEND_FAILED_EVENT:
      log()->warn("SCTP 消息发送失败（流 {}）", n.sn_send_failed_event.ssfe_info.snd_sid);
      break;
    case SCTP_REMOTE_ERROR:
      log()->warn("SCTP 对端报告错误 {}", n.sn_remote_error.sre_error);
      break;
    default:
      break;
  }
}

void Association::run_worker() {
  for (;;) {
    Work w;
    {
      std::unique_lock lock(work_mutex_);
      work_ready_.wait(lock, [this] { return worker_stop_ || !work_.empty(); });
      if (worker_stop_) return;
      w = std::move(work_.front());
      work_.pop_front();
    }
    switch (w.kind) {
      case Work::Kind::Up:
      case Work::Kind::Down: {
        if (w.kind == Work::Kind::Up) {
          if (auto sock = socket()) {
            auto p = path_params();
            p.spp_flags = SPP_PMTUD_DISABLE;
            p.spp_pathmtu = kPathMtu;
            set_option(sock->s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, p, "SCTP_PEER_ADDR_PARAMS");
          }
          apply_heartbeats();
        }
        if (auto e = encoder())
          emit_established(e.get(), w.kind == Work::Kind::Up, w.kind == Work::Kind::Up ? std::string() : end_reason());
        break;
      }
      case Work::Kind::Message:
      case Work::Kind::StreamReset:
      case Work::Kind::Oversized:
      case Work::Kind::Released:
        if (auto d = decoder()) deliver_to_decoder(d.get(), encoder().get(), w);
        break;
    }
  }
}

void Association::push_out(const std::uint8_t* packet, std::size_t size) {
  if (auto e = encoder()) push_packet(e.get(), packet, size);
}

void Association::send_out(const void* packet, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(packet);
  if (first_chunk(bytes, size) == kInitChunk) ++inits_sent_;
  watch_.sent(bytes, size);
  if (!PacketPacer::carries_data(bytes, size)) return push_out(bytes, size);
  pacer_.offer(bytes, size, PacketPacer::Clock::now(),
               [this](const std::uint8_t* p, std::size_t n) { push_out(p, n); });
}

void Association::release_paced(PacketPacer::Clock::time_point now) {
  pacer_.release(now, [this](const std::uint8_t* p, std::size_t n) { push_out(p, n); });
}

void Association::tune() {
  auto sock = socket();
  if (!sock || closed_ || !established_) return;
  struct sctp_status st {};
  if (!read_status(sock->s, st)) return;
  const std::uint32_t srtt = st.sstat_primary.spinfo_srtt;
  const std::uint32_t window = st.sstat_primary.spinfo_cwnd;
  if (rto_margin_ms_ == 0) rto_margin_ms_ = kRtoMarginMs;
  const auto now = std::chrono::steady_clock::now();
  const auto spurious = watch_.take_spurious();
  if (spurious.timeout) {
    // The timeout cut the window to a packet and its threshold to half the window before.
    // Choosing the congestion control again starts both afresh: the initial window, and a
    // threshold of the peer's window, from which slow start regains the window within a few
    // round trips. A window that has grown past the initial one again is left as it is.
    if (window < kInitialWindowPackets * kPathMtu) {
      struct sctp_assoc_value cc {};
      cc.assoc_id = 0;
      cc.assoc_value = SCTP_CC_RFC2581;
      set_option(sock->s, IPPROTO_SCTP, SCTP_PLUGGABLE_CC, cc, "SCTP_PLUGGABLE_CC");
    }
    ++timeouts_undone_;
    timeouts_undone.fetch_add(1, std::memory_order_relaxed);
  }
  if (spurious.late) {
    // The path's delay grew past the timer: a wider margin, for a while.
    rto_margin_ms_ = std::min(kRtoMarginMostMs, rto_margin_ms_.load() * 2);
    margin_widened_ = now;
  } else if (rto_margin_ms_ > kRtoMarginMs && now - margin_widened_ > kRtoMarginHeld) {
    rto_margin_ms_ = std::max(kRtoMarginMs, rto_margin_ms_.load() / 2);
    margin_widened_ = now;
  }
  if (st.sstat_primary.spinfo_state & SCTP_INACTIVE) ask_path_back(sock->s, st.sstat_primary.spinfo_rto, now);
  if (srtt >= kPacingFromRoundTripMs) {
    const double rate = kPacingGain * double(window) / (double(srtt) / 1000.0);
    pacer_.set_rate(rate, std::max<std::size_t>(kPacingBurstPackets * kPathMtu, std::size_t(rate / 1000.0)));
  } else {
    pacer_.set_rate(0, 0);
  }
  if (srtt == 0) return;  // not measured yet
  const std::uint32_t floor = std::clamp(srtt + rto_margin_ms_.load(), kRtoMinMs, kRtoMaxMs);
  if (floor == rto_floor_set_) return;
  struct sctp_rtoinfo rto {};
  rto.srto_assoc_id = 0;
  rto.srto_initial = std::max(kRtoInitialMs, floor);  // the library wants min <= initial <= max
  rto.srto_min = floor;
  rto.srto_max = kRtoMaxMs;
  set_option(sock->s, IPPROTO_SCTP, SCTP_RTOINFO, rto, "SCTP_RTOINFO");
  rto_floor_set_ = floor;
}

struct sctp_paddrparams Association::path_params() {
  struct sctp_paddrparams p {};
  p.spp_assoc_id = 0;
  auto* there = reinterpret_cast<struct sockaddr_conn*>(&p.spp_address);
  there->sconn_family = AF_CONN;
  there->sconn_port = g_htons(remote_port());
  there->sconn_addr = reinterpret_cast<void*>(key_);
  return p;
}

void Association::ask_path_back(struct socket* s, std::uint32_t rto_ms, std::chrono::steady_clock::time_point now) {
  // The library takes the peer's only address for unreachable after more timeouts in a row than
  // it allows a path (those of a lost INIT or COOKIE ECHO count too), and then sends no data
  // until a heartbeat is answered: the next one is due only after the heartbeat interval (30 s).
  // A heartbeat asked for now, and again each retransmission timeout while unanswered, brings the
  // path back within a round trip.
  if (now - path_asked_ < std::chrono::milliseconds(std::max<std::uint32_t>(rto_ms, kRtoMinMs))) return;
  path_asked_ = now;
  auto p = path_params();
  p.spp_flags = SPP_HB_DEMAND;
  set_option(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, p, "SCTP_PEER_ADDR_PARAMS");
}

void release_paced_packets() {
  const auto now = PacketPacer::Clock::now();
  for (const auto& a : started_associations()) a->release_paced(now);
}

void tune_associations() {
  for (const auto& a : started_associations()) a->tune();
}

}  // namespace internal

using namespace internal;

std::string describe_associations() {
  std::string out;
  for (const auto& a : started_associations()) {
    auto sock = a->socket();
    if (!sock) continue;
    struct sctp_status st {};
    if (!read_status(sock->s, st)) continue;
    if (!out.empty()) out += "; ";
    out += "关联 " + std::to_string(a->id()) + ": 拥塞窗口 " + std::to_string(st.sstat_primary.spinfo_cwnd) +
           " 字节, 平滑往返 " + std::to_string(st.sstat_primary.spinfo_srtt) + " 毫秒, 重传超时 " +
           std::to_string(st.sstat_primary.spinfo_rto) + " 毫秒, 对端窗口 " + std::to_string(st.sstat_rwnd) + " 字节";
  }
  return out;
}

StackCounters stack_counters() {
  struct sctpstat st {};
  {
    const auto in = enter_library();
    usrsctp_get_stat(&st);
  }
  StackCounters c;
  c.packets_received = st.sctps_inpackets;
  c.data_chunks_sent = std::uint64_t(st.sctps_outorderchunks) + st.sctps_outunorderchunks + st.sctps_sendretransdata;
  c.data_chunks_received = std::uint64_t(st.sctps_recvdata) + st.sctps_recvdupdata;
  c.chunks_retransmitted = st.sctps_sendretransdata;  // the fast ones among them
  c.fast_retransmissions = st.sctps_sendfastretrans;
  c.retransmission_timeouts = st.sctps_timodata;
  c.init_timeouts = st.sctps_timoinit + st.sctps_timocookie;
  c.timeouts_undone = timeouts_undone.load(std::memory_order_relaxed);
  c.duplicates_received = st.sctps_recvdupdata;
  c.data_refused = st.sctps_datadroprwnd + st.sctps_datadropchklmt;
  return c;
}

std::string describe(const StackCounters& c) {
  return "SCTP: 收到 " + std::to_string(c.packets_received) + " 包; 数据块发出 " + std::to_string(c.data_chunks_sent) +
         ", 到达 " + std::to_string(c.data_chunks_received) + " (途中丢失 " +
         std::to_string(c.data_chunks_sent - std::min(c.data_chunks_sent, c.data_chunks_received)) + "), 重传 " +
         std::to_string(c.chunks_retransmitted) + " 块 (快速重传 " + std::to_string(c.fast_retransmissions) +
         "), 其中对端已有 (重复收到) " + std::to_string(c.duplicates_received) + " 块, 接收方丢弃 " +
         std::to_string(c.data_refused) + " 块, T3 超时 " + std::to_string(c.retransmission_timeouts) + " 次 (撤销 " +
         std::to_string(c.timeouts_undone) + "), INIT/COOKIE 超时 " + std::to_string(c.init_timeouts) + " 次";
}

}  // namespace velmar::remote_control::sctp
