// The SCTP encoder and decoder on the SCTP library (AF_CONN: the packets travel through the
// elements' pads, to and from DTLS). One association per encoder and decoder pair, found by
// their shared "sctp-association-id". The library calls us on its own threads (the timer thread
// below, and whichever thread hands it a packet or a message): those callbacks only copy and
// queue; what reaches GStreamer (pads, signals) happens on the association's own worker thread,
// and nothing calls the library while holding a lock that a callback takes.
#include "remote_control/transport/sctp/sctp_elements.hpp"

#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sctp/sctpsendmeta.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <usrsctp.h>
#pragma GCC diagnostic pop

#include "support/log.hpp"

namespace velmar::remote_control::sctp {
namespace {

const support::Logger& log() {
  static const support::Logger l = support::logger("velmar_lib::remote_control::transport");
  return l;
}

// ---------------------------------------------------------------- the association's settings

// The port both sides use unless the descriptions say otherwise (RFC 8841).
constexpr std::uint16_t kDefaultPort = 5000;
// Retransmission timers. The round trip between our peers is well under 10 ms on a local
// network and tens of ms across the internet; a lost packet that no later one reports waits for
// the timer, so its floor sets what a loss costs a request and its answer. 120 ms stays above a
// wide-area round trip's variation, and the first value (before any round trip is measured)
// 300 ms. The ceiling keeps a repeatedly lost packet from waiting seconds, and bounds what the
// first round trip costs when it is measured from the first INIT (the library does): a peer
// whose DTLS came up seconds after ours answers late, and that sample would otherwise set every
// timer of the association's start to the maximum.
constexpr std::uint32_t kRtoMinMs = 120;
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
// Parts that the library still hands over (a message above it) are joined again here.
constexpr std::uint32_t kPartialDeliveryPoint = 8 * 1024 * 1024;
// The largest message joined; beyond it the message is dropped (we announce 4 MiB).
constexpr std::size_t kLargestMessage = 16 * 1024 * 1024;
// SCTP packets inside DTLS inside UDP: this leaves room for both on a 1280-byte path.
constexpr std::uint32_t kPathMtu = 1200;
constexpr std::uint16_t kStreams = 1024;
// The library's timers advance this often.
constexpr auto kTimerTick = std::chrono::milliseconds(5);
// A send waiting for room looks again at least this often.
constexpr auto kSendRecheck = std::chrono::milliseconds(10);
// Packets that arrive before the association has been started are held, up to this many.
constexpr std::size_t kEarlyPackets = 64;

// ---------------------------------------------------------------- the library, once per process

int on_packet_out(void* addr, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df);

void start_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No threads of the library's own (it would also open raw SCTP sockets on the host): our
    // thread below drives its timers.
    usrsctp_init_nothreads(0, on_packet_out, nullptr);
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
    std::thread([] {
      auto last = std::chrono::steady_clock::now();
      for (;;) {
        std::this_thread::sleep_for(kTimerTick);
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (ms <= 0) continue;
        last += std::chrono::milliseconds(ms);
        usrsctp_handle_timers(std::uint32_t(ms));
      }
    }).detach();  // the library lives as long as the process
  });
}

// ---------------------------------------------------------------- associations

class Association;

// What the worker hands to GStreamer, in the order the library reported it.
struct Work {
  enum class Kind { Message, StreamReset, Up, Down } kind = Kind::Message;
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  GstBuffer* buffer = nullptr;  // owned, for a message
};

// A socket of the library; closed (on a thread of its own, since the last holder may be one of
// the library's callbacks) once nothing uses it any more.
struct Socket {
  struct socket* s = nullptr;
  std::uintptr_t key = 0;
  ~Socket() {
    std::thread([s = s, key = key] {
      struct linger l{};
      l.l_onoff = 1;
      l.l_linger = 0;  // the connection is going away: an ABORT, not a wait for the peer
      usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      usrsctp_close(s);
      usrsctp_deregister_address(reinterpret_cast<void*>(key));
    }).detach();
  }
};

void deliver_to_decoder(GstElement* decoder, Work& w);
void emit_established(GstElement* encoder, bool up);
void push_packet(GstElement* encoder, const void* data, std::size_t length);

