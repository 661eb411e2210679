// Notifications: the core raises the desktop notifications itself, so the
// page's web notifications read as denied.
(function () {
  'use strict';
  const bridge = window.__MOSSGROVE__;
  if (!bridge) return;
  const invoke = bridge.core.invoke;
  class PageNotification {
    constructor(title, options) {
      this.title = title;
      this.options = options || {};
    }
    static get permission() {
      return 'denied';
    }
    static requestPermission() {
      return Promise.resolve('denied');
    }
    close() {}
  }
  Object.defineProperty(window, 'Notification', { value: PageNotification, writable: false, configurable: true });
  bridge.notification = {
    isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => invoke('plugin:notification|request_permission'),
    sendNotification: (options) =>
      invoke('plugin:notification|notify', { options: typeof options === 'string' ? { title: options } : options }),
  };
})();
