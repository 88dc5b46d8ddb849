// The rewrites of the session descriptions and what is read from them: the media ids, the
// video m-line's numbers (ours, or the offer's when we answer), the data channels' message
// size, and the lines webrtcbin writes otherwise than this system speaks them.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "remote_control/transport/peer_transport_internal.hpp"

namespace velmar::remote_control::peer_internal {

// The media ids of an SDP in m-line order.
std::vector<std::string> media_ids(const GstSDPMessage* sdp) {
  std::vector<std::string> out;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    const gchar* mid = gst_sdp_media_get_attribute_val(m, "mid");
    out.emplace_back(mid ? mid : "");
  }
  return out;
}

namespace {

// The value of an attribute of the section, else of the session; nothing when neither has it.
std::optional<std::string> section_or_session(const GstSDPMessage* sdp, const GstSDPMedia* m, const char* key) {
  if (const gchar* v = gst_sdp_media_get_attribute_val(m, key)) return std::string(v);
  if (const gchar* v = gst_sdp_message_get_attribute_val(sdp, key)) return std::string(v);
  return std::nullopt;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(text.find_first_of(" \t", start), text.size());
    out.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

// A section's certificate fingerprints by hash function (RFC 8122: the function's name is read
// in any case, and so are the hex digits of the value); nothing when the section gives one
// function two values.
std::optional<std::map<std::string, std::string>> fingerprints_of(const GstSDPMedia* media) {
  std::map<std::string, std::string> out;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(a->key, "fingerprint") != 0 || !a->value) continue;
    auto words = split_words(a->value);
    if (words.size() != 2) return std::nullopt;
    for (auto& c : words[0]) c = char(g_ascii_tolower(c));
    for (auto& c : words[1]) c = char(g_ascii_toupper(c));
    auto [at, added] = out.emplace(words[0], words[1]);
    if (!added && at->second != words[1]) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> unbound_media(const GstSDPMessage* sdp) {
  std::optional<std::vector<std::string>> bundle;
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
    if (g_strcmp0(a->key, "group") != 0 || !a->value) continue;
    auto words = split_words(a->value);
    if (words.empty() || words.front() != "BUNDLE") continue;
    if (bundle) return "有多于一个 BUNDLE 组";
    words.erase(words.begin());
    bundle = std::move(words);
  }
  if (!bundle) return "缺少 a=group:BUNDLE";
  const auto ids = media_ids(sdp);
  for (std::size_t m = 0; m < ids.size(); ++m) {
    if (ids[m].empty()) return "第 " + std::to_string(m) + " 个媒体段没有 a=mid";
    if (std::find(bundle->begin(), bundle->end(), ids[m]) == bundle->end())
      return "媒体段 " + ids[m] + " 不在 BUNDLE 组中";
  }
  // One transport: every section that names ICE credentials or a certificate names the same.
  // Sections may give a certificate under several hash functions: two sections name the same
  // one when they share a function and agree on every function they share. That holds for
  // every two of them, not only for each with the first: two others may each agree with it on
  // a different function and still name different certificates.
  std::optional<std::string> ufrag, pwd;
  std::vector<std::map<std::string, std::string>> certificates;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const auto same = [](std::optional<std::string>& held, std::optional<std::string> value) {
      if (!value) return true;
      if (!held) {
        held = std::move(value);
        return true;
      }
      return *held == *value;
    };
    if (!same(ufrag, section_or_session(sdp, media, "ice-ufrag")) ||
        !same(pwd, section_or_session(sdp, media, "ice-pwd")))
      return "媒体段 " + ids[m] + " 的 ICE 凭据与其他媒体段不同";
    const auto fingerprints = fingerprints_of(media);
    if (!fingerprints) return "媒体段 " + ids[m] + " 的 DTLS 证书指纹自相矛盾";
    if (fingerprints->empty()) continue;
    for (const auto& certificate : certificates) {
      bool shared = false;
      for (const auto& [function, value] : *fingerprints) {
        const auto held = certificate.find(function);
        if (held == certificate.end()) continue;
        if (held->second != value) return "媒体段 " + ids[m] + " 的 DTLS 证书指纹与其他媒体段不同";
        shared = true;
      }
      if (!shared) return "媒体段 " + ids[m] + " 的 DTLS 证书指纹与其他媒体段不同";
    }
    certificates.push_back(*fingerprints);
  }
  if (!ufrag || !pwd) return "缺少 ICE 凭据";
  return std::nullopt;
}

