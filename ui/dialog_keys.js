// The keyboard while a dialog is open: Tab and Shift+Tab go round the
// controls of the topmost open dialog and never reach the page behind its
// overlay; Escape and Enter go to the handlers the dialog registered.
// A dialog is an element `.modal-overlay` holding a `.modal` box; the open one
// drawn on top is the last open one in the document.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';
const TYPING = new Set(['BUTTON', 'TEXTAREA', 'SELECT', 'A']);

const keyHandlers = new Map();

// The controls of `box` that Tab can reach, in document order.
export function focusables(box) {
  return Array.from(box.querySelectorAll(FOCUSABLE)).filter((el) =>
    !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 &&
    getComputedStyle(el).visibility !== 'hidden');
}

export function topDialog() {
  const open = document.querySelectorAll('.modal-overlay:not(.hidden)');
  return open.length ? open[open.length - 1] : null;
}

// Moves the focus into `overlay`'s box: onto `preferred` when it can take it,
// otherwise onto the first control.
export function focusDialog(overlay, preferred) {
  const box = overlay.querySelector('.modal') || overlay;
  const list = focusables(box);
  const target = preferred && list.includes(preferred) ? preferred : list[0];
  if (target) target.focus();
}

// Handlers of Escape and of Enter pressed outside a button, a text area or a
// list, while `overlay` is the topmost open dialog; each one optional.
export function onDialogKeys(overlay, handlers) {
  keyHandlers.set(overlay, handlers);
}

function cycle(box, backwards) {
  const list = focusables(box);
  if (!list.length) return;
  const at = list.indexOf(document.activeElement);
  let next;
  if (at < 0) next = backwards ? list.length - 1 : 0;
  else next = (at + (backwards ? list.length - 1 : 1)) % list.length;
  list[next].focus();
}

// WebKitGTK sends Shift+Tab with the key "Unidentified" (its key symbol is
// ISO_Left_Tab); the physical key still reads "Tab".
export function isTab(e) {
  return e.key === 'Tab' || (e.code === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey);
}

// The keyboard's focus is drawn while the user moves it with Tab, and not
// after a click. The page's own Tab in dialogs moves the focus by script,
// which the window's engine (WebKitGTK) never marks :focus-visible: the page
// keeps the mode itself, on the root element.
function noteKeyboard(e) {
  if (isTab(e) || e.key.startsWith('Arrow')) document.documentElement.classList.add('keyboard-focus');
}
function notePointer() {
  document.documentElement.classList.remove('keyboard-focus');
}

function onKeyDown(e) {
  noteKeyboard(e);
  const overlay = topDialog();
  if (!overlay) return;
  const box = overlay.querySelector('.modal') || overlay;
  if (isTab(e)) {
    e.preventDefault();
    cycle(box, e.shiftKey);
    return;
  }
  const handlers = keyHandlers.get(overlay);
  if (!handlers || e.altKey || e.ctrlKey || e.metaKey) return;
  if (e.key === 'Escape' && handlers.escape) {
    e.preventDefault();
    handlers.escape();
  } else if (e.key === 'Enter' && handlers.enter && !TYPING.has(document.activeElement.tagName)) {
    e.preventDefault();
    handlers.enter();
  }
}

document.addEventListener('keydown', onKeyDown, true);
document.addEventListener('pointerdown', notePointer, true);
