// Native dialogs; alert and confirm become native message boxes (confirm
// answers with a promise), prompt stays the web view's own.
(function () {
  'use strict';
  const bridge = window.__MOSSGROVE__;
  if (!bridge) return;
  const invoke = bridge.core.invoke;
  function boxArgs(message, options) {
    if (typeof options === 'string') options = { title: options };
    options = options || {};
    return { message: String(message), title: options.title, kind: options.kind };
  }
  bridge.dialog = {
    open: (options) => invoke('plugin:dialog|open', { options: options || {} }),
    save: (options) => invoke('plugin:dialog|save', { options: options || {} }),
    message: (message, options) => invoke('plugin:dialog|message', boxArgs(message, options)),
    ask: (message, options) => invoke('plugin:dialog|ask', boxArgs(message, options)),
    confirm: (message, options) => invoke('plugin:dialog|confirm', boxArgs(message, options)),
  };
  window.alert = function (message) {
    bridge.dialog.message(message === undefined ? '' : message).catch((e) => console.error(e));
  };
  window.confirm = function (message) {
    return bridge.dialog.confirm(message === undefined ? '' : message);
  };
})();