void canonical_fingerprints(GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    const auto fingerprints = fingerprints_of(media);
    if (!fingerprints || fingerprints->empty()) continue;
    std::optional<guint> first;
    for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
      if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, "fingerprint") != 0) continue;
      gst_sdp_media_remove_attribute(media, i);
      first = i;
    }
    std::vector<std::string> lines;
    for (const auto& [function, value] : *fingerprints)
      lines.insert(function == "sha-256" ? lines.begin() : lines.end(), function + " " + value);
    guint at = *first;
    for (const auto& line : lines) {
      GstSDPAttribute attr{};
      gst_sdp_attribute_set(&attr, "fingerprint", line.c_str());
      // The index must name an attribute there; past the last one, -1 appends.
      gst_sdp_media_insert_attribute(media, at < gst_sdp_media_attributes_len(media) ? gint(at) : -1, &attr);
      ++at;
    }
  }
}

GstCaps* video_caps(const VideoNumbering& numbers, std::optional<std::uint32_t> ssrc) {
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
      G_TYPE_INT, int(kVideoClockRate), "payload", G_TYPE_INT, numbers.payload_type, "level-asymmetry-allowed",
      G_TYPE_STRING, "1", "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING, "42e01f",
      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
      TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  for (const auto& [id, uri] : numbers.extensions)
    gst_caps_set_simple(caps, ("extmap-" + std::to_string(id)).c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
  if (ssrc) gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, guint(*ssrc), nullptr);
  return caps;
}

namespace {

// "42e01f" and its kin: profile_idc 66 with constraint_set1 (Constrained Baseline).
bool constrained_baseline(std::string_view profile_level_id) {
  if (profile_level_id.size() != 6) return false;
  unsigned value = 0;
  for (char c : profile_level_id) {
    const int digit = g_ascii_xdigit_value(c);
    if (digit < 0) return false;
    value = value << 4 | unsigned(digit);
  }
  return (value >> 16) == 0x42 && ((value >> 8) & 0x40) != 0;
}

std::string fmtp_parameter(std::string_view fmtp, std::string_view name) {
  std::size_t at = 0;
  while (at <= fmtp.size()) {
    const auto end = std::min(fmtp.find(';', at), fmtp.size());
    std::string_view item = fmtp.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

}  // namespace

// The offer's numbers for what we send: the H.264 payload type in packetization mode 1 (the
// first Constrained Baseline one, else the first), and the IDs of the extensions we know.
// Anything the offer does not name keeps our own number, or is left out for extensions.
VideoNumbering numbering_of_offer(const GstSDPMessage* sdp) {
  VideoNumbering ours;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    std::optional<int> baseline, any;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const std::string pt = gst_sdp_media_get_format(media, f);
      std::string rtpmap, fmtp;
      for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (!a->key || !a->value) continue;
        const std::string_view value = a->value;
        if (!value.starts_with(pt + " ")) continue;
        if (g_strcmp0(a->key, "rtpmap") == 0) rtpmap = value.substr(pt.size() + 1);
        if (g_strcmp0(a->key, "fmtp") == 0) fmtp = value.substr(pt.size() + 1);
      }
      if (g_ascii_strncasecmp(rtpmap.c_str(), "H264/90000", 10) != 0 ||
          fmtp_parameter(fmtp, "packetization-mode") != "1")
        continue;
      const int number = std::atoi(pt.c_str());
      if (number < 0 || number > 127) continue;
      if (!any) any = number;
      if (!baseline && constrained_baseline(fmtp_parameter(fmtp, "profile-level-id"))) baseline = number;
    }
    VideoNumbering numbers;
    numbers.payload_type = baseline.value_or(any.value_or(ours.payload_type));
    numbers.extensions.clear();
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || !a->value || g_strcmp0(a->key, "extmap") != 0) continue;
      // "ID[/direction] URI [attributes]"
      const std::string_view value = a->value;
      const auto space = value.find(' ');
      if (space == std::string_view::npos) continue;
      const int id = std::atoi(std::string(value.substr(0, value.find_first_of("/ "))).c_str());
      std::string_view uri = value.substr(space + 1);
      uri = uri.substr(0, uri.find(' '));
      const bool known =
          std::any_of(ours.extensions.begin(), ours.extensions.end(), [&](const auto& e) { return e.second == uri; });
      if (known && id >= 1 && id <= 255) numbers.extensions.emplace_back(id, std::string(uri));
    }
    return numbers;
  }
  return ours;
}

