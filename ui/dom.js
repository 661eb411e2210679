// The document: its elements, a builder for new ones, icons, and the status
// line and toasts every part of the page reports through.
import { runs } from './state.js';
import { timeAgo, restoringText } from './format.js';

const statusEl = document.getElementById('status');

export function setStatus(message) {
  statusEl.textContent = message;
}

export const $ = (id) => document.getElementById(id);

export const els = {
  jobList: $('job-list'),
  emptyState: $('empty-state'),
  btnAddJob: $('btn-add-job'),
  btnBackupAll: $('btn-backup-all'),
  btnSettings: $('btn-settings'),
  settingsPopover: $('settings-popover'),
  settingAutostart: $('setting-autostart'),
  settingNotifications: $('setting-notifications'),
  settingRansomware: $('setting-ransomware'),
  settingSpeedLimit: $('setting-speed-limit'),
  appVersion: $('app-version'),
  btnCheckUpdates: $('btn-check-updates'),
  updatesNote: $('updates-note'),
  btnQuit: $('btn-quit'),
  detailPanel: $('detail-panel'),
  detailEmpty: $('detail-empty'),
  modalOverlay: $('modal-overlay'),
  modalTitle: $('modal-title'),
  jobName: $('job-name'),
  jobSource: $('job-source'),
  jobDest: $('job-dest'),
  btnBrowseSource: $('btn-browse-source'),
  btnBrowseDest: $('btn-browse-dest'),
  jobVersioning: $('job-versioning'),
  versionInput: $('version-input'),
  jobMaxVersions: $('job-max-versions'),
  jobAutoSync: $('job-auto-sync'),
  syncDelayInput: $('sync-delay-input'),
  jobSyncDelay: $('job-sync-delay'),
  jobExclusions: $('job-exclusion-patterns'),
  jobCompression: $('job-compression'),
  jobEncryption: $('job-encryption'),
  encryptionSection: $('encryption-password-section'),
  jobPassword: $('job-encryption-password'),
  jobPasswordConfirm: $('job-encryption-password-confirm'),
  jobVerifyAfter: $('job-verify-after'),
  driveConnectSection: $('drive-connect-section'),
  jobAutoConnect: $('job-auto-connect'),
  scheduleSection: $('schedule-section'),
  jobScheduleEnabled: $('job-schedule-enabled'),
  scheduleOptions: $('schedule-options'),
  jobScheduleType: $('job-schedule-type'),
  jobScheduleTime: $('job-schedule-time'),
  scheduleDays: $('schedule-days'),
  scheduleDayOfMonth: $('schedule-day-of-month'),
  jobScheduleDay: $('job-schedule-day'),
  addCloudBtn: $('add-cloud-btn'),
  cloudList: $('cloud-destinations-list'),
  cloudEmpty: $('cloud-empty'),
  btnModalCancel: $('btn-modal-cancel'),
  btnModalSave: $('btn-modal-save'),
  cloudModal: $('cloud-modal'),
  cloudProvider: $('cloud-provider'),
  cloudName: $('cloud-name'),
  cloudFolder: $('cloud-folder'),
  cloudCancelBtn: $('cloud-cancel-btn'),
  cloudConnectBtn: $('cloud-connect-btn'),
  restoreModal: $('restore-modal'),
  restoreJobName: $('restore-job-name'),
  restoreLocation: $('restore-location'),
  restoreCustomPath: $('restore-custom-path'),
  restoreCustomPathInput: $('restore-custom-path-input'),
  btnBrowseRestore: $('btn-browse-restore'),
  restoreConflict: $('restore-conflict'),
  restorePasswordSection: $('restore-password-section'),
  restorePassword: $('restore-password'),
  restoreProgressSection: $('restore-progress-section'),
  restoreProgressFill: $('restore-progress-fill'),
  restoreProgressText: $('restore-progress-text'),
  restoreProgressFiles: $('restore-progress-files'),
  restoreProgressFile: $('restore-progress-file'),
  restoreStopConfirm: $('restore-stop-confirm'),
  restoreStopNo: $('restore-stop-no'),
  restoreStopYes: $('restore-stop-yes'),
  btnRestoreCancel: $('btn-restore-cancel'),
  btnRestoreStart: $('btn-restore-start'),
  restoreActions: $('restore-actions'),
  restoreOverwriteConfirm: $('restore-overwrite-confirm'),
  restoreOverwriteText: $('restore-overwrite-text'),
  restoreOverwriteNo: $('restore-overwrite-no'),
  restoreOverwriteYes: $('restore-overwrite-yes'),
  restoreResultModal: $('restore-result-modal'),
  restoreResultTitle: $('restore-result-title'),
  restoreResultMessage: $('restore-result-message'),
  restoreResultFiles: $('restore-result-files'),
  restoreResultClose: $('restore-result-close'),
  deleteOverlay: $('delete-confirm-overlay'),
  deleteText: $('delete-confirm-text'),
  deleteNote: $('delete-confirm-note'),
  deleteNo: $('delete-confirm-no'),
  deleteYes: $('delete-confirm-yes'),
  ransomwareModal: $('ransomware-modal'),
  ransomwareMessage: $('ransomware-message'),
  ransomwareReasons: $('ransomware-reasons'),
  ransomwareNote: $('ransomware-note'),
  ransomwareAbort: $('ransomware-abort'),
  ransomwareProceed: $('ransomware-proceed'),
  verifyModal: $('verify-modal'),
  verifyTitle: $('verify-title'),
  verifyMessage: $('verify-message'),
  verifyFiles: $('verify-files'),
  verifyClose: $('verify-close'),
};

// ---------------------------------------------------------------- helpers

