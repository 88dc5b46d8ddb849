/*
 * Pairs C release functions with std::unique_ptr through stateless deleters, so that an early
 * return or an exception still releases what was obtained. A handle takes over one reference or
 * allocation and adds none: a borrowed pointer must be referenced or copied before it goes in.
 * Results that C calls write through out-parameters are received in a raw pointer and then moved
 * into a handle, while release() passes ownership on to a call that takes it.
 */
#pragma once
// Owning handles of GStreamer and GLib objects, for the transport's own files only: nothing
// outside src/remote_control/transport/ includes this header.

#define GST_USE_UNSTABLE_API 1
#include <memory>
#include <string>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace velmar::remote_control::gst {

struct UnrefObject {
  void operator()(gpointer p) const noexcept {
    if (p) gst_object_unref(p);
  }
};
// A floating reference has to be sunk first, as with gst_object_ref_sink for the pipeline;
// otherwise the first owner to sink it takes the reference this handle counts on.
template <typename T>
using ObjectPtr = std::unique_ptr<T, UnrefObject>;
using ElementPtr = ObjectPtr<GstElement>;
using PadPtr = ObjectPtr<GstPad>;

// For plain GObjects, which need not derive from GstObject.
struct UnrefGObject {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, UnrefGObject>;

struct UnrefCaps {
  void operator()(GstCaps* c) const noexcept {
    if (c) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, UnrefCaps>;

struct UnrefBuffer {
  void operator()(GstBuffer* b) const noexcept {
    if (b) gst_buffer_unref(b);
  }
};
using BufferPtr = std::unique_ptr<GstBuffer, UnrefBuffer>;

struct UnrefEvent {
  void operator()(GstEvent* e) const noexcept {
    if (e) gst_event_unref(e);
  }
};
using EventPtr = std::unique_ptr<GstEvent, UnrefEvent>;

struct UnrefPromise {
  void operator()(GstPromise* p) const noexcept {
    if (p) gst_promise_unref(p);
  }
};
using PromisePtr = std::unique_ptr<GstPromise, UnrefPromise>;

// Fits only a structure that nothing else owns. A promise's reply belongs to the promise, so
// make_promise copies it before wrapping it.
struct FreeStructure {
  void operator()(GstStructure* s) const noexcept {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, FreeStructure>;

// Frees the SDP message inside as well, so desc->sdp must never go into an SdpPtr too; set_remote
// releases its SdpPtr when it builds the description.
struct FreeDescription {
  void operator()(GstWebRTCSessionDescription* d) const noexcept {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, FreeDescription>;

struct FreeSdp {
  void operator()(GstSDPMessage* m) const noexcept {
    if (m) gst_sdp_message_free(m);
  }
};
using SdpPtr = std::unique_ptr<GstSDPMessage, FreeSdp>;

struct FreeError {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, FreeError>;

struct FreeGChars {
  // No null check is needed, since g_free accepts null.
  void operator()(gchar* s) const noexcept { g_free(s); }
};
using GCharsPtr = std::unique_ptr<gchar, FreeGChars>;

struct UnrefBytes {
  void operator()(GBytes* b) const noexcept {
    if (b) g_bytes_unref(b);
  }
};
using BytesPtr = std::unique_ptr<GBytes, UnrefBytes>;

struct UnrefSample {
  void operator()(GstSample* s) const noexcept {
    if (s) gst_sample_unref(s);
  }
};
using SamplePtr = std::unique_ptr<GstSample, UnrefSample>;

struct FreeCandidateStats {
  void operator()(GstWebRTCICECandidateStats* s) const noexcept {
    if (s) gst_webrtc_ice_candidate_stats_free(s);
  }
};
using CandidateStatsPtr = std::unique_ptr<GstWebRTCICECandidateStats, FreeCandidateStats>;

// A GLib string taken over (nullptr gives an empty text).
inline std::string take_string(gchar* s) {
  // Owned before the copy, so the text is freed even if building the std::string throws.
  GCharsPtr owned(s);
  return s ? std::string(s) : std::string();
}

// Only reads the error; the caller still has to free it. The fallback must not be null, as it is
// used when the error or its message is missing.
inline std::string error_text(const GError* e, const char* fallback) {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

}  // namespace velmar::remote_control::gst
