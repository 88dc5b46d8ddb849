#pragma once
// Helpers for tests that run two real peer connections in one process and exchange their
// SDP (with the gathered candidates) directly, as the signaling client will.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote_control/transport/data_channel.hpp"
#include "remote_control/transport/peer_transport.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "support/async.hpp"

namespace velmar::remote_control::testing {

using namespace std::chrono_literals;

inline WebRtcTransportConfig loopback_config() {
  WebRtcTransportConfig c;
  c.ice_policy = IcePolicy::All;
  c.udp_bind_addresses = {"127.0.0.1:0"};
  c.gathering_timeout = 10s;
  return c;
}

template <typename T>
T must(std::expected<T, TransportError> r) {
  if (!r) throw std::runtime_error(display_message(r.error()));
  return std::move(*r);
}

inline support::Awaitable<void> must_ok(support::Awaitable<std::expected<void, TransportSignalingError>> op) {
  auto r = co_await std::move(op);
  if (!r) throw std::runtime_error(display_message(r.error()));
}
inline support::Awaitable<void> must_ok(support::Awaitable<std::expected<void, TransportError>> op) {
  auto r = co_await std::move(op);
  if (!r) throw std::runtime_error(display_message(r.error()));
}

inline support::Awaitable<std::shared_ptr<PeerTransport>> make_peer(WebRtcTransportConfig config, SignalingRole role,
                                                                    PeerTransportOptions options = {}) {
  auto r = co_await create_peer_connection(std::move(config), role, std::move(options));
  if (!r) throw std::runtime_error(display_message(r.error()));
  co_return std::make_shared<PeerTransport>(std::move(*r));
}

struct Negotiated {
  std::string offer;
  std::string answer;
};

// The order a signaling client drives: describe, wait for gathering, send the SDP text. The
// offer reaches the host as `edit_offer` writes it and the answer the controller as `edit_answer`
// writes it, when given.
inline support::Awaitable<Negotiated> negotiate(std::shared_ptr<PeerTransport> controller,
                                                std::shared_ptr<PeerTransport> host,
                                                std::function<std::string(std::string)> edit_answer,
                                                std::function<std::string(std::string)> edit_offer = nullptr) {
  Negotiated n;
  co_await must_ok(controller->create_local_offer());
  co_await must_ok(controller->wait_ice_gathering_complete());
  n.offer = must(co_await controller->local_description_sdp());
  if (edit_offer) n.offer = edit_offer(std::move(n.offer));
  co_await must_ok(host->apply_remote_offer(n.offer));
  co_await must_ok(host->create_local_answer());
  co_await must_ok(host->wait_ice_gathering_complete());
  n.answer = must(co_await host->local_description_sdp());
  if (edit_answer) n.answer = edit_answer(std::move(n.answer));
  co_await must_ok(controller->apply_remote_answer(n.answer));
  co_return n;
}
inline support::Awaitable<Negotiated> negotiate(std::shared_ptr<PeerTransport> controller,
                                                std::shared_ptr<PeerTransport> host) {
  return negotiate(std::move(controller), std::move(host), nullptr);
}

// The description as from a peer that announces no message size (it then takes 65,536 bytes).
inline std::string without_message_size(std::string sdp) {
  const auto at = sdp.find("a=max-message-size:");
  if (at == std::string::npos) throw std::runtime_error("the description announces no size");
  sdp.erase(at, sdp.find('\n', at) + 1 - at);
  return sdp;
}

// The host's three channels, each from its own queue, once all are open.
inline support::Awaitable<std::vector<DataChannelPtr>> host_channels(std::shared_ptr<PeerTransport> host) {
  std::vector<DataChannelPtr> out;
  using Next = support::Awaitable<std::optional<DataChannelPtr>> (PeerTransport::*)();
  const Next queues[] = {&PeerTransport::next_control_channel, &PeerTransport::next_clipboard_channel,
                         &PeerTransport::next_file_channel};
  for (Next next : queues) {
    auto ch = co_await support::with_timeout(20s, ((*host).*next)());
    if (!ch || !*ch) throw std::runtime_error("host channel did not arrive");
    if (!co_await (**ch)->wait_open(20s)) throw std::runtime_error("host channel did not open");
    out.push_back(std::move(**ch));
  }
  co_return out;
}

inline support::Awaitable<void> wait_all_open(std::vector<DataChannelPtr> channels) {
  for (auto& c : channels)
    if (!co_await c->wait_open(20s)) throw std::runtime_error("channel " + c->label() + " did not open");
}

// Echoes every message back with its own kind until the channel ends.
inline support::Awaitable<void> echo(DataChannelPtr ch) {
  while (auto ev = co_await ch->next_event()) {
    if (ev->kind != DataChannelEvent::Kind::Message) continue;
    if (ev->is_text)
      co_await ch->send_text(std::string(ev->payload.begin(), ev->payload.end()));
    else
      co_await ch->send_binary(std::move(ev->payload));
  }
}

// The next message on a channel, skipping state events.
inline support::Awaitable<DataChannelEvent> next_message(DataChannelPtr ch) {
  for (;;) {
    auto ev = co_await support::with_timeout(20s, ch->next_event());
    if (!ev || !*ev) throw std::runtime_error("no message on " + ch->label());
    if ((*ev)->kind == DataChannelEvent::Kind::Message) co_return std::move(**ev);
  }
}

// Waits for `done` while packets reach `receiver`'s connection: what takes long on a busy
// machine (a large message, a queue behind it) is waited for as long as it is on its way, and
// 20 s in which no packet arrives ends the wait. False then.
template <typename Done>
support::Awaitable<bool> wait_while_packets_arrive(const PeerTransport& receiver, Done done) {
  std::uint64_t seen = receiver.inbound_packets();
  auto moved = support::SteadyClock::now();
  for (;;) {
    if (co_await done()) co_return true;
    const auto now = support::SteadyClock::now();
    if (const std::uint64_t n = receiver.inbound_packets(); n != seen) {
      seen = n;
      moved = now;
    } else if (now - moved >= 20s) {
      co_return false;
    }
  }
}

// The next message on a channel that `receiver`'s connection carries, skipping state events,
// waited for while packets arrive (above).
inline support::Awaitable<DataChannelEvent> next_message(DataChannelPtr ch, const PeerTransport& receiver) {
  std::optional<DataChannelEvent> message;
  bool ended = false;
  auto next = [&]() -> support::Awaitable<bool> {
    auto ev = co_await support::with_timeout(250ms, ch->next_event());
    if (!ev) co_return false;
    if (!*ev) {
      ended = true;
      co_return true;
    }
    if ((**ev).kind == DataChannelEvent::Kind::Message) message = std::move(**ev);
    co_return message.has_value();
  };
  if (!co_await wait_while_packets_arrive(receiver, next))
    throw std::runtime_error("no message on " + ch->label() + ": no packet arrived for 20 s");
  if (ended) throw std::runtime_error("no message on " + ch->label() + ": the channel ended");
  co_return std::move(*message);
}

inline std::vector<std::string> sdp_lines(const std::string& sdp, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

}  // namespace velmar::remote_control::testing
