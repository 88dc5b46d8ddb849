// Two real peer connections in one process, pinned to 127.0.0.1.
#include "remote_control/transport/peer_transport.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport_internal.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/log.hpp"
#include "testing/eventually.hpp"
#include "testing/heap_peak.hpp"
#include "testing/peer_transport_fixture.hpp"

namespace velmar::remote_control {
namespace {

using namespace testing;
using support::Awaitable;
using velmar::testing::eventually;

class PeerPair : public ::testing::Test {
 protected:
  support::Runtime rt{4};

  template <typename T>
  T run(Awaitable<T> op) {
    return rt.block_on(std::move(op));
  }
  void run(Awaitable<void> op) { rt.block_on(std::move(op)); }

  void connect(PeerTransportOptions options = {}) {
    controller = run(make_peer(loopback_config(), SignalingRole::Controller, options));
    host = run(make_peer(loopback_config(), SignalingRole::Host, options));
    sdp = run(negotiate(controller, host));
  }
  // A new pair whose channels each hold up to `unread_bound` bytes unread, open at both ends;
  // the host's channels.
  std::vector<DataChannelPtr> connect_open(std::size_t unread_bound) {
    if (controller) run(controller->close());
    if (host) run(host->close());
    PeerTransportOptions options;
    options.max_unread_bytes = unread_bound;
    connect(options);
    auto at_host = run(host_channels(host));
    run(wait_all_open(controller->created_data_channels()));
    return at_host;
  }
  void TearDown() override {
    if (controller) run(controller->close());
    if (host) run(host->close());
  }

  std::shared_ptr<PeerTransport> controller, host;
  Negotiated sdp;
};

TEST_F(PeerPair, ChannelsArriveInOrderUnderTheirLabelsAndEcho) {
  connect();
  const auto& created = controller->created_data_channels();
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0]->label(), "remote-control");
  EXPECT_EQ(created[1]->label(), "remote-clipboard");
  EXPECT_EQ(created[2]->label(), "remote-file");
  auto at_host = run(host_channels(host));
  run(wait_all_open(created));
  const std::vector<std::string> labels = {"remote-control", "remote-clipboard", "remote-file"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(at_host[i]->label(), labels[i]);
    EXPECT_EQ(at_host[i]->arrival_index(), i) << labels[i];
    EXPECT_EQ(at_host[i]->ready_state(), DataChannelState::Open);
  }
  EXPECT_TRUE(host->created_data_channels().empty());
  // Each host channel tells the session once that it is open, before what it carries.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(labels[i]);
    ASSERT_TRUE(run(created[i]->send_text("first")));
    int opens = 0;
    for (;;) {
      auto ev = run(support::with_timeout(20s, at_host[i]->next_event()));
      ASSERT_TRUE(ev && *ev) << "no message";
      if ((*ev)->kind == DataChannelEvent::Kind::Open) ++opens;
      if ((*ev)->kind == DataChannelEvent::Kind::Message) break;
    }
    EXPECT_EQ(opens, 1);
  }

  std::vector<support::Task<void>> echoes;
  for (auto& ch : at_host) echoes.push_back(support::spawn(rt.executor(), echo(ch)));

  auto round_trip = [](DataChannelPtr ch, DataChannelEvent sent) -> Awaitable<DataChannelEvent> {
    auto r = sent.is_text ? co_await ch->send_text(std::string(sent.payload.begin(), sent.payload.end()))
                          : co_await ch->send_binary(sent.payload);
    if (!r) throw std::runtime_error(display_message(r.error()));
    co_return co_await next_message(ch);
  };
  DataChannelEvent text;
  text.is_text = true;
  const std::string hello = "{\"type\":\"HELLO\",\"text\":\"你好\"}";
  text.payload.assign(hello.begin(), hello.end());
  DataChannelEvent largest;
  largest.payload.resize(kDefaultDataChannelMessageBytes);
  for (std::size_t i = 0; i < largest.payload.size(); ++i) largest.payload[i] = static_cast<std::uint8_t>(i * 7);
  for (auto& ch : created) {
    for (const auto& sent : {text, largest}) {
      auto got = run(round_trip(ch, sent));
      EXPECT_EQ(got.is_text, sent.is_text) << ch->label();
      EXPECT_EQ(got.payload, sent.payload) << ch->label();
    }
  }

  // One byte over the limit is refused with a reason, and the channel carries on.
  auto control = created[0];
  auto too_big = run(control->send_binary(std::vector<std::uint8_t>(kMaxDataChannelMessageBytes + 1, 1)));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind(), TransportError::Kind::WebRtc);
  EXPECT_NE(too_big.error().text().find(std::to_string(kMaxDataChannelMessageBytes)), std::string::npos)
      << display_message(too_big.error());
  EXPECT_EQ(control->ready_state(), DataChannelState::Open);
  auto after = run(round_trip(control, text));
  EXPECT_EQ(after.payload, text.payload);

  // Closing the transport ends the channels it handed out: their readers see the end.
  run(must_ok(host->close()));
  for (auto& e : echoes) EXPECT_TRUE(run(support::with_timeout(20s, e.join())).has_value());
  EXPECT_EQ(at_host[0]->ready_state(), DataChannelState::Closed);
  auto late = run(at_host[0]->send_text("late"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "data channel closed");
}

