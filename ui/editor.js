// The job editor: filling it from a job, checking it, and saving the job.
import { invoke, invokeQuietly, openFolderDialog, ERROR_KINDS } from './bridge.js';
import { els, h, show, hide, setStatus, showStatus, showToast } from './dom.js';
import { leadingInt, errorText } from './format.js';
import { page, runs, findJob, hasLocalDestination } from './state.js';
import { loadJobs } from './load.js';
import { runBackup } from './backup.js';
import { renderCloudDestinations, wireCloud } from './cloud.js';
import { onDialogKeys } from './dialog_keys.js';
import {
  dayBoxes, clearFieldErrors, showFieldErrors, showSaveError, missingFields, editorProblem,
  setDestinationNote, setSyncScheduleNote,
} from './editor_checks.js';

function setVersionState() {
  els.versionInput.classList.toggle('active', els.jobVersioning.checked);
  els.jobMaxVersions.disabled = !els.jobVersioning.checked;
}

function setSyncState() {
  const on = els.jobAutoSync.checked;
  els.syncDelayInput.classList.toggle('active', on);
  els.jobSyncDelay.disabled = !on;
}

function setScheduleTypeState() {
  const type = els.jobScheduleType.value;
  if (type === 'weekly') show(els.scheduleDays, 'grid'); else hide(els.scheduleDays);
  if (type === 'monthly') show(els.scheduleDayOfMonth, 'flex'); else hide(els.scheduleDayOfMonth);
}

function setDriveConnectState() {
  if (els.jobDest.value.trim()) show(els.driveConnectSection); else hide(els.driveConnectSection);
}

function fillEditor(job) {
  const schedule = (job && job.schedule) || {};
  const versioning = (job && job.versioning) || {};
  els.jobName.value = job ? job.name || '' : '';
  els.jobSource.value = job ? job.source_path || '' : '';
  els.jobDest.value = job && job.destination_path ? job.destination_path : '';
  els.jobVersioning.checked = !!versioning.enabled;
  els.jobMaxVersions.value = String(job ? versioning.max_versions || 5 : 5);
  els.jobAutoSync.checked = !!(job && job.auto_sync);
  els.jobSyncDelay.value = String((job && job.sync_delay_secs) || 30);
  els.jobExclusions.value = job ? (job.exclusion_patterns || []).join('\n') : '';
  els.jobCompression.checked = !!(job && job.compression);
  els.jobEncryption.checked = !!(job && job.encryption_enabled);
  els.jobPassword.value = '';
  els.jobPasswordConfirm.value = '';
  els.jobVerifyAfter.checked = !!(job && job.verify_after_backup);
  els.jobAutoConnect.checked = !!(job && job.auto_backup_on_connect);
  els.jobScheduleEnabled.checked = !!schedule.enabled;
  els.jobScheduleType.value = schedule.schedule_type || 'daily';
  els.jobScheduleTime.value = schedule.time || '02:00';
  const days = Array.isArray(schedule.days) ? schedule.days : [];
  dayBoxes().forEach((box) => { box.checked = days.includes(Number(box.value)); });
  els.jobScheduleDay.value = String(schedule.day_of_month == null ? 1 : schedule.day_of_month);

  setVersionState();
  setSyncState();
  if (els.jobAutoSync.checked) hide(els.scheduleSection); else show(els.scheduleSection);
  if (els.jobScheduleEnabled.checked) show(els.scheduleOptions); else hide(els.scheduleOptions);
  if (job) setScheduleTypeState(); else { hide(els.scheduleDays); hide(els.scheduleDayOfMonth); }
  if (els.jobEncryption.checked) show(els.encryptionSection); else hide(els.encryptionSection);
  if (!job || hasLocalDestination(job)) show(els.driveConnectSection); else hide(els.driveConnectSection);
}

// The editor's values as they were when it opened, to tell whether leaving
// it throws changes away.
let openedWith = null;

// The cloud destinations' switches are not among them: each change of those
// is saved at once.
function editorValues() {
  const fields = els.modalOverlay.querySelectorAll(
    '.modal input:not([data-action="toggle-cloud"]), .modal select, .modal textarea');
  return JSON.stringify(Array.from(fields, (el) => (el.type === 'checkbox' ? el.checked : el.value)));
}

