// Stands in for the native bridge in the page tests: installed before the page's scripts.
// window.__fake.calls records every call; window.__fake.emit(event, payload) plays the core.
(() => {
  const listeners = new Map();
  const calls = [];
  const answers = {
    is_autostart_launch: () => false,
    quit_application: () => null,
    minimize_to_tray: () => null,
    'plugin:app|version': () => '1.1.0',
    'plugin:window|hide': () => null,
  };
  window.__app = Object.freeze({
    label: 'main',
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      return new Promise((resolve, reject) =>
        setTimeout(() => (cmd in answers ? resolve(answers[cmd](args)) : reject(`command ${cmd} not found`)), 1));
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
  window.__fake = { calls, emit: (e, p) => { for (const cb of listeners.get(e) ?? []) cb(p); } };
})();
