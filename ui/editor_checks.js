// What the job editor checks before it saves, and where it says so: in the
// dialog, beside the field concerned (the status line lies under the
// dialog's overlay, and a message box marks no field).
import { ERROR_KINDS } from './bridge.js';
import { els, h } from './dom.js';
import { leadingInt, oneLine, errorText } from './format.js';

const SAME_FOLDER = 'Source and destination cannot be the same folder';
const DELAY_TOO_SHORT = 'Wait at least 1 second after a change (a whole number of seconds)';

export function dayBoxes() {
  return Array.from(els.scheduleDays.querySelectorAll('input[type="checkbox"]'));
}

export function clearFieldErrors() {
  els.modalOverlay.querySelectorAll('.field-error').forEach((el) => el.remove());
  els.modalOverlay.querySelectorAll('.field-invalid').forEach((el) => el.classList.remove('field-invalid'));
}

function markField(field, message) {
  const group = field.closest('.form-group') || field.parentElement;
  const note = h('div', { class: 'field-error', text: message, attrs: { role: 'alert' } });
  const place = group.querySelector(':scope > .field-hint');
  if (place) place.before(note); else group.append(note);
  field.classList.add('field-invalid');
  return note;
}

// Marks each [field, message] and brings the first one into view with the
// focus on its field.
export function showFieldErrors(problems) {
  const notes = problems.map(([field, message]) => markField(field, message));
  if (!notes.length) return;
  notes[0].scrollIntoView({ block: 'nearest' });
  const field = problems[0][0];
  if (typeof field.focus === 'function') field.focus();
}

// A failed save command's error, beside the field it is about when its kind
// says which, otherwise under the dialog's buttons. The core's refusals of a
// destination (the source itself, a folder above it, another job's
// destination) say how to go on in a second paragraph; beside the field they
// read as one line.
const FIELD_OF_KIND = {
  [ERROR_KINDS.sameFolder]: (text) => [els.jobDest, oneLine(text)],
  [ERROR_KINDS.badDestination]: (text) => [els.jobDest, oneLine(text)],
  [ERROR_KINDS.badPattern]: (text) => [els.jobExclusions, text],
};

export function showSaveError(err) {
  const text = errorText(err);
  const field = err && FIELD_OF_KIND[err.kind];
  if (field) showFieldErrors([field(text)]);
  else {
    const actions = els.btnModalSave.closest('.modal-actions');
    const note = h('div', { class: 'field-error', text: 'Error saving: ' + text, attrs: { role: 'alert' } });
    actions.before(note);
    note.scrollIntoView({ block: 'nearest' });
  }
}

// The fields a job cannot do without, as [field, message] for each empty one.
export function missingFields() {
  const out = [];
  if (!els.jobName.value.trim()) out.push([els.jobName, 'Give the job a name']);
  if (!els.jobSource.value.trim()) out.push([els.jobSource, 'Choose the folder to back up']);
  return out;
}

// What the editor can tell before anything is sent: values the core would
// refuse, a delay the watcher cannot keep, or a schedule that would never
// run. The first problem found, as [field, message], or null.
export function editorProblem() {
  const source = els.jobSource.value.trim();
  const dest = els.jobDest.value.trim();
  // Compared as the core and the file system do: names are case-sensitive.
  const bare = (p) => p.replace(/\/+$/, '');
  if (dest && bare(dest) === bare(source)) return [els.jobDest, SAME_FOLDER];
  // Both numbers are saved whether their option is on or not.
  const max = leadingInt(els.jobMaxVersions.value);
  if (max !== null && max < 0) return [els.jobMaxVersions, 'Keep at least one version (a whole number from 1)'];
  // An empty delay, or a zero left in the field while Auto-sync is off,
  // saves the default of 30 seconds.
  const delay = leadingInt(els.jobSyncDelay.value);
  if (delay !== null && (delay < 0 || (delay === 0 && els.jobAutoSync.checked))) {
    return [els.jobSyncDelay, DELAY_TOO_SHORT];
  }
  if (els.jobScheduleEnabled.checked && !els.jobAutoSync.checked && els.jobScheduleType.value === 'weekly' &&
      !dayBoxes().some((b) => b.checked)) {
    return [els.scheduleDays, 'Choose at least one day for a weekly schedule'];
  }
  return null;
}

// A note beside the destination while it lies inside the source: allowed,
// and the run leaves it out of what it backs up.
export function setDestinationNote() {
  const old = els.modalOverlay.querySelector('.dest-inside-note');
  if (old) old.remove();
  const source = els.jobSource.value.trim().replace(/\/+$/, '');
  const dest = els.jobDest.value.trim().replace(/\/+$/, '');
  if (source && dest && dest.startsWith(source + '/')) {
    const group = els.jobDest.closest('.form-group');
    group.append(h('div', {
      class: 'field-hint dest-inside-note',
      text: 'The destination is inside the source folder; it is left out of the backup.',
    }));
  }
}

// Why ticking Auto-sync turned Schedule Backups off; shown while it holds.
export function setSyncScheduleNote(shown) {
  const old = els.modalOverlay.querySelector('.sync-schedule-note');
  if (old) old.remove();
  if (!shown) return;
  els.jobAutoSync.closest('.form-group').after(h('div', {
    class: 'field-hint sync-schedule-note',
    text: 'Schedule Backups was turned off: a job backs up either when its files change (Auto-sync) ' +
      'or on a schedule, not both.',
  }));
}
