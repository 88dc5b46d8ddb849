/*
 * Turns RTP packets into decodable frames. push() widens each 16-bit sequence number and files the
 * packet in buffer_; pop() walks from head_ to find where the head frame ends, joins its payloads
 * through append_h264_payload() and hands the frame out. When a gap has been waited on long
 * enough, pop() lets drop_head_frame() move head_ on and save the units that are whole. Losses
 * gather in dropped_ and padding_ until the next sample carries them off. The free functions at
 * the end search finished Annex B bytes by unit type.
 */
#include "remote_control/video/h264_depacketizer.hpp"

#include <limits>

namespace velmar::remote_control {

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint64_t kFirstExtended = std::uint64_t{1} << 32;  // room for packets that precede the first one

// Not the continuation of a fragmented unit.
bool starts_frame(std::span<const std::uint8_t> p) {
  // The top bit of the second byte marks the first fragment of an FU-A unit; an empty payload
  // starts nothing.
  return !p.empty() && ((p[0] & 0x1F) != kFuA || (p.size() >= 2 && (p[1] & 0x80) != 0));
}

void append_nal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

// Start code at i: its length, or 0.
std::size_t start_code_at(std::span<const std::uint8_t> b, std::size_t i) {
  // The 4-byte form is tried first so that its leading zero goes with the start code and is not
  // left on the end of the unit before.
  if (i + 4 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
  if (i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
  return 0;
}

}  // namespace

// On false, in_fragment is unchanged but out may already hold the first units of a bad aggregate,
// so the caller has to cut out back or discard it.
bool append_h264_payload(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out, bool& in_fragment) {
  // Padding counts as usable, so an empty packet inside a frame does not spoil the frame.
  if (p.empty()) return true;
  const std::uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    if (in_fragment) return false;  // the fragmented unit before never ended
    append_nal(out, p);
    return true;
  }
  if (type == kStapA) {
    if (in_fragment) return false;
    std::size_t i = 1;
    bool any = false;
    while (i + 2 <= p.size()) {
      // A big-endian 16-bit length precedes each unit: bytes 01 02 announce 258 bytes.
      const std::size_t n = std::size_t(p[i]) << 8 | p[i + 1];
      i += 2;
      if (n == 0 || i + n > p.size()) return false;
      append_nal(out, p.subspan(i, n));
      any = true;
      i += n;
    }
    // One leftover byte cannot hold a length: the loop ends with i short of the size and the
    // aggregate is refused, as is one without units.
    return any && i == p.size();
  }
  if (type == kFuA) {
    if (p.size() < 3) return false;
    const bool start = (p[1] & 0x80) != 0, end = (p[1] & 0x40) != 0;
    if (start) {
      if (in_fragment) return false;
      out.insert(out.end(), kStartCode, kStartCode + 4);
      // The unit's own header is rebuilt from the top three bits of the first byte and the type in
      // the second: 0x7C 0x85 gives 0x60 | 0x05 = 0x65.
      out.push_back(std::uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
      in_fragment = true;
    } else if (!in_fragment) {
      return false;
    }
    out.insert(out.end(), p.begin() + 2, p.end());
    if (end) in_fragment = false;
    return true;
  }
  return false;
}

H264SampleBuilder::H264SampleBuilder(std::uint16_t max_late_packets, std::uint32_t max_delay_ticks,
                                     std::uint16_t reorder_packets)
    : max_late_(max_late_packets), max_delay_ticks_(max_delay_ticks), reorder_packets_(reorder_packets) {}

// A padding packet goes into both counters, so padding_ is a part of dropped_. Both stop at 65535,
// which keeps the 16-bit casts in the samples from wrapping.
void H264SampleBuilder::count_dropped(std::uint64_t n, bool padding) {
  const auto add = [n](std::uint32_t& c) {
    c = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(c) + n, std::numeric_limits<std::uint16_t>::max()));
  };
  add(dropped_);
  if (padding) add(padding_);
}

void H264SampleBuilder::push(RtpPacket packet) {
  std::uint64_t ext;
  if (!started_) {
    started_ = true;
    ext = kFirstExtended + packet.sequence_number;
    // The first packet to arrive fixes head_; one with a lower number that comes after it is
    // counted as late.
    head_ = highest_ = ext;
    newest_timestamp_ = packet.timestamp;
  } else {
    // The signed 16-bit distance carries the number across the wrap: after 65534, packet 1 gives d
    // = 3 and ext moves up by 3; after 1, packet 65534 gives -3.
    const auto d = std::int16_t(std::uint16_t(packet.sequence_number - std::uint16_t(highest_)));
    ext = std::uint64_t(std::int64_t(highest_) + d);
  }
  if (ext < head_) {
    ++late_;
    return;
  }
  if (buffer_.contains(ext)) {
    ++duplicates_;
    return;
  }
  if (ext > highest_) highest_ = ext;
  // RTP time moves forward with the newest packet; older timestamps do not pull it back.
  if (std::int32_t(packet.timestamp - newest_timestamp_) > 0) newest_timestamp_ = packet.timestamp;
  buffer_.emplace(ext, std::move(packet));
}

