// The DTLS keys and certificates of the peer connections: a fresh key (P-256) and self-signed
// certificate as the PEM text (certificate and private key) that the DTLS elements take; the
// stack's start-up, which makes the first one ahead; each connection's own, given to its DTLS
// elements; and the check that a connection runs with the certificates its descriptions name.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "remote_control/transport/dtls_fingerprint.hpp"
#include "remote_control/transport/peer_transport_internal.hpp"
#include "remote_control/transport/sctp/sctp_elements.hpp"

namespace velmar::remote_control {

std::string generate_dtls_certificate_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return {};
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return {};
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return {};
  X509_set_version(cert.get(), 2);
  // Valid from a day back (clocks differ) for thirty days: a connection never lives that long.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane"), -1, -1, 0);
  if (X509_set_issuer_name(cert.get(), name) != 1) return {};
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return {};
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out) return {};
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return {};
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  if (size <= 0 || data == nullptr) return {};
  std::string pem(data, static_cast<std::size_t>(size));
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return pem;
}

// ---------------------------------------------------------------- stack start-up

namespace {

struct StackState {
  std::once_flag once;
  support::Watch<std::optional<std::expected<void, std::string>>> ready{std::nullopt};
  std::thread warmer;
};

StackState& stack_state() {
  static StackState* s = new StackState();  // lives to the end of the process, like GStreamer
  return *s;
}

// A DTLS key and certificate (as PEM) of their own; empty when none can be made.
std::string new_certificate_pem() { return generate_dtls_certificate_pem(); }

// One made ahead, so that the first session does not wait for its key.
std::mutex spare_certificate_mutex;
std::string spare_certificate;

}  // namespace

namespace peer_internal {

std::string take_certificate_pem() {
  {
    std::lock_guard lock(spare_certificate_mutex);
    if (!spare_certificate.empty()) return std::exchange(spare_certificate, std::string());
  }
  return new_certificate_pem();
}

}  // namespace peer_internal

namespace {

std::expected<void, std::string> init_gstreamer_and_key() {
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    gst::ErrorPtr e(raw);
    return std::unexpected("GStreamer 初始化失败: " + gst::error_text(raw, "?"));
  }
  // The data channels' SCTP elements are ours, in place of the stack's (before any connection).
  if (auto r = sctp::register_elements(); !r) {
    peer_internal::log()->error("{}", r.error());
    return std::unexpected(r.error());
  }
  for (const char* name : {"webrtcbin", "appsrc", "appsink", "nicesrc", "dtlsdec", "sctpenc", "rtpbin"}) {
    gst::ObjectPtr<GstElementFactory> f(gst_element_factory_find(name));
    if (!f) return std::unexpected(std::string("缺少 GStreamer 元件 ") + name);
  }
  // Loads the DTLS elements, whose certificate type every connection makes its own from.
  gst::ElementPtr dtls(gst_element_factory_make("dtlsdec", nullptr));
  if (!dtls) return std::unexpected(std::string("无法创建 dtlsdec"));
  gst_object_ref_sink(dtls.get());
  gst::GCharsPtr pem;
  {
    gchar* p = nullptr;
    g_object_get(dtls.get(), "pem", &p, nullptr);
    pem.reset(p);
  }
  auto first = new_certificate_pem();
  std::lock_guard lock(spare_certificate_mutex);
  spare_certificate = std::move(first);
  return {};
}

}  // namespace

support::Awaitable<std::expected<void, TransportError>> prepare_peer_transport_stack() {
  auto& st = stack_state();
  std::call_once(st.once, [&st] {
    st.warmer = std::thread([&st] { st.ready.set(init_gstreamer_and_key()); });
    st.warmer.detach();
  });
  auto r = co_await st.ready.wait_for([](const auto& v) { return v.has_value(); });
  if (!*r) co_return std::unexpected(TransportError::web_rtc(r->error()));
  co_return std::expected<void, TransportError>{};
}

// ---------------------------------------------------------------- the connection's certificate

namespace peer_internal {

// A key and certificate of their own for every DTLS element of the connection: the stack would
// otherwise give every connection of the process the same one, and the handshake's binding to
// the connection could then be replayed on another. The decoder is added to the pipeline before
// its encoder leaves NULL and takes the decoder's DTLS connection, so setting the key here makes
// the connection that both use anew with it (the decoder already has its connection id).
void fresh_dtls_certificates(GstElement* pipeline, std::string pem) {
  auto* owned = new std::string(std::move(pem));
  g_signal_connect_data(
      pipeline, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer data) {
        GstElementFactory* f = gst_element_get_factory(e);
        if (!f || g_strcmp0(GST_OBJECT_NAME(f), "dtlsdec") != 0) return;
        g_object_set(e, "pem", static_cast<std::string*>(data)->c_str(), nullptr);
      }),
      owned,
      +[](gpointer data, GClosure*) {
        auto* text = static_cast<std::string*>(data);
        sodium_memzero(text->data(), text->size());  // it holds the private key
        delete text;
      },
      GConnectFlags(0));
}

}  // namespace peer_internal

