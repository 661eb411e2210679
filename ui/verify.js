// Verifying a job's backup, and the dialog that names what is wrong.
import { invoke } from './bridge.js';
import { els, h, setStatus, showStatus, showToast } from './dom.js';
import { plural, errorText, verifySummary } from './format.js';
import { runs } from './state.js';
import { focusDialog, onDialogKeys } from './dialog_keys.js';

export async function verifyBackup(jobId) {
  if (runs.busy) return;
  showToast('Verification Started', 'Checking backup integrity...', 'info');
  setStatus('Verifying backup integrity...');
  try {
    const r = await invoke('verify_backup', { jobId });
    const summary = verifySummary(r);
    if (summary.kind === 'passed') {
      showToast(summary.title, summary.message + ' (' + r.durationSecs + 's)', 'success');
      showStatus('Verification passed: ' + plural(r.verifiedOk, 'file') + ' OK', 'success');
    } else {
      showToast(summary.title, summary.message, 'warning');
      showStatus(summary.kind === 'incomplete' ? 'Verification: backup incomplete' : 'Verification: ' + summary.message,
        'warning');
      openVerifyModal(r, summary);
    }
  } catch (err) {
    showToast('Verification Failed', errorText(err), 'error');
    showStatus('Verification error', 'error');
  }
}

// Names every damaged and missing copy; the next backup copies them again.
function openVerifyModal(r, summary) {
  const section = (title, names) => (Array.isArray(names) && names.length
    ? [h('h3', { text: title + ' (' + names.length + ')' }), h('ul', null, ...names.map((n) => h('li', { text: n })))]
    : []);
  els.verifyTitle.textContent = summary.kind === 'incomplete' ? 'Backup Incomplete' : 'Verification Issues';
  els.verifyMessage.textContent = summary.kind === 'incomplete'
    ? summary.message
    : summary.message + '. The next backup copies these files again.';
  els.verifyFiles.replaceChildren(...section('Damaged', r.mismatchedFiles), ...section('Missing', r.missingFiles));
  els.verifyModal.classList.remove('hidden');
  focusDialog(els.verifyModal, els.verifyClose);
}

export function wireVerify() {
  els.verifyClose.addEventListener('click', () => els.verifyModal.classList.add('hidden'));
  onDialogKeys(els.verifyModal, { escape: () => els.verifyModal.classList.add('hidden') });
}
