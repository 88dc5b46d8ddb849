/*
 * Runs a rendezvous server on its own runtime for the lifetime of one object and builds the
 * request bodies that tests send to it. The constructor binds first, since the chosen port may go
 * into the ticket endpoint, and then starts serving; the destructor stops the task before the
 * runtime. TestHost signs a listen request, and listen_json() turns it into the text that is sent.
 */
#include "testing/test_server.hpp"

#include <stdexcept>

#include "domain/device_code.hpp"
#include "remote_control/identity/device_identity.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "support/json.hpp"

namespace velmar::rendezvous_server::testing {

namespace rc = remote_control;

TestServer::TestServer(TestServerOptions options) {
  auto acceptor = bind_loopback_listener(runtime_.executor());
  if (!acceptor) throw std::runtime_error(display_message(acceptor.error()));
  // The port has to be read here, because the acceptor is moved into the serving task below.
  port_ = acceptor->local_endpoint().port();
  const std::string endpoint =
      "ws://127.0.0.1:" + std::to_string(options.signaling_on_own_port ? port_ : 9) + "/v1/signaling/ws";
  auto config = RendezvousServerConfig::make(endpoint, {}, std::chrono::seconds(120), options.listen_wait);
  if (!config) throw std::runtime_error(display_message(config.error()));
  RouterOptions ro;
  // The router gets a pointer to the member clock, so time set through clock() is what the server
  // sees. clock_ is declared before the runtime and the task and so outlives them.
  ro.wall_clock = &clock_;
  ro.signaling = options.signaling;
  router_ = build_rendezvous_router(std::move(*config), ro);
  task_ = support::spawn(runtime_.executor(), serve_router(std::move(*acceptor), router_, options.limits));
}

TestServer::~TestServer() {
  // The task gets up to five seconds to end. The runtime must still be running for this wait, so
  // it is shut down only afterwards.
  runtime_.block_on(task_.shutdown(std::chrono::seconds(5)));
  runtime_.shutdown();
}

namespace {
domain::DeviceSigningKey key_of(std::uint8_t seed_byte) {
  std::vector<std::uint8_t> seed(32, seed_byte);
  return std::move(domain::DeviceSigningKey::from_seed(seed).value());
}
}  // namespace

TestHost::TestHost(std::uint8_t seed_byte, std::string display_name, std::string platform)
    : key_(key_of(seed_byte)), display_name_(std::move(display_name)), platform_(std::move(platform)) {}

// Derived from the device id, so the same seed byte gives the same code in each test.
std::string TestHost::device_code() const { return domain::derive_device_code(device_id()).value(); }

HostListenRequestPayload TestHost::signed_request(std::uint64_t issued_at) const {
  HostListenRequestPayload r;
  r.host_device_id = device_id();
  r.host_public_key = public_key();
  r.host_display_name = display_name_;
  r.host_platform = platform_;
  r.issued_at = issued_at;
  r.protocol_version = 1;
  // The proof is built from the request's own fields, so it matches what is sent. Changing one of
  // them afterwards leaves a signature over the old values.
  const auto proof = rc::host_listen_proof_payload(
      {r.host_device_id, r.host_public_key, r.host_display_name, r.host_platform, issued_at});
  r.signature = domain::sign_device_message(key_, domain::DeviceSignaturePurpose::IdentityProof, proof).value();
  return r;
}

std::string TestHost::listen_body(std::uint64_t issued_at, int protocol_version) const {
  auto r = signed_request(issued_at);
  auto j = support::parse_json_strict(listen_json(r)).value();
  // The version is replaced after signing, and the signature stays as it was made for version 1.
  j["protocolVersion"] = protocol_version;
  return j.dump();
}

// Writes the fields as they are, without checks, so a test can alter a signed request and send the
// result.
std::string listen_json(const HostListenRequestPayload& r) {
  support::Json j = support::Json::object();
  j["protocolVersion"] = r.protocol_version;
  j["hostDeviceId"] = r.host_device_id;
  j["hostPublicKey"] = r.host_public_key;
  j["hostDisplayName"] = r.host_display_name;
  j["hostPlatform"] = r.host_platform;
  j["issuedAt"] = r.issued_at;
  j["signature"] = r.signature;
  return j.dump();
}

// Mode and capabilities are plain strings and not validated here, so a test can also send values
// the server does not know.
std::string resolve_body(const std::string& device_code, const std::string& mode,
                         const std::vector<std::string>& capabilities, const std::string& controller,
                         int protocol_version) {
  support::Json j = support::Json::object();
  j["deviceCode"] = device_code;
  j["controllerDeviceId"] = controller;
  j["mode"] = mode;
  j["requestedCapabilities"] = capabilities;
  j["protocolVersion"] = protocol_version;
  return j.dump();
}

}  // namespace velmar::rendezvous_server::testing
