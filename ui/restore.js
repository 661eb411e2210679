// The restore dialog and its run.
import { invoke, openFolderDialog } from './bridge.js';
import { els, h, show, hide, showStatus } from './dom.js';
import { errorText, oneLine, restoreCounts } from './format.js';
import { CANCELLING } from './events.js';
import { runs, findJob } from './state.js';
import { focusDialog, onDialogKeys } from './dialog_keys.js';

let currentRestoreJobId = null;

function resetRestoreProgress() {
  els.restoreProgressFill.style.width = '0%';
  els.restoreProgressText.textContent = '0%';
  els.restoreProgressFiles.textContent = '0 / 0 files';
  els.restoreProgressFile.textContent = 'Scanning files...';
}

export function openRestoreModal(job) {
  currentRestoreJobId = job.id;
  els.restoreJobName.textContent = job.name;
  els.restoreJobName.title = job.name;
  els.restoreLocation.value = 'original';
  hide(els.restoreCustomPath);
  els.restoreCustomPathInput.value = '';
  els.restoreConflict.value = 'skip_newer';
  els.restorePassword.value = '';
  if (job.encryption_enabled) show(els.restorePasswordSection); else hide(els.restorePasswordSection);
  els.restoreProgressSection.hidden = true;
  els.btnRestoreStart.disabled = false;
  els.restoreModal.classList.remove('hidden');
  focusDialog(els.restoreModal);
}

function closeRestoreModal() {
  closeOverwriteQuestion();
  els.restoreModal.classList.add('hidden');
  els.restorePassword.value = '';
  currentRestoreJobId = null;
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
  const jobId = currentRestoreJobId;
  if (!jobId) return;
  let restoreTo = null;
  if (els.restoreLocation.value === 'custom') {
    restoreTo = els.restoreCustomPathInput.value.trim();
    if (!restoreTo) {
      showStatus('Please select a restore location', 'error');
      return;
    }
  }
  const conflictResolution = els.restoreConflict.value || 'skip_newer';
  const job = findJob(jobId);
  let encryptionPassword = null;
  if (job && job.encryption_enabled) {
    encryptionPassword = els.restorePassword.value;
    if (!encryptionPassword) {
      showStatus('Please enter the encryption password', 'error');
      els.restorePassword.focus();
      return;
    }
  }

  if (restoreTo === null && conflictResolution === 'overwrite_all' && overwriteConfirmed !== true) {
    askOverwrite(job);
    return;
  }
  closeOverwriteQuestion();

  els.restoreProgressSection.hidden = false;
  els.btnRestoreStart.disabled = true;
  resetRestoreProgress();
  const run = runs.beginRestore(jobId);
  let result = null;
  try {
    const answer = await invoke('start_restore', { jobId, restoreTo, conflictResolution, encryptionPassword });
    if (answer && answer.status === 'cancelled') runs.settle(run, { status: 'cancelled' });
    await runs.waitForEnd(run);
    const status = run.ended && run.ended.status;
    if (status === 'cancelled' || (!status && run.cancelRequested)) {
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
    els.btnRestoreStart.disabled = false;
    els.restoreProgressSection.hidden = true;
    if (currentRestoreJobId === jobId) closeRestoreModal();
  }
  if (result) openRestoreResult(result);
}

// The restore's counts, and every file it could not restore by name.
function openRestoreResult(r) {
  // In name order: the restore's workers end their files in any order.
  const errors = (Array.isArray(r.errorMessages) ? r.errorMessages : []).map(String).sort();
  const failed = (r.errorsCount || 0) > 0;
  els.restoreResultTitle.textContent = failed ? 'Restore finished with errors' : 'Restore complete';
  els.restoreResultTitle.className = failed ? 'title-error' : '';
  els.restoreResultMessage.textContent = restoreCounts(r) + '.';
  els.restoreResultFiles.replaceChildren(...(errors.length
    ? [h('h3', { text: 'Not restored (' + errors.length + ')' }), h('ul', null, ...errors.map((e) => h('li', { text: e })))]
    : []));
  els.restoreResultFiles.hidden = !errors.length;
  els.restoreResultModal.classList.remove('hidden');
  els.restoreResultClose.focus();
}

async function cancelRestore() {
  const jobId = currentRestoreJobId;
  if (!jobId) return;
  runs.cancelRestoreRequested(jobId);
  try {
    await invoke('cancel_restore', { jobId });
    els.restoreProgressFile.textContent = CANCELLING;
  } catch (err) {
    console.error('Cancel restore error:', err);
  }
}

export function wireRestore() {
  onDialogKeys(els.restoreModal, { escape: closeRestoreModal });
  els.restoreLocation.addEventListener('change', () => {
    if (els.restoreLocation.value === 'custom') show(els.restoreCustomPath); else hide(els.restoreCustomPath);
  });
  els.btnBrowseRestore.addEventListener('click', async () => {
    const path = await openFolderDialog('Select restore location');
    if (path) els.restoreCustomPathInput.value = path;
  });
  els.restoreCustomPathInput.addEventListener('click', () => els.btnBrowseRestore.click());
  els.btnRestoreCancel.addEventListener('click', closeRestoreModal);
  els.btnRestoreStart.addEventListener('click', () => startRestore(false));
  els.restoreOverwriteYes.addEventListener('click', () => startRestore(true));
  els.restoreOverwriteNo.addEventListener('click', closeOverwriteQuestion);
  els.restoreConflict.addEventListener('change', closeOverwriteQuestion);
  els.restoreLocation.addEventListener('change', closeOverwriteQuestion);
  els.restoreResultClose.addEventListener('click', () => els.restoreResultModal.classList.add('hidden'));
  els.btnRestoreCancelRunning.addEventListener('click', cancelRestore);
}