TEST_F(PeerPair, OfferAndAnswerCarryOnlyTheH264Codec) {
  connect();
  for (const auto& [name, text] : {std::pair{"offer", sdp.offer}, std::pair{"answer", sdp.answer}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(sdp_lines(text, "m=audio").empty());
    const auto video = sdp_lines(text, "m=video");
    ASSERT_EQ(video.size(), 1u);
    // The repair stream of NACK retransmission is the only other payload type.
    std::vector<std::string> media_codecs;
    for (const auto& l : sdp_lines(text, "a=rtpmap:"))
      if (l.find(" rtx/90000") == std::string::npos) media_codecs.push_back(l);
    EXPECT_EQ(media_codecs, std::vector<std::string>{"a=rtpmap:102 H264/90000"});
    for (const auto& l : sdp_lines(text, "a=fmtp:")) {
      if (!l.starts_with("a=fmtp:102 ")) {
        EXPECT_NE(l.find("apt=102"), std::string::npos) << l;
      }
    }
    EXPECT_EQ(
        sdp_lines(text, "a=fmtp:102 "),
        std::vector<std::string>{"a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
    const auto feedback = sdp_lines(text, "a=rtcp-fb:102 ");
    for (const char* fb :
         {"a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 transport-cc"})
      EXPECT_NE(std::find(feedback.begin(), feedback.end(), fb), feedback.end()) << fb;
    const auto ext = sdp_lines(text, "a=extmap:");
    for (const char* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                            "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                            "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"})
      EXPECT_TRUE(std::any_of(ext.begin(), ext.end(), [&](const std::string& l) { return l.ends_with(uri); })) << uri;
  }
  EXPECT_EQ(sdp_lines(sdp.offer, "a=recvonly").size(), 1u);
  EXPECT_EQ(sdp_lines(sdp.answer, "a=sendonly").size(), 1u);

  const auto track = host->local_video_track();
  ASSERT_TRUE(track);
  EXPECT_NE(track->ssrc, 0u);
  EXPECT_EQ(track->track_id, "remote-screen-" + std::to_string(track->ssrc));
  EXPECT_EQ(track->label, "远程屏幕");
  const std::string msid = "a=ssrc:" + std::to_string(track->ssrc) + " msid:remote-screen-stream " + track->track_id;
  EXPECT_EQ(sdp_lines(sdp.answer, msid).size(), 1u) << sdp.answer;
  EXPECT_FALSE(controller->local_video_track());
}

Awaitable<void> wait_connected(std::shared_ptr<PeerTransport> t) {
  for (;;) {
    auto s = co_await support::with_timeout(20s, t->next_connection_state());
    if (!s || !*s) throw std::runtime_error("no connection state");
    if (**s == PeerConnectionState::Connected) co_return;
    if (**s == PeerConnectionState::Failed) throw std::runtime_error("connection failed");
  }
}

TEST_F(PeerPair, VideoPacketsReachTheControllerAndKeyframeRequestsReachTheHost) {
  support::ScopedLogCapture logs;
  connect();
  run(wait_connected(host));
  run(wait_connected(controller));
  const auto ssrc = host->local_video_track()->ssrc;
  auto writer = host->video_writer();
  ASSERT_TRUE(writer);
  ASSERT_FALSE(controller->video_writer());
  // The track sends its packets at once, without a time limit to race.
  EXPECT_TRUE(writer->never_waits());

  // A small IDR access unit split in three RTP packets, as the pipeline's payloader gives them.
  std::vector<RtpPacket> sent;
  for (std::uint16_t i = 0; i < 3; ++i) {
    RtpPacket p;
    p.payload_type = kVideoPayloadType;
    p.sequence_number = static_cast<std::uint16_t>(1000 + i);
    p.timestamp = 90000;
    p.ssrc = ssrc;
    p.marker = i == 2;
    p.payload = {
        0x7C, static_cast<std::uint8_t>(i == 0 ? 0x85 : i == 2 ? 0x45 : 0x05), 1, 2, 3, static_cast<std::uint8_t>(i)};
    sent.push_back(p);
  }
  // The first at once, the others awaited: both ways reach the controller.
  ASSERT_TRUE(writer->try_write_rtp(serialize_rtp(sent[0])));
  auto push = [](std::shared_ptr<RtpPacketWriter> w, std::vector<RtpPacket> packets) -> Awaitable<void> {
    for (auto& p : packets) {
      auto r = co_await w->write_rtp(serialize_rtp(p));
      if (!r) throw std::runtime_error(r.error());
    }
  };
  std::vector<RtpPacket> rest(sent.begin() + 1, sent.end());
  run(push(writer, rest));
  auto track = run(support::with_timeout(20s, controller->next_remote_track()));
  ASSERT_TRUE(track && *track && **track);
  auto binding = **track;
  for (const auto& want : sent) {
    auto item = run(support::with_timeout(20s, binding->read()));
    ASSERT_TRUE(item);
    // The host's sender reports go beside the packets whenever they are due (a slow machine
    // spreads the three packets over one).
    while (item && std::holds_alternative<std::vector<SenderReportInfo>>(*item))
      item = run(support::with_timeout(20s, binding->read()));
    ASSERT_TRUE(item);
    auto* got = std::get_if<RtpPacket>(&*item);
    ASSERT_TRUE(got) << "item " << item->index();
    EXPECT_EQ(got->ssrc, want.ssrc);
    EXPECT_EQ(got->sequence_number, want.sequence_number);
    EXPECT_EQ(got->timestamp, want.timestamp);
    EXPECT_EQ(got->marker, want.marker);
    EXPECT_EQ(got->payload, want.payload);
    EXPECT_EQ(got->payload_type, kVideoPayloadType);
  }
  const auto infos = logs.sink().texts("velmar_lib::remote_control::transport");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "WebRTC Controller 已注册远端视频 Track"), infos.end());

  // Receiver reports are webrtcbin's own; a picture loss indication reaches the host's sender.
  auto feedback = host->video_feedback();
  ASSERT_TRUE(feedback);
  EXPECT_FALSE(feedback->get().has_value());
  auto ask = run(binding->write_rtcp({ReceiverReport{}, PictureLossIndication{1, ssrc}}));
  ASSERT_TRUE(ask.has_value()) << ask.error();
  auto seen = run(support::with_timeout(20s, feedback->wait_for([](const std::optional<VideoFeedbackSnapshot>& s) {
    return s && s->picture_loss_indications > 0;
  })));
  ASSERT_TRUE(seen);
  EXPECT_GE((*seen)->picture_loss_indications, 1u);

  // The host's sender reports come through the binding too, with the track's SSRC.
  auto keep_sending = [](std::shared_ptr<RtpPacketWriter> w, RtpPacket p) -> Awaitable<void> {
    for (;;) {
      ++p.sequence_number;
      p.timestamp += 3000;
      co_await w->write_rtp(serialize_rtp(p));
      co_await support::sleep_for(50ms);
    }
  };
  auto sending = support::spawn(rt.executor(), keep_sending(writer, sent.back()));
  auto sender_report = [](std::shared_ptr<VideoTrackBinding> b) -> Awaitable<std::vector<SenderReportInfo>> {
    for (;;) {
      auto item = co_await b->read();
      if (auto* reports = std::get_if<std::vector<SenderReportInfo>>(&item)) co_return *reports;
      if (!std::holds_alternative<RtpPacket>(item)) throw std::runtime_error("track ended");
    }
  };
  auto reports = run(support::with_timeout(30s, sender_report(binding)));
  ASSERT_TRUE(reports);
  ASSERT_FALSE(reports->empty());
  EXPECT_EQ(reports->front().ssrc, ssrc);
  EXPECT_NE(reports->front().ntp_timestamp, 0u);
}

// Sends each message and reads it at the other end, with a small one after it that must
// arrive whole and behind it. With the receiving connection given, each is waited for while
// packets reach it (a large message takes long on a busy machine).
Awaitable<void> expect_crossing(DataChannelPtr from, DataChannelPtr to, std::vector<DataChannelEvent> messages,
                                const PeerTransport* receiver = nullptr) {
  DataChannelEvent small;
  small.is_text = true;
  small.payload = {'{', '}'};
  const DataChannelEvent& after = small;
  for (const auto& m : messages) {
    for (const auto* sent : {&m, &after}) {
      auto r = sent->is_text ? co_await from->send_text(std::string(sent->payload.begin(), sent->payload.end()))
                             : co_await from->send_binary(sent->payload);
      if (!r) throw std::runtime_error(std::to_string(sent->payload.size()) + " bytes: " + display_message(r.error()));
    }
    for (const auto* sent : {&m, &after}) {
      DataChannelEvent got;
      if (receiver)
        got = co_await next_message(to, *receiver);
      else
        got = co_await next_message(to);
      EXPECT_EQ(got.is_text, sent->is_text) << sent->payload.size();
      EXPECT_EQ(got.payload.size(), sent->payload.size());
      EXPECT_TRUE(got.payload == sent->payload) << sent->payload.size() << " bytes differ";
    }
  }
}

DataChannelEvent message_of(std::size_t size, bool text) {
  DataChannelEvent m;
  m.is_text = text;
  m.payload.resize(size);
  for (std::size_t i = 0; i < size; ++i)
    m.payload[i] = text ? std::uint8_t('a' + (i * 7 + i / 26) % 26) : std::uint8_t(i * 13 + i / 251);
  return m;
}

TEST_F(PeerPair, LargerAndEmptyMessagesCrossWholeBothWays) {
  connect();
  const std::string announced = "a=max-message-size:" + std::to_string(kMaxDataChannelMessageBytes);
  EXPECT_EQ(sdp_lines(sdp.offer, "a=max-message-size:"), std::vector<std::string>{announced});
  EXPECT_EQ(sdp_lines(sdp.answer, "a=max-message-size:"), std::vector<std::string>{announced});
  auto at_host = run(host_channels(host));
  const auto& created = controller->created_data_channels();
  run(wait_all_open(created));

  std::vector<DataChannelEvent> messages = {
      message_of(0, true),  // empty messages arrive empty, and the channel stays open
      message_of(0, false),      message_of(kDefaultDataChannelMessageBytes + 1, false),
      message_of(133120, true),  // the largest clipboard frame
      message_of(133120, false), message_of(kMaxDataChannelMessageBytes, false),
  };
  // A text that reads like the transport's own piece header still arrives as that text.
  const std::string header_like =
      "\x1E"
      "FRAGMENTED text 5";
  DataChannelEvent look_alike;
  look_alike.is_text = true;
  look_alike.payload.assign(header_like.begin(), header_like.end());
  messages.push_back(look_alike);

  {
    SCOPED_TRACE("controller to host");
    run(expect_crossing(created[1], at_host[1], messages, host.get()));
  }
  {
    SCOPED_TRACE("host to controller");
    run(expect_crossing(at_host[1], created[1], messages, controller.get()));
  }
}

// A channel whose messages nobody reads holds only up to its bound: past it that channel is
// closed and every channel of the connection ends at the receiving side, whichever side that is.
// The bound here is a few messages (the loopback's SCTP takes seconds per MiB under the
// sanitizers); the session's own is kMaxUnreadDataChannelBytes.
TEST_F(PeerPair, UnreadMessagesPastTheBoundEndTheReceiversChannels) {
  struct Row {
    const char* name;
    bool host_sends;
    std::size_t channel;  // 1 clipboard, 2 file
  };
  const Row rows[] = {{"controller floods the host's file channel", false, 2},
                      {"host floods the controller's clipboard channel", true, 1}};
  constexpr std::size_t kUnreadBound = 3 << 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto at_host = connect_open(kUnreadBound);
    const auto created = controller->created_data_channels();
    const DataChannelPtr sender = row.host_sends ? at_host[row.channel] : created[row.channel];
    const DataChannelPtr control = row.host_sends ? created[0] : at_host[0];
    const std::vector<std::uint8_t> mib(1 << 20, 0x5a);
    std::size_t sent = 0;
    for (; sent < 64; ++sent)
      if (!run(sender->send_binary(mib))) break;
    // The receiver's control channel ends though nothing was wrong on it.
    for (;;) {
      auto ev = run(support::with_timeout(20s, control->next_event()));
      ASSERT_TRUE(ev.has_value()) << "the control channel never ended";
      if (!*ev || (*ev)->kind == DataChannelEvent::Kind::Close) break;
    }
    EXPECT_EQ(control->ready_state(), DataChannelState::Closed);
    EXPECT_GE(sent, kUnreadBound / (1 << 20)) << "the bound took less than it should";
    EXPECT_LT(sent, std::size_t(64)) << "the bound never ended the channel";
  }
}

// What the peer sends on a channel closed here, behind the Closing that ends its readers, is
// dropped and counts against no bound. The peer sends on until the close reaches it, its whole
// send buffer and queue (here, under the sanitizers, megabytes more than the bound): counted, it
// ended every channel of the connection, and a revocation that closes an upload's file channel
// found its control channel closed when its DECISION was to go out.
TEST_F(PeerPair, WhatArrivesBehindACloseMadeHereEndsNoOtherChannel) {
  constexpr std::size_t kUnreadBound = 3 << 20;
  auto at_host = connect_open(kUnreadBound);
  const auto created = controller->created_data_channels();
  const std::vector<std::uint8_t> mib(1 << 20, 0x5a);
  std::atomic<std::size_t> sent{0}, read{0};
  const auto send = [&]() -> Awaitable<void> {
    while (sent < 32 && (co_await created[2]->send_binary(mib)).has_value()) ++sent;
  };
  // The host reads until its own close, and stops at the Closing, as every reader does.
  const auto read_to_closing = [&]() -> Awaitable<void> {
    for (;;) {
      auto ev = co_await at_host[2]->next_event();
      if (!ev || ev->kind == DataChannelEvent::Kind::Closing || ev->kind == DataChannelEvent::Kind::Close) co_return;
      if (ev->kind == DataChannelEvent::Kind::Message) ++read;
    }
  };
  auto sending = support::spawn(rt.executor(), send());
  auto reading = support::spawn(rt.executor(), read_to_closing());
  ASSERT_TRUE(eventually([&] { return read > 0; }, 20s)) << "nothing reached the host";
  at_host[2]->close();
  EXPECT_TRUE(run(support::with_timeout(20s, reading.join())).has_value()) << "the host never saw its Closing";
  EXPECT_TRUE(run(support::with_timeout(60s, sending.join())).has_value()) << "the controller never saw the close";
  // The controller's close completes once the host has acknowledged everything sent on it.
  ASSERT_TRUE(eventually([&] { return created[2]->ready_state() == DataChannelState::Closed; }, 60s));
  ASSERT_GT((sent - read) << 20, kUnreadBound) << sent << " MiB sent, " << read << " read before the close";
  EXPECT_EQ(at_host[0]->ready_state(), DataChannelState::Open) << "the close here ended the connection";
  DataChannelEvent hello;
  hello.is_text = true;
  hello.payload = {'o', 'k'};
  run(expect_crossing(created[0], at_host[0], {hello}));
  run(expect_crossing(at_host[0], created[0], {hello}));
}

// What a channel holds unread is bounded by what its messages cost, not by their payload alone:
// a flood of 64-byte messages nobody reads ends the channels while the process's live heap has
// grown by less than half the bound. The rest of the bound is for what the live heap does not
// show: the allocator's overhead and the holes freed blocks leave between tiny ones, which in
// resident memory come to several times the live bytes. Both ends count, so the sender holds
// one batch at most: each batch has reached the host's queue before the next goes (on a busy
// machine the host lagged, and what waited at the sender for it passed the figure).
TEST_F(PeerPair, AFloodOfSmallUnreadMessagesCostsNoMoreThanTheBound) {
  // The session's own bound: what other threads of the process allocate meanwhile stays well
  // below it.
  constexpr std::size_t kUnreadBound = kMaxUnreadDataChannelBytes;
  auto at_host = connect_open(kUnreadBound);
  const auto created = controller->created_data_channels();
  auto* receiving = dynamic_cast<peer_internal::GstDataChannel*>(at_host[2].get());
  ASSERT_NE(receiving, nullptr);
  const std::atomic<std::uint64_t>& queued = receiving->shared_state()->unread;
  velmar::testing::PeakHeap heap;
  const std::vector<std::uint8_t> small(64, 0x5a);
  DataChannelEvent one;
  one.payload = small;
  const std::uint64_t each = peer_internal::ChannelShared::cost(one);  // what the host counts for one
  std::size_t sent = 0;
  bool stalled = false;
  auto flood = [&]() -> Awaitable<void> {
    while (sent < 4'000'000 && at_host[0]->ready_state() == DataChannelState::Open) {
      auto r = co_await created[2]->send_binary(small);
      if (!r) break;
      if (++sent % 256 != 0) continue;
      const std::uint64_t all = sent * each;
      stalled = !co_await wait_while_packets_arrive(*host, [&]() -> Awaitable<bool> {
        if (queued.load() >= all || at_host[0]->ready_state() != DataChannelState::Open) co_return true;
        co_await support::sleep_for(1ms);
        co_return false;
      });
      if (stalled) break;
    }
  };
  run(flood());
  heap.stop();
  ASSERT_FALSE(stalled) << "the host stopped taking messages in after " << sent;
  ASSERT_NE(at_host[0]->ready_state(), DataChannelState::Open) << "the bound never ended the channels";
  EXPECT_LT(heap.growth(), kUnreadBound / 2) << heap.growth() << " bytes after " << sent << " messages";
}

// What the peer goes on sending on a channel whose events have ended (here: the bound ended
// every channel of the host's side) is dropped with one line for the channel, and once the
// connection goes, one more with the count of the rest: a peer that keeps sending does not
// write a line per message.
TEST_F(PeerPair, MessagesAfterTheEndAreToldOncePerChannel) {
  support::ScopedLogCapture capture;
  PeerTransportOptions options;
  options.max_unread_bytes = 3 << 20;
  connect(options);
  auto at_host = run(host_channels(host));
  const auto created = controller->created_data_channels();
  run(wait_all_open(created));
  const std::vector<std::uint8_t> mib(1 << 20, 0x5a);
  for (int i = 0; i < 64; ++i)
    if (!run(created[2]->send_binary(mib))) break;
  for (;;) {
    auto ev = run(support::with_timeout(20s, at_host[0]->next_event()));
    ASSERT_TRUE(ev.has_value()) << "the host's control channel never ended";
    if (!*ev || (*ev)->kind == DataChannelEvent::Kind::Close) break;
  }
  // The flooded channel says why it ended; the others ended with it.
  EXPECT_TRUE(at_host[2]->overflowed());
  EXPECT_FALSE(at_host[0]->overflowed());
  // The controller's side is still open: it goes on sending.
  constexpr int kAfter = 40;
  for (int i = 0; i < kAfter; ++i) ASSERT_TRUE(run(created[0]->send_text("after the end " + std::to_string(i))));
  const auto lines = [&](std::string_view start) {
    int n = 0;
    for (const auto& r : capture.sink().records())
      if (r.text.starts_with(start)) ++n;
    return n;
  };
  const std::string first = "数据通道 remote-control 已结束，其后到达的消息";
  const std::string rest = "数据通道 remote-control 已结束后另有 ";
  // The texts go behind what the file channel still holds on its way (megabytes, which take
  // long on a busy machine): they are waited for while packets reach the host.
  ASSERT_TRUE(run(wait_while_packets_arrive(*host, [&]() -> Awaitable<bool> {
    if (lines(first) > 0) co_return true;
    co_await support::sleep_for(5ms);
    co_return false;
  }))) << capture.sink().lines(spdlog::level::warn);
  // Time for the rest to arrive (nothing tells when they have).
  std::this_thread::sleep_for(500ms);
  run(controller->close());
  run(host->close());
  at_host.clear();
  controller.reset();
  host.reset();
  EXPECT_EQ(lines(first), 1) << capture.sink().lines(spdlog::level::warn);
  ASSERT_EQ(lines(rest), 1) << capture.sink().lines(spdlog::level::warn);
  for (const auto& r : capture.sink().records()) {
    if (!r.text.starts_with(rest)) continue;
    const int more = std::stoi(r.text.substr(rest.size()));
    EXPECT_GE(more, 1) << r.text;
    EXPECT_LE(more, kAfter - 1) << r.text;
  }
}

// The stack reports a channel's close on one thread and hands over its messages on another:
// the texts sent just before a close still arrive, all of them and in order, before the close
// (a close from either side, on each of the three channels, 200 closes in all). The sending
// stack resets the stream once the last text has left the channel's queue, while that text may
// still be on its way into SCTP; the receiving one drops what the stream's queue still holds
// at the reset, and a queue thread that has just started may not have run yet on a busy
// machine (run several copies at once to see it).
TEST_F(PeerPair, TextsSentJustBeforeACloseArriveBeforeIt) {
  constexpr int kCloses = 200;
  constexpr int kTexts = 20;
  int closes = 0, whole = 0;
  while (closes < kCloses) {
    if (controller) run(controller->close());
    if (host) run(host->close());
    connect();
    auto at_host = run(host_channels(host));
    const auto created = controller->created_data_channels();
    run(wait_all_open(created));
    for (std::size_t k = 0; k < 3 && closes < kCloses; ++k, ++closes) {
      const bool host_sends = (closes % 2) == 1;
      const DataChannelPtr sender = host_sends ? at_host[k] : created[k];
      const DataChannelPtr receiver = host_sends ? created[k] : at_host[k];
      for (int i = 0; i < kTexts; ++i) ASSERT_TRUE(run(sender->send_text("text " + std::to_string(i))));
      sender->close();
      std::vector<std::string> seen;
      for (;;) {
        auto ev = run(support::with_timeout(20s, receiver->next_event()));
        ASSERT_TRUE(ev.has_value()) << "the close never arrived on " << receiver->label();
        if (!*ev) {
          seen.emplace_back("end");
          break;
        }
        switch ((*ev)->kind) {
          case DataChannelEvent::Kind::Message:
            seen.emplace_back((*ev)->payload.begin(), (*ev)->payload.end());
            break;
          case DataChannelEvent::Kind::Closing:
            seen.emplace_back("closing");
            break;
          case DataChannelEvent::Kind::Close:
            seen.emplace_back("close");
            break;
          case DataChannelEvent::Kind::Error:
            seen.emplace_back("error " + (*ev)->error);
            break;
          default:
            break;
        }
      }
      std::vector<std::string> expected;
      for (int i = 0; i < kTexts; ++i) expected.push_back("text " + std::to_string(i));
      // Readers stop at the closing notice: it may come, but only after the last text.
      if (seen.size() > std::size_t(kTexts) && seen[kTexts] == "closing") seen.erase(seen.begin() + kTexts);
      expected.emplace_back("close");
      expected.emplace_back("end");
      EXPECT_EQ(seen, expected) << "close " << closes << " on " << receiver->label();
      if (seen == expected) ++whole;
      EXPECT_EQ(receiver->ready_state(), DataChannelState::Closed);
      EXPECT_FALSE(run(receiver->send_text("after the close"))) << "a closed channel took a send";
    }
  }
  EXPECT_EQ(whole, kCloses);
}

// GLib's criticals while it lives: the stack's own checks of what it is handed, such as a call
// into a connection object that is gone.
class Criticals {
 public:
  Criticals() { previous_ = g_log_set_default_handler(&Criticals::seen, this); }
  ~Criticals() { g_log_set_default_handler(previous_, nullptr); }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  static void seen(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer self) {
    if (level & G_LOG_LEVEL_CRITICAL) {
      auto& c = *static_cast<Criticals*>(self);
      std::lock_guard lock(c.mutex_);
      c.texts_.emplace_back(text ? text : "");
    }
    g_log_default_handler(domain, level, text, nullptr);
  }
  GLogFunc previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// A session that ends can close a channel after its connection has gone (a host start that
// ends during the handshake closes signaling, and the connection with it, before its control
// channel): what the channel does then asks nothing of the stack, whose connection object it
// still points to.
TEST_F(PeerPair, ChannelsUsedAfterTheirConnectionIsGoneTouchNothingOfIt) {
  Criticals criticals;
  connect();
  auto at_host = run(host_channels(host));
  auto created = controller->created_data_channels();
  run(wait_all_open(created));
  for (auto* side : {&host, &controller}) {
    run((*side)->close());
    side->reset();
  }
  for (auto* channels : {&at_host, &created}) {
    for (const auto& c : *channels) {
      EXPECT_FALSE(run(c->send_text("after the end")).has_value()) << c->label();
      c->close();
      EXPECT_EQ(c->ready_state(), DataChannelState::Closed) << c->label();
    }
  }
  EXPECT_EQ(criticals.texts(), std::vector<std::string>{});
}

// A session has three channels, opened by the controller. A second channel under a label that
// is already open, and on the controller any channel the host opens, is closed at once by the
// receiving side and never handed over; the channels of the session carry on.
TEST_F(PeerPair, ASecondChannelUnderATakenLabelAndAnyChannelOfTheHostAreClosed) {
  struct Row {
    const char* name;
    bool host_opens;
    std::string_view label;
  };
  const Row rows[] = {{"controller opens a second file channel", false, kFileChannelLabel},
                      {"controller opens a second control channel", false, kControlChannelLabel},
                      {"host opens a control channel", true, kControlChannelLabel},
                      {"host opens a clipboard channel", true, kClipboardChannelLabel}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (controller) run(controller->close());
    if (host) run(host->close());
    connect();
    auto at_host = run(host_channels(host));
    const auto created = controller->created_data_channels();
    run(wait_all_open(created));
    auto extra = (row.host_opens ? host : controller)->open_extra_data_channel(row.label);
    ASSERT_TRUE(extra.has_value());
    bool closed = false;
    for (;;) {
      auto ev = run(support::with_timeout(20s, (*extra)->next_event()));
      ASSERT_TRUE(ev.has_value()) << "the extra channel was never closed";
      if (!*ev || (*ev)->kind == DataChannelEvent::Kind::Close) {
        closed = true;
        break;
      }
      EXPECT_NE((*ev)->kind, DataChannelEvent::Kind::Message);
    }
    EXPECT_TRUE(closed);
    // Nothing more is handed over on the host, and the session's own channels still carry.
    auto second = run(support::with_timeout(
        500ms, row.label == kFileChannelLabel ? host->next_file_channel() : host->next_control_channel()));
    EXPECT_FALSE(second.has_value()) << "a second channel was handed over";
    const std::size_t k = row.label == kFileChannelLabel ? 2 : row.label == kClipboardChannelLabel ? 1 : 0;
    DataChannelEvent hello;
    hello.is_text = true;
    hello.payload = {'o', 'k'};
    run(expect_crossing(created[k], at_host[k], {hello}));
    run(expect_crossing(at_host[k], created[k], {hello}));
  }
}

// Channels under labels the host does not know are closed at once, like a second one under a
// taken label, and never handed over; a peer that opens more of them than kMaxRefusedDataChannels
// loses the connection: the host's own channels end. Opened together, they take a stream each;
// one after another, each takes the stream the one before it ended, and is answered there like
// any other (RFC 8831) before the host reads its label and closes it (webrtcbin, which forgets an
// ended channel only a while after its stream's reset, would hand the new one to the ended one,
// which answers nothing). The label the peer chose reaches the log quoted, with its control
// characters written out, and cut short.
TEST_F(PeerPair, ChannelsUnderUnknownLabelsAreClosedAndTooManyEndTheConnection) {
  support::ScopedLogCapture capture;
  connect();
  auto at_host = run(host_channels(host));
  const auto created = controller->created_data_channels();
  run(wait_all_open(created));
  const auto closed_at_once = [&](const DataChannelPtr& extra) {
    for (;;) {
      auto ev = run(support::with_timeout(20s, extra->next_event()));
      if (!ev) return false;
      if (!*ev || (*ev)->kind == DataChannelEvent::Kind::Close) return true;
    }
  };
  const auto stream_of = [](const DataChannelPtr& c) {
    return std::dynamic_pointer_cast<peer_internal::GstDataChannel>(c)->shared_state()->stream_id.load();
  };
  const auto label_read = [&](const std::string& label) {
    const auto lines = capture.sink().texts("velmar_lib::remote_control::transport");
    return std::find(lines.begin(), lines.end(), "关闭未知标签的数据通道 \"" + label + "\"") != lines.end();
  };
  DataChannelEvent hello;
  hello.is_text = true;
  hello.payload = {'o', 'k'};
  const std::string odd = "remote-unknown-\n\x01" + std::string(200, 'x');
  std::vector<DataChannelPtr> together;
  for (std::uint64_t i = 1; i <= kMaxRefusedDataChannels / 2; ++i) {
    auto extra = controller->open_extra_data_channel(i == 1 ? odd : "remote-unknown-" + std::to_string(i));
    ASSERT_TRUE(extra.has_value());
    together.push_back(*extra);
  }
  std::vector<int> ended_streams;
  for (const auto& extra : together) {
    EXPECT_TRUE(closed_at_once(extra)) << "the channel under an unknown label stayed open";
    ended_streams.push_back(stream_of(extra));
  }
  run(expect_crossing(created[0], at_host[0], {hello}));
  // One after another, up to one past the bound.
  for (std::uint64_t i = kMaxRefusedDataChannels / 2 + 1; i <= kMaxRefusedDataChannels + 1; ++i) {
    SCOPED_TRACE(i);
    const bool last = i == kMaxRefusedDataChannels + 1;
    const std::string label = last ? "remote-unknown-last" : "remote-unknown-" + std::to_string(i);
    auto extra = controller->open_extra_data_channel(label);
    ASSERT_TRUE(extra.has_value());
    const int stream = stream_of(*extra);
    EXPECT_NE(std::find(ended_streams.begin(), ended_streams.end(), stream), ended_streams.end())
        << "stream " << stream << " is not one that an earlier channel ended";
    EXPECT_TRUE(closed_at_once(*extra)) << "the channel under an unknown label stayed open";
    // Closed for its label: the host took the channel, which it does once it has answered.
    EXPECT_TRUE(label_read(label)) << "the host never read the label: the channel was never answered";
    ended_streams = {stream};
    if (last) break;
    // The session's channels carry on.
    run(expect_crossing(created[0], at_host[0], {hello}));
    if (i == kMaxRefusedDataChannels) {
      EXPECT_FALSE(run(support::with_timeout(300ms, host->next_control_channel())).has_value());
    }
  }
  for (const auto& channel : at_host) {
    SCOPED_TRACE(channel->label());
    bool ended = false;
    for (;;) {
      auto ev = run(support::with_timeout(20s, channel->next_event()));
      ASSERT_TRUE(ev.has_value()) << "the host's channel never ended";
      if (!*ev || (*ev)->kind == DataChannelEvent::Kind::Close) {
        ended = true;
        break;
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(channel->ready_state(), DataChannelState::Closed);
  }
  const auto lines = capture.sink().texts("velmar_lib::remote_control::transport");
  const auto logged = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("关闭未知标签的数据通道 \"remote-unknown-\\n");
  });
  ASSERT_NE(logged, lines.end());
  EXPECT_EQ(*logged, "关闭未知标签的数据通道 \"remote-unknown-\\n\\u{1}" + std::string(47, 'x') + "\"…（共 " +
                         std::to_string(odd.size()) + " 字节）");
}

// The check that a description puts all its media on one transport reads each section's
// certificate by hash function and value (RFC 8122: the function's name in any case, the hex
// digits too): a section may name it under several functions, and in other letters, while one
// that names another certificate, or only under a function no other section uses, or one
// function twice with two values, is refused and named. Every two sections are compared: two
// that each agree with the first on a function of their own may still disagree with each other.
TEST_F(PeerPair, FingerprintsAreComparedByHashFunctionAndValue) {
  controller = run(make_peer(loopback_config(), SignalingRole::Controller));
  run(must_ok(controller->create_local_offer()));
  run(must_ok(controller->wait_ice_gathering_complete()));
  const std::string offer = must(run(controller->local_description_sdp()));
  // The offer's lines, section by section (0: the session), and back.
  using Sections = std::vector<std::vector<std::string>>;
  const auto cut = [](const std::string& sdp) {
    Sections out(1);
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line.starts_with("m=")) out.emplace_back();
      out.back().push_back(line);
    }
    return out;
  };
  const auto joined = [](const Sections& sections) {
    std::string out;
    for (const auto& section : sections)
      for (const auto& line : section) out += line + "\r\n";
    return out;
  };
  const Sections sections = cut(offer);
  ASSERT_GE(sections.size(), 3u) << offer;
  std::string mid;
  for (const auto& line : sections[2])
    if (line.starts_with("a=mid:")) mid = line.substr(6);
  const std::string sha1 = "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  // Applies `change` to every fingerprint line of the section (the sections from 1 on when
  // `section` is 0).
  const auto each_fingerprint = [&](std::size_t section,
                                    std::function<void(std::vector<std::string>&, std::size_t)> change) {
    Sections s = sections;
    for (std::size_t m = section ? section : 1; m < (section ? section + 1 : s.size()); ++m)
      for (std::size_t i = s[m].size(); i-- > 0;)
        if (s[m][i].starts_with("a=fingerprint:")) change(s[m], i);
    return joined(s);
  };
  struct Row {
    const char* name;
    std::string offer;
    std::string refused;  // the reason, or empty when accepted
  };
  // The offer with a third section (a copy of the first under another id), each section
  // naming the certificate by the fingerprint lines given for it.
  std::string sha256;
  for (const auto& line : sections[1])
    if (line.starts_with("a=fingerprint:sha-256 ")) sha256 = line;
  ASSERT_FALSE(sha256.empty()) << offer;
  const std::string sha384 = "a=fingerprint:sha-384 " + std::string(64, '0');
  std::string other384 = sha384;
  other384.back() = '1';
  const auto three_sections = [&](const std::vector<std::vector<std::string>>& fingerprints) {
    Sections s = sections;
    std::vector<std::string> copy = sections[1];
    for (auto& line : copy)
      if (line.starts_with("a=mid:")) line = "a=mid:third";
    s.push_back(copy);
    for (auto& line : s[0])
      if (line.starts_with("a=group:BUNDLE ")) line += " third";
    for (std::size_t m = 1; m < s.size(); ++m) {
      std::erase_if(s[m], [](const std::string& l) { return l.starts_with("a=fingerprint:"); });
      s[m].insert(s[m].end(), fingerprints[m - 1].begin(), fingerprints[m - 1].end());
    }
    return joined(s);
  };
  const std::vector<Row> rows = {
      {"a second hash function in every section",
       each_fingerprint(0, [&](auto& lines, std::size_t i) { lines.insert(lines.begin() + i + 1, sha1); }), ""},
      {"the function's name in capitals in one section",
       each_fingerprint(2, [](auto& lines, std::size_t i) { lines[i].replace(14, 7, "SHA-256"); }), ""},
      {"the fingerprint last in its section, in capitals",
       each_fingerprint(2,
                        [](auto& lines, std::size_t i) {
                          std::string f = lines[i];
                          f.replace(14, 7, "SHA-256");
                          lines.erase(lines.begin() + i);
                          lines.push_back(f);
                        }),
       ""},
      {"the value in small letters in one section",
       each_fingerprint(2,
                        [](auto& lines, std::size_t i) {
                          for (auto& c : lines[i]) c = char(std::tolower(static_cast<unsigned char>(c)));
                        }),
       ""},
      {"another certificate in one section",
       each_fingerprint(2, [](auto& lines, std::size_t i) { lines[i].back() = lines[i].back() == '0' ? '1' : '0'; }),
       "媒体段 " + mid + " 的 DTLS 证书指纹与其他媒体段不同"},
      {"the certificate only under another function in one section",
       each_fingerprint(2, [&](auto& lines, std::size_t i) { lines[i] = sha1; }),
       "媒体段 " + mid + " 的 DTLS 证书指纹与其他媒体段不同"},
      {"one function with two values in one section",
       each_fingerprint(2,
                        [](auto& lines, std::size_t i) {
                          std::string other = lines[i];
                          other.back() = other.back() == '0' ? '1' : '0';
                          lines.insert(lines.begin() + i + 1, other);
                        }),
       "媒体段 " + mid + " 的 DTLS 证书指纹自相矛盾"},
      {"two later sections that agree with the first on different functions and differ on a third",
       three_sections({{sha256, sha1}, {sha256, sha384}, {sha1, other384}}),
       "媒体段 third 的 DTLS 证书指纹与其他媒体段不同"},
      {"two later sections that agree with the first but share no function",
       three_sections({{sha256, sha1}, {sha256}, {sha1}}), "媒体段 third 的 DTLS 证书指纹与其他媒体段不同"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answering = run(make_peer(loopback_config(), SignalingRole::Host));
    auto applied = run(answering->apply_remote_offer(row.offer));
    if (row.refused.empty()) {
      EXPECT_TRUE(applied.has_value()) << display_message(applied.error());
    } else {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().kind(), TransportSignalingError::Kind::UnboundDescription);
      EXPECT_TRUE(display_message(applied.error()).ends_with(": " + row.refused)) << display_message(applied.error());
    }
    run(answering->close());
  }
}