class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(guint id, std::uintptr_t key) : id_(id), key_(key) {
    g_weak_ref_init(&encoder_, nullptr);
    g_weak_ref_init(&decoder_, nullptr);
  }
  ~Association() {
    g_weak_ref_clear(&encoder_);
    g_weak_ref_clear(&decoder_);
    for (auto& w : work_)
      if (w.buffer) gst_buffer_unref(w.buffer);
  }

  guint id() const { return id_; }
  void set_encoder(GstElement* e) { g_weak_ref_set(&encoder_, e); }
  void set_decoder(GstElement* d) { g_weak_ref_set(&decoder_, d); }
  GstElement* encoder() { return static_cast<GstElement*>(g_weak_ref_get(&encoder_)); }
  GstElement* decoder() { return static_cast<GstElement*>(g_weak_ref_get(&decoder_)); }
  void set_local_port(std::uint16_t p) {
    std::lock_guard lock(mutex_);
    local_port_ = p ? p : kDefaultPort;
  }
  void set_remote_port(std::uint16_t p) {
    std::lock_guard lock(mutex_);
    remote_port_ = p ? p : kDefaultPort;
  }

  std::shared_ptr<Socket> socket() {
    std::lock_guard lock(mutex_);
    return socket_;
  }
  std::uint16_t remote_port() {
    std::lock_guard lock(mutex_);
    return remote_port_;
  }
  bool established() const { return established_; }
  bool closed() const { return closed_; }

  // Opens the socket and starts the handshake (both sides do; SCTP resolves the collision).
  bool start();
  // Ends the association; what the library still calls afterwards finds nothing.
  void stop();

  // A packet from the peer, for the library.
  void packet_in(const std::uint8_t* data, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (!socket_) {
        if (!stopped_ && early_.size() < kEarlyPackets) early_.emplace_back(data, data + size);
        return;
      }
    }
    usrsctp_conninput(reinterpret_cast<void*>(key_), data, size, 0);
  }

  // Waits for room in the send buffer: woken by the library, or looks again shortly.
  void wait_writable() {
    std::unique_lock lock(wait_mutex_);
    writable_.wait_for(lock, kSendRecheck);
  }
  void wake_writers() { writable_.notify_all(); }

  void reset_outgoing(std::uint16_t stream);

  // The library's callbacks.
  void on_data(void* data, std::size_t length, const struct sctp_rcvinfo& info, int flags);
  void on_notification(const union sctp_notification& n, std::size_t length);

  void queue_work(Work w) {
    {
      std::lock_guard lock(work_mutex_);
      if (!worker_stop_) {
        work_.push_back(w);
        work_ready_.notify_one();
        return;
      }
    }
    if (w.buffer) gst_buffer_unref(w.buffer);
  }

  void log_status(struct socket* s);

 private:
  void run_worker();

  const guint id_;
  const std::uintptr_t key_;
  GWeakRef encoder_;
  GWeakRef decoder_;

  std::mutex mutex_;  // never held while calling the library
  std::uint16_t local_port_ = kDefaultPort;
  std::uint16_t remote_port_ = kDefaultPort;
  std::shared_ptr<Socket> socket_;
  bool stopped_ = false;
  std::vector<std::vector<std::uint8_t>> early_;

  std::atomic<bool> established_{false};
  std::atomic<bool> closed_{false};

  std::mutex wait_mutex_;
  std::condition_variable writable_;

  // Parts of a message the library handed over before its end, per stream.
  std::mutex partial_mutex_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial_;

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<Work> work_;
  bool worker_started_ = false;
  bool worker_stop_ = false;
};

struct Registry {
  std::mutex mutex;
  std::map<guint, std::weak_ptr<Association>> by_id;
  std::map<std::uintptr_t, std::weak_ptr<Association>> by_key;
  std::uintptr_t next_key = 1;
};
Registry& registry() {
  static auto* r = new Registry();  // outlives every callback of the library
  return *r;
}

std::shared_ptr<Association> join(guint id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto a = r.by_id[id].lock()) return a;
  std::erase_if(r.by_key, [](const auto& kv) { return kv.second.expired(); });
  std::erase_if(r.by_id, [](const auto& kv) { return kv.second.expired(); });
  auto a = std::make_shared<Association>(id, r.next_key++);
  r.by_id[id] = a;  // its key (the association's address for the library) is never used again
  return a;
}

void index_key(std::uintptr_t key, const std::shared_ptr<Association>& a) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_key[key] = a;
}

std::shared_ptr<Association> by_key(const void* addr) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_key.find(reinterpret_cast<std::uintptr_t>(addr));
  return it == r.by_key.end() ? nullptr : it->second.lock();
}

int on_packet_out(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto a = by_key(addr);
  if (!a) return 0;
  if (GstElement* e = a->encoder()) {
    push_packet(e, buffer, length);
    gst_object_unref(e);
  }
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
  if (usrsctp_setsockopt(s, level, name, &value, socklen_t(sizeof value)) != 0)
    log()->warn("SCTP 选项 {} 设置失败: {}", what, std::strerror(errno));
}