namespace {

std::mutex used_fingerprints_mutex;
std::vector<CertificateFingerprint> used_fingerprints;  // local certificates of this process's connections

// The DTLS transport that the data channels (and, bundled, every stream) run on.
gst::ObjectPtr<GstWebRTCDTLSTransport> bundle_dtls_transport(GstElement* webrtc) {
  gst::ObjectPtr<GstWebRTCSCTPTransport> sctp;
  {
    GstWebRTCSCTPTransport* raw = nullptr;
    g_object_get(webrtc, "sctp-transport", &raw, nullptr);
    sctp.reset(raw);
  }
  if (!sctp) return nullptr;
  GstWebRTCDTLSTransport* raw = nullptr;
  g_object_get(sctp.get(), "transport", &raw, nullptr);
  return gst::ObjectPtr<GstWebRTCDTLSTransport>(raw);
}

std::optional<CertificateFingerprint> certificate_property_sha256(GstWebRTCDTLSTransport* dtls, const char* name) {
  gchar* raw = nullptr;
  g_object_get(dtls, name, &raw, nullptr);
  gst::GCharsPtr pem(raw);
  if (!pem) return std::nullopt;
  auto digest = pem_certificate_sha256(pem.get());
  sodium_memzero(pem.get(), std::strlen(pem.get()));  // our own holds the private key too
  return digest;
}

// Whether every transceiver's sender and receiver run on `bound` (one without a transport
// carries nothing).
bool transceivers_on(GstElement* webrtc, GstWebRTCDTLSTransport* bound) {
  GArray* raw = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &raw);
  if (!raw) return true;
  std::unique_ptr<GArray, decltype(&g_array_unref)> transceivers(raw, g_array_unref);
  const auto on_bound = [bound](gpointer end) {
    if (!end) return true;
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(end, "transport", &transport, nullptr);
    gst::ObjectPtr<GstWebRTCDTLSTransport> owned(transport);
    return !owned || owned.get() == bound;
  };
  for (guint i = 0; i < transceivers->len; ++i) {
    auto* transceiver = g_array_index(transceivers.get(), GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    GstWebRTCRTPReceiver* receiver = nullptr;
    g_object_get(transceiver, "sender", &sender, "receiver", &receiver, nullptr);
    gst::ObjectPtr<GstWebRTCRTPSender> owned_sender(sender);
    gst::ObjectPtr<GstWebRTCRTPReceiver> owned_receiver(receiver);
    if (!on_bound(sender) || !on_bound(receiver)) return false;
  }
  return true;
}

}  // namespace

std::expected<DtlsFingerprints, TransportError> PeerTransport::dtls_fingerprints() const {
  auto& shared = *impl_->shared;
  DtlsFingerprints out;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.local_fingerprint || !shared.remote_fingerprint)
      return std::unexpected(TransportError::web_rtc("会话描述缺少 DTLS 证书指纹"));
    out.local = *shared.local_fingerprint;
    out.remote = *shared.remote_fingerprint;
  }
  // The stack takes any certificate the peer shows: what the descriptions name binds nothing
  // unless the DTLS connection really runs with those two certificates. A relay that passes both
  // descriptions on untouched but ends DTLS itself is caught here.
  auto dtls = bundle_dtls_transport(impl_->webrtc.get());
  if (!dtls) return std::unexpected(TransportError::web_rtc("没有 DTLS 连接"));
  const auto local = certificate_property_sha256(dtls.get(), "certificate");
  const auto remote = certificate_property_sha256(dtls.get(), "remote-certificate");
  if (!local || *local != out.local) return std::unexpected(TransportError::web_rtc("本端 DTLS 证书与会话描述不符"));
  if (!remote || *remote != out.remote) return std::unexpected(TransportError::web_rtc("对端 DTLS 证书与会话描述不符"));
  // The video runs over the same connection, or it runs over one nobody checked.
  if (!transceivers_on(impl_->webrtc.get(), dtls.get()))
    return std::unexpected(TransportError::web_rtc("视频传输不在握手绑定的 DTLS 连接上"));
  std::lock_guard lock(used_fingerprints_mutex);
  std::lock_guard own_lock(shared.mutex);
  if (!shared.fingerprint_registered) {
    if (std::find(used_fingerprints.begin(), used_fingerprints.end(), out.local) != used_fingerprints.end())
      return std::unexpected(TransportError::web_rtc("本端 DTLS 证书已被其他连接使用"));
    used_fingerprints.push_back(out.local);
    shared.fingerprint_registered = true;
  }
  return out;
}

}  // namespace velmar::remote_control