// gap is the first missing number, which may lie behind held packets of the head frame. With head_
// 100, gap 110 and highest_ 112, the max_late_ test sees 12 and the reorder test sees 2.
bool H264SampleBuilder::should_give_up_head(std::uint64_t gap) const {
  if (buffer_.empty()) return false;
  if (highest_ - head_ >= max_late_) return true;
  if (reorder_packets_ != 0 && highest_ - gap >= reorder_packets_) return true;
  const std::uint32_t oldest_ts = buffer_.begin()->second.timestamp;
  // The unsigned difference survives a wrap of the RTP clock; the signed test below rules out an
  // oldest packet stamped later than the newest time, whose difference would look huge.
  return std::uint32_t(newest_timestamp_ - oldest_ts) > max_delay_ticks_ &&
         std::int32_t(newest_timestamp_ - oldest_ts) > 0;
}

void H264SampleBuilder::drop_head_frame() {
  if (buffer_.empty()) return;
  auto next = buffer_.begin();
  // Whole frames went missing: the previous frame ended and the next held packet starts one.
  if (next->first != head_ && previous_ended_ && starts_frame(next->second.payload)) {
    // With head_ at 200 and 203 the next held packet, three packets are counted and the frame at
    // 203 stays untouched in the buffer.
    count_dropped(next->first - head_, false);
    head_ = next->first;
    return;
  }
  // Otherwise the frame of the first packet still held is the one the gap broke. Its NAL units
  // that arrived whole (each slice of a picture is one) still decode: they are kept, and only
  // the rest counts as dropped.
  const std::uint32_t ts = next->second.timestamp;
  previous_ended_ = false;  // until a packet of the next frame shows that this one is over
  std::vector<std::uint8_t> kept;
  std::size_t whole = 0;      // kept[0, whole) holds only complete units
  std::uint64_t pending = 0;  // packets of the unit being put together
  bool in_fragment = false, follows = false;
  // Cutting back to whole also removes what a refused payload had already appended.
  auto abandon = [&] {
    kept.resize(whole);
    count_dropped(pending, false);
    pending = 0;
    in_fragment = false;
  };
  while (head_ <= highest_) {
    auto it = buffer_.find(head_);
    if (it == buffer_.end()) {
      count_dropped(1, false);
      ++head_;
      follows = false;
      continue;
    }
    // This packet belongs to the next frame and stays in the buffer.
    if (it->second.timestamp != ts) {
      previous_ended_ = true;
      break;
    }
    const bool marker = it->second.marker;
    if (it->second.payload.empty()) {
      count_dropped(1, true);
    } else {
      if (in_fragment && !follows) abandon();  // a piece of the fragmented unit is missing
      ++pending;
      if (!append_h264_payload(it->second.payload, kept, in_fragment)) {
        // pending already includes this packet, so it is counted together with any open fragment
        // it interrupted.
        abandon();
      } else if (!in_fragment) {
        whole = kept.size();
        pending = 0;
      }
    }
    follows = true;
    buffer_.erase(it);
    ++head_;
    if (marker) {
      previous_ended_ = true;
      break;
    }
  }
  if (in_fragment || !previous_ended_) abandon();
  // With nothing to hand out, the counts stay in dropped_ and padding_ for a later sample.
  if (whole == 0) return;
  H264Sample sample;
  sample.data = std::move(kept);
  sample.timestamp = ts;
  sample.damaged = true;
  sample.prev_dropped_packets = std::uint16_t(dropped_);
  sample.prev_padding_packets = std::uint16_t(padding_);
  dropped_ = padding_ = 0;
  salvaged_ = std::move(sample);
}

// Every packet from head_ to end - 1 must be held, since the lookup is not checked; the scan in
// pop() has just established that.
void H264SampleBuilder::drop_oversized_frame(std::uint32_t timestamp, std::uint64_t end) {
  for (; head_ < end; ++head_) {
    auto it = buffer_.find(head_);
    count_dropped(1, it->second.payload.empty());
    buffer_.erase(it);
  }
  ++oversized_;
  previous_ended_ = false;
  discarding_ = timestamp;
}

