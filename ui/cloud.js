// Cloud destinations of the job in the editor: their list in the editor and
// the dialog that adds one. The editor wires this part.
import { bridge, invoke } from './bridge.js';
import { els, h, icon, show, hide, setStatus } from './dom.js';
import { errorText } from './format.js';
import { page, findJob } from './state.js';
import { loadJobs } from './load.js';
import { clearFieldErrors, missingFields, showFieldErrors, showSaveError } from './editor_checks.js';

const PROVIDER_ICONS = {
  GoogleDrive: 'folder',
  OneDrive: 'cloud',
  Dropbox: 'box',
};
// The list drawn last, drawn again when a removal is not confirmed.
let shownList = [];

// Removing a destination asks first, in its own row.
function askRemoval(actions, id) {
  const marks = { 'data-destination-id': id };
  actions.replaceChildren(
    h('span', { class: 'cloud-remove-question', text: 'Remove? The files in the cloud stay.' }),
    h('button', { class: 'btn-danger', text: 'Remove', attrs: Object.assign({ 'data-action': 'remove-cloud-yes' }, marks) }),
    h('button', { class: 'btn-secondary', text: 'Keep', attrs: Object.assign({ 'data-action': 'remove-cloud-no' }, marks) }));
  actions.querySelector('[data-action="remove-cloud-no"]').focus();
}

// A failed connection, said in the dialog above its buttons.
function showCloudError(text) {
  const old = els.cloudModal.querySelector('.field-error');
  if (old) old.remove();
  if (!text) return;
  const note = h('div', { class: 'field-error', text: 'Cloud connection failed: ' + text, attrs: { role: 'alert' } });
  els.cloudConnectBtn.closest('.modal-actions').before(note);
}

export function renderCloudDestinations(list) {
  if (!els.cloudList || !els.cloudEmpty) return;
  shownList = list;
  els.cloudList.replaceChildren();
  if (!list || !list.length) {
    hide(els.cloudList);
    show(els.cloudEmpty);
    return;
  }
  show(els.cloudList, 'flex');
  hide(els.cloudEmpty);
  for (const dest of list) {
    const marks = { 'data-destination-id': dest.id };
    els.cloudList.append(h('div', { class: 'cloud-item' },
      h('div', { class: 'cloud-item-info' },
        h('span', { class: 'cloud-item-icon', attrs: { 'data-icon': PROVIDER_ICONS[dest.provider] || 'globe' } },
          icon(PROVIDER_ICONS[dest.provider] || 'globe', 16)),
        h('div', { class: 'cloud-item-text' },
          h('span', { class: 'cloud-provider-name', text: dest.name, title: dest.name }),
          h('span', { class: 'cloud-folder-path', text: dest.folder_path, title: dest.folder_path }))),
      h('div', { class: 'cloud-item-actions' },
        h('label', { class: 'toggle-small', title: dest.enabled ? 'Enabled' : 'Disabled' },
          h('input', {
            type: 'checkbox', checked: !!dest.enabled,
            attrs: Object.assign({ 'data-action': 'toggle-cloud', 'aria-label': 'Enabled' }, marks),
          }),
          h('span', { class: 'toggle-slider' })),
        h('button', {
          class: 'btn-icon-small', title: 'Remove',
          attrs: Object.assign({ 'data-action': 'remove-cloud', 'aria-label': 'Remove' }, marks),
        }, icon('close', 12)))));
  }
}

async function toggleCloudDestination(destinationId, enabled) {
  try {
    await invoke('toggle_cloud_destination', { jobId: page.editingJobId, destinationId, enabled });
    setStatus(enabled ? 'Cloud destination enabled' : 'Cloud destination disabled');
  } catch (err) {
    setStatus('Error: ' + errorText(err));
  }
}

