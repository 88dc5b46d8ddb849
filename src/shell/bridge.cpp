/*
 * Builds the script that gives a page its window.__app, decodes the messages the page posts back,
 * formats the replies and holds events until the page is ready. A raw message passes the size,
 * JSON and token checks of parse_bridge_message before its kind is read. In the other direction
 * page_event makes the text form of an event, and PendingEvents decides whether it goes out now,
 * waits or is dropped. PendingEvents takes no lock, so calls on one object must not overlap.
 */
#include "shell/bridge.hpp"

#include <array>

#include "support/random.hpp"

namespace velmar::shell {
namespace {

// Without a message handler the script returns early and window.__app stays undefined. Each
// listen() call wraps its callback in a new function, so one callback registered twice counts as
// two entries, and calling a remover twice does nothing more. _emit walks a copy of the set, so
// listeners may remove themselves while it runs, and one that throws does not stop the others.
constexpr std::string_view kScript = R"JS((() => {
  const token = "%TOKEN%";
  const label = %LABEL%;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.app;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const send = (body) => post(JSON.stringify(Object.assign({ t: token }, body))).then((raw) => {
    const r = JSON.parse(raw);
    if (r.ok) return r.data;
    throw r.error;
  }, (e) => { throw String((e && e.message) || e); });
  const api = {
    label,
    invoke(cmd, args) {
      if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
      try { return send({ cmd, args: args === undefined || args === null ? {} : args }); }
      catch (e) { return Promise.reject(String(e)); }
    },
    // The core sends a window only the events its page listens to: the first listener of a
    // name and the last one's removal are told to it.
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) {
        listeners.set(event, set = new Set());
        send({ listen: String(event), on: true }).catch(() => undefined);
      }
      const entry = (p) => cb(p);
      set.add(entry);
      return () => {
        if (!set.delete(entry) || set.size !== 0 || listeners.get(event) !== set) return;
        listeners.delete(event);
        send({ listen: String(event), on: false }).catch(() => undefined);
      };
    },
    ready() { return send({ ready: true }); },
    // Called by the core with the event's name and its payload as JSON text, always through
    // the same function: no new script is compiled per event.
    _emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return 0;
      const value = JSON.parse(payload);
      for (const cb of [...set]) { try { cb(value); } catch (e) { console.error('[Corvane] listener of', event, 'failed', e); } }
      return set.size;
    },
  };
  Object.defineProperty(window, '__app', { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
})();)JS";