namespace {

bool is_data_channel_media(const GstSDPMedia* media) {
  return g_strcmp0(gst_sdp_media_get_media(media), "application") == 0 && gst_sdp_media_formats_len(media) == 1 &&
         g_strcmp0(gst_sdp_media_get_format(media, 0), "webrtc-datachannel") == 0;
}

// webrtcbin writes no a=max-message-size, so a peer would hold us to 65,536 bytes; both
// descriptions announce our own size instead.
void announce_message_size(GstSDPMedia* media) {
  for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
    if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, "max-message-size") == 0)
      gst_sdp_media_remove_attribute(media, i);
  }
  gst_sdp_media_add_attribute(media, "max-message-size", std::to_string(kMaxDataChannelMessageBytes).c_str());
}

}  // namespace

// The largest message the peer takes, from its description's data-channel section: its
// a=max-message-size (0 = no limit), RFC 8841's 65,536 without one, never above our own.
std::uint64_t peer_message_limit(const GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (!is_data_channel_media(media)) continue;
    const gchar* v = gst_sdp_media_get_attribute_val(media, "max-message-size");
    if (!v) break;
    const std::string_view text(v);
    std::uint64_t n = 0;
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) break;
    for (char c : text) n = n * 10 + std::uint64_t(c - '0');
    return n == 0 ? kMaxDataChannelMessageBytes : std::min<std::uint64_t>(n, kMaxDataChannelMessageBytes);
  }
  return kDefaultDataChannelMessageBytes;
}

// Writes the video m-line as this system speaks it: webrtcbin orders (and in answers
// repeats) the H.264 format parameters as its caps merge them, and names the track after its
// transceiver rather than after the SSRC.
void normalize_local_sdp(GstSDPMessage* sdp, const std::optional<HostVideoTrackInfo>& video, int payload_type) {
  const std::string fmtp_prefix = std::to_string(payload_type) + " ";
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (is_data_channel_media(media)) announce_message_size(media);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (!a->key || !a->value) continue;
      std::string value = a->value;
      std::string key = a->key;
      bool replace = false;
      if (key == "fmtp" && value.starts_with(fmtp_prefix)) {
        value = fmtp_prefix + std::string(kVideoFormatParameters);
        replace = true;
      } else if (key == "ssrc" && video) {
        const std::string msid = " msid:" + video->media_stream_id + " ";
        if (auto at = value.find(msid); at != std::string::npos) {
          value = value.substr(0, at) + msid + video->track_id;
          replace = true;
        }
      }
      if (!replace) continue;
      GstSDPAttribute attr{};
      gst_sdp_attribute_set(&attr, key.c_str(), value.c_str());
      gst_sdp_media_replace_attribute(media, i, &attr);
    }
  }
}

// The stack writes into a=fingerprint a digest over everything its certificate property holds,
// which for a key of our own is the certificate and the private key together: no peer could
// check it, and it is not the certificate's. The description names the certificate's digest.
void name_own_certificate(GstSDPMessage* sdp, const CertificateFingerprint& fingerprint) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value = "sha-256 ";
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i) value += ':';
    value += kHex[fingerprint[i] >> 4];
    value += kHex[fingerprint[i] & 0xF];
  }
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
    if (g_strcmp0(a->key, "fingerprint") != 0) continue;
    GstSDPAttribute attr{};
    gst_sdp_attribute_set(&attr, "fingerprint", value.c_str());
    gst_sdp_message_replace_attribute(sdp, i, &attr);
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (g_strcmp0(a->key, "fingerprint") != 0) continue;
      GstSDPAttribute attr{};
      gst_sdp_attribute_set(&attr, "fingerprint", value.c_str());
      gst_sdp_media_replace_attribute(media, i, &attr);
    }
  }
}

}  // namespace velmar::remote_control::peer_internal