bool Association::start() {
  start_library();
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
  {
    std::lock_guard lock(mutex_);
    if (socket_ || stopped_) return socket_ != nullptr;
    local = local_port_;
    remote = remote_port_;
  }
  index_key(key_, shared_from_this());
  usrsctp_register_address(reinterpret_cast<void*>(key_));
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, on_writable,
                                    std::uint32_t(kSendBufferBytes / 4), reinterpret_cast<void*>(key_));
  if (!s) {
    log()->error("无法创建 SCTP 套接字: {}", std::strerror(errno));
    usrsctp_deregister_address(reinterpret_cast<void*>(key_));
    return false;
  }
  auto sock = std::make_shared<Socket>();
  sock->s = s;
  sock->key = key_;
  usrsctp_set_non_blocking(s, 1);
  set_option(s, SOL_SOCKET, SO_SNDBUF, kSendBufferBytes, "SO_SNDBUF");
  set_option(s, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes, "SO_RCVBUF");
  set_option(s, IPPROTO_SCTP, SCTP_NODELAY, int(1), "SCTP_NODELAY");
  set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, int(1), "SCTP_RECVRCVINFO");
  set_option(s, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, kPartialDeliveryPoint, "SCTP_PARTIAL_DELIVERY_POINT");
  struct sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "SCTP_ENABLE_STREAM_RESET");
  struct sctp_rtoinfo rto{};
  rto.srto_initial = kRtoInitialMs;
  rto.srto_min = kRtoMinMs;
  rto.srto_max = kRtoMaxMs;
  set_option(s, IPPROTO_SCTP, SCTP_RTOINFO, rto, "SCTP_RTOINFO");
  struct sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  init.sinit_max_attempts = kInitAttempts;
  init.sinit_max_init_timeo = kInitRtoMaxMs;
  set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG");
  struct sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_delay = kSackDelayMs;
  sack.sack_freq = kSackFrequency;
  set_option(s, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack, "SCTP_DELAYED_SACK");
  for (std::uint16_t type : {std::uint16_t(SCTP_ASSOC_CHANGE), std::uint16_t(SCTP_STREAM_RESET_EVENT),
                             std::uint16_t(SCTP_REMOTE_ERROR), std::uint16_t(SCTP_SHUTDOWN_EVENT),
                             std::uint16_t(SCTP_SEND_FAILED_EVENT)}) {
    struct sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    set_option(s, IPPROTO_SCTP, SCTP_EVENT, ev, "SCTP_EVENT");
  }
  struct sockaddr_conn here{};
  here.sconn_family = AF_CONN;
  here.sconn_port = g_htons(local);
  here.sconn_addr = reinterpret_cast<void*>(key_);
  if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&here), sizeof here) != 0) {
    log()->error("SCTP 绑定端口 {} 失败: {}", local, std::strerror(errno));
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
  if (usrsctp_connect(s, reinterpret_cast<struct sockaddr*>(&there), sizeof there) != 0 && errno != EINPROGRESS) {
    log()->error("SCTP 连接失败: {}", std::strerror(errno));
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
    for (auto& w : work_)
      if (w.buffer) gst_buffer_unref(w.buffer);
    work_.clear();
    work_ready_.notify_all();
  }
}

void Association::log_status(struct socket* s) {
  struct sctp_status st{};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return;
  log()->debug("SCTP 关联 {} 结束: 拥塞窗口 {} 字节, 平滑往返 {} 毫秒, 重传超时 {} 毫秒, 未确认 {} 块", id_,
               st.sstat_primary.spinfo_cwnd, st.sstat_primary.spinfo_srtt, st.sstat_primary.spinfo_rto,
               st.sstat_unackdata);
}

void Association::reset_outgoing(std::uint16_t stream) {
  auto sock = socket();
  if (!sock || closed_) return;
  std::vector<std::uint8_t> raw(sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t));
  auto* r = reinterpret_cast<struct sctp_reset_streams*>(raw.data());
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = 1;
  std::memcpy(raw.data() + sizeof(struct sctp_reset_streams), &stream, sizeof stream);
  // The library sends the reset only once everything queued on the stream has been acknowledged,
  // and the peer applies it only after the data before it.
  if (usrsctp_setsockopt(sock->s, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(), socklen_t(raw.size())) != 0)
    log()->warn("SCTP 流 {} 重置失败: {}", stream, std::strerror(errno));
}

