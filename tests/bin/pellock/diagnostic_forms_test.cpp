// The one-line forms that pellock prints after "Error: " and in its ticket line, across the
// error types of the library.
#include <gtest/gtest.h>

#include "bin/pellock/checker.hpp"
#include "domain/key_protection_error.hpp"
#include "domain/rendezvous_error.hpp"
#include "remote_control/transport/transport_config.hpp"
#include "remote_control/transport/transport_error.hpp"
#include "remote_control/video/video_runtime.hpp"
#include "services/permanent_access_password.hpp"

namespace velmar::pellock {
namespace {

namespace rc = remote_control;
using namespace std::chrono_literals;

// An error inside another is written in its own form, without quotes, while texts are quoted and
// escaped: a quote and a newline become \" and \n, and Chinese characters stay as they are. A
// single unnamed value goes in round brackets, named fields in braces. The last row shows that a
// duration keeps its nanoseconds: 2 s and 1 ns gives 2.000000001s.
TEST(DiagnosticForms, LibraryErrorsNestInPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {diagnostic_form(domain::RendezvousTicketError::Expired), "Expired"},
      {diagnostic_form(domain::RendezvousClientError::invalid_ticket(domain::RendezvousTicketError::Expired)),
       "InvalidTicket(Expired)"},
      {diagnostic_form(domain::RendezvousClientError::service_rejected(409, "HOST_ALREADY_LISTENING", "已在监听")),
       R"(ServiceRejected { status: 409, code: "HOST_ALREADY_LISTENING", message: "已在监听" })"},
      {diagnostic_form(domain::RendezvousClientError::host_listen_idle()), "HostListenIdle"},
      {diagnostic_form(services::PermanentAccessPasswordError::protection(
           domain::KeyProtectionError(domain::KeyProtectionError::Kind::BlobTooLarge, 65536))),
       "Protection(BlobTooLarge { maximum: 65536 })"},
      {diagnostic_form(rc::TransportSignalingError::invalid_data_channel_label("remote-control", "x\"y")),
       R"(InvalidDataChannelLabel { expected: "remote-control", actual: "x\"y" })"},
      {diagnostic_form(rc::TransportSignalingError::transport(rc::TransportError::web_rtc("a\nb"))),
       R"(Transport(WebRtc("a\nb")))"},
      {diagnostic_form(rc::HostVideoError::display_switch_failed(3, "无此显示器")),
       R"(DisplaySwitchFailed { display_id: 3, message: "无此显示器" })"},
      {diagnostic_form(rc::HostVideoError::invalid_capture_timeout(2s + 1ns)), "InvalidCaptureTimeout(2.000000001s)"},
  };
  for (const auto& [form, expected] : cases) EXPECT_EQ(form, expected);
}

TEST(DiagnosticForms, TransportConfigurationHidesIceCredentials) {
  // The username is empty but present, so it must print as Some("<redacted>"), just like the real
  // credential. Only an absent value prints as None, which the STUN server shows.
  rc::IceServerConfig turn{{"turn:127.0.0.1:3478?transport=udp"}, std::string(), std::string("s3cret")};
  rc::IceServerConfig stun{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt};
  EXPECT_EQ(
      diagnostic_form(turn),
      R"(IceServerConfig { urls: ["turn:127.0.0.1:3478?transport=udp"], username: Some("<redacted>"), credential: Some("<redacted>") })");
  EXPECT_EQ(diagnostic_form(stun),
            R"(IceServerConfig { urls: ["stun:127.0.0.1:3478"], username: None, credential: None })");
  // Writes out the defaults as well, so changing the bind address, the policy or the 10 s limit
  // breaks this line.
  EXPECT_EQ(
      diagnostic_form(rc::default_transport_config({})),
      R"(WebRtcTransportConfig { ice_servers: [], ice_policy: All, udp_bind_addresses: ["0.0.0.0:0"], gathering_timeout: 10s })");
}

TEST(DiagnosticForms, CheckerFailuresOfItsOwn) {
  EXPECT_EQ(CheckerError::message("缺少 --endpoint").diagnostic(), R"("缺少 --endpoint")");
  EXPECT_EQ(CheckerError::message("a \"q\" \\ 全角（）\u3000").diagnostic(), R"("a \"q\" \\ 全角（）\u{3000}")");
  // The two forms differ on purpose of use: diagnostic() for the error line, text() for a
  // sentence.
  EXPECT_EQ(CheckerError::elapsed().diagnostic(), "Elapsed(())");
  EXPECT_EQ(CheckerError::elapsed().text(), "deadline has elapsed");
  // The context given with the errno goes in front of the system's message, and ENOENT, which is
  // 2, gives both the code and the kind.
  const auto io = CheckerError::io(support::IoError::from_errno("创建文件 /x", ENOENT));
  // The raw string needs the delimiter x because its text contains a bracket followed by a quote,
  // which would end a plain one early.
  EXPECT_EQ(io.diagnostic(),
            R"x(Os { code: 2, kind: NotFound, message: "创建文件 /x: No such file or directory (os error 2)" })x");
  EXPECT_EQ(CheckerError::typed(domain::RendezvousTicketError::InvalidDeviceCode).diagnostic(), "InvalidDeviceCode");
}

// One leading plus is allowed, and the range ends at 4294967295; one more is PosOverflow. A lone
// "+" is an invalid digit, not empty, and "-1" is an invalid digit as well, since the type has no
// sign.
TEST(DiagnosticForms, DecimalDimensionsParseStrictly) {
  const std::pair<const char*, std::uint32_t> good[] = {
      {"1280", 1280}, {"+720", 720}, {"4294967295", 4294967295u}, {"0", 0}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_u32(text).value(), value) << text;
  const std::pair<const char*, const char*> bad[] = {
      {"", "ParseIntError { kind: Empty }"},
      {"+", "ParseIntError { kind: InvalidDigit }"},
      {"12a", "ParseIntError { kind: InvalidDigit }"},
      {"-1", "ParseIntError { kind: InvalidDigit }"},
      {"++1", "ParseIntError { kind: InvalidDigit }"},
      {"4294967296", "ParseIntError { kind: PosOverflow }"},
      {"99999999999999999999999", "ParseIntError { kind: PosOverflow }"},
  };
  // The error's form is compared, so the kind of failure matters as well as the refusal.
  for (const auto& [text, form] : bad) EXPECT_EQ(parse_u32(text).error().diagnostic(), form) << text;
}

}  // namespace
}  // namespace velmar::pellock