async function removeCloudDestination(destinationId) {
  const jobId = page.editingJobId;
  try {
    await invoke('remove_cloud_destination', { jobId, destinationId });
    await loadJobs();
    setStatus('Cloud destination removed');
    // Only the list of destinations is redrawn: what the user changed in the
    // editor and has not saved stays as it is.
    const job = findJob(jobId);
    if (job && page.editingJobId === jobId && !els.modalOverlay.classList.contains('hidden')) {
      renderCloudDestinations(job.cloud_destinations || []);
    }
  } catch (err) {
    setStatus('Error: ' + errorText(err));
  }
}

async function openCloudModal() {
  if (!page.editingJobId) {
    const name = els.jobName.value.trim();
    const source = els.jobSource.value.trim();
    clearFieldErrors();
    const missing = missingFields();
    if (missing.length) {
      showFieldErrors(missing);
      return;
    }
    try {
      const created = await invoke('create_job', {
        name, sourcePath: source, destinationPath: els.jobDest.value.trim() || null,
      });
      page.editingJobId = created.id;
      page.selectedJobId = created.id;
      els.modalTitle.textContent = 'Edit Backup Job';
      await loadJobs();
    } catch (err) {
      showSaveError(err);
      return;
    }
  }
  page.cloudJobId = page.editingJobId;
  els.cloudName.value = '';
  els.cloudFolder.value = '/MossGrove';
  showCloudError('');
  els.cloudModal.classList.remove('hidden');
}

async function connectCloud() {
  const name = els.cloudName.value.trim();
  const folderPath = els.cloudFolder.value.trim();
  if (!name) {
    setStatus('Please enter a display name');
    return;
  }
  if (!folderPath) {
    setStatus('Please enter a folder path');
    return;
  }
  const provider = els.cloudProvider.value;
  setStatus('Opening browser for authorization...');
  els.cloudConnectBtn.disabled = true;
  els.cloudConnectBtn.textContent = 'Authorizing...';
  try {
    const refreshToken = await invoke('connect_cloud_provider', { provider });
    try {
      const win = bridge.window && bridge.window.getCurrent && bridge.window.getCurrent();
      const asked = win && win.setFocus && win.setFocus();
      if (asked && typeof asked.catch === 'function') asked.catch(() => {});
    } catch (_) {
      // Bringing the window forward is a courtesy the shell may refuse.
    }
    els.cloudConnectBtn.textContent = 'Saving...';
    await invoke('add_cloud_destination', {
      jobId: page.cloudJobId, provider, name, folderPath, refreshToken,
    });
    els.cloudModal.classList.add('hidden');
    setStatus('Cloud destination connected successfully!');
    await loadJobs();
    const job = findJob(page.cloudJobId);
    if (job && page.editingJobId === job.id && !els.modalOverlay.classList.contains('hidden')) {
      renderCloudDestinations(job.cloud_destinations || []);
    }
  } catch (err) {
    console.error('Cloud connection failed:', err);
    setStatus('Cloud connection failed: ' + errorText(err));
    showCloudError(errorText(err));
  } finally {
    els.cloudConnectBtn.disabled = false;
    els.cloudConnectBtn.textContent = 'Connect & Authorize';
  }
}

export function wireCloud() {
  if (els.cloudList) {
    els.cloudList.addEventListener('change', (e) => {
      const box = e.target.closest('[data-action="toggle-cloud"]');
      if (box) toggleCloudDestination(box.getAttribute('data-destination-id'), box.checked);
    });
    els.cloudList.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-action^="remove-cloud"]');
      if (!btn) return;
      const id = btn.getAttribute('data-destination-id');
      const action = btn.getAttribute('data-action');
      if (action === 'remove-cloud') askRemoval(btn.closest('.cloud-item-actions'), id);
      else if (action === 'remove-cloud-yes') removeCloudDestination(id);
      else renderCloudDestinations(shownList);
    });
  }
  els.addCloudBtn.addEventListener('click', openCloudModal);
  els.cloudCancelBtn.addEventListener('click', () => els.cloudModal.classList.add('hidden'));
  els.cloudConnectBtn.addEventListener('click', connectCloud);
}
