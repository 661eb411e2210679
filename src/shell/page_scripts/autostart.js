// Start at login.
(function () {
  'use strict';
  const bridge = window.__MOSSGROVE__;
  if (!bridge) return;
  const invoke = bridge.core.invoke;
  bridge.autostart = {
    enable: () => invoke('plugin:autostart|enable'),
    disable: () => invoke('plugin:autostart|disable'),
    isEnabled: () => invoke('plugin:autostart|is_enabled'),
  };
})();