void Association::on_data(void* data, std::size_t length, const struct sctp_rcvinfo& info, int flags) {
  const std::uint16_t stream = info.rcv_sid;
  const std::uint32_t ppid = g_ntohl(info.rcv_ppid);
  GstBuffer* buffer = nullptr;
  {
    std::lock_guard lock(partial_mutex_);
    auto it = partial_.find(stream);
    if (it == partial_.end() && (flags & MSG_EOR)) {
      buffer = gst_buffer_new_wrapped_full(GstMemoryFlags(0), data, length, 0, length, data, std::free);
    } else {
      auto& parts = partial_[stream];
      if (parts.size() + length <= kLargestMessage) {
        parts.insert(parts.end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
      } else if (!parts.empty() || length > 0) {
        log()->warn("SCTP 流 {} 的消息超过 {} 字节，已丢弃", stream, kLargestMessage);
        parts.clear();
        parts.shrink_to_fit();
        parts.push_back(0);  // keeps dropping until the message ends
      }
      std::free(data);
      if (!(flags & MSG_EOR)) return;
      auto whole = std::move(partial_[stream]);
      partial_.erase(stream);
      if (whole.size() > kLargestMessage) return;
      auto* heap = new std::vector<std::uint8_t>(std::move(whole));
      buffer = gst_buffer_new_wrapped_full(GstMemoryFlags(0), heap->data(), heap->size(), 0, heap->size(), heap,
                                           [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    }
  }
  Work w;
  w.kind = Work::Kind::Message;
  w.stream = stream;
  w.ppid = ppid;
  w.buffer = buffer;
  queue_work(w);
}

void Association::on_notification(const union sctp_notification& n, std::size_t length) {
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto state = n.sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        if (!established_.exchange(true)) queue_work(Work{Work::Kind::Up});
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        closed_ = true;
        wake_writers();
        if (established_.exchange(false) || state == SCTP_CANT_STR_ASSOC) queue_work(Work{Work::Kind::Down});
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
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
      for (std::size_t i = 0; i < count; ++i) {
        Work w;
        w.kind = Work::Kind::StreamReset;
        w.stream = e.strreset_stream_list[i];
        queue_work(w);
      }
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
      w = work_.front();
      work_.pop_front();
    }
    switch (w.kind) {
      case Work::Kind::Up:
      case Work::Kind::Down: {
        if (w.kind == Work::Kind::Up) {
          if (auto sock = socket()) {
            struct sctp_paddrparams p{};
            p.spp_assoc_id = 0;
            auto* there = reinterpret_cast<struct sockaddr_conn*>(&p.spp_address);
            there->sconn_family = AF_CONN;
            there->sconn_port = g_htons(remote_port());
            there->sconn_addr = reinterpret_cast<void*>(key_);
            p.spp_flags = SPP_PMTUD_DISABLE;
            p.spp_pathmtu = kPathMtu;
            set_option(sock->s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, p, "SCTP_PEER_ADDR_PARAMS");
          }
        }
        if (GstElement* e = encoder()) {
          emit_established(e, w.kind == Work::Kind::Up);
          gst_object_unref(e);
        }
        break;
      }
      case Work::Kind::Message:
      case Work::Kind::StreamReset:
        if (GstElement* d = decoder()) {
          deliver_to_decoder(d, w);
          gst_object_unref(d);
        }
        break;
    }
    if (w.buffer) gst_buffer_unref(w.buffer);
  }
}

// ---------------------------------------------------------------- the elements

struct EncoderState {
  guint association_id = 1;
  guint remote_port = 0;
  bool sock_stream = false;
  std::shared_ptr<Association> association;
  GstPad* src = nullptr;  // owned by the element
  std::mutex push_mutex;  // packets leave from several of the library's threads
  bool events_sent = false;
  std::mutex sent_mutex;
  std::map<guint, guint64> sent;  // bytes the library has taken, per stream
};

struct Encoder {
  GstElement parent;
  EncoderState* state;
};
struct EncoderClass {
  GstElementClass parent;
};

struct DecoderState {
  guint association_id = 1;
  guint local_port = 0;
  std::shared_ptr<Association> association;
  GstPad* sink = nullptr;
  std::mutex pads_mutex;
};

struct Decoder {
  GstElement parent;
  DecoderState* state;
};
struct DecoderClass {
  GstElementClass parent;
};

enum { kEncProp0, kEncPropAssociationId, kEncPropRemotePort, kEncPropSockStream };
enum { kDecProp0, kDecPropAssociationId, kDecPropLocalPort };

guint signal_established = 0;
GstElementClass* encoder_parent_class = nullptr;
GstElementClass* decoder_parent_class = nullptr;

GstStaticPadTemplate enc_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate enc_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-sctp"));
GstStaticPadTemplate dec_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-sctp"));
GstStaticPadTemplate dec_src_template =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

EncoderState& enc(gpointer p) { return *reinterpret_cast<Encoder*>(p)->state; }
DecoderState& dec(gpointer p) { return *reinterpret_cast<Decoder*>(p)->state; }

std::shared_ptr<Association> encoder_association(GstElement* e) {
  auto& s = enc(e);
  GST_OBJECT_LOCK(e);
  if (!s.association) {
    s.association = join(s.association_id);
    s.association->set_encoder(e);
    s.association->set_remote_port(std::uint16_t(s.remote_port));
  }
  auto a = s.association;
  GST_OBJECT_UNLOCK(e);
  return a;
}

std::shared_ptr<Association> decoder_association(GstElement* d) {
  auto& s = dec(d);
  GST_OBJECT_LOCK(d);
  if (!s.association) {
    s.association = join(s.association_id);
    s.association->set_decoder(d);
    s.association->set_local_port(std::uint16_t(s.local_port));
  }
  auto a = s.association;
  GST_OBJECT_UNLOCK(d);
  return a;
}

void push_packet(GstElement* encoder, const void* data, std::size_t length) {
  auto& s = enc(encoder);
  std::lock_guard lock(s.push_mutex);
  if (!GST_PAD_IS_ACTIVE(s.src)) return;
  if (!s.events_sent) {
    gchar* id = g_strdup_printf("sctpenc-%08x", g_random_int());
    gst_pad_push_event(s.src, gst_event_new_stream_start(id));
    g_free(id);
    gst_pad_push_event(s.src, gst_event_new_caps(gst_caps_new_empty_simple("application/x-sctp")));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(s.src, gst_event_new_segment(&segment));
    s.events_sent = true;
  }
  gst_pad_push(s.src, gst_buffer_new_memdup(data, length));
}

void emit_established(GstElement* encoder, bool up) { g_signal_emit(encoder, signal_established, 0, gboolean(up)); }

guint stream_of_pad(GstPad* pad) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(pad), "velmar-sctp-stream"));
}

