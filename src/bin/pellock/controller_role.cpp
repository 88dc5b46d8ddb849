/*
 * Runs the controller end of a checker session: it resolves a device code into a ticket, connects
 * signaling with it, takes the data channels, completes the handshake and then checks that video
 * really arrives. Each step uses what the earlier ones produced, and the first failure ends the
 * coroutine with its error. The signaling client stays in the frame of the main coroutine and is
 * lent to the video half by pointer. Two marker files named after the session carry the rest: the
 * host's frame size comes in, and the news that frames were presented goes back.
 */
#include <limits>

#include "bin/pellock/credentials.hpp"
#include "bin/pellock/roles.hpp"
#include "bin/pellock/session_ready.hpp"
#include "bin/pellock/video_markers.hpp"
#include "domain/device_code.hpp"
#include "remote_control/handshake/controller_handshake.hpp"
#include "remote_control/rendezvous/rendezvous_client.hpp"
#include "remote_control/signaling/signaling_client.hpp"
#include "remote_control/video/controller_video_runtime.hpp"
#include "rendezvous_server/resolve.hpp"
#include "services/session_binding.hpp"
#include "support/log.hpp"

namespace velmar::pellock {

namespace rc = remote_control;
using namespace std::chrono_literals;

namespace {

// A plain number because the URL parser and the HTTP client builder take seconds as such. It
// bounds one request, while the limits below are durations for whole steps.
constexpr auto kControllerRequestLimitSeconds = 10;
constexpr auto kResolveLimit = 20s;
constexpr auto kConnectLimit = 20s;
constexpr auto kDataChannelLimit = 20s;
// Five seconds longer than the inner limit given to the handshake itself, so the handshake can end
// with its own typed error before the outer wait reports a bare timeout.
constexpr auto kHandshakeLimit = 25s;
constexpr auto kHandshakeInnerLimit = 20s;
constexpr auto kVideoTrackLimit = 20s;
constexpr auto kDimensionsLimit = 20s;
constexpr auto kPresentedFramesLimit = 20s;
// Compared with a strict "greater than", so the fifth presented frame is the earliest that lets
// the check go on.
constexpr std::uint64_t kFramesBeforeReadBack = 4;

auto log() { return support::logger("pellock::controller"); }

template <typename E>
CheckerError typed(const E& e) {
  return CheckerError::typed(e);
}

// Accepts 1 to 256 bytes from '!' to '~'. Spaces and control characters fail, and so do bytes from
// 0x80 up: they are negative where char is signed and above '~' where it is not.
bool is_device_id_text(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace

// "1280 720": two unsigned decimal words separated by white space, neither 0.
CheckerResult<VideoSize> parse_video_dimensions(std::string_view text) {
  // The words are views into `text`, so nothing is copied and they hold only as long as the
  // caller's buffer does.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && white(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !white(text[j])) ++j;
    // Trailing white space brings i to the end with j equal to i; without this test "1280 720\n"
    // would gain an empty third word and be refused.
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  // The order of the checks decides which error is seen: "" lacks a width, "1280" lacks a height,
  // and "x" reports the number error before the missing height is noticed. "0 720" and "1280 720
  // 1" parse as numbers first and then fail as invalid dimensions.
  if (words.empty()) return std::unexpected(CheckerError::message("stage=video_width_missing"));
  auto width = parse_u32(words[0]);
  if (!width) return std::unexpected(width.error());
  if (words.size() < 2) return std::unexpected(CheckerError::message("stage=video_height_missing"));
  auto height = parse_u32(words[1]);
  if (!height) return std::unexpected(height.error());
  if (*width == 0 || *height == 0 || words.size() > 2)
    return std::unexpected(CheckerError::message("stage=video_dimensions_invalid"));
  return VideoSize{*width, *height};
}

// Proves that a frame went through the store and not just through the presenter: the newest record
// must carry a trailer with a non-zero sequence, exactly the expected size and at least one byte
// of pixels.
CheckerResult<StoredFrameReadBack> read_back_stored_frame(rc::VideoFrameStore& store, std::string_view session_id,
                                                          std::uint32_t width, std::uint32_t height) {
  // The raw form: the stored BGRA rows, so that the pixel count is the picture's own.
  auto record = store.latest_raw_video_record(session_id, 0);
  if (!record) {
    // The raw read cannot tell a broken store from an empty one; the record read can.
    if (auto probe = store.latest_video_record(session_id, std::numeric_limits<std::uint64_t>::max()); !probe)
      return std::unexpected(
          CheckerError::message("stage=controller_video_frame_store_read error=" + display_message(probe.error())));
    return std::unexpected(CheckerError::message("stage=controller_video_frame_store_empty"));
  }
  auto trailer = rc::read_video_frame_trailer(*record);
  if (!trailer) return std::unexpected(CheckerError::message("stage=controller_video_frame_store_bad_trailer"));
  // The subtraction is unsigned and would wrap to a huge count on a record shorter than a trailer,
  // so it has to stay behind the trailer check. A tightly packed 1280x720 BGRA picture leaves 1280
  // * 720 * 4 = 3686400 bytes.
  const std::size_t payload = record->size() - rc::kVideoFrameTrailerSize;
  if (trailer->sequence == 0 || trailer->width != width || payload == 0 || trailer->height != height)
    return std::unexpected(CheckerError::message("stage=controller_video_frame_store_invalid"));
  return StoredFrameReadBack{trailer->sequence, payload};
}

namespace {

// Consumes runtime events until enough frames were presented; lower counts and other kinds of
// event are passed over. It has no limit of its own, so the caller wraps it in a timeout and must
// keep the runtime alive meanwhile.
support::Awaitable<CheckerResult<rc::ControllerVideoFramePresented>> wait_presented_frames(
    rc::ControllerVideoRuntime* video) {
  for (;;) {
    auto event = co_await video->next_controller_video_event();
    // An empty event means the stream has ended and counts as a stop. It must be tested first,
    // because the later checks dereference the event.
    if (!event || std::holds_alternative<rc::ControllerVideoStopped>(*event))
      co_return std::unexpected(CheckerError::message("stage=controller_video_stopped_before_continuous_frames"));
    if (auto* failed = std::get_if<rc::ControllerVideoFailed>(&*event))
      co_return std::unexpected(CheckerError::message(
          "stage=controller_video_failed video_stage=" + std::string(rc::stage_name(failed->stage)) +
          " error=" + failed->message));
    if (auto* presented = std::get_if<rc::ControllerVideoFramePresented>(&*event);
        presented && presented->presented_frames > kFramesBeforeReadBack)
      co_return *presented;
  }
}

// Second half of the controller run: decode the host's video, read a stored frame back, tell
// the host. A runtime still held on a failure is dropped unjoined.
support::Awaitable<CheckerResult<>> run_controller_video_check(support::Runtime* runtime, std::string session_id,
                                                               rc::SignalingClient* client) {
  // The result has two layers: an empty outer value means the time ran out, and an inner error is
  // the operation's own. Both must be checked before the double dereference reaches the value; the
  // other timed waits here follow the same pattern.
  auto track = co_await support::with_timeout(kVideoTrackLimit, client->wait_remote_video_track());
  if (!track) co_return std::unexpected(CheckerError::message("stage=controller_video_track_timeout"));
  if (!*track) co_return std::unexpected(typed(track->error()));
  std::shared_ptr<rc::TrackUpdateWatch> track_updates = std::move(**track);

  auto dimensions_path = video_dimensions_marker_path(session_id);
  if (!dimensions_path) co_return std::unexpected(dimensions_path.error());
  // The host writes this marker after its first sent frame, so the wait also covers the host's
  // capture and encoder start. The limit goes into the call itself, hence no timeout wrapper.
  auto text = co_await wait_video_marker(*dimensions_path, kDimensionsLimit);
  if (!text) co_return std::unexpected(text.error());
  auto size = parse_video_dimensions(*text);
  if (!size) co_return std::unexpected(size.error());

  // Shared between the frame sink and this coroutine, which reads the same store back further
  // down.
  auto store = std::make_shared<rc::VideoFrameStore>();
  rc::ControllerVideoInputs inputs;
  inputs.config.width = size->width;
  inputs.config.height = size->height;
  inputs.config.frame_rate = 30;
  inputs.config.presentation_frame_rate = std::nullopt;
  inputs.config.rtp_max_delay = 2s;
  inputs.config.rtp_max_late_packets = 2048;
  inputs.sink = check_controller_frames(session_id, store);
  inputs.track_updates = std::move(track_updates);
  inputs.media_stall_notices = client->media_stall_sender();
  auto started = rc::start_controller_video_runtime(*runtime, std::move(inputs));
  if (!started) co_return std::unexpected(typed(started.error()));
  // Held in an optional so that the runtime can be destroyed at a chosen point, before the
  // coroutine's frame goes away.
  std::optional<rc::ControllerVideoRuntime> video(std::move(*started));

  auto waited = co_await support::with_timeout(kPresentedFramesLimit, wait_presented_frames(&*video));
  if (!waited) co_return std::unexpected(CheckerError::message("stage=controller_video_continuous_frames_timeout"));
  if (!*waited) co_return std::unexpected(waited->error());
  const rc::ControllerVideoFramePresented presented = **waited;
  // A picture whose bytes are all zero fails the check, even though it was decoded and presented
  // on time.
  if (presented.nonzero_bgra_bytes == 0)
    co_return std::unexpected(CheckerError::message("stage=controller_video_blank_frame"));

  // The runtime is still running, so the newest stored frame may be later than the presented one.
  // That is why sizes are compared and not frame numbers.
  auto read_back = read_back_stored_frame(*store, session_id, presented.width, presented.height);
  if (!read_back) co_return std::unexpected(read_back.error());

  auto presented_path = video_presented_marker_path(session_id);
  if (!presented_path) co_return std::unexpected(presented_path.error());
  // The host waits for this file and then stops its own video, so it may be written only once the
  // blank-frame check and the read-back have passed.
  if (auto w = write_marker_file(*presented_path, "presented"); !w) co_return w;
  auto printed =
      print_stage("controller_video_continuous_frames frame_index=" + std::to_string(presented.presented_frames) +
                  " width=" + std::to_string(presented.width) + " height=" + std::to_string(presented.height) +
                  " nonzero=" + std::to_string(presented.nonzero_bgra_bytes) +
                  " frame_store_sequence=" + std::to_string(read_back->sequence) +
                  " frame_store_pixels=" + std::to_string(read_back->pixel_bytes));
  if (!printed) co_return printed;

  auto stopped = co_await video->stop_controller_video_runtime();
  // The handle is released before the stop result is looked at, so it is gone on success and on
  // failure alike.
  video.reset();
  if (!stopped) co_return std::unexpected(typed(stopped.error()));
  co_return CheckerResult<>{};
}

}  // namespace

// The strings are taken by value because the coroutine keeps using them after it suspends;
// `runtime` is a reference and must outlive the run. Success is returned only after the PASS line
// was printed.
support::Awaitable<CheckerResult<>> run_checker_controller(support::Runtime& runtime, std::string endpoint,
                                                           std::string device_code, CheckerAuthMode mode) {
  const auto fault = co_await checker_role_fault("controller", mode);
  if (!fault) co_return fault;
  if (auto p = print_stage("controller_resolve_start"); !p) co_return p;

  auto identity = generate_checker_identity();
  if (!identity) co_return std::unexpected(identity.error());
  const std::string device_id = identity->device_id();

  // The path is appended as it stands, so an endpoint that ends in a slash would give "//v1".
  const std::string resolve_url = endpoint + "/v1/rendezvous/resolve";
  auto url = domain::parse_rendezvous_endpoint(resolve_url, kControllerRequestLimitSeconds, 0);
  if (!url) co_return std::unexpected(typed(url.error()));
  if (auto tls = rc::ensure_tls_crypto_provider(); !tls) co_return std::unexpected(typed(tls.error()));
  auto http = rc::build_rendezvous_http_client(kControllerRequestLimitSeconds, 0);
  if (!http) co_return std::unexpected(typed(http.error()));
  const rc::RendezvousClient rendezvous{std::move(*url), std::move(*http)};

  // Both the code and the device id are checked before a request is sent, so malformed input fails
  // locally with the matching ticket error.
  auto code = domain::normalize_device_code(device_code);
  if (!code) co_return std::unexpected(typed(domain::RendezvousTicketError::InvalidDeviceCode));
  if (!is_device_id_text(device_id))
    co_return std::unexpected(typed(domain::RendezvousTicketError::InvalidControllerDeviceId));

  rc::RendezvousResolveRequest request;
  request.device_code = *code;
  request.controller_device_id = device_id;
  request.mode = domain::RemoteMode::RequestControl;
  request.requested_capabilities = domain::default_capabilities(domain::RemoteMode::RequestControl, true);
  request.protocol_version = 1;
  // One limit covers all tries together: with 10 s for each request, two that run to their full
  // length already use up the 20 s.
  auto resolved =
      co_await support::with_timeout(kResolveLimit, rc::resolve_rendezvous_ticket_with_retry(rendezvous, request));
  if (!resolved) co_return std::unexpected(CheckerError::message("stage=controller_resolve_timeout"));
  if (!*resolved) co_return std::unexpected(typed(resolved->error()));
  rc::ValidatedRendezvousTicket ticket = std::move(**resolved);

  // The line shows the bind addresses this run really uses (loopback in the checker).
  rc::apply_bind_address_override(ticket.transport, support::process_environment());
  // The bearer token is not among the ticket fields put into this line.
  if (auto p = print_stage("controller_ticket session=" + ticket.session_id + " signaling=" +
                           ticket.signaling_endpoint + " transport=" + diagnostic_form(ticket.transport));
      !p)
    co_return p;
  if (auto p = print_stage("controller_signaling_connect_start"); !p) co_return p;
  auto connected = co_await support::with_timeout(
      kConnectLimit, rc::connect_signaling(rc::signaling_connect_options(ticket.signaling_endpoint, ticket.session_id,
                                                                         rc::SignalingRole::Controller,
                                                                         ticket.bearer_token, ticket.transport)));
  if (!connected) co_return std::unexpected(CheckerError::message("stage=controller_signaling_connect_timeout"));
  if (!*connected) co_return std::unexpected(typed(connected->error()));
  // The video half gets a pointer to this object, so it must stay in place until the closing call
  // at the end takes it over.
  rc::SignalingClient client = std::move(**connected);
  if (auto p = print_stage("controller_signaling_connected"); !p) co_return p;

  auto ready = co_await wait_for_session_ready(client);
  if (!ready) co_return ready;
  if (auto p = print_stage("controller_webrtc_ready"); !p) co_return p;

  auto channels = co_await support::with_timeout(kDataChannelLimit, client.take_data_channels());
  if (!channels) co_return std::unexpected(CheckerError::message("stage=controller_data_channels_timeout"));
  if (!*channels) co_return std::unexpected(typed(channels->error()));
  // Kept in this frame because the handshake works on the control channel by reference.
  rc::SessionDataChannels data = std::move(**channels);
  if (auto p = print_stage("controller_data_channels_ready"); !p) co_return p;

  // Uses the host's id from the ticket, not this side's own. The host passes its own device id to
  // the same function, so in permanent mode both ends derive the same key only if the two ids
  // agree.
  auto secret = checker_handshake_secret(mode, ticket.host_device_id);
  if (!secret) co_return std::unexpected(secret.error());
  auto host_key = domain::parse_device_public_key(ticket.host_public_key);
  if (!host_key) co_return std::unexpected(typed(host_key.error()));
  // The fields are filled by position, and the neighbouring device ids are easily swapped without
  // notice: this side's comes first, then the host's. The capabilities are those of the ticket,
  // not the requested ones, and the approval flag is true in manual mode only.
  rc::ControllerHandshakeConfig config{ticket.session_id,
                                       identity->clone(),
                                       device_id,
                                       ticket.host_device_id,
                                       std::move(*host_key),
                                       ticket.nonce.clone(),
                                       std::move(*secret),
                                       ticket.capabilities,
                                       domain::RemoteMode::RequestControl,
                                       mode == CheckerAuthMode::Manual,
                                       kHandshakeInnerLimit,
                                       rc::DtlsBinding{}};
  // False marks the controller side; the host passes true. The empty binding in the config must be
  // replaced before the config is moved into the handshake, and without a binding the run ends
  // before the handshake starts.
  auto binding = services::session_dtls_binding(client, false);
  if (!binding) co_return std::unexpected(CheckerError::message(binding.error()));
  config.dtls = *binding;
  if (auto p = print_stage("controller_handshake_start"); !p) co_return p;
  auto shaken =
      co_await support::with_timeout(kHandshakeLimit, rc::run_controller_handshake(std::move(config), *data.control));
  if (!shaken) co_return std::unexpected(CheckerError::message("stage=controller_handshake_timeout"));
  if (!*shaken) co_return std::unexpected(typed(shaken->error()));

  auto video = co_await run_controller_video_check(&runtime, ticket.session_id, &client);
  if (!video) co_return video;  // the client goes unclosed: "client_handle_dropped"
  if (auto p = print_stage("PASS mode=" + std::string(to_string(mode)) + " role=controller"); !p) co_return p;
  // Closing comes after the verdict was printed and has no say in the returned result. The client
  // is moved away here and must not be used afterwards.
  co_await close_signaling_after_verdict(std::move(client), log());
  co_return CheckerResult<>{};
}

}  // namespace velmar::pellock