function showEditor() {
  clearFieldErrors();
  setDestinationNote();
  setSyncScheduleNote(false);
  dropDiscardQuestion();
  els.modalOverlay.classList.remove('hidden');
  // Always from its top, with the name and the source in view.
  els.modalOverlay.querySelector('.modal').scrollTop = 0;
  openedWith = editorValues();
  els.jobName.focus();
}

export function openAddModal() {
  page.editingJobId = null;
  els.modalTitle.textContent = 'Add Backup Job';
  fillEditor(null);
  renderCloudDestinations([]);
  showEditor();
}

export function openEditModal(job) {
  page.editingJobId = job.id;
  els.modalTitle.textContent = 'Edit Backup Job';
  fillEditor(job);
  renderCloudDestinations(job.cloud_destinations || []);
  showEditor();
}

export function closeModal() {
  dropDiscardQuestion();
  els.modalOverlay.classList.add('hidden');
  page.editingJobId = null;
}

function discardQuestion() {
  return els.modalOverlay.querySelector('.discard-question');
}

function dropDiscardQuestion() {
  const question = discardQuestion();
  if (question) question.remove();
}

function keepEditing() {
  dropDiscardQuestion();
  els.jobName.focus();
}

// Escape and a click beside the dialog: the editor closes at once when
// nothing was changed, and asks first otherwise.
function leaveEditor() {
  if (els.modalOverlay.classList.contains('hidden') || discardQuestion()) return;
  if (editorValues() === openedWith) {
    closeModal();
    return;
  }
  const keep = h('button', { class: 'btn-secondary discard-keep', text: 'Keep editing' });
  const discard = h('button', { class: 'btn-danger discard-yes', text: 'Discard' });
  keep.addEventListener('click', keepEditing);
  discard.addEventListener('click', closeModal);
  const question = h('div', { class: 'discard-question', attrs: { role: 'alert' } },
    h('p', { text: 'Discard the changes made in this dialog?' }),
    h('div', { class: 'modal-actions' }, keep, discard));
  els.btnModalSave.closest('.modal-actions').before(question);
  question.scrollIntoView({ block: 'nearest' });
  keep.focus();
}

function editorSchedule() {
  const type = els.jobScheduleType.value;
  return {
    enabled: els.jobScheduleEnabled.checked,
    scheduleType: type,
    time: els.jobScheduleTime.value,
    days: type === 'weekly' ? dayBoxes().filter((b) => b.checked).map((b) => Number(b.value)) : [],
    dayOfMonth: type === 'monthly' ? leadingInt(els.jobScheduleDay.value) : null,
  };
}

function applyEditorValues(record, withPaths) {
  if (withPaths) {
    record.name = els.jobName.value.trim();
    record.source_path = els.jobSource.value.trim();
    record.destination_path = els.jobDest.value.trim() || null;
  }
  const maxVersions = leadingInt(els.jobMaxVersions.value);
  const delay = leadingInt(els.jobSyncDelay.value);
  record.versioning = Object.assign({}, record.versioning, {
    enabled: els.jobVersioning.checked,
    max_versions: maxVersions ? maxVersions : 5,
  });
  record.auto_sync = els.jobAutoSync.checked;
  record.sync_delay_secs = delay ? delay : 30;
  record.exclusion_patterns = els.jobExclusions.value.split(/\r?\n/).map((s) => s.trim()).filter((s) => s);
  record.schedule = editorSchedule();
  record.compression = els.jobCompression.checked;
  record.encryption_enabled = els.jobEncryption.checked;
  record.verify_after_backup = els.jobVerifyAfter.checked;
  record.auto_backup_on_connect = els.jobAutoConnect.checked;
  return record;
}

async function firstSync(jobId) {
  closeModal();
  await loadJobs();
  setStatus('Initial sync starting...');
  runs.beginFirstSync();
  try {
    await runBackup(jobId, 'auto');
    try { await invoke('start_watching_job', { jobId }); } catch (_) { /* shown nowhere: the job is saved */ }
  } finally {
    runs.endFirstSync();
  }
}

