/*
 * Joins message parts, told apart by stream and first TSN. push collects unordered messages in a
 * map and ordered ones in a queue per stream; finished ones move to ready_, which the caller
 * empties through take_ready. Both push and abort call release after changing a queue, since
 * either may free messages waiting there. Nothing locks, so calls must not overlap.
 */
#include "remote_control/transport/sctp/message_joiner.hpp"

#include <algorithm>

namespace velmar::remote_control::sctp {

MessageJoiner::Outcome MessageJoiner::push(std::uint16_t stream, std::uint32_t first_tsn, bool ordered,
                                           std::uint32_t ppid, std::span<const std::uint8_t> part, bool last) {
  // A stream's parts are told apart by the message they belong to, which the TSN of its first
  // part names.
  const Key key{stream, first_tsn};
  if (dropping_.contains(key)) {
    if (last) dropping_.erase(key);
    return Outcome::Dropped;
  }
  // The key is remembered only while parts are still to come: a message refused on its last part
  // would otherwise leave an entry that nothing clears.
  const auto refuse = [&] {
    if (!last) dropping_.insert(key);
    return Outcome::Refused;
  };
  if (!ordered) {
    auto it = unordered_.find(key);
    if (it == unordered_.end()) {
      if (last) return part.size() <= largest_ ? Outcome::Alone : Outcome::Refused;
      it = unordered_.emplace(key, Message{first_tsn, ppid, {}, false}).first;
    }
    auto& bytes = it->second.bytes;
    // With a limit of 10, 6 bytes held and 5 arriving make 11, and the held 6 go too.
    if (bytes.size() + part.size() > largest_) {
      unordered_.erase(it);
      return refuse();
    }
    bytes.insert(bytes.end(), part.begin(), part.end());
    if (!last) return Outcome::Held;
    ready_.push_back(Whole{stream, ppid, std::move(bytes)});
    unordered_.erase(it);
    return Outcome::Held;
  }
  auto& queue = ordered_[stream];
  auto m = std::find_if(queue.rbegin(), queue.rend(), [&](const Message& q) { return q.tsn == first_tsn; });
  if (m == queue.rend()) {
    // The lookup above may have just made this queue, so the empty entry is removed again.
    if (last && queue.empty()) {
      ordered_.erase(stream);
      return part.size() <= largest_ ? Outcome::Alone : Outcome::Refused;
    }
    queue.push_back(Message{first_tsn, ppid, {}, false});
    m = queue.rbegin();
  }
  if (m->bytes.size() + part.size() > largest_) {
    // next(m).base() is the forward iterator to the element m points at. That message may have
    // been blocking finished ones, hence the release.
    queue.erase(std::next(m).base());
    release(stream);
    return refuse();
  }
  m->bytes.insert(m->bytes.end(), part.begin(), part.end());
  m->complete = last;
  release(stream);
  return Outcome::Held;
}

void MessageJoiner::release(std::uint16_t stream) {
  auto it = ordered_.find(stream);
  if (it == ordered_.end()) return;
  auto& queue = it->second;
  while (!queue.empty() && queue.front().complete) {
    ready_.push_back(Whole{stream, queue.front().ppid, std::move(queue.front().bytes)});
    queue.pop_front();
  }
  if (queue.empty()) ordered_.erase(it);
}

void MessageJoiner::abort(std::uint16_t stream) {
  std::erase_if(unordered_, [stream](const auto& kv) { return kv.first.first == stream; });
  std::erase_if(dropping_, [stream](const Key& k) { return k.first == stream; });
  // Finished messages stay, and with no unfinished one ahead of them release lets them all out.
  if (auto it = ordered_.find(stream); it != ordered_.end())
    std::erase_if(it->second, [](const Message& m) { return !m.complete; });
  release(stream);
}

std::size_t MessageJoiner::held_bytes() const {
  std::size_t n = 0;
  for (const auto& [stream, queue] : ordered_)
    for (const auto& m : queue) n += m.bytes.size();
  for (const auto& [key, m] : unordered_) n += m.bytes.size();
  return n;
}

}  // namespace velmar::remote_control::sctp