// A peer whose answer announces no size takes 65,536 bytes (RFC 8841): nothing larger is sent
// to it, while it may still send us what we announced.
TEST_F(PeerPair, APeerThatAnnouncesNoSizeIsSentNothingAboveTheDefault) {
  controller = run(make_peer(loopback_config(), SignalingRole::Controller));
  host = run(make_peer(loopback_config(), SignalingRole::Host));
  sdp = run(negotiate(controller, host, without_message_size));
  auto at_host = run(host_channels(host));
  const auto& created = controller->created_data_channels();
  run(wait_all_open(created));

  auto refused = run(created[1]->send_binary(message_of(kDefaultDataChannelMessageBytes + 1, false).payload));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("65536"), std::string::npos) << display_message(refused.error());
  run(expect_crossing(created[1], at_host[1], {message_of(kDefaultDataChannelMessageBytes, false)}));
  run(expect_crossing(at_host[1], created[1], {message_of(133120, true)}));
}

TEST_F(PeerPair, RolesAreEnforcedAndEmptyInputRefused) {
  controller = run(make_peer(loopback_config(), SignalingRole::Controller));
  host = run(make_peer(loopback_config(), SignalingRole::Host));
  // Nothing is described yet.
  for (auto* t : {controller.get(), host.get()}) {
    auto none = run(t->local_description_sdp());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(display_message(none.error()), "WebRTC 操作失败: 本地 SDP 尚未设置");
  }
  struct Case {
    const char* what;
    std::expected<void, TransportSignalingError> result;
    const char* message;
  };
  const Case cases[] = {
      {"host offers", run(host->create_local_offer()), "Controller 才能创建 Offer"},
      {"controller takes an offer", run(controller->apply_remote_offer("v=0\r\n")), "Host 才能处理 Offer"},
      {"controller answers", run(controller->create_local_answer()), "Host 才能创建 Answer"},
      {"host takes an answer", run(host->apply_remote_answer("v=0\r\n")), "Controller 才能处理 Answer"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(display_message(c.result.error()), c.message) << c.what;
  }
  auto malformed = run(host->apply_remote_offer("not an sdp"));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), TransportSignalingError::Kind::Transport);

  auto blank = run(host->add_remote_candidate("  \t ", std::string("video0"), 0u));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "远端 ICE Candidate 不能为空");
}

