// The restore dialog and its run.
import { invoke, openFolderDialog } from './bridge.js';
import { els, h, show, hide, setStatus, showStatus } from './dom.js';
import { CANCELLING, OUTCOME, errorText, oneLine, restoreCounts, restoringText } from './format.js';
import { page, runs, findJob, announce } from './state.js';
import { focusDialog, onDialogKeys } from './dialog_keys.js';

function resetRestoreProgress() {
  els.restoreProgressFill.style.width = '0%';
  els.restoreProgressText.textContent = '0%';
  els.restoreProgressFiles.textContent = '0 / 0 files';
  els.restoreProgressFile.textContent = 'Scanning files...';
}

export function openRestoreModal(job) {
  // A restore under way keeps its dialog as it was: it is shown again.
  // One restore at a time: another job's Restore shows the one under way.
  if (runs.restore) {
    showRunningRestore();
    return;
  }
  page.restoreJobId = job.id;
  els.restoreJobName.textContent = job.name;
  els.restoreJobName.title = job.name;
  els.restoreLocation.value = 'original';
  hide(els.restoreCustomPath);
  els.restoreCustomPathInput.value = '';
  els.restoreConflict.value = 'skip_newer';
  els.restorePassword.value = '';
  if (job.encryption_enabled) show(els.restorePasswordSection); else hide(els.restorePasswordSection);
  els.restoreProgressSection.hidden = true;
  lockRestoreChoices(false);
  closeStopQuestion();
  els.restoreModal.classList.remove('hidden');
  focusDialog(els.restoreModal);
}

// The dialog of the restore under way, shown again after it was closed.
export function showRunningRestore() {
  if (!runs.restore) return;
  els.restoreModal.classList.remove('hidden');
  focusDialog(els.restoreModal, els.btnRestoreCancel);
  announce('restore-shown');
}

// While a restore runs its choices stay as they were sent.
function lockRestoreChoices(locked) {
  for (const el of [els.restoreLocation, els.restoreConflict, els.restoreCustomPathInput, els.btnBrowseRestore,
    els.restorePassword, els.btnRestoreStart]) {
    el.disabled = locked;
  }
}

// What keeps the restore from starting, said in the dialog beside the field
// concerned: the status line lies under the dialog's overlay.
function showRestoreProblem(field, text) {
  clearRestoreProblem();
  const group = field.closest('.form-group');
  const note = h('div', { class: 'field-error restore-field-error', text, attrs: { role: 'alert' } });
  group.append(note);
  field.classList.add('field-invalid');
  field.focus();
}

function clearRestoreProblem() {
  els.restoreModal.querySelectorAll('.restore-field-error').forEach((el) => el.remove());
  els.restoreModal.querySelectorAll('.field-invalid').forEach((el) => el.classList.remove('field-invalid'));
}

function closeRestoreModal() {
  clearRestoreProblem();
  closeOverwriteQuestion();
  closeStopQuestion();
  els.restoreModal.classList.add('hidden');
  els.restorePassword.value = '';
  page.restoreJobId = null;
}

// Escape, or Cancel before a restore started. A restore under way is not
// stopped by closing its dialog: the window goes on showing it (the status
// line and its job's panel), with the way back to this dialog.
function leaveRestoreModal() {
  if (!runs.restore) {
    closeRestoreModal();
    return;
  }
  closeStopQuestion();
  els.restoreModal.classList.add('hidden');
  setStatus(restoringText(runs.restore.progress));
  announce('restore-hidden');
}

// The dialog's Cancel while a restore runs stops it, once the user says so.
function askStop() {
  els.restoreStopConfirm.hidden = false;
  els.restoreActions.hidden = true;
  els.restoreStopNo.focus();
}

function closeStopQuestion() {
  els.restoreStopConfirm.hidden = true;
  if (els.restoreOverwriteConfirm.hidden) els.restoreActions.hidden = false;
}

// Overwrite all into the original location replaces the job's own files,
// newer local edits among them: it is asked for once more before it starts.
function askOverwrite(job) {
  els.restoreOverwriteText.textContent = 'Every file in ' + (job ? job.source_path : 'the original folder') +
    ' that the backup holds is replaced by its backup copy, including files changed since the backup.';
  els.restoreOverwriteConfirm.hidden = false;
  els.restoreActions.hidden = true;
  els.restoreOverwriteNo.focus();
}

function closeOverwriteQuestion() {
  els.restoreOverwriteConfirm.hidden = true;
  els.restoreActions.hidden = false;
}

