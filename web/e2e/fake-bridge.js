// Stands in for the native bridge in the page tests: installed before the page's scripts.
// window.__fakeSetup (an earlier init script) scripts the window: { label, answers, windows,
// settingsFile }. An answer is { ok: value }, { err: value } or { hold: true } (the call waits
// until __fake.release). window.__fake.calls records every call; __fake.emit(event, payload)
// plays the core.
(() => {
  const setup = window.__fakeSetup ?? {};
  const label = setup.label ?? 'main';
  const listeners = new Map();
  const calls = [];
  const held = [];
  const windows = new Set(setup.windows ?? ['main', 'connection-approval']);
  windows.add(label);
  const settingsFile = { ...(setup.settingsFile ?? {}) };
  const unsaved = {};
  let maximized = false;
  const far = Math.floor(Date.now() / 1000) + 3600;

  const answers = {
    is_autostart_launch: { ok: false },
    get_authorization_status: { ok: { authorized: true, version: 1, acceptedAt: 1700000000 } },
    accept_authorization: { ok: { authorized: true, version: 1, acceptedAt: 1700000000 } },
    revoke_authorization: { ok: { authorized: false, version: 1, acceptedAt: null } },
    quit_application: { ok: null },
    minimize_to_tray: { ok: null },
    get_local_remote_identity: {
      ok: { deviceId: 'ed25519-sha256:test', deviceCode: '123456789', displayName: '本机', platform: 'linux' },
    },
    get_one_time_password: { ok: { password: '482913', generation: 1, expiresAt: far } },
    refresh_one_time_password: { ok: { password: '640257', generation: 2, expiresAt: far } },
    get_permanent_access_password_status: { ok: { enabled: false } },
    get_failed_proof_status: { ok: { failedAttempts: 0, pausedUntil: null, renewedGeneration: null } },
    list_favorite_devices: { ok: [] },
    list_remote_session_records: { ok: [] },
    get_connection_approval_requests: { ok: [] },
    get_autostart_enabled: { ok: false },
    set_autostart_enabled: { ok: true },
    get_system_info: { ok: { os: 'linux', arch: 'x86_64', app_version: window.__velmarVersion, data_dir: '/tmp/x' } },
    get_remote_service_config: {
      ok: {
        controllerEndpoint: 'https://r.test/v1/rendezvous/resolve',
        hostEndpoint: 'https://r.test/v1/rendezvous/host/listen',
        persisted: false,
      },
    },
    get_host_listener_status: { ok: { state: 'listening', reason: null, retryInSeconds: null } },
    get_remote_service_status: {
      ok: {
        controllerEndpointConfigured: true,
        hostEndpointConfigured: true,
        controllerReady: true,
        hostReady: true,
        issues: [],
      },
    },
    start_remote_session: { ok: { sessionId: 'session-1', role: 'controller', phase: 'connecting' } },
    stop_remote_session_by_id: { ok: true },
    bind_remote_session_window: { ok: true },
    restrict_remote_control: { ok: null },
    get_remote_collaboration: { ok: true },
    'plugin:app|version': { ok: window.__velmarVersion },
    ...(setup.answers ?? {}),
  };

  const deliver = (event, payload) => {
    for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
  };
  const shell = {
    'plugin:window|get_all_windows': () => [...windows],
    'plugin:window|is_maximized': () => maximized,
    'plugin:window|toggle_maximize': () => {
      maximized = !maximized;
      return null;
    },
    'plugin:window|destroy': (a) => {
      windows.delete(a.label ?? label);
      return null;
    },
    'plugin:window|close': (a) => {
      windows.delete(a.label ?? label);
      return null;
    },
    'plugin:webview|create_webview_window': (a) => {
      if (windows.has(a.label)) throw 'a window label is missing or in use';
      windows.add(a.label);
      return null;
    },
    'plugin:store|load': () => 0,
    'plugin:store|get': (a) => [a.key in settingsFile ? settingsFile[a.key] : null, a.key in settingsFile],
    'plugin:store|set': (a) => {
      unsaved[a.key] = a.value;
      return null;
    },
    'plugin:store|save': () => {
      Object.assign(settingsFile, unsaved);
      return null;
    },
    'plugin:event|emit': (a) => {
      deliver(a.event, a.payload);
      return null;
    },
    'plugin:event|emit_to': (a) => {
      if (a.target === label) deliver(a.event, a.payload);
      return null;
    },
  };

  const settle = (spec, resolve, reject) => ('err' in spec ? reject(spec.err) : resolve(spec.ok));
  window.__app = Object.freeze({
    label,
    invoke(cmd, args = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return new Promise((resolve, reject) => {
        Promise.resolve().then(() => {
          const spec = answers[cmd];
          if (spec?.hold) return held.push({ cmd, args, resolve, reject });
          if (spec) return settle(spec, resolve, reject);
          if (cmd in shell) {
            try {
              return resolve(shell[cmd](args));
            } catch (e) {
              return reject(e);
            }
          }
          if (cmd.startsWith('plugin:window|')) return resolve(null);
          reject(`command ${cmd} not found`);
        });
      });
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    ready() {
      calls.push({ cmd: '(ready)', args: {} });
      return Promise.resolve(null);
    },
  });
  window.__fake = {
    calls,
    windows,
    settingsFile,
    emit: deliver,
    answer: (cmd, spec) => {
      answers[cmd] = spec;
    },
    heldCount: (cmd) => held.filter((h) => h.cmd === cmd).length,
    // Settles the i-th waiting call of cmd (in call order).
    release(cmd, spec, i = 0) {
      const mine = held.filter((h) => h.cmd === cmd);
      const h = mine[i];
      held.splice(held.indexOf(h), 1);
      settle(spec, h.resolve, h.reject);
    },
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
  };
})();