GstFlowReturn encoder_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  auto* e = GST_ELEMENT(parent);
  auto a = encoder_association(e);
  const guint stream = stream_of_pad(pad);
  GstSctpSendMeta* meta = gst_sctp_buffer_get_send_meta(buffer);
  const guint32 ppid = meta ? meta->ppid : 53;
  const bool ordered = meta ? meta->ordered : true;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  // An empty message travels as one zero byte with its own PPID (RFC 8831).
  static const std::uint8_t zero = 0;
  const void* data = map.size ? static_cast<const void*>(map.data) : &zero;
  const std::size_t size = map.size ? map.size : 1;
  struct sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = std::uint16_t(stream);
  spa.sendv_sndinfo.snd_ppid = g_htonl(ppid);
  spa.sendv_sndinfo.snd_flags = ordered ? 0 : SCTP_UNORDERED;
  if (meta && !enc(e).sock_stream && meta->pr != GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_value = meta->pr_param;
    spa.sendv_prinfo.pr_policy = meta->pr == GST_SCTP_SEND_META_PARTIAL_RELIABILITY_TTL   ? SCTP_PR_SCTP_TTL
                                 : meta->pr == GST_SCTP_SEND_META_PARTIAL_RELIABILITY_RTX ? SCTP_PR_SCTP_RTX
                                                                                           : SCTP_PR_SCTP_BUF;
  }
  GstFlowReturn ret = GST_FLOW_OK;
  for (;;) {
    if (GST_PAD_IS_FLUSHING(pad)) {
      ret = GST_FLOW_FLUSHING;
      break;
    }
    auto sock = a->socket();
    if (!sock || a->closed()) {
      // The association is gone: what is sent now cannot arrive.
      break;
    }
    const ssize_t n = usrsctp_sendv(sock->s, data, size, nullptr, 0, &spa, socklen_t(sizeof spa), SCTP_SENDV_SPA, 0);
    if (n >= 0) {
      auto& s = enc(e);
      std::lock_guard lock(s.sent_mutex);
      s.sent[stream] += map.size;
      break;
    }
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) {
      a->wait_writable();
      continue;
    }
    log()->warn("SCTP 流 {} 发送失败: {}", stream, std::strerror(errno));
    break;
  }
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
  return ret;
}

gboolean encoder_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
      encoder_association(GST_ELEMENT(parent))->wake_writers();
      gst_event_unref(event);
      return TRUE;
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
    case GST_EVENT_STREAM_START:
    case GST_EVENT_EOS:
    case GST_EVENT_FLUSH_STOP:
      gst_event_unref(event);
      return TRUE;
    default:
      return gst_pad_event_default(pad, parent, event);
  }
}

