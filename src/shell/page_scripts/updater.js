// The updater plugin's interface; the page updates through the program's own
// commands, and the window is granted none of these.
(function () {
  'use strict';
  const bridge = window.__MOSSGROVE__;
  if (!bridge) return;
  bridge.updater = { check: () => bridge.core.invoke('plugin:updater|check') };
})();
