// The receive path of the data channels' SCTP, under a network that the input drives: two
// endpoints of the SCTP library in this process (as our elements use it: AF_CONN, both sides
// connecting, the library's upcall, our MessageJoiner behind it) send each other messages of the
// sizes, streams and orders the input names, while every packet between them is delivered,
// dropped, duplicated or held back as the input says, and the library's timers run on a clock of
// our own. Every message that arrives must be one that was sent, whole, unchanged, once, and the
// ordered ones in their order; once the input's losses are over, every message must arrive.
// A fault aborts (libFuzzer keeps the input; the replay reports it).
//
// Input: byte 0 chooses the partial-delivery point and whether the two use I-DATA (RFC 8260:
// parts of messages interleaved, as our association offers), byte 1 the share of packets that
// the losses touch; then up to 48 messages of 5 bytes each (side and stream, ordered, two bytes
// of size) until a zero byte; the rest is the fate of each packet in turn.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <sys/time.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <usrsctp.h>
#pragma GCC diagnostic pop

#include "remote_control/transport/sctp/message_joiner.hpp"
#include "remote_control/transport/sctp/sctp_socket_options.hpp"

namespace {

using velmar::remote_control::sctp::MessageJoiner;

constexpr std::size_t kLargest = 4 * 1024 * 1024;
constexpr int kSendBuffer = 8 * 1024 * 1024;
constexpr int kReceiveBuffer = 1024 * 1024;
constexpr std::uint16_t kStreams = 8;
constexpr std::size_t kMaxMessages = 48;
// The clock: a millisecond every few packets, ten when nothing is on its way; the case ends
// after this much of it.
constexpr std::uint32_t kBudgetMs = 10 * 60 * 1000;
constexpr std::size_t kMaxPackets = 400'000;

[[noreturn]] void fault(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fprintf(stderr, "SCTP receive fault: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

struct Message {
  int side = 0;  // the sender
  std::uint16_t stream = 0;
  bool ordered = true;
  std::uint32_t index = 0;  // its place among its sender's messages
  std::size_t size = 0;
};

// A message's bytes: a header naming it, then a pattern of its own.
std::vector<std::uint8_t> bytes_of(const Message& m) {
  std::vector<std::uint8_t> b(m.size);
  std::uint32_t x = 0x9e3779b9u * (m.index + 1) + m.stream * 7919u + std::uint32_t(m.side) * 104729u;
  for (std::size_t i = 0; i < b.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = std::uint8_t(x >> 24);
  }
  const std::uint8_t header[8] = {
      std::uint8_t(m.index), std::uint8_t(m.index >> 8), std::uint8_t(m.stream),     std::uint8_t(m.side),
      std::uint8_t(m.size),  std::uint8_t(m.size >> 8),  std::uint8_t(m.size >> 16), 0xA5};
  std::memcpy(b.data(), header, std::min(b.size(), sizeof header));
  return b;
}

struct Endpoint {
  int side = 0;
  std::uint16_t port = 0;
  struct socket* s = nullptr;
  bool up = false;
  bool lost = false;
  MessageJoiner joiner{kLargest};
  // What it is to receive, by index: the messages the other side sends.
  std::map<std::uint32_t, Message> due;
  std::set<std::uint32_t> arrived;
  std::map<std::uint16_t, std::uint32_t> next_ordered;  // stream -> the index expected next
  std::map<std::uint16_t, std::deque<std::uint32_t>> ordered_plan;
};

struct Case {
  Endpoint ends[2];
  std::deque<std::vector<std::uint8_t>> wire[2];  // packets on their way to ends[i]
  std::span<const std::uint8_t> fates;
  std::size_t next_fate = 0;
  unsigned touched_percent = 0;
  std::uint32_t now_ms = 0;
};

Case* current = nullptr;
// SCTP_RECEIVE_TRACE=1: every packet, part, notification and send on stderr.
bool tracing() {
  static const bool on = std::getenv("SCTP_RECEIVE_TRACE") != nullptr;
  return on;
}
// The clock every case runs on; it only moves forward, across cases too.
std::uint64_t clock_ms = 0;
std::uint16_t next_port = 2000;

int on_output(void*, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  if (!current || length < 12) return 0;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  const std::uint16_t to_port = std::uint16_t(p[2] << 8 | p[3]);
  const int to = to_port == current->ends[0].port ? 0 : to_port == current->ends[1].port ? 1 : -1;
  if (to < 0) return 0;
  std::vector<std::uint8_t> packet(p, p + length);
  // The fate of this packet: touched (by the input's share) means dropped, duplicated or held
  // back behind the next; once the fates are used up, every packet goes through.
  if (current->next_fate < current->fates.size()) {
    const std::uint8_t f = current->fates[current->next_fate++];
    if (f % 100 < current->touched_percent) {
      switch ((f / 100) % 3) {
        case 0:
          return 0;  // dropped
        case 1:
          current->wire[to].push_back(packet);  // duplicated
          break;
        default:
          if (!current->wire[to].empty()) {  // held back behind the one before it
            current->wire[to].insert(current->wire[to].end() - 1, std::move(packet));
            return 0;
          }
          break;
      }
    }
  }
  current->wire[to].push_back(std::move(packet));
  return 0;
}

void check_message(Endpoint& e, std::uint16_t stream, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || bytes[7] != 0xA5)
    fault("side %d stream %u: a message of %zu bytes that was never sent", e.side, stream, bytes.size());
  const std::uint32_t index = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8;
  auto it = e.due.find(index);
  if (it == e.due.end()) fault("side %d: message %u was never sent", e.side, index);
  const Message& m = it->second;
  if (m.stream != stream)
    fault("side %d: message %u arrived on stream %u, sent on %u", e.side, index, stream, m.stream);
  if (e.arrived.contains(index)) fault("side %d: message %u arrived twice", e.side, index);
  const auto sent = bytes_of(m);
  if (bytes.size() != sent.size())
    fault("side %d: message %u (stream %u, %s) arrived with %zu bytes of %zu", e.side, index, stream,
          m.ordered ? "ordered" : "unordered", bytes.size(), sent.size());
  if (!std::equal(bytes.begin(), bytes.end(), sent.begin())) {
    std::size_t at = 0;
    while (bytes[at] == sent[at]) ++at;
    fault("side %d: message %u (stream %u, %s, %zu bytes) arrived changed from byte %zu", e.side, index, stream,
          m.ordered ? "ordered" : "unordered", sent.size(), at);
  }
  if (m.ordered) {
    auto& plan = e.ordered_plan[stream];
    if (plan.empty() || plan.front() != index)
      fault("side %d: ordered message %u on stream %u arrived out of its order", e.side, index, stream);
    plan.pop_front();
  }
  e.arrived.insert(index);
}

int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t length, struct sctp_rcvinfo info,
               int flags, void* ulp) {
  auto& e = *static_cast<Endpoint*>(ulp);
  if (!data) return 1;
  if (flags & MSG_NOTIFICATION) {
    const auto* n = static_cast<const union sctp_notification*>(data);
    if (tracing())
      std::fprintf(stderr, "side %d: notification %u state %u\n", e.side, n->sn_header.sn_type,
                   n->sn_header.sn_type == SCTP_ASSOC_CHANGE ? n->sn_assoc_change.sac_state : 0);
    if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE) {
      if (n->sn_assoc_change.sac_state == SCTP_COMM_UP) e.up = true;
      if (n->sn_assoc_change.sac_state == SCTP_COMM_LOST || n->sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC)
        e.lost = true;
    } else if (n->sn_header.sn_type == SCTP_PARTIAL_DELIVERY_EVENT &&
               n->sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
      e.joiner.abort(std::uint16_t(n->sn_pdapi_event.pdapi_stream));
      for (const auto& whole : e.joiner.take_ready()) check_message(e, whole.stream, whole.bytes);
    }
    std::free(data);
    return 1;
  }
  const std::span<const std::uint8_t> part(static_cast<const std::uint8_t*>(data), length);
  if (tracing())
    std::fprintf(stderr, "side %d: part stream %u ssn %u tsn %u flags %x length %zu%s first bytes %02x %02x\n", e.side,
                 info.rcv_sid, info.rcv_ssn, info.rcv_tsn, info.rcv_flags, length, (flags & MSG_EOR) ? " end" : "",
                 length > 0 ? part[0] : 0, length > 1 ? part[1] : 0);
  const bool ordered = (info.rcv_flags & SCTP_UNORDERED) == 0;
  switch (e.joiner.push(info.rcv_sid, info.rcv_tsn, ordered, info.rcv_ppid, part, (flags & MSG_EOR) != 0)) {
    case MessageJoiner::Outcome::Alone:
      check_message(e, info.rcv_sid, part);
      break;
    case MessageJoiner::Outcome::Refused:
      fault("side %d stream %u: a message refused for its size", e.side, info.rcv_sid);
    case MessageJoiner::Outcome::Held:
    case MessageJoiner::Outcome::Dropped:
      break;
  }
  for (const auto& whole : e.joiner.take_ready()) check_message(e, whole.stream, whole.bytes);
  std::free(data);
  return 1;
}