// Builds an element. props: class, text, title, attrs (set with
// setAttribute, so values are never parsed as markup), and any DOM

// Builds an element. props: class, text, title, attrs (set with
// setAttribute, so values are never parsed as markup), and any DOM
// property such as disabled or type.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null) continue;
      if (key === 'class') el.className = value;
      else if (key === 'text') el.textContent = String(value);
      else if (key === 'attrs') {
        for (const [name, v] of Object.entries(value)) el.setAttribute(name, String(v));
      } else el[key] = value;
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// Line icons drawn in the current text colour. The markup is fixed here and
// never carries data.
const ICONS = {
  play: '<svg viewBox="0 0 24 24" fill="currentColor"><path d="M7 4.5v15l13-7.5z"/></svg>',
  pencil: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 20h9"/><path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z"/></svg>',
  restore: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/></svg>',
  shield: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 3l8 3v6c0 5-3.5 8.5-8 9.5C7.5 20.5 4 17 4 12V6z"/><path d="M9 12l2 2 4-4"/></svg>',
  trash: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M3 6h18"/><path d="M8 6V4h8v2"/><path d="M19 6l-1 14H6L5 6"/><path d="M10 11v6"/><path d="M14 11v6"/></svg>',
  stop: '<svg viewBox="0 0 24 24" fill="currentColor"><rect x="6" y="6" width="12" height="12" rx="2"/></svg>',
  check: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>',
  warning: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4"/><path d="M12 17h.01"/></svg>',
  crossed: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M15 9l-6 6"/><path d="M9 9l6 6"/></svg>',
  drive: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="13" width="18" height="7" rx="2"/><path d="M5.5 13L8 5h8l2.5 8"/><path d="M7 16.5h.01"/></svg>',
  cloud: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M7 18a4.5 4.5 0 0 1-.5-9A6 6 0 0 1 18 8.5a4.5 4.5 0 0 1-.5 9.5z"/></svg>',
  globe: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3a14 14 0 0 1 0 18"/><path d="M12 3a14 14 0 0 0 0 18"/></svg>',
  folder: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>',
  box: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M3 7.5L12 3l9 4.5v9L12 21l-9-4.5z"/><path d="M3 7.5l9 4.5 9-4.5"/><path d="M12 12v9"/></svg>',
  info: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="9"/><path d="M12 11v5"/><path d="M12 8h.01"/></svg>',
  close: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round"><path d="M6 6l12 12"/><path d="M18 6L6 18"/></svg>',
  dash: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round"><path d="M6 12h12"/></svg>',
};

export function icon(name, size) {
  const tpl = document.createElement('template');
  tpl.innerHTML = ICONS[name];
  const svg = tpl.content.firstChild;
  svg.setAttribute('width', String(size || 14));
  svg.setAttribute('height', String(size || 14));
  svg.setAttribute('aria-hidden', 'true');
  return svg;
}

export function show(el, display) {
  if (el) el.style.display = display || 'block';
}

export function hide(el) {
  if (el) el.style.display = 'none';
}

// What the status line shows when no message is on it: the running work,
// or "Ready".
function restingStatus() {
  if (runs.busy) return 'Backing up...';
  return runs.restore ? restoringText(runs.restore.progress) : 'Ready';
}

let statusTimer = null;
// A message (an outcome, a warning, an error) that gives way to the
// resting state after a few seconds; setStatus writes a state that stays.
export function showStatus(message, type) {
  const kind = type || 'info';
  statusEl.className = '';
  statusEl.classList.add('status-' + kind);
  statusEl.textContent = message;
  if (statusTimer) clearTimeout(statusTimer);
  // The return is for this text only: a text written after it stays (and
  // loses the colour).
  statusTimer = setTimeout(() => {
    statusTimer = null;
    if (statusEl.textContent === message) statusEl.textContent = restingStatus();
    statusEl.className = '';
  }, 5000);
}

const TOAST_ICONS = { info: 'info', success: 'check', warning: 'warning', error: 'crossed' };

export function showToast(title, message, type) {
  let container = document.getElementById('toast-container');
  if (!container) {
    container = h('div', { id: 'toast-container', class: 'toast-container' });
    document.body.appendChild(container);
  }
  const kind = TOAST_ICONS[type] ? type : 'info';
  // The icon is drawn here: the texts carry no pictographs, which the
  // desktop may have no font for.
  const toast = h('div', { class: 'toast toast-' + (type || 'info') },
    h('div', { class: 'toast-title' }, h('span', { class: 'toast-icon' }, icon(TOAST_ICONS[kind], 14)), title),
    h('div', { class: 'toast-message', text: message == null ? '' : message }));
  container.appendChild(toast);
  setTimeout(() => toast.classList.add('toast-show'), 10);
  setTimeout(() => {
    toast.classList.remove('toast-show');
    setTimeout(() => toast.remove(), 300);
  }, 5000);
}

// A "… ago" text that refreshAgo keeps current while the window stays open.
export function agoSpan(date, suffix, cls) {
  return h('span', {
    class: cls || 'ago', text: timeAgo(date) + (suffix || ''),
    attrs: { 'data-ago': date, 'data-ago-suffix': suffix || '' },
  });
}

export function refreshAgo() {
  document.querySelectorAll('[data-ago]').forEach((el) => {
    const text = timeAgo(el.getAttribute('data-ago')) + el.getAttribute('data-ago-suffix');
    if (el.textContent !== text) el.textContent = text;
  });
}

// Resolves once the next frame is drawn, or soon in a hidden window, which
// draws none.
export function afterNextFrame() {
  return new Promise((resolve) => {
    setTimeout(resolve, 250);
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}