TEST_F(PeerPair, GatheringWaitersAllWakeAndLaterWaitsReturnAtOnce) {
  controller = run(make_peer(loopback_config(), SignalingRole::Controller));
  auto waiter = [](std::shared_ptr<PeerTransport> t) -> Awaitable<bool> {
    co_return (co_await t->wait_ice_gathering_complete()).has_value();
  };
  std::vector<support::Task<bool>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(support::spawn(rt.executor(), waiter(controller)));
  run(must_ok(controller->create_local_offer()));
  for (auto& w : waiters) {
    auto r = run(w.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  EXPECT_TRUE(run(waiter(controller)));
  // Every gathered candidate came through the queue, in its JSON form with the m-line.
  auto first = run(support::with_timeout(5s, controller->next_local_candidate()));
  ASSERT_TRUE(first && *first && (*first)->has_value());
  const auto& c = ***first;
  EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
  EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
  EXPECT_EQ(c.sdp_mline_index, 0u);
  EXPECT_EQ(c.sdp_mid, "video0");
  EXPECT_NE(c.to_json().find("\"sdpMLineIndex\":0"), std::string::npos) << c.to_json();
}

TEST_F(PeerPair, GatheringThatNeverStartsTimesOut) {
  auto config = loopback_config();
  config.gathering_timeout = 200ms;
  host = run(make_peer(config, SignalingRole::Host));
  auto r = run(host->wait_ice_gathering_complete());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_message(r.error()), "等待 ICE 收集完成超时");
}

}  // namespace
}  // namespace velmar::remote_control
