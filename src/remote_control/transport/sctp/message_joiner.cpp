#include "remote_control/transport/sctp/message_joiner.hpp"

namespace velmar::remote_control::sctp {

MessageJoiner::Outcome MessageJoiner::push(std::uint16_t stream, std::uint32_t first_tsn,
                                           std::span<const std::uint8_t> part, bool last) {
  // A stream's parts are told apart by the message they belong to: while one message is handed
  // over in parts, an unordered one on the same stream can arrive whole, or in parts of its own.
  const auto key = std::pair{stream, first_tsn};
  auto it = partial_.find(key);
  if (it == partial_.end()) {
    if (last) return part.size() <= largest_ ? Outcome::Alone : Outcome::Refused;
    it = partial_.emplace(key, Partial{}).first;
  }
  Partial& p = it->second;
  Outcome outcome = Outcome::Held;
  if (p.refused) {
    outcome = Outcome::Dropped;
  } else if (p.bytes.size() + part.size() <= largest_) {
    p.bytes.insert(p.bytes.end(), part.begin(), part.end());
  } else {
    p.bytes = {};
    p.refused = true;
    outcome = Outcome::Refused;
  }
  if (!last) return outcome;
  const bool refused = p.refused;
  joined_ = std::move(p.bytes);
  partial_.erase(it);
  if (refused) {
    joined_ = {};
    return outcome;
  }
  return Outcome::Joined;
}

void MessageJoiner::abort(std::uint16_t stream) {
  std::erase_if(partial_, [stream](const auto& kv) { return kv.first.first == stream; });
}

std::size_t MessageJoiner::held_bytes() const {
  std::size_t n = 0;
  for (const auto& [key, p] : partial_) n += p.bytes.size();
  return n;
}

}  // namespace velmar::remote_control::sctp
