/*
 * Builds the device-trust errors that carry a value and turns errors of this type into text. A
 * named constructor stores the value beside the kind; the renderers then branch on the kind and
 * read back just the value that belongs to it. One renderer gives Chinese text for people, the
 * other a structured form for diagnostics, and both hand a wrapped error to that error's own
 * renderer.
 */
#include "domain/device_trust_error.hpp"

#include "support/diagnostic.hpp"

namespace velmar::domain {

// Like the other named constructors, this sets the one field that goes with its kind and leaves
// the rest at their defaults. Equality compares the unused fields too, so filling one of them
// would make otherwise identical errors differ.
DeviceTrustError DeviceTrustError::one_time_key_too_short(std::uint64_t minimum) {
  DeviceTrustError e(Kind::OneTimeKeyTooShort);
  e.minimum_ = minimum;
  return e;
}

DeviceTrustError DeviceTrustError::key_digester(std::string text) {
  DeviceTrustError e(Kind::KeyDigester);
  e.text_ = std::move(text);
  return e;
}

DeviceTrustError DeviceTrustError::device_key_protection(KeyProtectionError inner) {
  DeviceTrustError e(Kind::DeviceKeyProtection);
  e.protection_ = inner;
  return e;
}

DeviceTrustError DeviceTrustError::invalid_signing_key(DeviceSignatureError inner) {
  DeviceTrustError e(Kind::InvalidSigningKey);
  e.signature_ = inner;
  return e;
}

// The switch has no default label, so a compiler with switch warnings on can point out a kind that
// was added without a message. A minimum of 16 gives "一次性密钥至少需要 16 字节".
std::string display_message(const DeviceTrustError& e) {
  using K = DeviceTrustError::Kind;
  switch (e.kind()) {
    case K::EmptyDeviceId:
      return "设备 ID 不能为空";
    case K::EmptyPlatform:
      return "平台不能为空";
    case K::MissingViewCapability:
      return "授权能力必须包含 view_screen";
    case K::OneTimeKeyTooShort:
      return "一次性密钥至少需要 " + std::to_string(e.minimum()) + " 字节";
    case K::EmptyTicketBinding:
      return "票据绑定字段不能为空";
    case K::InvalidOneTimeKeyLifetime:
      return "一次性密钥有效期无效";
    case K::OneTimeKeyMissing:
      return "一次性密钥不存在";
    case K::OneTimeKeyStale:
      return "一次性密钥句柄已过期或被刷新";
    case K::OneTimeKeyBindingMismatch:
      return "一次性密钥不属于当前票据或会话";
    case K::OneTimeKeyExpired:
      return "一次性密钥已过期";
    case K::OneTimeKeyRejected:
      return "一次性密钥校验失败";
    case K::AuthorizationVersionOverflow:
      return "授权版本溢出";
    case K::InvalidAuthorizationVersion:
      return "授权版本必须大于零";
    case K::RevokedDeviceCapabilities:
      return "已撤销设备不能保留授权能力";
    case K::KeyDigester:
      return "密钥摘要器失败: " + e.text();
    // The type of the inner error selects the overload, here the one for KeyProtectionError, and
    // its message follows the prefix.
    case K::DeviceKeyProtection:
      return "设备私钥保护失败: " + display_message(e.protection_error());
    case K::InvalidSigningKey:
      return "设备签名密钥无效: " + display_message(e.signature_error());
    case K::InvalidIdentityTimestamps:
      return "设备身份创建/更新时间无效";
    case K::ProtectionVersionMismatch:
      return "设备身份保护格式版本不匹配";
  }
  // Reached only when the kind holds a value outside the enumerators, for example after a bad
  // cast.
  return "";
}

// Returns views of string literals, so the result stays valid after the error is gone.
std::string_view variant_name(DeviceTrustError::Kind kind) {
  using K = DeviceTrustError::Kind;
  switch (kind) {
    case K::EmptyDeviceId:
      return "EmptyDeviceId";
    case K::EmptyPlatform:
      return "EmptyPlatform";
    case K::MissingViewCapability:
      return "MissingViewCapability";
    case K::OneTimeKeyTooShort:
      return "OneTimeKeyTooShort";
    case K::EmptyTicketBinding:
      return "EmptyTicketBinding";
    case K::InvalidOneTimeKeyLifetime:
      return "InvalidOneTimeKeyLifetime";
    case K::OneTimeKeyMissing:
      return "OneTimeKeyMissing";
    case K::OneTimeKeyStale:
      return "OneTimeKeyStale";
    case K::OneTimeKeyBindingMismatch:
      return "OneTimeKeyBindingMismatch";
    case K::OneTimeKeyExpired:
      return "OneTimeKeyExpired";
    case K::OneTimeKeyRejected:
      return "OneTimeKeyRejected";
    case K::AuthorizationVersionOverflow:
      return "AuthorizationVersionOverflow";
    case K::InvalidAuthorizationVersion:
      return "InvalidAuthorizationVersion";
    case K::RevokedDeviceCapabilities:
      return "RevokedDeviceCapabilities";
    case K::KeyDigester:
      return "KeyDigester";
    case K::DeviceKeyProtection:
      return "DeviceKeyProtection";
    case K::InvalidSigningKey:
      return "InvalidSigningKey";
    case K::InvalidIdentityTimestamps:
      return "InvalidIdentityTimestamps";
    case K::ProtectionVersionMismatch:
      return "ProtectionVersionMismatch";
  }
  return "";
}

// Kinds with a value print it after the name; a wrapped error is rendered by its own
// diagnostic_form, so the innermost reason stays visible in the output.
std::string diagnostic_form(const DeviceTrustError& e) {
  using K = DeviceTrustError::Kind;
  const auto name = variant_name(e.kind());
  switch (e.kind()) {
    case K::OneTimeKeyTooShort:
      return support::diag_record(name, {{"minimum", support::diag_int(e.minimum())}});
    case K::KeyDigester:
      return support::diag_tuple(name, support::diag_text(e.text()));
    case K::DeviceKeyProtection:
      return support::diag_tuple(name, diagnostic_form(e.protection_error()));
    case K::InvalidSigningKey:
      return support::diag_tuple(name, diagnostic_form(e.signature_error()));
    // A new kind that carries a value needs its own case above; otherwise it lands here and its
    // value is silently left out.
    default:
      return std::string(name);
  }
}

}  // namespace velmar::domain