async function startRestore(overwriteConfirmed) {
  const jobId = page.restoreJobId;
  if (!jobId) return;
  let restoreTo = null;
  clearRestoreProblem();
  if (els.restoreLocation.value === 'custom') {
    restoreTo = els.restoreCustomPathInput.value.trim();
    if (!restoreTo) {
      showRestoreProblem(els.restoreCustomPathInput, 'Please select a restore location');
      return;
    }
  }
  const conflictResolution = els.restoreConflict.value || 'skip_newer';
  const job = findJob(jobId);
  let encryptionPassword = null;
  if (job && job.encryption_enabled) {
    encryptionPassword = els.restorePassword.value;
    if (!encryptionPassword) {
      showRestoreProblem(els.restorePassword, 'Please enter the encryption password');
      return;
    }
  }

  if (restoreTo === null && conflictResolution === 'overwrite_all' && overwriteConfirmed !== true) {
    askOverwrite(job);
    return;
  }
  closeOverwriteQuestion();

  els.restoreProgressSection.hidden = false;
  lockRestoreChoices(true);
  resetRestoreProgress();
  const run = runs.beginRestore(jobId);
  announce('run', jobId);
  let result = null;
  try {
    const answer = await invoke('start_restore', { jobId, restoreTo, conflictResolution, encryptionPassword });
    if (answer && answer.status === OUTCOME.cancelled) runs.settle(run, { status: OUTCOME.cancelled });
    await runs.waitForEnd(run);
    const status = run.ended && run.ended.status;
    if (status === OUTCOME.cancelled || (!status && run.cancelRequested)) {
      showStatus('Restore cancelled', 'warning');
    } else if (!status) {
      showStatus('Restore completed successfully', 'info');
    } else {
      // The status line keeps the text its completion event set.
      result = run.ended.result || null;
    }
  } catch (err) {
    // A refusal is a failure, whatever its text says.
    showStatus('Restore error: ' + oneLine(errorText(err)), 'error');
  } finally {
    runs.endRestore(run);
    lockRestoreChoices(false);
    els.restoreProgressSection.hidden = true;
    if (page.restoreJobId === jobId) closeRestoreModal();
    announce('run', jobId);
  }
  if (result) openRestoreResult(result);
}

// The restore's counts, every file it could not restore by name, and every
// damaged copy it wrote where no file was, with what to do about those.
function openRestoreResult(r) {
  // In name order: the restore's workers end their files in any order.
  const errors = (Array.isArray(r.errorMessages) ? r.errorMessages : []).map(String).sort();
  const damaged = (Array.isArray(r.damagedFiles) ? r.damagedFiles : []).map(String).sort();
  const failed = (r.errorsCount || 0) > 0;
  els.restoreResultTitle.textContent = failed ? 'Restore finished with errors'
    : damaged.length ? 'Restore finished with damaged files' : 'Restore complete';
  els.restoreResultTitle.className = failed || damaged.length ? 'title-error' : '';
  els.restoreResultMessage.textContent = restoreCounts(r) + '.';
  const parts = [];
  if (damaged.length) {
    parts.push(h('h3', { text: 'Restored damaged (' + damaged.length + ')' }),
      h('p', {
        class: 'restore-damaged-hint',
        text: 'The backup copies of these files do not match what was backed up. They were written ' +
          'as they are, since no file was there: check each one, and replace it from another copy ' +
          'if it is wrong.',
      }),
      h('ul', null, ...damaged.map((e) => h('li', { text: e }))));
  }
  if (errors.length) {
    parts.push(h('h3', { text: 'Not restored (' + errors.length + ')' }), h('ul', null, ...errors.map((e) => h('li', { text: e }))));
  }
  els.restoreResultFiles.replaceChildren(...parts);
  els.restoreResultFiles.hidden = !parts.length;
  els.restoreResultModal.classList.remove('hidden');
  els.restoreResultClose.focus();
}

async function cancelRestore() {
  closeStopQuestion();
  const jobId = runs.restore && runs.restore.jobId;
  if (!jobId) return;
  runs.cancelRestoreRequested(jobId);
  try {
    await invoke('cancel_restore', { jobId });
    els.restoreProgressFile.textContent = CANCELLING;
  } catch (err) {
    console.error('Cancel restore error:', err);
  }
}

function paintProgress(payload) {
  const pct = (payload.percentage || 0) + '%';
  if (els.restoreProgressFill) els.restoreProgressFill.style.width = pct;
  if (els.restoreProgressText) els.restoreProgressText.textContent = pct;
  if (els.restoreProgressFiles) {
    els.restoreProgressFiles.textContent = (payload.current || 0) + ' / ' + (payload.total || 0) + ' files';
  }
  if (els.restoreProgressFile) els.restoreProgressFile.textContent = payload.fileName || '';
}

// The restore dialog draws its run's progress (see state.js).
export function onPageChange(change, data) {
  if (change === 'restore-progress') {
    paintProgress(data);
    // Closed while it runs, the restore keeps the status line.
    if (runs.restore && els.restoreModal.classList.contains('hidden')) setStatus(restoringText(runs.restore.progress));
  }
}

export function wireRestore() {
  onDialogKeys(els.restoreModal, { escape: leaveRestoreModal });
  els.restoreLocation.addEventListener('change', () => {
    clearRestoreProblem();
    if (els.restoreLocation.value === 'custom') show(els.restoreCustomPath); else hide(els.restoreCustomPath);
  });
  els.btnBrowseRestore.addEventListener('click', async () => {
    const path = await openFolderDialog('Select restore location', els.restoreCustomPathInput.value);
    if (path) {
      els.restoreCustomPathInput.value = path;
      clearRestoreProblem();
    }
  });
  els.restoreCustomPathInput.addEventListener('input', clearRestoreProblem);
  els.btnRestoreCancel.addEventListener('click', () => (runs.restore ? askStop() : closeRestoreModal()));
  els.restoreStopNo.addEventListener('click', () => {
    closeStopQuestion();
    els.btnRestoreCancel.focus();
  });
  els.restoreStopYes.addEventListener('click', cancelRestore);
  els.btnRestoreStart.addEventListener('click', () => startRestore(false));
  els.restoreOverwriteYes.addEventListener('click', () => startRestore(true));
  els.restoreOverwriteNo.addEventListener('click', closeOverwriteQuestion);
  els.restoreConflict.addEventListener('change', closeOverwriteQuestion);
  els.restoreLocation.addEventListener('change', closeOverwriteQuestion);
  els.restoreResultClose.addEventListener('click', () => els.restoreResultModal.classList.add('hidden'));
}
