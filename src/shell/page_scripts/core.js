// The page's bridge to the native side: window.__MOSSGROVE__ with core
// (invoke, and call, which gives an error's kind beside its text), event
// (listen, emit) and window (getCurrent). Commands travel as POST requests
// to the command channel: the ipc: scheme inside the program's own window,
// http://ipc.localhost where the page is served over HTTP.
// Events come back through deliver(): called by the window directly, or fed
// from a server-sent event stream over HTTP.
(function () {
  'use strict';
  if (window.__MOSSGROVE__) return;
  const overHttp = location.protocol === 'http:' || location.protocol === 'https:';
  const base = overHttp ? 'http://ipc.localhost/' : 'ipc://localhost/';
  const listeners = new Map();
  let eventStream = null;

  // Rejects with { text, kind }: the core's error text and its kind, which
  // the answer's X-MossGrove-Error-Kind header carries ("no_such_job",
  // "same_folder", ...; "other" for a failure that has none).
  async function call(cmd, args) {
    let response;
    try {
      response = await fetch(base + encodeURIComponent(cmd), {
        method: 'POST',
        body: JSON.stringify(args === undefined ? {} : args),
      });
    } catch (e) {
      throw { text: String(e && e.message ? e.message : e), kind: 'other' };
    }
    const text = await response.text();
    let value;
    try {
      value = text === '' ? null : JSON.parse(text);
    } catch (e) {
      value = text;
    }
    if (!response.ok) {
      throw {
        text: typeof value === 'string' ? value : JSON.stringify(value),
        kind: response.headers.get('X-MossGrove-Error-Kind') || 'other',
      };
    }
    return value;
  }

  // Rejects with the error text alone.
  async function invoke(cmd, args) {
    try {
      return await call(cmd, args);
    } catch (e) {
      throw e.text;
    }
  }

  function deliver(message) {
    for (const [id, l] of listeners) {
      if (l.event !== message.event) continue;
      try {
        l.handler({ event: message.event, payload: message.payload === undefined ? null : message.payload, id });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Over HTTP a listener counts only once the stream is open, so an event
  // sent after listen() resolved is not missed.
  function streamReady() {
    if (!overHttp) return Promise.resolve();
    if (!eventStream) {
      eventStream = new Promise((resolve) => {
        const source = new EventSource(base + 'events');
        source.onmessage = (e) => {
          try {
            deliver(JSON.parse(e.data));
          } catch (err) {
            console.error(err);
          }
        };
        source.onopen = () => resolve(source);
      });
    }
    return eventStream;
  }

  async function listen(event, handler) {
    await streamReady();
    const id = await invoke('plugin:event|listen', { event });
    listeners.set(id, { event, handler });
    return async function unlisten() {
      if (!listeners.delete(id)) return;
      await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  const current = {
    label: 'main',
    setFocus: () => invoke('plugin:window|set_focus', { label: 'main' }),
    title: () => invoke('plugin:window|title', { label: 'main' }),
  };

  Object.defineProperty(window, '__MOSSGROVE__', {
    value: {
      core: { invoke, call },
      event: { listen, emit },
      window: { getCurrent: () => current },
    },
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__MOSSGROVE_IPC__', {
    value: Object.freeze({ deliver }),
    writable: false,
    configurable: false,
  });
})();