async function saveJob() {
  const name = els.jobName.value.trim();
  const source = els.jobSource.value.trim();
  const dest = els.jobDest.value.trim();
  clearFieldErrors();
  dropDiscardQuestion();
  const missing = missingFields();
  if (missing.length) {
    showFieldErrors(missing);
    return;
  }
  const problem = editorProblem();
  if (problem) {
    showFieldErrors([problem]);
    return;
  }
  const password = els.jobPassword.value;
  const withPassword = els.jobEncryption.checked && password !== '';
  if (withPassword && password !== els.jobPasswordConfirm.value) {
    showFieldErrors([[els.jobPasswordConfirm, 'Encryption passwords do not match']]);
    return;
  }
  const scheduleOn = els.jobScheduleEnabled.checked;
  const autoSync = els.jobAutoSync.checked;

  // The job went away while the editor was open: nothing to update, and
  // the list is brought up to date.
  const jobGone = async (text) => {
    closeModal();
    showToast('Error saving', text, 'error');
    await loadJobs();
  };

  let jobId;
  try {
    if (page.editingJobId) {
      const stored = findJob(page.editingJobId);
      if (!stored) {
        await jobGone('Job not found');
        return;
      }
      const record = applyEditorValues(JSON.parse(JSON.stringify(stored)), true);
      jobId = record.id;
      await invoke('update_job', { job: record });
      if (withPassword) await invoke('set_encryption_password', { jobId, password });
      await invokeQuietly(scheduleOn ? 'start_scheduler' : 'stop_scheduler', { jobId });
      if (!autoSync) await invokeQuietly('stop_watching_job', { jobId });
    } else {
      const created = await invoke('create_job', { name, sourcePath: source, destinationPath: dest || null });
      jobId = created.id;
      // From here the dialog edits the job just made: a Save after a
      // failure below updates it instead of making a second one.
      page.editingJobId = jobId;
      els.modalTitle.textContent = 'Edit Backup Job';
      await invoke('update_job', { job: applyEditorValues(created, false) });
      if (withPassword) await invoke('set_encryption_password', { jobId, password });
      page.selectedJobId = jobId;
      if (scheduleOn) await invokeQuietly('start_scheduler', { jobId });
    }
  } catch (err) {
    if (page.editingJobId && err.kind === ERROR_KINDS.noSuchJob) {
      await jobGone(errorText(err));
      return;
    }
    // A job made by this Save is in the list now, for the retry to find.
    if (jobId && !findJob(jobId)) await loadJobs();
    showSaveError(err);
    return;
  }

  if (autoSync) {
    await firstSync(jobId);
    return;
  }
  closeModal();
  await loadJobs();
  showStatus('Saved', 'success');
}

// The editor's own controls.
export function wireEditor() {
  wireCloud();
  els.btnAddJob.addEventListener('click', openAddModal);
  els.btnModalCancel.addEventListener('click', closeModal);
  els.btnModalSave.addEventListener('click', saveJob);
  els.modalOverlay.addEventListener('click', (e) => {
    if (e.target === els.modalOverlay) leaveEditor();
  });
  onDialogKeys(els.modalOverlay, { escape: () => (discardQuestion() ? keepEditing() : leaveEditor()) });

  els.jobVersioning.addEventListener('change', setVersionState);
  els.jobAutoSync.addEventListener('change', () => {
    setSyncState();
    if (els.jobAutoSync.checked) {
      setSyncScheduleNote(els.jobScheduleEnabled.checked);
      hide(els.scheduleSection);
      els.jobScheduleEnabled.checked = false;
      hide(els.scheduleOptions);
    } else {
      setSyncScheduleNote(false);
      show(els.scheduleSection);
    }
  });
  els.jobScheduleEnabled.addEventListener('change', () => {
    if (els.jobScheduleEnabled.checked) show(els.scheduleOptions); else hide(els.scheduleOptions);
  });
  els.jobScheduleType.addEventListener('change', setScheduleTypeState);
  els.jobEncryption.addEventListener('change', () => {
    if (els.jobEncryption.checked) show(els.encryptionSection); else hide(els.encryptionSection);
  });
  els.jobDest.addEventListener('input', () => {
    setDriveConnectState();
    setDestinationNote();
  });
  els.jobSource.addEventListener('input', setDestinationNote);
  els.btnBrowseSource.addEventListener('click', async () => {
    const path = await openFolderDialog('Select folder to backup', els.jobSource.value);
    if (!path) return;
    els.jobSource.value = path;
    setDestinationNote();
    if (!els.jobName.value.trim()) {
      const parts = path.split(/[\\/]/);
      els.jobName.value = parts[parts.length - 1] || '';
    }
  });
  els.btnBrowseDest.addEventListener('click', async () => {
    const path = await openFolderDialog('Select backup destination', els.jobDest.value);
    if (!path) return;
    els.jobDest.value = path;
    setDriveConnectState();
    setDestinationNote();
  });
}