std::optional<H264Sample> H264SampleBuilder::pop() {
  auto take_salvaged = [this] {
    std::optional<H264Sample> out = std::move(salvaged_);
    salvaged_.reset();
    return out;
  };
  if (salvaged_) return take_salvaged();
  while (!buffer_.empty()) {
    auto first = buffer_.find(head_);
    if (first == buffer_.end()) {
      if (!should_give_up_head(head_)) return std::nullopt;
      drop_head_frame();
      if (salvaged_) return take_salvaged();
      continue;
    }
    if (discarding_) {
      if (first->second.timestamp == *discarding_) {
        const bool marker = first->second.marker;
        count_dropped(1, first->second.payload.empty());
        buffer_.erase(first);
        ++head_;
        if (marker) {
          discarding_.reset();
          previous_ended_ = true;
        }
        continue;
      }
      discarding_.reset();  // the next frame has begun
      previous_ended_ = true;
    }
    if (first->second.payload.empty()) {  // padding only
      // Padding at the head opens no frame, but its marker can still close the one before.
      previous_ended_ = previous_ended_ || first->second.marker;
      count_dropped(1, true);
      buffer_.erase(first);
      ++head_;
      continue;
    }
    const std::uint32_t ts = first->second.timestamp;
    std::uint64_t last = 0;
    bool complete = false, gap = false;
    std::uint64_t gap_at = 0;
    // Resuming at scan_next_ spares a growing frame from being walked again from its first packet
    // on each call.
    for (std::uint64_t k = scan_head_ == head_ && scan_next_ > head_ ? scan_next_ : head_;; ++k) {
      auto it = buffer_.find(k);
      if (it == buffer_.end()) {
        // Past highest_ nothing is missing and the frame is still arriving: with head_ 10 and
        // highest_ 14, a stop at 15 is no gap.
        gap = k <= highest_;
        gap_at = k;
        scan_head_ = head_;
        scan_next_ = k;
        break;
      }
      if (it->second.timestamp != ts) {  // next frame began: the marker packet went missing or was never set
        // k is above head_ here, because ts was read from the packet at head_, so last cannot fall
        // below head_.
        last = k - 1;
        complete = true;
        break;
      }
      if (it->second.marker) {
        last = k;
        complete = true;
        break;
      }
    }
    if (!complete) {
      // gap_at - head_ is the number of packets held in a row. A frame whose end was found does
      // not come here, whatever its size.
      if (gap_at - head_ >= kMaxFramePackets) {
        drop_oversized_frame(ts, gap_at);
        continue;
      }
      if (gap && should_give_up_head(gap_at)) {
        drop_head_frame();
        if (salvaged_) return take_salvaged();
        continue;
      }
      return std::nullopt;
    }
    H264Sample sample;
    sample.timestamp = ts;
    bool in_fragment = false, usable = true;
    std::uint64_t padding = 0;
    for (std::uint64_t k = head_; k <= last; ++k) {
      auto it = buffer_.find(k);
      if (it->second.payload.empty()) ++padding;
      // After a failure the loop goes on only to count padding and empty the buffer, so that head_
      // can pass the whole frame.
      if (usable) usable = append_h264_payload(it->second.payload, sample.data, in_fragment);
      buffer_.erase(it);
    }
    const std::uint64_t count = last - head_ + 1;
    head_ = last + 1;
    previous_ended_ = true;  // ended by its marker or by the next frame's first packet
    if (!usable || in_fragment || sample.data.empty()) {
      // Of 5 packets with 1 padding, 4 are added here and 1 below, so dropped_ grows by 5 and
      // padding_ by 1.
      count_dropped(count - padding, false);
      count_dropped(padding, true);
      continue;
    }
    // Padding inside a good frame is reported with that same frame's sample.
    if (padding > 0) count_dropped(padding, true);
    sample.prev_dropped_packets = std::uint16_t(dropped_);
    sample.prev_padding_packets = std::uint16_t(padding_);
    dropped_ = padding_ = 0;
    return sample;
  }
  return std::nullopt;
}

std::uint32_t h264_delay_ticks(std::chrono::nanoseconds max_delay) {
  // The fraction is cut off before scaling: 16.7 ms becomes 16 and gives 1440 ticks.
  const auto ms = std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(max_delay).count());
  return ms * 90u;
}

H264SampleBuilder new_h264_sample_builder(std::uint16_t max_late_packets, std::chrono::nanoseconds max_delay) {
  // reorder_packets keeps its default of 0, so only the packet and time limits apply.
  return H264SampleBuilder(max_late_packets, h264_delay_ticks(max_delay));
}

bool contains_nal_unit(std::span<const std::uint8_t> b, std::uint8_t type) {
  std::size_t i = 0;
  while (i + 3 < b.size()) {
    const std::size_t code = start_code_at(b, i);
    if (code == 0) {
      ++i;
      continue;
    }
    const std::size_t p = i + code;
    if (p < b.size() && (b[p] & 0x1F) == type) return true;
    // The search resumes behind the unit's header byte.
    i = p + 1;
  }
  return false;
}

std::vector<std::uint8_t> extract_parameter_sets(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < b.size()) {
    const std::size_t code = start_code_at(b, i);
    if (code == 0) {
      ++i;
      continue;
    }
    const std::size_t begin = i + code;
    std::size_t end = begin;
    while (end < b.size() && start_code_at(b, end) == 0) ++end;
    // Two start codes in a row enclose an empty unit, which has no header byte to read.
    if (end > begin) {
      const std::uint8_t type = b[begin] & 0x1F;
      if (type == 7 || type == 8) append_nal(out, b.subspan(begin, end - begin));
    }
    i = end;
  }
  return out;
}

}  // namespace velmar::remote_control
