#pragma once
// The SCTP associations under the encoder and decoder, for the two files of the elements only:
// sctp_association.cpp holds the association's settings, the library (started once per
// process), the associations, their worker and the timer thread's tuning of each to its path
// (with retransmission_watch and packet_pacer); sctp_elements.cpp the GStreamer elements, which
// the worker calls back through the three functions at the end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gst/gst.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <usrsctp.h>
#pragma GCC diagnostic pop

#include "remote_control/transport/gst_handles.hpp"
#include "remote_control/transport/sctp/message_joiner.hpp"
#include "remote_control/transport/sctp/packet_pacer.hpp"
#include "remote_control/transport/sctp/retransmission_watch.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"
#include "support/log.hpp"

namespace velmar::remote_control::sctp::internal {

const support::Logger& log();

// The port both sides use unless the descriptions say otherwise (RFC 8841).
constexpr std::uint16_t kDefaultPort = 5000;

// Starts the library and its timer thread, once per process.
void start_library();
// When the last packet went in or out that keeps the timer thread at its full rate (the thread
// rests a while after it); the epoch before any.
std::chrono::steady_clock::time_point last_timer_packet();

// The send parameters of a reliable message (see sctp_association.cpp for why it names a
// retransmission limit).
void send_reliably(struct sctp_sendv_spa& spa);

// Our threads call the library one at a time: every call into it (a send, a packet in, the
// timers, a socket option) holds this for the call alone, never from within the library's
// callbacks. A send that meets an association's lock taken by another thread only queues its
// message, leaving its sending to that thread, as to the library's own input, which sends what
// waits once it is done; an option call never sends, nor does input or a timer that had sent
// already, and the message then waited for the association's next packet in: its heartbeat,
// 30 s later on a quiet path.
std::unique_lock<std::mutex> enter_library();

// What the worker hands to GStreamer, in the order the library reported it.
struct Work {
  // Oversized: a message on `stream` above the size we announce was dropped. Released: the
  // stack has forgotten the channel that `stream` carried (queued from the encoder, in order with
  // what arrives).
  enum class Kind { Message, StreamReset, Oversized, Released, Up, Down } kind = Kind::Message;
  std::uint16_t stream = 0;
  // A StreamReset: the streams one request of the peer names; none: every stream (RFC 6525).
  std::vector<std::uint16_t> streams{};
  std::uint32_t ppid = 0;
  gst::BufferPtr buffer{};  // for a message
};

// A socket of the library; closed (on a thread of its own, since the last holder may be one of
// the library's callbacks) once nothing uses it any more.
struct Socket {
  struct socket* s = nullptr;
  std::uintptr_t key = 0;
  ~Socket();
};

class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(guint id, std::uintptr_t key) : id_(id), key_(key), joiner_(kLargestMessage) {
    g_weak_ref_init(&encoder_, nullptr);
    g_weak_ref_init(&decoder_, nullptr);
  }
  ~Association() {
    g_weak_ref_clear(&encoder_);
    g_weak_ref_clear(&decoder_);
  }

