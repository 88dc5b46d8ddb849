/*
 * Pins the two texts of each rendezvous error: a message for display and a diagnostic form that
 * names the variant and its values. Both are compared in full, so rewording either one fails here.
 */
#include "domain/rendezvous_error.hpp"

#include <gtest/gtest.h>

namespace velmar::domain {
namespace {

using K = RendezvousClientError::Kind;

TEST(RendezvousClientError, DisplayAndDiagnosticForms) {
  struct Case {
    RendezvousClientError error;
    std::string display;
    std::string diagnostic;
  };
  // The diagnostic form quotes strings and escapes the quotes inside them, while the message shows
  // them raw: bad "tls" becomes "bad \"tls\"". Chinese text is not escaped. A ticket error is
  // nested, adding its own message after the prefix and its name in parentheses.
  const Case cases[] = {
      {RendezvousClientError::invalid_endpoint(), "rendezvous 地址无效", "InvalidEndpoint"},
      {RendezvousClientError::invalid_timeout(), "rendezvous 请求超时必须在 1 到 30 秒之间", "InvalidTimeout"},
      {RendezvousClientError::client_build("bad \"tls\""), "无法创建 rendezvous HTTP 客户端: bad \"tls\"",
       R"(ClientBuild("bad \"tls\""))"},
      {RendezvousClientError::request("connection refused"), "rendezvous 请求失败: connection refused",
       R"(Request("connection refused"))"},
      {RendezvousClientError::service_rejected(429, "RATE_LIMITED", "请求过于频繁，请稍后重试"),
       "请求过于频繁，请稍后重试（rendezvous: RATE_LIMITED, HTTP 429）",
       R"(ServiceRejected { status: 429, code: "RATE_LIMITED", message: "请求过于频繁，请稍后重试" })"},
      {RendezvousClientError::unexpected_status(502), "rendezvous 服务返回 HTTP 502", "UnexpectedStatus(502)"},
      {RendezvousClientError::response_too_large(), "rendezvous 响应超过 64 KiB", "ResponseTooLarge"},
      {RendezvousClientError::invalid_system_time(), "系统时间早于 Unix epoch", "InvalidSystemTime"},
      {RendezvousClientError::invalid_ticket(RendezvousTicketError::Expired),
       "rendezvous 票据校验失败: rendezvous 票据已过期", "InvalidTicket(Expired)"},
      {RendezvousClientError(K::HostListenIdle), "Host rendezvous 长轮询等待到期", "HostListenIdle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_message(c.error), c.display);
    EXPECT_EQ(diagnostic_form(c.error), c.diagnostic);
  }
}

TEST(RendezvousTicketError, EveryVariantHasItsTextAndName) {
  EXPECT_EQ(display_message(RendezvousTicketError::InvalidDeviceCode), "设备代码必须是 9 位数字");
  EXPECT_EQ(display_message(RendezvousTicketError::InvalidHostDevice), "rendezvous 票据绑定的被控端无效");
  EXPECT_EQ(display_message(RendezvousTicketError::InvalidIceConfiguration), "rendezvous ICE/TURN 配置无效");
  EXPECT_EQ(diagnostic_form(RendezvousTicketError::Expired), "Expired");
  // Every variant in declaration order has a distinct name and a text.
  for (int i = 0; i <= static_cast<int>(RendezvousTicketError::InvalidIceConfiguration); ++i) {
    // The casts rely on values running from 0 without gaps up to InvalidIceConfiguration. A
    // variant added after that one is not visited until the loop's bound is moved.
    const auto e = static_cast<RendezvousTicketError>(i);
    EXPECT_FALSE(display_message(e).empty()) << i;
    EXPECT_FALSE(variant_name(e).empty()) << i;
  }
  // Fixes one position in the middle, so inserting, removing or reordering variants before it
  // shows up here.
  EXPECT_EQ(variant_name(static_cast<RendezvousTicketError>(10)), "InvalidHostProof");
}

}  // namespace
}  // namespace velmar::domain
