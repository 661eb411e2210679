// The warning a run raises when its source looks encrypted by ransomware,
// and the user's answer.
import { invoke } from './bridge.js';
import { els, h } from './dom.js';
import { plural } from './format.js';
import { page, runs } from './state.js';
import { focusDialog, onDialogKeys } from './dialog_keys.js';

export function openRansomwareModal(p) {
  const reasons = Array.isArray(p.reasons) ? p.reasons : [];
  const waits = runs.waitsForAnswer(p.jobId);
  page.ransomwareJobId = waits ? p.jobId : null;
  els.ransomwareMessage.textContent = 'Risk level: ' + String(p.riskLevel || '').toUpperCase() + ' \u2014 ' +
    plural(reasons.length, 'warning') + ' detected before backup.';
  els.ransomwareReasons.replaceChildren(h('ul', null, ...reasons.map((r) => h('li', { text: r }))));
  if (waits) {
    els.ransomwareNote.hidden = true;
    els.ransomwareAbort.hidden = false;
    els.ransomwareProceed.textContent = 'Proceed Anyway';
    els.ransomwareProceed.className = 'btn-danger';
  } else {
    // Automatic and scheduled runs do not stop for an answer.
    els.ransomwareNote.textContent = 'This automatic backup did not wait for an answer and went on. ' +
      'Check the source folder before the next run.';
    els.ransomwareNote.hidden = false;
    els.ransomwareAbort.hidden = true;
    els.ransomwareProceed.textContent = 'OK';
    els.ransomwareProceed.className = 'btn-primary';
  }
  els.ransomwareModal.classList.remove('hidden');
  // Enter answers with the safe choice, as does Escape.
  focusDialog(els.ransomwareModal, waits ? els.ransomwareAbort : els.ransomwareProceed);
}

async function answerRansomware(action) {
  const jobId = page.ransomwareJobId;
  if (jobId) {
    try {
      await invoke('ransomware_acknowledge', { jobId, action });
    } catch (_) {
      // A run that no longer waits has nothing to hear.
    }
  }
  els.ransomwareModal.classList.add('hidden');
  page.ransomwareJobId = null;
}

export function wireRansomware() {
  els.ransomwareAbort.addEventListener('click', () => answerRansomware('abort'));
  els.ransomwareProceed.addEventListener('click', () => answerRansomware('proceed'));
  // A warning that waits for no answer has only its OK button, which these
  // keys stand for then.
  const safe = () => answerRansomware(page.ransomwareJobId ? 'abort' : 'proceed');
  onDialogKeys(els.ransomwareModal, { escape: safe, enter: safe });
}
