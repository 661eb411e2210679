// Cloud destinations of the job in the editor.
import { bridge, invoke } from './bridge.js';
import { els, h, icon, show, hide, setStatus } from './dom.js';
import { errorText } from './format.js';
import { page, findJob } from './state.js';
import { loadJobs } from './load.js';
import { openEditModal } from './editor.js';

const PROVIDER_ICONS = {
  GoogleDrive: 'folder',
  OneDrive: 'cloud',
  Dropbox: 'box',
};
let cloudListWired = false;
let currentJobIdForCloud = null;

export function renderCloudDestinations(list) {
  if (!els.cloudList || !els.cloudEmpty) return;
  if (!cloudListWired) {
    cloudListWired = true;
    els.cloudList.addEventListener('change', (e) => {
      const box = e.target.closest('[data-action="toggle-cloud"]');
      if (box) window.toggleCloudDestination(box.getAttribute('data-destination-id'), box.checked);
    });
    els.cloudList.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-action="remove-cloud"]');
      if (btn) window.removeCloudDestination(btn.getAttribute('data-destination-id'));
    });
  }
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

window.toggleCloudDestination = async (destinationId, enabled) => {
  try {
    await invoke('toggle_cloud_destination', { jobId: page.editingJobId, destinationId, enabled });
    setStatus(enabled ? 'Cloud destination enabled' : 'Cloud destination disabled');
  } catch (err) {
    setStatus('Error: ' + errorText(err));
  }
};

window.removeCloudDestination = async (destinationId) => {
  const ok = await window.confirm('Remove this cloud destination? This will not delete files from the cloud.');
  if (!ok) return;
  const jobId = page.editingJobId;
  try {
    await invoke('remove_cloud_destination', { jobId, destinationId });
    await loadJobs();
    setStatus('Cloud destination removed');
    const list = await invoke('get_jobs', {});
    const job = (Array.isArray(list) ? list : []).find((j) => j.id === jobId);
    if (job && !els.modalOverlay.classList.contains('hidden')) openEditModal(job);
  } catch (err) {
    setStatus('Error: ' + errorText(err));
  }
};

async function openCloudModal() {
  if (!page.editingJobId) {
    const name = els.jobName.value.trim();
    const source = els.jobSource.value.trim();
    if (!name || !source) {
      window.alert('Please fill in Name and Source Folder first.');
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
      window.alert('Error saving job: ' + errorText(err));
      return;
    }
  }
  currentJobIdForCloud = page.editingJobId;
  els.cloudName.value = '';
  els.cloudFolder.value = '/MossGrove';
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
      jobId: currentJobIdForCloud, provider, name, folderPath, refreshToken,
    });
    els.cloudModal.classList.add('hidden');
    setStatus('Cloud destination connected successfully!');
    await loadJobs();
    const job = findJob(currentJobIdForCloud);
    if (job && !els.modalOverlay.classList.contains('hidden')) openEditModal(job);
  } catch (err) {
    console.error('Cloud connection failed:', err);
    setStatus('Cloud connection failed: ' + errorText(err));
    window.alert('Cloud connection failed:\n' + errorText(err));
  } finally {
    els.cloudConnectBtn.disabled = false;
    els.cloudConnectBtn.textContent = 'Connect & Authorize';
  }
}

export function wireCloud() {
  els.addCloudBtn.addEventListener('click', openCloudModal);
  els.cloudCancelBtn.addEventListener('click', () => els.cloudModal.classList.add('hidden'));
  els.cloudConnectBtn.addEventListener('click', connectCloud);
}