GstPad* encoder_request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar* name, const GstCaps*) {
  guint stream = 0;
  if (!name || std::sscanf(name, "sink_%u", &stream) != 1 || stream > 65534) return nullptr;
  gchar* pad_name = g_strdup_printf("sink_%u", stream);
  if (GstPad* existing = gst_element_get_static_pad(element, pad_name)) {
    gst_object_unref(existing);
    g_free(pad_name);
    return nullptr;
  }
  GstPad* pad = gst_pad_new_from_template(templ, pad_name);
  g_free(pad_name);
  g_object_set_data(G_OBJECT(pad), "velmar-sctp-stream", GUINT_TO_POINTER(stream));
  gst_pad_set_chain_function(pad, encoder_chain);
  gst_pad_set_event_function(pad, encoder_sink_event);
  if (GST_STATE(element) > GST_STATE_READY) gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(element, pad);
  return pad;
}

void encoder_release_pad(GstElement* element, GstPad* pad) {
  const guint stream = stream_of_pad(pad);
  // Whatever the channel's last push still carries goes into SCTP before the reset.
  GST_PAD_STREAM_LOCK(pad);
  GST_PAD_STREAM_UNLOCK(pad);
  encoder_association(element)->reset_outgoing(std::uint16_t(stream));
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(element, pad);
}

guint64 encoder_bytes_sent(GstElement* element, guint stream) {
  auto& s = enc(element);
  std::lock_guard lock(s.sent_mutex);
  auto it = s.sent.find(stream);
  return it == s.sent.end() ? 0 : it->second;
}

GstStateChangeReturn encoder_change_state(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    std::lock_guard lock(enc(element).push_mutex);
    enc(element).events_sent = false;
  }
  const GstStateChangeReturn ret = encoder_parent_class->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE) return ret;
  // The handshake starts once the output pad is active, so that the first INIT goes out.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !encoder_association(element)->start())
    return GST_STATE_CHANGE_FAILURE;
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) encoder_association(element)->stop();
  return ret;
}

void encoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& s = enc(object);
  switch (id) {
    case kEncPropAssociationId:
      GST_OBJECT_LOCK(object);
      s.association_id = g_value_get_uint(value);
      s.association.reset();
      GST_OBJECT_UNLOCK(object);
      break;
    case kEncPropRemotePort: {
      GST_OBJECT_LOCK(object);
      s.remote_port = g_value_get_uint(value);
      auto a = s.association;
      GST_OBJECT_UNLOCK(object);
      if (a) a->set_remote_port(std::uint16_t(s.remote_port));
      break;
    }
    case kEncPropSockStream:
      s.sock_stream = g_value_get_boolean(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void encoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& s = enc(object);
  switch (id) {
    case kEncPropAssociationId:
      g_value_set_uint(value, s.association_id);
      break;
    case kEncPropRemotePort:
      g_value_set_uint(value, s.remote_port);
      break;
    case kEncPropSockStream:
      g_value_set_boolean(value, s.sock_stream);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void encoder_finalize(GObject* object) {
  auto* self = reinterpret_cast<Encoder*>(object);
  if (self->state->association) self->state->association->stop();
  delete self->state;
  G_OBJECT_CLASS(encoder_parent_class)->finalize(object);
}

void encoder_class_init(gpointer klass, gpointer) {
  encoder_parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = encoder_set_property;
  oc->get_property = encoder_get_property;
  oc->finalize = encoder_finalize;
  ec->change_state = encoder_change_state;
  ec->request_new_pad = encoder_request_new_pad;
  ec->release_pad = encoder_release_pad;
  g_object_class_install_property(
      oc, kEncPropAssociationId,
      g_param_spec_uint("sctp-association-id", "SCTP association id",
                        "The same for the encoder and decoder of one association; set before any pad is requested", 0,
                        G_MAXUINT, 1, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kEncPropRemotePort,
      g_param_spec_uint("remote-sctp-port", "Remote SCTP port", "The peer's SCTP port (0: 5000)", 0, G_MAXUINT16, 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kEncPropSockStream,
      g_param_spec_boolean("use-sock-stream", "Reliable and ordered",
                           "Every message is sent reliably; the channels' partial reliability is not used", FALSE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  signal_established =
      g_signal_new("sctp-association-established", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  g_signal_new_class_handler("bytes-sent", G_TYPE_FROM_CLASS(klass), GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(encoder_bytes_sent), nullptr, nullptr, nullptr, G_TYPE_UINT64, 1,
                             G_TYPE_UINT);
  gst_element_class_add_static_pad_template(ec, &enc_sink_template);
  gst_element_class_add_static_pad_template(ec, &enc_src_template);
  gst_element_class_set_static_metadata(ec, "SCTP encoder", "Encoder/Network/SCTP",
                                        "Sends the data channels' messages over an SCTP association", "Corvane");
}

void encoder_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<Encoder*>(instance);
  self->state = new EncoderState();
  self->state->src = gst_pad_new_from_template(
      gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "src"), "src");
  gst_element_add_pad(GST_ELEMENT(self), self->state->src);
}

// Decoder.

GstPad* stream_pad(GstElement* decoder, std::uint16_t stream, bool create) {
  gchar* name = g_strdup_printf("src_%u", guint(stream));
  GstPad* pad = gst_element_get_static_pad(decoder, name);
  if (!pad && create) {
    pad = gst_pad_new_from_template(gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(decoder), "src_%u"),
                                    name);
    gst_pad_use_fixed_caps(pad);
    gst_pad_set_active(pad, TRUE);
    gst_object_ref(pad);
    gst_element_add_pad(decoder, pad);  // the stack links its channel here
    gchar* id = g_strdup_printf("sctpdec-%08x-%u", g_random_int(), guint(stream));
    gst_pad_push_event(pad, gst_event_new_stream_start(id));
    g_free(id);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
  }
  g_free(name);
  return pad;
}

void deliver_to_decoder(GstElement* decoder, Work& w) {
  auto& s = dec(decoder);
  std::lock_guard lock(s.pads_mutex);
  if (w.kind == Work::Kind::Message) {
    GstPad* pad = stream_pad(decoder, w.stream, true);
    if (!pad) return;
    gst_sctp_buffer_add_receive_meta(w.buffer, w.ppid);
    GstBuffer* b = w.buffer;
    w.buffer = nullptr;
    const GstFlowReturn r = gst_pad_push(pad, b);
    if (r != GST_FLOW_OK && r != GST_FLOW_FLUSHING && r != GST_FLOW_NOT_LINKED)
      log()->debug("SCTP 流 {} 的消息未被接收: {}", w.stream, gst_flow_get_name(r));
    gst_object_unref(pad);
    return;
  }
  // The peer has reset its stream: everything it sent before is delivered above. The pad goes,
  // which tells the stack; a stream that never carried anything gets its pad first.
  GstPad* pad = stream_pad(decoder, w.stream, true);
  if (!pad) return;
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(decoder, pad);
  gst_object_unref(pad);
}

GstFlowReturn decoder_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  auto a = decoder_association(GST_ELEMENT(parent));
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    a->packet_in(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

gboolean decoder_sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
    case GST_EVENT_STREAM_START:
    case GST_EVENT_EOS:
      gst_event_unref(event);
      return TRUE;
    default:
      return gst_pad_event_default(pad, parent, event);
  }
}

void decoder_reset_stream(GstElement* element, guint stream) {
  decoder_association(element)->reset_outgoing(std::uint16_t(stream));
}

GstStateChangeReturn decoder_change_state(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) (void)decoder_association(element);
  return decoder_parent_class->change_state(element, transition);
}

void decoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& s = dec(object);
  switch (id) {
    case kDecPropAssociationId:
      GST_OBJECT_LOCK(object);
      s.association_id = g_value_get_uint(value);
      s.association.reset();
      GST_OBJECT_UNLOCK(object);
      (void)decoder_association(GST_ELEMENT(object));
      break;
    case kDecPropLocalPort: {
      GST_OBJECT_LOCK(object);
      s.local_port = g_value_get_uint(value);
      auto a = s.association;
      GST_OBJECT_UNLOCK(object);
      if (a) a->set_local_port(std::uint16_t(s.local_port));
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void decoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& s = dec(object);
  switch (id) {
    case kDecPropAssociationId:
      g_value_set_uint(value, s.association_id);
      break;
    case kDecPropLocalPort:
      g_value_set_uint(value, s.local_port);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void decoder_finalize(GObject* object) {
  auto* self = reinterpret_cast<Decoder*>(object);
  if (self->state->association) self->state->association->stop();
  delete self->state;
  G_OBJECT_CLASS(decoder_parent_class)->finalize(object);
}

void decoder_class_init(gpointer klass, gpointer) {
  decoder_parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  auto* oc = G_OBJECT_CLASS(klass);
  auto* ec = GST_ELEMENT_CLASS(klass);
  oc->set_property = decoder_set_property;
  oc->get_property = decoder_get_property;
  oc->finalize = decoder_finalize;
  ec->change_state = decoder_change_state;
  g_object_class_install_property(
      oc, kDecPropAssociationId,
      g_param_spec_uint("sctp-association-id", "SCTP association id",
                        "The same for the encoder and decoder of one association; set before any pad is requested", 0,
                        G_MAXUINT16, 1, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, kDecPropLocalPort,
      g_param_spec_uint("local-sctp-port", "Local SCTP port", "Our own SCTP port (0: 5000)", 0, G_MAXUINT16, 0,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_signal_new_class_handler("reset-stream", G_TYPE_FROM_CLASS(klass),
                             GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(decoder_reset_stream),
                             nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  gst_element_class_add_static_pad_template(ec, &dec_sink_template);
  gst_element_class_add_static_pad_template(ec, &dec_src_template);
  gst_element_class_set_static_metadata(ec, "SCTP decoder", "Decoder/Network/SCTP",
                                        "Hands the data channels the messages of an SCTP association", "Corvane");
}

void decoder_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<Decoder*>(instance);
  self->state = new DecoderState();
  self->state->sink = gst_pad_new_from_template(
      gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "sink"), "sink");
  gst_pad_set_chain_function(self->state->sink, decoder_chain);
  gst_pad_set_event_function(self->state->sink, decoder_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->state->sink);
}

}  // namespace

GType encoder_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(EncoderClass);
    info.class_init = encoder_class_init;
    info.instance_size = sizeof(Encoder);
    info.instance_init = encoder_init;
    return g_type_register_static(GST_TYPE_ELEMENT, "VelmarSctpEncoder", &info, GTypeFlags(0));
  }();
  return type;
}

GType decoder_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(DecoderClass);
    info.class_init = decoder_class_init;
    info.instance_size = sizeof(Decoder);
    info.instance_init = decoder_init;
    return g_type_register_static(GST_TYPE_ELEMENT, "VelmarSctpDecoder", &info, GTypeFlags(0));
  }();
  return type;
}

std::expected<void, std::string> register_elements() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] {
    start_library();
    // Above the stock plug-in's rank; registering under its names replaces its features.
    if (!gst_element_register(nullptr, "sctpenc", GST_RANK_PRIMARY + 1, encoder_type()) ||
        !gst_element_register(nullptr, "sctpdec", GST_RANK_PRIMARY + 1, decoder_type())) {
      result = std::unexpected(std::string("无法注册 SCTP 元件"));
      return;
    }
    for (auto [name, type] : {std::pair{"sctpenc", encoder_type()}, std::pair{"sctpdec", decoder_type()}}) {
      GstElement* e = gst_element_factory_make(name, nullptr);
      const bool ours = e && G_OBJECT_TYPE(e) == type;
      const std::string made = e ? G_OBJECT_TYPE_NAME(e) : "无";
      if (e) gst_object_unref(gst_object_ref_sink(e));
      if (!ours) {
        result = std::unexpected(std::string("元件 ") + name + " 仍由 " + made + " 提供，而非本程序的 SCTP 实现");
        return;
      }
    }
  });
  return result;
}