template <typename T>
void set(struct socket* s, int level, int name, const T& v) {
  if (usrsctp_setsockopt(s, level, name, &v, socklen_t(sizeof v)) != 0)
    fault("socket option %d: %s", name, std::strerror(errno));
}

void start_library() {
  static bool started = false;
  if (started) return;
  started = true;
  usrsctp_init_nothreads(0, on_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_blackhole(2);
  usrsctp_sysctl_set_sctp_rto_min_default(120);
  usrsctp_sysctl_set_sctp_rto_initial_default(300);
  usrsctp_sysctl_set_sctp_rto_max_default(1000);
  usrsctp_sysctl_set_sctp_init_rto_max_default(1000);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  usrsctp_sysctl_set_sctp_sack_freq_default(2);
  usrsctp_register_address(&next_port);
}

void open_endpoint(Endpoint& e, std::uint32_t partial_delivery_point, bool interleaving) {
  e.s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, nullptr, 0, &e);
  if (!e.s) fault("no socket: %s", std::strerror(errno));
  usrsctp_set_non_blocking(e.s, 1);
  set(e.s, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
  set(e.s, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
  set(e.s, IPPROTO_SCTP, SCTP_NODELAY, int(1));
  set(e.s, IPPROTO_SCTP, SCTP_RECVRCVINFO, int(1));
  set(e.s, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, partial_delivery_point);
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  set(e.s, IPPROTO_SCTP, SCTP_INITMSG, init);
  if (interleaving) {
    set(e.s, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, int(SCTP_FRAG_LEVEL_2));
    struct sctp_assoc_value on {};
    on.assoc_id = SCTP_FUTURE_ASSOC;
    on.assoc_value = 1;
    set(e.s, IPPROTO_SCTP, SCTP_INTERLEAVING_SUPPORTED, on);
    struct sctp_assoc_value scheduler {};
    scheduler.assoc_id = SCTP_FUTURE_ASSOC;
    scheduler.assoc_value = SCTP_SS_FAIR_BANDWITH;
    set(e.s, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduler);
  }
  for (std::uint16_t type : {std::uint16_t(SCTP_ASSOC_CHANGE), std::uint16_t(SCTP_PARTIAL_DELIVERY_EVENT)}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    set(e.s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  struct sockaddr_conn here {};
  here.sconn_family = AF_CONN;
  here.sconn_port = htons(e.port);
  here.sconn_addr = &next_port;
  if (usrsctp_bind(e.s, reinterpret_cast<struct sockaddr*>(&here), sizeof here) != 0)
    fault("bind %u: %s", e.port, std::strerror(errno));
}

void connect_to(Endpoint& e, std::uint16_t port) {
  struct sockaddr_conn there {};
  there.sconn_family = AF_CONN;
  there.sconn_port = htons(port);
  there.sconn_addr = &next_port;
  if (usrsctp_connect(e.s, reinterpret_cast<struct sockaddr*>(&there), sizeof there) != 0 && errno != EINPROGRESS)
    fault("connect: %s", std::strerror(errno));
}

// Hands one packet over, the two directions in turn; false when none is on its way.
bool deliver_one(Case& c, int& turn) {
  for (int tries = 0; tries < 2; ++tries, turn ^= 1) {
    auto& q = c.wire[turn];
    if (q.empty()) continue;
    auto packet = std::move(q.front());
    q.pop_front();
    if (tracing() && packet.size() > 12)
      std::fprintf(stderr, "%u ms: to side %d, %zu bytes, chunk %u\n", c.now_ms, turn, packet.size(), packet[12]);
    usrsctp_conninput(&next_port, packet.data(), packet.size(), 0);
    turn ^= 1;
    return true;
  }
  return false;
}

void tick(Case& c, std::uint32_t ms) {
  c.now_ms += ms;
  clock_ms += ms;
  usrsctp_handle_timers(ms);
}

}  // namespace

// The library reads the time of day for its round trips and its heartbeats' idle time: here it
// reads the cases' clock, so that a case runs alike every time, and as fast as the machine can.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  const std::uint64_t ms = 1'700'000'000'000ull + clock_ms;
  tv->tv_sec = time_t(ms / 1000);
  tv->tv_usec = suseconds_t(ms % 1000 * 1000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  start_library();
  static constexpr std::uint32_t kPoints[] = {1024, 4096, 16 * 1024, 65536, 300'000};
  const std::uint32_t point = kPoints[(data[0] & 0x7F) % std::size(kPoints)];
  const bool interleaving = (data[0] & 0x80) != 0;
  Case c;
  c.touched_percent = data[1] % 31;
  std::size_t at = 2;
  std::vector<Message> messages;
  std::uint32_t count[2] = {0, 0};
  while (at + 5 <= size && data[at] != 0 && messages.size() < kMaxMessages) {
    Message m;
    m.side = data[at] & 1;
    m.stream = std::uint16_t((data[at] >> 1) % kStreams);
    m.ordered = (data[at + 1] & 1) == 0;
    // Sizes from a byte to about 600 KiB, most of them around the partial-delivery points.
    const std::uint32_t raw = std::uint32_t(data[at + 2]) | std::uint32_t(data[at + 3]) << 8;
    m.size = 8 + (data[at + 4] & 0x80 ? std::size_t(raw) * 9 : std::size_t(raw) % 20'000);
    m.index = count[m.side]++;
    messages.push_back(m);
    at += 5;
  }
  if (at < size && data[at] == 0) ++at;
  c.fates = std::span(data + at, size - at);
  for (int side = 0; side < 2; ++side) {
    c.ends[side].side = side;
    c.ends[side].port = next_port;
    next_port = std::uint16_t(next_port >= 60000 ? 2000 : next_port + 1);
  }
  for (const auto& m : messages) {
    Endpoint& to = c.ends[1 - m.side];
    to.due[m.index] = m;
    if (m.ordered) to.ordered_plan[m.stream].push_back(m.index);
  }
  current = &c;
  for (auto& e : c.ends) open_endpoint(e, point, interleaving);
  connect_to(c.ends[0], c.ends[1].port);
  connect_to(c.ends[1], c.ends[0].port);

  std::size_t sent = 0, packets = 0;
  int turn = 0;
  std::vector<std::uint8_t> pending;
  const auto done = [&] {
    return sent == messages.size() && c.ends[0].arrived.size() == c.ends[0].due.size() &&
           c.ends[1].arrived.size() == c.ends[1].due.size();
  };
  while (!done() && c.now_ms < kBudgetMs && packets < kMaxPackets && !c.ends[0].lost && !c.ends[1].lost) {
    // The next message goes out once both ends are up and the library takes it.
    if (sent < messages.size() && c.ends[0].up && c.ends[1].up) {
      const Message& m = messages[sent];
      if (pending.empty()) pending = bytes_of(m);
      struct sctp_sndinfo info {};
      info.snd_sid = m.stream;
      info.snd_flags = m.ordered ? 0 : SCTP_UNORDERED;
      info.snd_ppid = htonl(53);
      const ssize_t n = usrsctp_sendv(c.ends[m.side].s, pending.data(), pending.size(), nullptr, 0, &info,
                                      socklen_t(sizeof info), SCTP_SENDV_SNDINFO, 0);
      if (tracing())
        std::fprintf(stderr, "%u ms: side %d sends message %u (%zu bytes, stream %u): %zd\n", c.now_ms, m.side, m.index,
                     pending.size(), m.stream, n);
      if (n >= 0) {
        if (std::size_t(n) != pending.size())
          fault("message %u taken in part (%zd of %zu)", m.index, n, pending.size());
        pending.clear();
        ++sent;
        continue;
      }
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOBUFS) fault("send: %s", std::strerror(errno));
    }
    if (deliver_one(c, turn)) {
      if (++packets % 4 == 0) tick(c, 1);
    } else {
      tick(c, 10);
    }
  }
  const bool lost = c.ends[0].lost || c.ends[1].lost;
  if (tracing())
    for (auto& e : c.ends) {
      struct sctp_status st {};
      socklen_t len = sizeof st;
      if (usrsctp_getsockopt(e.s, IPPROTO_SCTP, SCTP_STATUS, &st, &len) == 0)
        std::fprintf(stderr, "side %d: state %d rwnd %u unacked %u pending %u in %u out %u cwnd %u rto %u mtu %u\n",
                     e.side, st.sstat_state, st.sstat_rwnd, st.sstat_unackdata, st.sstat_penddata, st.sstat_instrms,
                     st.sstat_outstrms, st.sstat_primary.spinfo_cwnd, st.sstat_primary.spinfo_rto,
                     st.sstat_primary.spinfo_mtu);
    }
  // Once the losses are over the library recovers: everything sent arrives, unless the losses
  // were enough to end the association.
  if (!done() && !lost && c.next_fate >= c.fates.size())
    fault("after %u ms and %zu packets: %zu of %zu messages sent, %zu and %zu of %zu and %zu arrived", c.now_ms,
          packets, sent, messages.size(), c.ends[0].arrived.size(), c.ends[1].arrived.size(), c.ends[0].due.size(),
          c.ends[1].due.size());
  if (std::getenv("SCTP_RECEIVE_VERBOSE"))
    std::fprintf(
        stderr, "case: point %u%s, %u%% touched, %zu messages, %zu sent, %zu+%zu arrived, %zu packets, %u ms%s\n",
        point, interleaving ? " with I-DATA" : "", c.touched_percent, messages.size(), sent, c.ends[0].arrived.size(),
        c.ends[1].arrived.size(), packets, c.now_ms, lost ? ", association lost" : "");
  for (auto& e : c.ends) {
    struct linger l {};
    l.l_onoff = 1;
    l.l_linger = 0;
    usrsctp_setsockopt(e.s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    usrsctp_close(e.s);
  }
  c.wire[0].clear();
  c.wire[1].clear();
  for (int i = 0; i < 100; ++i) tick(c, 10);
  current = nullptr;
  return 0;
}