// The search resumes behind the inserted text, so the loop ends even when the replacement contains
// the text searched for.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string new_bridge_token() {
  std::array<std::uint8_t, 16> bytes{};
  support::system_random().fill(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xa3 becomes "a3".
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string bridge_script(std::string_view token, std::string_view label) {
  std::string s(kScript);
  // The token goes unescaped between quotes already in the script, so it must hold no quote or
  // backslash; hex digits meet that. The label is dumped as JSON and brings its own quotes and
  // escapes.
  replace_all(s, "%TOKEN%", token);
  replace_all(s, "%LABEL%", support::Json(std::string(label)).dump());
  return s;
}

std::string_view describe(BridgeRefusal refusal) {
  return refusal == BridgeRefusal::WrongToken ? "bridge token does not match this window" : "malformed bridge message";
}

std::expected<BridgeMessage, BridgeRefusal> parse_bridge_message(std::string_view raw, std::string_view token) {
  // Checked before parsing, so an oversized message costs no parse; one of exactly the limit still
  // passes.
  if (raw.size() > kMaxBridgeMessageBytes) return std::unexpected(BridgeRefusal::Malformed);
  auto parsed = support::parse_json_strict(raw, {.max_depth = 64});
  if (!parsed) return std::unexpected(BridgeRefusal::Malformed);
  // Messages carry typed passwords: the arguments are moved out, and whatever the tree still
  // holds (all of it, for a refused message) is wiped before it is freed.
  struct WipeOnExit {
    // A reference, not a copy: wipe is declared after parsed and so is destroyed first, while the
    // tree still exists. Keep that order.
    support::Json& tree;
    ~WipeOnExit() { support::wipe_json_strings(tree); }
  } wipe{*parsed};
  if (!parsed->is_object()) return std::unexpected(BridgeRefusal::Malformed);
  auto& m = *parsed;
  auto t = m.find("t");
  // A missing or non-string token counts as WrongToken, not Malformed, and no other field is
  // looked at before this check.
  if (t == m.end() || !t->is_string() || t->get_ref<const std::string&>() != token)
    return std::unexpected(BridgeRefusal::WrongToken);
  BridgeMessage out;
  // The kinds are tried in the order ready, listen, cmd, and the first key present decides: a
  // message with both "ready" and "cmd" is a Ready. A "ready" of false is refused and does not
  // fall through to the others.
  if (auto ready = m.find("ready"); ready != m.end()) {
    if (!ready->is_boolean() || !ready->get<bool>()) return std::unexpected(BridgeRefusal::Malformed);
    out.kind = BridgeMessage::Kind::Ready;
    return out;
  }
  if (auto listen = m.find("listen"); listen != m.end()) {
    auto on = m.find("on");
    // The type test must stay ahead of the get_ref calls, which need a string. The length counts
    // bytes: 256 pass, 257 are refused.
    if (!listen->is_string() || listen->get_ref<const std::string&>().empty() ||
        listen->get_ref<const std::string&>().size() > kMaxEventNameBytes || on == m.end() || !on->is_boolean())
      return std::unexpected(BridgeRefusal::Malformed);
    out.kind = BridgeMessage::Kind::Listen;
    out.command = listen->get<std::string>();
    out.listening = on->get<bool>();
    return out;
  }
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string()) return std::unexpected(BridgeRefusal::Malformed);
  out.command = cmd->get<std::string>();
  // Left out, the arguments stay the empty object set by BridgeMessage; an explicit null is
  // refused.
  if (auto args = m.find("args"); args != m.end()) {
    if (!args->is_object()) return std::unexpected(BridgeRefusal::Malformed);
    out.args = std::move(*args);
  }
  return out;
}

std::string bridge_reply(bool ok, const support::Json& value) {
  support::Json r = support::Json::object();
  r["ok"] = ok;
  r[ok ? "data" : "error"] = value;
  // Bytes that are not valid UTF-8 become replacement characters here; with its default handler
  // dump would throw on them.
  return r.dump(-1, ' ', false, support::Json::error_handler_t::replace);
}

std::string_view event_call_body() {
  // Always this text: the engine compiles it once, the event and its payload come as arguments.
  return "return window.__app ? window.__app._emit(event, payload) : 0;";
}

PageEvent page_event(std::string_view event, const support::Json& payload) {
  return PageEvent{std::string(event), payload.dump(-1, ' ', false, support::Json::error_handler_t::replace)};
}

void PendingEvents::listen(const std::string& event, bool on) {
  if (on)
    listened_.insert(event);
  else
    listened_.erase(event);
}

bool PendingEvents::listens(std::string_view event) const { return listened_.contains(event); }

// Before the page is ready every event is queued, listened to or not, since its listener may still
// come; mark_ready does the filtering. When 256 wait, the next one pushes out the oldest. The
// event is taken by value and not kept when the result is true, so the caller needs its own copy
// to deliver.
bool PendingEvents::offer(PageEvent event) {
  if (ready_) return listens(event.name);
  if (queue_.size() >= kMaxQueuedEvents) queue_.pop_front();
  queue_.push_back(std::move(event));
  return false;
}

// The exchange leaves the queue empty, so a second call returns nothing. Waiting events without a
// listener at this moment are lost, so listen() has to come first.
std::deque<PageEvent> PendingEvents::mark_ready() {
  ready_ = true;
  std::deque<PageEvent> out;
  for (auto& e : std::exchange(queue_, {}))
    if (listens(e.name)) out.push_back(std::move(e));
  return out;
}

// The queue is left alone, but the new page must register its listeners again before mark_ready to
// get what is in it.
void PendingEvents::reset() {
  ready_ = false;
  listened_.clear();
}

}  // namespace velmar::shell