  guint id() const { return id_; }
  void set_encoder(GstElement* e) { g_weak_ref_set(&encoder_, e); }
  void set_decoder(GstElement* d) { g_weak_ref_set(&decoder_, d); }
  gst::ElementPtr encoder() { return gst::ElementPtr(static_cast<GstElement*>(g_weak_ref_get(&encoder_))); }
  gst::ElementPtr decoder() { return gst::ElementPtr(static_cast<GstElement*>(g_weak_ref_get(&decoder_))); }
  void set_local_port(std::uint16_t p) {
    std::lock_guard lock(mutex_);
    local_port_ = p ? p : kDefaultPort;
  }
  // Messages longer than this are handed over in parts (0: the association's own point).
  void set_partial_delivery_point(std::uint32_t bytes) {
    std::lock_guard lock(mutex_);
    partial_delivery_point_ = bytes;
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
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Opens the socket and starts the handshake (both sides do; SCTP resolves the collision).
  bool start();
  // Ends the association; what the library still calls afterwards finds nothing.
  void stop();

  // A packet from the peer, for the library.
  void packet_in(const std::uint8_t* data, std::size_t size);

  // Waits for room in the send buffer: woken by the library, or looks again shortly.
  void wait_writable();
  void wake_writers() { writable_.notify_all(); }

  // Resets our outgoing streams (after everything queued on them); none named: every stream.
  void reset_outgoing(std::span<const std::uint16_t> streams);

  // Takes (or gives back) a hold on frequent heartbeats: while any is held, the peer is asked
  // for a sign of life about every second.
  void hold_heartbeats(bool hold);

  // Why the association ended, once it has (what the peer said when it aborted or shut it
  // down); empty before.
  std::string end_reason();

  // Bytes the library has taken to send (the encoder counts them as it hands them over).
  void taken(std::size_t bytes) { taken_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  struct Progress {
    std::uint32_t unacknowledged_chunks = 0;
    std::uint64_t acknowledged_bytes = 0;  // since the start
    std::uint64_t received_bytes = 0;      // since the start
  };
  // How far the association has come: what the peer has acknowledged of what the library took
  // (less what it still holds), and what arrived from the peer.
  Progress progress();

  // The library's callbacks.
  void on_data(void* data, std::size_t length, const struct sctp_rcvinfo& info, int flags);
  void on_notification(const union sctp_notification& n, std::size_t length);

  void queue_work(Work w) {
    {
      std::lock_guard lock(work_mutex_);
      if (!worker_stop_) {
        work_.push_back(std::move(w));
        work_ready_.notify_one();
      }
    }
  }

  void log_status(struct socket* s);

  // Fits the retransmission timer to the path's measured round trip and undoes a timeout the
  // peer has shown spurious; the timer thread calls it every few milliseconds.
  void tune();
  // A packet from the library, on its way to the encoder's output (its data packets paced).
  void send_out(const void* packet, std::size_t size);
  // Lets out the paced packets that are due; the timer thread calls it every tick.
  void release_paced(PacketPacer::Clock::time_point now);

 private:
  void run_worker();
  // The parameters of the path to the peer's one address, naming it and nothing else.
  struct sctp_paddrparams path_params();
  void ask_path_back(struct socket* s, std::uint32_t rto_ms, std::chrono::steady_clock::time_point now);
  void push_out(const std::uint8_t* packet, std::size_t size);
  void apply_heartbeats();
  void peer_shut_down();

  const guint id_;
  const std::uintptr_t key_;
  GWeakRef encoder_;
  GWeakRef decoder_;

  std::mutex mutex_;  // never held while calling the library
  std::uint16_t local_port_ = kDefaultPort;
  std::uint32_t partial_delivery_point_ = 0;
  std::uint16_t remote_port_ = kDefaultPort;
  std::shared_ptr<Socket> socket_;
  bool stopped_ = false;
  int heartbeat_holds_ = 0;
  std::vector<std::vector<std::uint8_t>> early_;
  bool peer_shut_down_ = false;  // the peer sent SHUTDOWN
  std::string end_reason_;

  // The timer tuning's own (only the timer thread touches them).
  RetransmissionWatch watch_;
  PacketPacer pacer_;
  std::atomic<std::uint32_t> rto_margin_ms_{0};  // above the smoothed round trip; 0 until tuned
  std::uint32_t rto_floor_set_ = 0;
  std::chrono::steady_clock::time_point margin_widened_{};
  std::atomic<std::uint32_t> timeouts_undone_{0};
  std::chrono::steady_clock::time_point path_asked_{};
  // The association's start: how many INITs the library has sent, and the peer.
  std::atomic<int> inits_sent_{0};
  std::atomic<int> peer_inits_{0};

  std::atomic<bool> established_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> taken_bytes_{0};
  std::atomic<std::uint64_t> received_bytes_{0};
  std::uint64_t acknowledged_seen_ = 0;  // the most progress() has told (under progress_mutex_)
  std::mutex progress_mutex_;

  std::mutex wait_mutex_;
  std::condition_variable writable_;

  // Parts of messages the library handed over before their end.
  std::mutex partial_mutex_;
  MessageJoiner joiner_;

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<Work> work_;
  bool worker_started_ = false;
  bool worker_stop_ = false;
};

// Tunes every open association, and lets out their paced packets (the timer thread).
void tune_associations();
void release_paced_packets();

// The association of an encoder and decoder pair, made on first use by whichever of the two
// asks first. The pair shares its id and the bin that holds both: the stack draws the id at
// random, so two connections of one process may share an id, never a bin.
std::shared_ptr<Association> join(guint id, const void* bin);

// Defined with the elements: what the worker hands them (the encoder, when it is still there,
// tells which streams the stack uses).
void deliver_to_decoder(GstElement* decoder, GstElement* encoder, Work& w);
// `reason` only when it went down: why.
void emit_established(GstElement* encoder, bool up, const std::string& reason);
void push_packet(GstElement* encoder, const void* data, std::size_t length);

}  // namespace velmar::remote_control::sctp::internal
