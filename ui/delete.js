// Deleting a job, after the user confirms it.
import { invoke, invokeQuietly } from './bridge.js';
import { els, showStatus, showToast } from './dom.js';
import { errorText, sleep } from './format.js';
import { page, runs, findJob, hasLocalDestination, announce } from './state.js';
import { loadJobs } from './load.js';
import { onDialogKeys } from './dialog_keys.js';

// The dialog names where the job's backup lies: deleting the job leaves the
// backed-up files there, and nothing in the window leads to them afterwards.
export function deleteJob(jobId, jobName) {
  const job = findJob(jobId);
  els.deleteText.textContent = 'Delete "' + jobName + '"?';
  const clouds = job ? (job.cloud_destinations || []).length : 0;
  let note = '';
  if (job && hasLocalDestination(job)) {
    note = 'The backup files stay where they are, in ' + job.destination_path + '.';
  } else if (clouds) {
    note = 'The backup files stay where they are, in the cloud.';
  }
  els.deleteNote.textContent = note;
  const close = () => {
    els.deleteOverlay.classList.add('hidden');
    els.deleteNo.onclick = null;
    els.deleteYes.onclick = null;
    els.deleteOverlay.onclick = null;
  };
  els.deleteNo.onclick = close;
  onDialogKeys(els.deleteOverlay, { escape: close });
  els.deleteOverlay.onclick = (e) => {
    if (e.target === els.deleteOverlay) close();
  };
  els.deleteYes.onclick = async () => {
    close();
    announce('deleting', jobId);
    runs.forget(jobId);
    await invokeQuietly('stop_watching_job', { jobId });
    await invokeQuietly('stop_scheduler', { jobId });
    try {
      await invoke('delete_job', { jobId });
    } catch (err) {
      showToast('Error deleting', errorText(err), 'error');
      await loadJobs();
      return;
    }
    await sleep(450);
    if (page.selectedJobId === jobId) page.selectedJobId = null;
    await loadJobs();
    showStatus('Deleted', 'success');
  };
  els.deleteOverlay.classList.remove('hidden');
  els.deleteNo.focus();
}
