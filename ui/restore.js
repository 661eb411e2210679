// The restore dialog and its run.
import { invoke, openFolderDialog } from './bridge.js';
import { els, show, hide, showStatus } from './dom.js';
import { errorText } from './format.js';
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
  els.restoreModal.classList.add('hidden');
  els.restorePassword.value = '';
  currentRestoreJobId = null;
}

async function startRestore() {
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

  els.restoreProgressSection.hidden = false;
  els.btnRestoreStart.disabled = true;
  resetRestoreProgress();
  const run = runs.beginRestore(jobId);
  try {
    await invoke('start_restore', { jobId, restoreTo, conflictResolution, encryptionPassword });
    await runs.waitForEnd(run);
    const status = run.ended && run.ended.status;
    if (status === 'cancelled' || (!status && run.cancelRequested)) {
      showStatus('Restore cancelled', 'warning');
    } else if (!status) {
      showStatus('Restore completed successfully', 'info');
    }
    // A restore that ran to its end keeps the text its completion event set.
  } catch (err) {
    const text = errorText(err);
    if (text.includes('cancelled')) showStatus('Restore cancelled', 'warning');
    else showStatus('Restore error: ' + text, 'error');
  } finally {
    runs.endRestore(run);
    els.btnRestoreStart.disabled = false;
    els.restoreProgressSection.hidden = true;
    if (currentRestoreJobId === jobId) closeRestoreModal();
  }
}

async function cancelRestore() {
  const jobId = currentRestoreJobId;
  if (!jobId) return;
  runs.cancelRestoreRequested(jobId);
  try {
    await invoke('cancel_restore', { jobId });
    els.restoreProgressFile.textContent = 'Cancelling...';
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
  els.btnRestoreStart.addEventListener('click', startRestore);
  els.btnRestoreCancelRunning.addEventListener('click', cancelRestore);
}
