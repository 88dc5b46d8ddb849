// The strict JSON reader on the largest signaling message the hub takes: 262,144 bytes in one
// object of about 24,000 members. The reader's cost must stay linear in the member count.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "remote_control/signaling/signaling_message.hpp"
#include "rounds.hpp"
#include "support/json.hpp"

namespace {

constexpr std::size_t kMessageBytes = 262144;

// A HEARTBEAT with members "m00004":0 ... and a padding text, exactly 262,144 bytes long.
std::string many_member_message(std::size_t& members) {
  std::string text = R"({"type":"HEARTBEAT","sessionId":"bench-session","sequence":1,"sentAtMs":1)";
  const std::string tail = R"(,"pad":"")";
  members = 4;
  char key[32];
  for (;;) {
    const int n = std::snprintf(key, sizeof key, R"(,"m%05zu":0)", members);
    if (text.size() + static_cast<std::size_t>(n) + tail.size() + 1 > kMessageBytes) break;
    text.append(key, static_cast<std::size_t>(n));
    ++members;
  }
  text += R"(,"pad":")";
  text.append(kMessageBytes - text.size() - 2, 'x');
  text += "\"}";
  ++members;
  return text;
}

using velmar::bench::time_rounds;

}  // namespace

int main() {
  using namespace velmar;
  std::size_t members = 0;
  const std::string text = many_member_message(members);
  bool ok = text.size() == kMessageBytes;
  support::JsonLimits limits;
  const auto read = time_rounds(41, [&] {
    auto doc = support::parse_json_strict(text, limits);
    ok = ok && doc.has_value() && doc->size() == members;
  });
  const auto hub = time_rounds(41, [&] { ok = ok && remote_control::parse_signaling_inbound(text).has_value(); });
  std::printf("strict JSON read of a %zu-byte message with %zu members: %.2f ms best, %.2f ms median of 41\n",
              text.size(), members, read.best_ms, read.median_ms);
  std::printf("the hub's reading of the same message as a HEARTBEAT: %.2f ms best, %.2f ms median of 41\n", hub.best_ms,
              hub.median_ms);
  return ok ? 0 : 1;
}
