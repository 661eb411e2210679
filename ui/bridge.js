// The page reaches the core only through the bridge object that the desktop
// shell puts on the window: commands through core.invoke, events through
// event.listen, and the native dialogs, start-at-login and window interfaces
// beside them.
import { errorText } from './format.js';
import { showToast } from './dom.js';

export const bridge = window.__MOSSGROVE__ || null;

export const invoke = bridge && bridge.core && typeof bridge.core.invoke === 'function'
  ? (cmd, args) => bridge.core.invoke(cmd, args || {})
  : null;

export const listen = bridge && bridge.event && typeof bridge.event.listen === 'function'
  ? (name, cb) => bridge.event.listen(name, cb)
  : null;

// Background commands whose failure the page does not report.
export function invokeQuietly(cmd, args) {
  return invoke(cmd, args).catch((err) => console.warn(cmd + ' failed:', err));
}

export async function openFolderDialog(title) {
  try {
    const chosen = await bridge.dialog.open({ directory: true, title });
    if (Array.isArray(chosen)) return chosen.length ? chosen[0] : null;
    return chosen || null;
  } catch (err) {
    console.error('Dialog error:', err);
    showToast('Could not open the folder dialog', errorText(err), 'error');
    return null;
  }
}
