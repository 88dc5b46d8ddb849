/*
 * Turns configured endpoint texts into rendezvous clients and hands them to the controller
 * launcher and the host listener. Each side builds its own client with its own timeout, so one can
 * be refused while the other works. mutex_ guards listener_, closed_ and generation_; a listener
 * that has to end is moved out under the lock and stopped outside it. Once stop_listener has set
 * closed_, later endpoints leave the host side alone.
 */
#include "app/rendezvous_link.hpp"

#include "remote_control/handshake/handshake_transcript.hpp"
#include "shell/running_shell.hpp"
#include "support/log.hpp"

namespace velmar::app {
namespace {

auto listener_log() { return support::logger("velmar_lib::services::host_listener"); }

std::string placeholder_text() {
  return "内置 rendezvous 地址 " + std::string(database::kPlaceholderRendezvousHost) + " 是占位地址，未指向任何服务";
}

// Stops a listener that is no longer wanted, then says so unless another has started since.
support::Awaitable<void> retire(std::unique_ptr<HostListenerControl> listener, std::function<void()> then) {
  // The coroutine owns the listener, so it lives until the stop has been waited for; then() runs
  // after a timeout too.
  if (!co_await listener->stop(kListenerStopLimit)) listener_log()->warn("Host rendezvous 监听未能按时停止");
  then();
}

}  // namespace

void log_controller_refusal(const EndpointRefusal& refusal) {
  auto log = support::logger("velmar_lib::services::remote_session");
  if (refusal.placeholder)
    log->warn("Controller rendezvous 未配置，远程连接保持未配置: {}", refusal.text);
  else
    log->warn("rendezvous 配置无效，远程连接保持未配置: {}", refusal.text);
}

std::expected<remote_control::RendezvousClient, EndpointRefusal> rendezvous_client_for(
    const std::string& endpoint, std::uint64_t seconds, const std::optional<std::string>& anchors) {
  auto url = domain::parse_rendezvous_endpoint(endpoint, seconds, 0);
  if (!url) return std::unexpected(EndpointRefusal{false, domain::display_message(url.error())});
  // Checked after the form, so that a malformed URL says what is wrong with it.
  if (database::names_placeholder_host(endpoint)) return std::unexpected(EndpointRefusal{true, placeholder_text()});
  // Comes before the HTTP client is built, so a failed TLS set-up is refused with its own text.
  if (auto tls = remote_control::ensure_tls_crypto_provider(); !tls)
    return std::unexpected(EndpointRefusal{false, domain::display_message(tls.error())});
  auto http = remote_control::build_rendezvous_http_client(seconds, 0, anchors);
  if (!http) return std::unexpected(EndpointRefusal{false, domain::display_message(http.error())});
  return remote_control::RendezvousClient{std::move(*url), std::move(*http)};
}

RendezvousLink::RendezvousLink(Parts parts) : parts_(std::move(parts)) {}
RendezvousLink::~RendezvousLink() = default;

void RendezvousLink::not_configured(std::string reason) {
  if (parts_.status) parts_.status->set({services::HostListenerState::Unconfigured, std::move(reason), std::nullopt});
}

void RendezvousLink::apply(const std::expected<database::EffectiveEndpoints, std::string>& endpoints) {
  using Endpoint = std::expected<std::string, std::string>;
  use_controller_endpoint(endpoints ? Endpoint(endpoints->controller_endpoint) : std::unexpected(endpoints.error()));
  use_host_endpoint(endpoints ? Endpoint(endpoints->host_endpoint) : std::unexpected(endpoints.error()));
}

void RendezvousLink::use_controller_endpoint(const std::expected<std::string, std::string>& endpoint) {
  if (!parts_.controller || !parts_.launcher_for) return;
  if (!endpoint) {
    // Replaces the launcher even without an endpoint; otherwise new starts would go on using the
    // one made for the previous endpoint.
    parts_.controller->use(parts_.launcher_for(std::nullopt));
    return;
  }
  auto client = rendezvous_client_for(*endpoint, kControllerTimeoutSeconds, parts_.trust_anchors_pem);
  if (!client) {
    log_controller_refusal(client.error());
    parts_.controller->use(parts_.launcher_for(std::nullopt));
    return;
  }
  parts_.controller->use(parts_.launcher_for(std::move(*client)));
  support::logger("velmar_lib::services::remote_session")->info("Controller rendezvous 地址已生效");
}

void RendezvousLink::use_host_endpoint(const std::expected<std::string, std::string>& endpoint) {
  // Exactly one of refusal and client is set by the chain below, so past the refusal branch the
  // client can be dereferenced. The chain also proves that signing_key, identity and both listener
  // functions are present.
  std::optional<std::string> refusal;
  std::optional<remote_control::RendezvousClient> client;
  if (!endpoint) {
    refusal = endpoint.error();
  } else if (!parts_.key_failure.empty()) {
    refusal = parts_.key_failure;
  } else if (auto made = rendezvous_client_for(*endpoint, kHostTimeoutSeconds, parts_.trust_anchors_pem); !made) {
    if (made.error().placeholder) {
      listener_log()->warn("Host rendezvous 监听未启动: {}", made.error().text);
      refusal = made.error().text;
    } else {
      listener_log()->warn("Host rendezvous 配置无效，监听未启动: {}", made.error().text);
      refusal = "Host rendezvous 配置无效: " + made.error().text;
    }
  } else if (!parts_.start_listener || !parts_.listener_inputs || !parts_.signing_key || !parts_.identity) {
    refusal = "Host rendezvous 监听未启动";
  } else {
    client = std::move(*made);
  }

  // The client is built before locking. closed_ is read under the same lock that stop_listener
  // sets it under, so no listener can start after the stop.
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (refusal) {
    // Nothing to listen at: a running listener goes, and the page is told why once it has.
    auto running = std::move(listener_);
    // Lets the retirement notice that it is outdated: if this stop makes the count 5 and a new
    // listener raises it to 6 before the old one has ended, the callback still holds 5 and leaves
    // the new listener's status alone.
    const auto generation = ++generation_;
    lock.unlock();
    if (!running) {
      not_configured(std::move(*refusal));
      return;
    }
    // The detached task can outlive this object, so its callback holds a weak pointer and does
    // nothing once the link is gone. It locks mutex_ itself, which is why the lock was released
    // above.
    support::spawn_detached(
        parts_.app->runtime().executor(),
        retire(std::move(running), [weak = weak_from_this(), generation, reason = std::move(*refusal)] {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard relock(self->mutex_);
          if (generation == self->generation_ && !self->closed_) self->not_configured(reason);
        }));
    return;
  }
  const auto& key = *parts_.signing_key;
  const auto& identity = *parts_.identity;
  // The context is given the key's address. The key is held by parts_, which is declared before
  // listener_ and therefore destroyed after it.
  remote_control::HostListenContext context{std::move(*client),
                                            {&key, identity.device_id, remote_control::device_public_key_text(key),
                                             identity.display_name, identity.platform}};
  // A running listener is moved, not restarted, and generation_ stays as it is: starting this
  // listener already outdated every earlier retirement.
  if (listener_) {
    listener_->listen_at(std::move(context));
    listener_log()->info("Host rendezvous 监听已转到新地址");
    return;
  }
  ++generation_;
  // Set before the start, so that Connecting cannot overwrite a state the new listener reports.
  if (parts_.status) parts_.status->set({services::HostListenerState::Connecting, "", std::nullopt});
  listener_ = parts_.start_listener(parts_.listener_inputs(std::move(context)));
  // A null listener means the start failed; the status then goes from Connecting back to
  // Unconfigured.
  if (listener_) {
    listener_log()->info("Host rendezvous 监听已启动");
  } else {
    not_configured("远程会话服务不可用");
  }
}

void RendezvousLink::retry_now() {
  std::lock_guard lock(mutex_);
  if (listener_) listener_->retry_now();
}

support::Awaitable<bool> RendezvousLink::stop_listener(std::chrono::steady_clock::duration limit) {
  std::unique_ptr<HostListenerControl> running;
  {
    // Closing and taking the listener are one locked step, so use_host_endpoint cannot slip a new
    // listener in between.
    std::lock_guard lock(mutex_);
    closed_ = true;
    running = std::move(listener_);
  }
  // With no listener there is nothing to wait for; a second call also ends here with true, even
  // while the first is still waiting.
  if (!running) co_return true;
  co_return co_await running->stop(limit);
}

}  // namespace velmar::app