std::string describe_associations() {
  std::vector<std::shared_ptr<Association>> live;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [key, w] : r.by_key)
      if (auto a = w.lock()) live.push_back(std::move(a));
  }
  std::string out;
  for (const auto& a : live) {
    auto sock = a->socket();
    if (!sock) continue;
    struct sctp_status st{};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(sock->s, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) continue;
    if (!out.empty()) out += "; ";
    out += "关联 " + std::to_string(a->id()) + ": 拥塞窗口 " + std::to_string(st.sstat_primary.spinfo_cwnd) +
           " 字节, 平滑往返 " + std::to_string(st.sstat_primary.spinfo_srtt) + " 毫秒, 重传超时 " +
           std::to_string(st.sstat_primary.spinfo_rto) + " 毫秒, 对端窗口 " + std::to_string(st.sstat_rwnd) + " 字节";
  }
  return out;
}

StackCounters stack_counters() {
  struct sctpstat st{};
  usrsctp_get_stat(&st);
  StackCounters c;
  c.packets_received = st.sctps_inpackets;
  c.chunks_retransmitted = st.sctps_sendretransdata;  // the fast ones among them
  c.fast_retransmissions = st.sctps_sendfastretrans;
  c.retransmission_timeouts = st.sctps_timodata;
  c.init_timeouts = st.sctps_timoinit + st.sctps_timocookie;
  return c;
}

std::string describe(const StackCounters& c) {
  return "SCTP: 收到 " + std::to_string(c.packets_received) + " 包, 重传 " + std::to_string(c.chunks_retransmitted) + " 块 (快速重传 " +
         std::to_string(c.fast_retransmissions) + "), T3 超时 " + std::to_string(c.retransmission_timeouts) +
         " 次, INIT/COOKIE 超时 " + std::to_string(c.init_timeouts) + " 次";
}

}  // namespace velmar::remote_control::sctp
