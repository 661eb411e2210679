// The page reaches the core only through the bridge object that the desktop
// shell puts on the window: commands through core.invoke, events through
// event.listen, and the native dialogs, start-at-login and window interfaces
// beside them.
import { errorText } from './format.js';
import { showToast } from './dom.js';

export const bridge = window.__MOSSGROVE__ || null;

// The kinds of the core's errors that the page acts on; it tells one failure
// from another by its kind, never by the words of its text.
export const ERROR_KINDS = Object.freeze({
  other: 'other',
  noSuchJob: 'no_such_job',
  sameFolder: 'same_folder',
  badDestination: 'bad_destination',
  badPattern: 'bad_pattern',
});

// A command's refusal: its text (what the user reads: errorText gives it,
// and so does the error as a string) and its kind.
export class CommandError extends Error {
  constructor(text, kind) {
    super(text);
    this.name = 'CommandError';
    this.kind = kind || ERROR_KINDS.other;
  }

  toString() {
    return this.message;
  }
}

function commandError(err) {
  if (err && typeof err === 'object' && typeof err.text === 'string') return new CommandError(err.text, err.kind);
  return new CommandError(String(err), ERROR_KINDS.other);
}

// Rejects with a CommandError.
export const invoke = bridge && bridge.core && typeof bridge.core.invoke === 'function'
  ? (cmd, args) => (typeof bridge.core.call === 'function'
    ? bridge.core.call(cmd, args || {})
    : bridge.core.invoke(cmd, args || {})).catch((err) => { throw commandError(err); })
  : null;

export const listen = bridge && bridge.event && typeof bridge.event.listen === 'function'
  ? (name, cb) => bridge.event.listen(name, cb)
  : null;

// Background commands whose failure the page does not report.
export function invokeQuietly(cmd, args) {
  return invoke(cmd, args).catch((err) => console.warn(cmd + ' failed:', err));
}

// `start`: the folder the field holds, where the picker opens (the home
// folder when it is empty or no folder).
export async function openFolderDialog(title, start) {
  try {
    const options = { directory: true, title };
    const from = typeof start === 'string' ? start.trim() : '';
    if (from) options.defaultPath = from;
    const chosen = await bridge.dialog.open(options);
    if (Array.isArray(chosen)) return chosen.length ? chosen[0] : null;
    return chosen || null;
  } catch (err) {
    console.error('Dialog error:', err);
    showToast('Could not open the folder dialog', errorText(err), 'error');
    return null;
  }
}
