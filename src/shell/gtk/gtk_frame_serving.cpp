// The session windows' frame serving: the page polls its session's pictures through the page
// scheme, a poll that finds nothing newer is held until a picture is announced (or its time is
// up), and the store is read off the GTK thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/frame_scheme.hpp"
#include "shell/gtk/gtk_desktop_shell.hpp"
#include "shell/web_assets.hpp"
#include "support/async.hpp"

namespace velmar::shell::gtk {

namespace {

const std::string kFrameType = "application/octet-stream";

// The bytes of `body` as they are, freed with the last reference: a frame answer is not copied
// again on the GTK thread, whose heap would otherwise be cut up by a buffer of each frame's size
// several times a second for the whole session.
GBytes* bytes_of(std::vector<std::uint8_t> body) {
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

}  // namespace

// Frames go only to our own page in a session window; the store is read off the GTK thread and
// the answer finished back on it. An empty body means "nothing newer".
void GtkShell::serve_frame(WebKitURISchemeRequest* request, const std::string& uri) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const Window* caller = nullptr;
  for (const auto& [label, w] : windows_)
    if (view != nullptr && w->view == view) caller = w.get();
  const char* page_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  std::optional<std::string_view> after;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* header =
      headers != nullptr ? soup_message_headers_get_one(headers, kAfterSequenceHeader.data()) : nullptr;
  if (header != nullptr) after = header;
  auto wanted = parse_frame_uri(uri, after);
  if (caller == nullptr || !is_session_window_label(caller->label) || page_uri == nullptr ||
      !is_own_page_uri(page_uri) || is_frame_uri(page_uri) || !wanted) {
    finish_request(request, 403, kFrameType, "", true);
    return;
  }
  auto state = managed_state();
  if (!state) {
    finish_request(request, 200, kFrameType, "", true);
    return;
  }
  // Nothing newer (every poll of a still picture): held until a picture is announced, without a
  // trip to the blocking pool.
  g_object_ref(request);
  if (!state->controller_frame_may_be_newer(wanted->after_sequence)) {
    hold_frame(request, std::move(*wanted), support::SteadyClock::now() + options_.frame_hold);
    return;
  }
  answer_frame(request, std::move(state), std::move(*wanted), std::nullopt);
}

void GtkShell::answer_frame(WebKitURISchemeRequest* request, std::shared_ptr<services::ManagedState> state,
                            FrameRequest wanted, std::optional<support::SteadyClock::time_point> held_until) {
  boost::asio::post(options_.runtime->blocking_pool(), [this, request, state = std::move(state),
                                                        wanted = std::move(wanted), held_until,
                                                        alive = std::weak_ptr<int>(alive_), queue = queue_]() mutable {
    auto record = state->controller_frame_record(wanted.session_id, wanted.after_sequence);
    std::shared_ptr<GBytes> body(bytes_of(record ? std::move(*record) : std::vector<std::uint8_t>{}), g_bytes_unref);
    const bool again = !record && held_until;
    run_on_main(queue, [this, request, body, alive, again, held_until, wanted = std::move(wanted)]() mutable {
      if (!alive.lock()) {
        g_object_unref(request);
      } else if (again && support::SteadyClock::now() < *held_until) {
        hold_frame(request, std::move(wanted), *held_until);  // another session's picture woke it
      } else {
        finish_request(request, 200, kFrameType, g_bytes_ref(body.get()), true);
        g_object_unref(request);
      }
    });
  });
}

void GtkShell::hold_frame(WebKitURISchemeRequest* request, FrameRequest wanted,
                          support::SteadyClock::time_point until) {
  auto held = std::make_unique<HeldFrame>(HeldFrame{request, std::move(wanted), until, 0});
  struct Timeout {
    GtkShell* shell;
    HeldFrame* held;
  };
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - support::SteadyClock::now());
  held->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)),
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timeout*>(p);
        auto& list = t->shell->held_frames_;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& h) { return h.get() == t->held; });
        if (it != list.end()) {
          finish_request((*it)->request, 200, kFrameType, "", true);
          g_object_unref((*it)->request);
          list.erase(it);
        }
        return G_SOURCE_REMOVE;
      },
      new Timeout{this, held.get()}, [](gpointer p) { delete static_cast<Timeout*>(p); });
  held_frames_.push_back(std::move(held));
}

// A picture was announced (answer_all false): the polls it may be newer for are looked at again,
// the others wait on. At the shell's end (answer_all true) every poll gets its empty answer.
void GtkShell::release_held_frames(bool answer_all) {
  if (held_frames_.empty()) return;
  auto state = managed_state();
  std::vector<std::unique_ptr<HeldFrame>> waiting;
  for (auto& held : held_frames_) {
    if (!answer_all && state && !state->controller_frame_may_be_newer(held->wanted.after_sequence)) {
      waiting.push_back(std::move(held));
      continue;
    }
    g_source_remove(held->timer);
    if (answer_all || !state) {
      finish_request(held->request, 200, kFrameType, "", true);
      g_object_unref(held->request);
    } else {
      answer_frame(held->request, state, std::move(held->wanted), held->until);
    }
  }
  held_frames_ = std::move(waiting);
}

}  // namespace velmar::shell::gtk
