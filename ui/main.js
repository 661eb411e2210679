'use strict';

// The whole client lives in one DOMContentLoaded handler. It reaches the core
// only through the bridge object that the desktop shell puts on the window:
// commands through core.invoke, events through event.listen, and the native
// dialogs, start-at-login and window interfaces beside them.
//
// Every text that comes from a job, a history record, an event or a command
// result reaches the document through textContent or an attribute set with
// setAttribute: no markup is ever assembled from such values.
document.addEventListener('DOMContentLoaded', () => {
  const statusEl = document.getElementById('status');

  function setStatus(message) {
    statusEl.textContent = message;
  }

  setStatus('Starting...');

  const bridge = window.__MOSSGROVE__;
  if (!bridge) {
    setStatus('Error: MossGrove bridge not found');
    return;
  }
  const invoke = bridge.core && typeof bridge.core.invoke === 'function'
    ? (cmd, args) => bridge.core.invoke(cmd, args || {})
    : null;
  const listen = bridge.event && typeof bridge.event.listen === 'function'
    ? (name, cb) => bridge.event.listen(name, cb)
    : null;
  if (!invoke) {
    setStatus('Error: invoke not available');
    return;
  }

  // ---------------------------------------------------------------- state

  let jobs = [];
  const jobHistoryCache = new Map();
  let selectedJobId = null;
  // The user chose the overview (the health dashboard) over a job: reloads
  // keep it instead of selecting the first job again.
  let overviewChosen = false;
  let editingJobId = null;
  let currentJobIdForCloud = null;
  const unlisteners = [];

  let currentRestoreJobId = null;
  let ransomwareJobId = null;
  let detailDrawSeq = 0;

  const AUTO_BACKUP_COOLDOWN_MS = 30000;
  const MIN_DISPLAY_MS = 1000;
  const RING_CIRCUMFERENCE = 2 * Math.PI * 36;
  // How long the page waits, after a run's command answered, for the event
  // that says how the run ended (events and answers travel separately).
  const END_EVENT_GRACE_MS = 2000;
  // The runs kept per job in the page: the sidebar and the detail panel show
  // the newest 10 and count the rest.
  const JOB_HISTORY_LIMIT = 50;
  const SEP = ' \u00B7 ';
  const JOB_NOT_FOUND = 'Job not found';

  // ---------------------------------------------------------------- run state

  // What the page runs, and every change to it. The page is in one state:
  //   'idle'  nothing it started runs;
  //   'job'   one job's run (Run, a trigger, or a new job's first sync), from
  //           its start until start_backup answers;
  //   'all'   a Back up all pass, until start_all_backups answers.
  // Beside any of them it may be restoring (`restore`, from Start until
  // start_restore answers). A restore runs alongside backups, as the core
  // lets it: it neither waits for them nor holds anything back.
  //
  // What a trigger (folder change, drive arrival, schedule) does:
  //   idle        a scheduled one runs at once; the others once the
  //               cool-down after the last one-job run's end has passed, so
  //               that run's own after-effects do not start another at once;
  //   job, all    it is remembered, once per job in arrival order (a
  //               scheduled one taking over the job's earlier kind), and runs
  //               when the page is idle again;
  //   first sync  the same, until the new job's watcher has started;
  //   restoring   what it does in the state beside the restore.
  //
  // A run's command answers null whether the run succeeded, failed or was
  // cancelled; how it ended comes in its own event, which may arrive before
  // or after the answer. The views draw `shown` (the ring or the bar of one
  // job's run) until that event; the state ends with the answer.
  const runs = {
    state: 'idle',
    // The one job's run: { jobId, type, ended, onEnd }; `ended` is the end
    // its event told.
    job: null,
    // The Back up all pass: the end statuses counted so far.
    pass: null,
    // The one job's run the views draw: { jobId, type }.
    shown: null,
    // The restore: { jobId, ended, onEnd, cancelRequested }.
    restore: null,
    firstSync: false,
    // Counts of the latest progress event, for the run's closing status.
    progress: { copied: 0, skipped: 0, total: 0 },
    // When the last one-job run that sent start_backup ended.
    lastEnd: 0,
    // Remembered triggers: job id -> 'auto' or 'scheduled'.
    pending: new Map(),
    pendingTimer: null,
    // Jobs whose next trigger comes from a drive arrival, with the drive's
    // mount folder: the run is an automatic one like a folder change's, but
    // the status names the drive.
    drives: new Map(),

    get busy() {
      return this.state !== 'idle';
    },

    // idle -> job; null, and nothing changed, when the page is not idle.
    beginJob(jobId, type) {
      if (this.busy) return null;
      this.state = 'job';
      this.job = { jobId, type, ended: null, onEnd: null };
      this.shown = { jobId, type };
      this.progress = { copied: 0, skipped: 0, total: 0 };
      return this.job;
    },

    // job -> idle. `asked`: start_backup was sent (a manual run whose
    // estimate found nothing to copy never sends it), and the cool-down
    // counts from now.
    endJob(asked) {
      this.state = 'idle';
      this.job = null;
      this.shown = null;
      if (asked) this.lastEnd = Date.now();
    },

    // idle -> all; null, and nothing changed, when the page is not idle.
    beginAll() {
      if (this.busy) return null;
      this.state = 'all';
      this.pass = { failed: 0, cancelled: 0 };
      return this.pass;
    },

    // all -> idle.
    endAll() {
      this.state = 'idle';
      this.pass = null;
    },

    // A new job's first sync holds triggers back from its run's start until
    // its watcher has started.
    beginFirstSync() {
      this.firstSync = true;
    },

    endFirstSync() {
      this.firstSync = false;
      this.drain();
    },

    // A later restore takes the place of one whose dialog was closed while
    // it ran; the earlier one's end then leaves the later one be.
    beginRestore(jobId) {
      this.restore = { jobId, ended: null, onEnd: null, cancelRequested: false };
      return this.restore;
    },

    endRestore(run) {
      if (this.restore === run) this.restore = null;
    },

    cancelRestoreRequested(jobId) {
      if (this.restore && this.restore.jobId === jobId) this.restore.cancelRequested = true;
    },

    // Resolves once the run's end event has arrived, or after the grace time.
    waitForEnd(run) {
      if (!listen || run.ended) return Promise.resolve();
      return new Promise((resolve) => {
        const timer = setTimeout(resolve, END_EVENT_GRACE_MS);
        run.onEnd = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    },

    settle(run, outcome) {
      if (!run || run.ended) return;
      run.ended = outcome;
      if (run.onEnd) run.onEnd();
    },

    // ---- events

    noteProgress(p) {
      this.progress = { copied: p.filesCopied || 0, skipped: p.filesSkipped || 0, total: p.total || 0 };
    },

    // "backup-complete": an end of another job than the shown run's leaves
    // the views be.
    backupCompleted(p) {
      if (this.shown && (!p.jobId || p.jobId === this.shown.jobId)) this.shown = null;
      if (this.job && (!p.jobId || p.jobId === this.job.jobId)) {
        const messages = Array.isArray(p.errorMessages) ? p.errorMessages : [];
        this.settle(this.job, { status: p.status, errorsCount: p.errorsCount,
          filesCopied: p.filesCopied, lastError: messages[messages.length - 1] });
      }
      if (this.pass && p.status === 'failed') this.pass.failed++;
    },

    backupCancelled(jobId) {
      if (this.job && (typeof jobId !== 'string' || jobId === this.job.jobId)) {
        this.settle(this.job, { status: 'cancelled' });
      }
      if (this.pass) this.pass.cancelled++;
      this.shown = null;
    },

    restoreCompleted(jobId) {
      if (this.restore && (!jobId || jobId === this.restore.jobId)) this.settle(this.restore, { status: 'complete' });
    },

    restoreCancelled(jobId) {
      if (this.restore && (typeof jobId !== 'string' || jobId === this.restore.jobId)) {
        this.settle(this.restore, { status: 'cancelled' });
      }
    },

    // Whether a ransomware warning comes from a run that waits for the
    // user's answer: a manual run of that job, or a run of Back up all.
    waitsForAnswer(jobId) {
      if (this.pass) return true;
      return !!this.shown && this.shown.jobId === jobId && this.shown.type === 'manual';
    },

    // How the views draw a job: 'manual' (ring and Cancel), 'auto' (the
    // sync bar) or null.
    shownAs(jobId) {
      if (!jobId || !this.shown || this.shown.jobId !== jobId) return null;
      return this.shown.type === 'manual' ? 'manual' : 'auto';
    },

    // ---- triggers

    trigger(jobId, type) {
      if (typeof jobId !== 'string' || !jobId) return;
      if (type === 'scheduled' || !this.pending.has(jobId)) this.pending.set(jobId, type);
      this.drain();
    },

    // A deleted job's remembered trigger.
    forget(jobId) {
      this.pending.delete(jobId);
    },

    noteDrive(jobId, drive) {
      this.drives.set(jobId, drive);
    },

    takeDrive(jobId) {
      const drive = this.drives.get(jobId);
      this.drives.delete(jobId);
      return drive;
    },

    // Starts the first remembered trigger that may run now, or waits for the
    // cool-down to let one.
    drain() {
      if (this.pendingTimer) {
        clearTimeout(this.pendingTimer);
        this.pendingTimer = null;
      }
      if (this.busy || this.firstSync) return;
      const cooldownLeft = AUTO_BACKUP_COOLDOWN_MS - (Date.now() - this.lastEnd);
      let next = null;
      for (const [jobId, type] of this.pending) {
        if (!findJob(jobId)) {
          this.pending.delete(jobId);
          continue;
        }
        if (type === 'scheduled' || cooldownLeft < 0) {
          next = [jobId, type];
          break;
        }
      }
      if (next) {
        this.pending.delete(next[0]);
        runTriggered(next[0], next[1]);
      } else if (this.pending.size) {
        this.pendingTimer = setTimeout(() => this.drain(), cooldownLeft + 1);
      }
    },
  };

  const $ = (id) => document.getElementById(id);

  const els = {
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
    btnRestoreCancelRunning: $('btn-restore-cancel-running'),
    btnRestoreCancel: $('btn-restore-cancel'),
    btnRestoreStart: $('btn-restore-start'),
    deleteOverlay: $('delete-confirm-overlay'),
    deleteText: $('delete-confirm-text'),
    deleteNo: $('delete-confirm-no'),
    deleteYes: $('delete-confirm-yes'),
    ransomwareModal: $('ransomware-modal'),
    ransomwareMessage: $('ransomware-message'),
    ransomwareReasons: $('ransomware-reasons'),
    ransomwareNote: $('ransomware-note'),
    ransomwareAbort: $('ransomware-abort'),
    ransomwareProceed: $('ransomware-proceed'),
    verifyModal: $('verify-modal'),
    verifyMessage: $('verify-message'),
    verifyFiles: $('verify-files'),
    verifyClose: $('verify-close'),
  };

  // ---------------------------------------------------------------- helpers

  // Builds an element. props: class, text, title, attrs (set with
  // setAttribute, so values are never parsed as markup), and any DOM
  // property such as disabled or type.
  function h(tag, props, ...children) {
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
    dash: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round"><path d="M6 12h12"/></svg>',
  };

  function icon(name, size) {
    const tpl = document.createElement('template');
    tpl.innerHTML = ICONS[name];
    const svg = tpl.content.firstChild;
    svg.setAttribute('width', String(size || 14));
    svg.setAttribute('height', String(size || 14));
    svg.setAttribute('aria-hidden', 'true');
    return svg;
  }

  // A command rejects with its error text; anything else is turned into one.
  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function show(el, display) {
    if (el) el.style.display = display || 'block';
  }

  function hide(el) {
    if (el) el.style.display = 'none';
  }

  // What the status line shows when no message is on it: the running work,
  // or "Ready".
  function restingStatus() {
    return runs.busy ? 'Backing up...' : 'Ready';
  }

  let statusTimer = null;
  // A message (an outcome, a warning, an error) that gives way to the
  // resting state after a few seconds; setStatus writes a state that stays.
  function showStatus(message, type) {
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

  // "1 file", "2 files".
  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : (many || one + 's'));
  }

  function showToast(title, message, type) {
    let container = document.getElementById('toast-container');
    if (!container) {
      container = h('div', { id: 'toast-container', class: 'toast-container' });
      document.body.appendChild(container);
    }
    const toast = h('div', { class: 'toast toast-' + (type || 'info') },
      h('div', { class: 'toast-title', text: title }),
      h('div', { class: 'toast-message', text: message == null ? '' : message }));
    container.appendChild(toast);
    setTimeout(() => toast.classList.add('toast-show'), 10);
    setTimeout(() => {
      toast.classList.remove('toast-show');
      setTimeout(() => toast.remove(), 300);
    }, 5000);
  }

  function timeAgo(date) {
    const d = Math.floor((Date.now() - new Date(date).getTime()) / 1000);
    if (!(d >= 60)) return 'just now';
    if (d < 3600) return Math.floor(d / 60) + 'm ago';
    if (d < 86400) return Math.floor(d / 3600) + 'h ago';
    if (d < 172800) return 'Yesterday';
    if (d < 604800) return Math.floor(d / 86400) + 'd ago';
    return new Date(date).toLocaleDateString();
  }

  function formatBytes(bytes) {
    if (!bytes) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), 4);
    const value = bytes / Math.pow(1024, i);
    return (i === 0 ? String(value) : value.toFixed(1)) + ' ' + units[i];
  }

  async function openFolderDialog(title) {
    try {
      const chosen = await bridge.dialog.open({ directory: true, title });
      if (Array.isArray(chosen)) return chosen.length ? chosen[0] : null;
      return chosen || null;
    } catch (err) {
      console.error('Dialog error:', err);
      window.alert('Could not open folder dialog: ' + errorText(err));
      return null;
    }
  }

  // The whole number at the start of a text, or null when it has none.
  function leadingInt(text) {
    const n = parseInt(String(text).trim(), 10);
    return Number.isNaN(n) ? null : n;
  }

  function findJob(id) {
    return jobs.find((j) => j.id === id) || null;
  }

  function historyOf(jobId) {
    return jobHistoryCache.get(jobId) || [];
  }

  function jobRows() {
    return Array.from(els.jobList.querySelectorAll('.job-row'));
  }

  function rowOf(jobId) {
    return jobRows().find((row) => row.getAttribute('data-id') === jobId) || null;
  }

  // ---------------------------------------------------------------- loading

  // Milestones of the first load, as performance marks ("mossgrove:<name>"),
  // so the time from start to the shown job list can be read from outside
  // (bench/start_bench.sh). Later reloads add none.
  let startMarks = true;
  function markStart(name, last) {
    if (!(startMarks || last) || typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
    performance.mark('mossgrove:' + name);
  }

  // Each job's last runs, newest first, as the core keeps them. One call
  // brings the whole history (at most 1000 records, newest first), asked for
  // alongside the jobs, and it is split by job here: a call per job read and
  // parsed the same file once for every job, which took many seconds with a
  // thousand jobs. If the call fails, every job shows no history, as a failed
  // call per job did.
  async function fetchHistory() {
    try {
      const list = await invoke('get_backup_history', { jobId: null, limit: null });
      return Array.isArray(list) ? list : [];
    } catch (err) {
      console.error('Failed to load history:', err);
      return [];
    }
  }

  function setHistory(all) {
    const byJob = new Map(jobs.map((job) => [job.id, []]));
    for (const record of all) {
      const records = record && byJob.get(record.jobId);
      if (records && records.length < JOB_HISTORY_LIMIT) records.push(record);
    }
    jobHistoryCache.clear();
    for (const [jobId, records] of byJob) jobHistoryCache.set(jobId, records);
  }

  // Until the first history has come in, the list shows each job without a
  // last run: neither "never" nor an old status, just a quiet dot. The whole
  // history of a thousand jobs takes a good part of a second to arrive, and
  // the jobs themselves need not wait for it.
  let historyKnown = false;

  // The first load takes the jobs the page asked for as it began to load.
  let firstLoad = window.__MOSSGROVE_FIRST_LOAD__ || null;
  delete window.__MOSSGROVE_FIRST_LOAD__;

  // Resolves once the next frame is drawn, or soon in a hidden window, which
  // draws none.
  function afterNextFrame() {
    return new Promise((resolve) => {
      setTimeout(resolve, 250);
      requestAnimationFrame(() => setTimeout(resolve, 0));
    });
  }

  async function loadJobs() {
    const asked = firstLoad;
    firstLoad = null;
    try {
      const first = !historyKnown;
      let history = first ? null : fetchHistory();
      const list = await (asked ? asked.jobs : invoke('get_jobs', {}));
      markStart('jobs-answered');
      jobs = Array.isArray(list) ? list : [];
      if (first) {
        renderSidebar();
        markStart('job-list-shown');
        // A large history arrives in many small pieces, and while they come
        // in the page draws no frame: it is asked for once the jobs are on
        // the screen.
        await afterNextFrame();
        markStart('job-list-painted', true);
        history = fetchHistory();
      }
      setHistory(await history);
      historyKnown = true;
      markStart('history-loaded');
      if (selectedJobId && !findJob(selectedJobId)) {
        selectedJobId = jobs.length ? jobs[0].id : null;
      }
      if (!selectedJobId && jobs.length && !overviewChosen) selectedJobId = jobs[0].id;
      renderSidebar();
      renderDetail();
      updateBackupAllButton();
      markStart('history-shown');
    } catch (err) {
      console.error('Failed to load jobs:', err);
      setStatus('Error loading: ' + errorText(err));
    }
  }

  // ---------------------------------------------------------------- views

  function runSummary(record) {
    const parts = [];
    if (record.filesCopied > 0) parts.push(record.filesCopied + ' copied');
    if (record.cloudFilesUploaded > 0) parts.push(record.cloudFilesUploaded + ' uploaded');
    if (!parts.length) parts.push('0 changes');
    if (record.errorsCount > 0) parts.push(plural(record.errorsCount, 'error'));
    return parts;
  }

  function hasLocalDestination(job) {
    return typeof job.destination_path === 'string' && job.destination_path !== '';
  }

  function enabledCloudCount(job) {
    return (job.cloud_destinations || []).filter((d) => d.enabled).length;
  }

  function statusDotClass(status) {
    if (status === 'success') return 'dot-success';
    if (status === 'partial_failure') return 'dot-partial';
    return 'dot-error';
  }

  // The first drawing of a long list shows a screenful at once and the rest a
  // frame later: laying out a thousand rows before the first paint would keep
  // the window blank for a good while, and nobody has scrolled yet.
  const FIRST_SCREEN_ROWS = 40;
  let sidebarDrawn = false;

  function revealLaterRows() {
    els.jobList.querySelectorAll('.job-row-later').forEach((row) => row.classList.remove('job-row-later'));
    markStart('job-list-complete', true);
  }

  function renderSidebar() {
    jobRows().forEach((row) => row.remove());
    if (!jobs.length) {
      show(els.emptyState, 'flex');
      return;
    }
    hide(els.emptyState);
    const firstDrawing = !sidebarDrawn;
    sidebarDrawn = true;
    if (firstDrawing && jobs.length > FIRST_SCREEN_ROWS) afterNextFrame().then(revealLaterRows);

    for (const [index, job] of jobs.entries()) {
      const run = runs.shownAs(job.id);
      const latest = historyOf(job.id)[0] || null;

      let dot = historyKnown ? 'dot-never' : 'dot-pending';
      let stale = false;
      if (run === 'manual') dot = 'dot-running';
      else if (run === 'auto') dot = 'dot-syncing';
      else if (latest) {
        if (latest.status === 'success') {
          const ageHours = (Date.now() - new Date(latest.startedAt).getTime()) / 3600000;
          stale = ageHours > 72;
          dot = stale ? 'dot-stale' : 'dot-success';
        } else {
          dot = statusDotClass(latest.status);
        }
      }

      let time;
      if (run === 'manual') time = 'running...';
      else if (run === 'auto') time = latest ? timeAgo(latest.startedAt) : 'syncing...';
      else time = latest ? timeAgo(latest.startedAt) : historyKnown ? 'never' : '';

      const local = hasLocalDestination(job);
      const cloud = enabledCloudCount(job) > 0;
      const dest = local && cloud ? 'Local + Cloud' : local ? 'Local only' : cloud ? 'Cloud only' : 'No destination';

      let stat = '';
      if (run === 'manual') stat = 'syncing...';
      else if (latest) stat = runSummary(latest).join(SEP);

      const badges = h('span', { class: 'job-row-badges' },
        job.auto_sync ? h('span', { class: 'badge-auto', text: 'AUTO' }) : null,
        job.versioning && job.versioning.enabled ? h('span', { class: 'badge-ver', text: 'VER' }) : null);

      const row = h('div', {
        class: 'job-row' + (job.id === selectedJobId ? ' selected' : '') +
          (firstDrawing && index >= FIRST_SCREEN_ROWS ? ' job-row-later' : ''),
        attrs: { 'data-id': job.id, role: 'button', tabindex: '0' },
      },
      h('div', { class: 'job-row-top' },
        h('div', { class: 'job-row-name' },
          h('span', { class: 'job-row-dot ' + dot }),
          h('span', { class: 'job-row-title', text: job.name, title: job.name }),
          badges),
        h('span', { class: 'job-row-time' + (stale ? ' stale' : ''), text: time })),
      h('div', { class: 'job-row-bottom' },
        h('span', { class: 'job-row-dest', text: dest }),
        h('span', { class: 'job-row-stat', text: stat })));

      row.addEventListener('click', () => selectJob(job.id));
      row.addEventListener('keydown', (e) => {
        if (e.target === row && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          selectJob(job.id);
        }
      });
      els.jobList.appendChild(row);
    }
  }

  function selectJob(jobId) {
    selectedJobId = jobId;
    overviewChosen = jobId === null;
    renderSidebar();
    renderDetail();
  }

  function clearDetail() {
    els.detailPanel.querySelectorAll('.detail-content').forEach((el) => el.remove());
  }

  function actionButton(action, label, iconName, opts) {
    const o = opts || {};
    const btn = h('button', {
      class: 'btn-action' + (o.extraClass ? ' ' + o.extraClass : ''),
      attrs: { 'data-action': action },
      title: o.title || undefined,
      disabled: !!o.disabled,
    }, icon(iconName, 13), label ? h('span', { text: label }) : null);
    if (!label) btn.setAttribute('aria-label', o.title || action);
    return btn;
  }

  function configTags(job) {
    const tags = [];
    const add = (label, value, extra) => tags.push(h('span', { class: 'config-tag' + (extra ? ' ' + extra : '') },
      h('span', { class: 'config-tag-label', text: label }), value));
    if (job.auto_sync) add('Auto-sync', 'ON ' + (job.sync_delay_secs || 30) + 's delay');
    if (job.versioning && job.versioning.enabled) add('Versioning', 'max ' + job.versioning.max_versions);
    if (job.schedule && job.schedule.enabled) {
      const type = String(job.schedule.schedule_type || 'daily');
      add('Schedule', type.charAt(0).toUpperCase() + type.slice(1) + ' at ' + (job.schedule.time || '02:00'));
    }
    if (job.compression) add('Compressed', 'ON');
    if (job.encryption_enabled) add('Encryption', 'not active', 'tag-warning');
    if (job.verify_after_backup) add('Auto-verify', 'ON');
    if (job.auto_backup_on_connect) add('Drive detect', 'ON');
    const patterns = job.exclusion_patterns || [];
    if (patterns.length) add('Exclusions', plural(patterns.length, 'pattern'));
    if (!tags.length) tags.push(h('span', { class: 'config-tag tag-default', text: 'Default settings' }));
    return tags;
  }

  function statusZone(job, run, latest) {
    const zone = h('div', { class: 'detail-status' });
    if (run === 'manual') {
      const ns = 'http://www.w3.org/2000/svg';
      const svg = document.createElementNS(ns, 'svg');
      svg.setAttribute('class', 'progress-ring');
      svg.setAttribute('viewBox', '0 0 80 80');
      const circle = (cls, id) => {
        const c = document.createElementNS(ns, 'circle');
        c.setAttribute('class', cls);
        if (id) c.setAttribute('id', id);
        c.setAttribute('cx', '40');
        c.setAttribute('cy', '40');
        c.setAttribute('r', '36');
        return c;
      };
      svg.append(circle('progress-ring-bg'), circle('progress-ring-fill', 'detail-ring-fill'));
      zone.append(
        h('div', { class: 'progress-ring-wrap' }, svg,
          h('div', { id: 'detail-ring-text', class: 'progress-ring-text', text: '0%' })),
        h('div', { id: 'detail-progress-stats', class: 'progress-detail-stats', text: 'Scanning files...' }),
        h('div', { id: 'detail-progress-file', class: 'progress-detail-file' }));
    } else if (run === 'auto') {
      zone.append(h('div', { id: 'auto-sync-bar', class: 'auto-sync-bar' },
        h('span', { class: 'auto-sync-indicator' }),
        h('span', { id: 'auto-sync-label', class: 'auto-sync-label', text: 'Syncing...' }),
        h('span', { id: 'auto-sync-stats', class: 'auto-sync-stats' })));
    } else if (latest) {
      let cls = 'err';
      let iconName = 'crossed';
      let text = 'Backup failed';
      if (latest.status === 'success') {
        cls = 'ok'; iconName = 'check'; text = 'Backed up successfully';
      } else if (latest.status === 'partial_failure') {
        cls = 'warn'; iconName = 'warning'; text = 'Completed with errors';
      }
      const sub = [timeAgo(latest.startedAt), runSummary(latest).join(SEP), (latest.durationSecs || 0) + 's'].join(SEP);
      zone.append(
        h('div', { class: 'status-icon ' + cls }, icon(iconName, 24)),
        h('div', { class: 'status-text', text }),
        h('div', { class: 'status-sub', text: sub }));
    } else {
      zone.append(
        h('div', { class: 'status-icon never' }, icon('dash', 24)),
        h('div', { class: 'status-text', text: 'Never backed up' }),
        h('div', { class: 'status-sub', text: 'Click Run to start your first backup' }));
    }
    return zone;
  }

  function historyRow(record) {
    const row = h('div', { class: 'history-row' });
    let time = timeAgo(record.startedAt);
    if (record.backupType === 'auto') time += ' (auto)';
    else if (record.backupType === 'scheduled') time += ' (sched)';
    const stats = h('span', { class: 'history-stats', text: runSummary(record).concat((record.durationSecs || 0) + 's').join(SEP) });
    row.append(h('span', { class: 'history-dot ' + statusDotClass(record.status) }),
      h('span', { class: 'history-time', text: time }), stats);

    const panel = (cls, lineCls, lines) => {
      const p = h('div', { class: cls, attrs: { 'data-record-id': record.id } });
      p.style.display = 'none';
      for (const line of lines) p.append(h('div', { class: lineCls, text: line }));
      return p;
    };
    const toggle = (cls, label, target) => {
      const t = h('span', { class: cls, text: label, attrs: { 'data-record-id': record.id, role: 'button', tabindex: '0' } });
      const flip = () => {
        const open = target.style.display !== 'none';
        target.style.display = open ? 'none' : 'block';
        t.textContent = open ? label : 'hide';
      };
      t.addEventListener('click', flip);
      t.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          flip();
        }
      });
      stats.append(' ', t);
    };

    const files = Array.isArray(record.copiedFiles) ? record.copiedFiles : [];
    const errors = Array.isArray(record.errorMessages) ? record.errorMessages : [];
    if (files.length) {
      const filesPanel = panel('history-files', 'history-file-line', files);
      const more = (record.filesCopied || 0) + (record.cloudFilesUploaded || 0) - files.length;
      if (more > 0) filesPanel.append(h('div', { class: 'history-files-count', text: '+ ' + more + ' more' }));
      toggle('history-files-toggle', 'files', filesPanel);
      row.append(filesPanel);
    }
    if (errors.length) {
      const errorsPanel = panel('history-errors', 'history-error-line', errors);
      toggle('history-errors-toggle', 'errors', errorsPanel);
      row.append(errorsPanel);
    }
    return row;
  }

  function section(title, ...children) {
    return h('div', { class: 'detail-section' }, h('div', { class: 'detail-section-title', text: title }), ...children);
  }

  function renderDetail() {
    detailDrawSeq++;
    clearDetail();
    if (!selectedJobId) {
      renderHealthDashboard();
      return;
    }
    const job = findJob(selectedJobId);
    if (!job) {
      show(els.detailEmpty, 'flex');
      return;
    }
    hide(els.detailEmpty);

    const run = runs.shownAs(job.id);
    const manual = run === 'manual';
    const records = historyOf(job.id);
    const local = hasLocalDestination(job);

    const actions = h('div', { class: 'detail-actions' },
      manual
        ? actionButton('cancel', 'Cancel', 'stop', { extraClass: 'btn-cancel-backup' })
        : actionButton('run', 'Run', 'play', { extraClass: 'btn-run' }),
      actionButton('edit', 'Edit', 'pencil', { disabled: manual }),
      actionButton('restore', 'Restore', 'restore', {
        disabled: manual || !local, title: local ? 'Restore' : 'No local backup',
      }),
      actionButton('verify', 'Verify', 'shield', { disabled: manual || !local, title: 'Verify backup integrity' }),
      actionButton('delete', '', 'trash', { extraClass: 'btn-delete', disabled: manual, title: 'Delete job' }));

    const paths = section('Paths',
      h('div', { class: 'detail-path' },
        h('span', { class: 'detail-path-label', text: 'From' }),
        h('span', { class: 'detail-path-value', text: job.source_path, title: job.source_path })),
      h('div', { class: 'detail-path' },
        h('span', { class: 'detail-path-label', text: 'To' }),
        local
          ? h('span', { class: 'detail-path-value', text: job.destination_path, title: job.destination_path })
          : h('span', { class: 'detail-path-value not-set', text: 'Not set' })));

    const chips = h('div', { class: 'detail-destinations' });
    if (local) {
      chips.append(h('span', { class: 'dest-chip', title: job.destination_path },
        h('span', { class: 'dest-chip-icon', text: '\u{1F4BE}' }),
        h('span', { class: 'dest-chip-text', text: 'Local: ' + job.destination_path })));
    }
    for (const dest of job.cloud_destinations || []) {
      const label = dest.name + ': ' + dest.folder_path + (dest.enabled ? '' : ' (disabled)');
      chips.append(h('span', { class: 'dest-chip' + (dest.enabled ? '' : ' disabled') },
        h('span', { class: 'dest-chip-icon', text: dest.provider === 'GoogleDrive' ? '\u2601\uFE0F' : '\u{1F310}' }),
        h('span', { class: 'dest-chip-text', text: label })));
    }
    chips.append(h('button', {
      class: 'btn-add-cloud', disabled: true, title: 'Cloud backup is coming soon', text: '\u2601 Cloud (coming soon)',
    }));

    const content = h('div', { class: 'detail-content' },
      h('div', { class: 'detail-header' }, h('h1', { class: 'detail-title', text: job.name, title: job.name }), actions),
      statusZone(job, run, records[0] || null),
      paths,
      section('Destinations', chips),
      section('Configuration', h('div', { class: 'detail-config' }, ...configTags(job))));

    if (records.length) {
      const history = h('div', { class: 'detail-section detail-history' },
        h('div', { class: 'detail-section-title', text: 'History' }));
      records.slice(0, 10).forEach((r) => history.append(historyRow(r)));
      if (records.length > 10) {
        history.append(h('div', { class: 'history-more', text: (records.length - 10) + ' older runs' }));
      }
      content.append(history);
    }

    els.detailPanel.appendChild(content);

    actions.addEventListener('click', (e) => {
      const btn = e.target.closest('button[data-action]');
      if (!btn || btn.disabled) return;
      e.stopPropagation();
      switch (btn.getAttribute('data-action')) {
        case 'run': runBackup(job.id, 'manual'); break;
        case 'cancel': cancelBackup(job.id); break;
        case 'edit': openEditModal(job); break;
        case 'restore': if (local) openRestoreModal(job); break;
        case 'verify': verifyBackup(job.id); break;
        case 'delete': deleteJob(job.id, job.name); break;
        default: break;
      }
    });
  }

  async function renderHealthDashboard() {
    const seq = detailDrawSeq;
    hide(els.detailEmpty);
    clearDetail();
    if (!jobs.length) {
      show(els.detailEmpty, 'flex');
      return;
    }
    let summary;
    try {
      summary = await invoke('get_health_summary', {});
    } catch (_) {
      if (seq === detailDrawSeq) show(els.detailEmpty, 'flex');
      return;
    }
    // A later draw has taken the panel meanwhile.
    if (seq !== detailDrawSeq) return;
    const card = (num, label, cls) => h('div', { class: 'health-card ' + cls },
      h('div', { class: 'health-card-num', text: String(num || 0) }),
      h('div', { class: 'health-card-label', text: label }));
    const stats = h('div', { class: 'health-stats' },
      h('div', { class: 'health-stat', text: plural(summary.totalFilesBacked || 0, 'file') + ' protected' }));
    if (summary.nextScheduled) stats.append(h('div', { class: 'health-stat', text: 'Next: ' + summary.nextScheduled }));
    els.detailPanel.appendChild(h('div', { class: 'detail-content' },
      h('div', { class: 'health-dashboard' },
        h('div', { class: 'health-title', text: 'Backup Health' }),
        h('div', { class: 'health-cards' },
          card(summary.healthy, 'Healthy', 'health-healthy'),
          card(summary.warning, 'Warning', 'health-warning'),
          card(summary.critical, 'Critical', 'health-critical')),
        stats)));
  }

  // ---------------------------------------------------------------- runs

  function updateBackupAllButton() {
    els.btnBackupAll.disabled = runs.busy || jobs.length === 0;
  }

  function redrawRun() {
    renderSidebar();
    renderDetail();
    updateBackupAllButton();
  }

  // One job's run, start to end: the run state, the views, the closing
  // status, then the triggers remembered meanwhile.
  async function runBackup(jobId, backupType) {
    const type = backupType || 'manual';
    const run = runs.beginJob(jobId, type);
    if (!run) return;
    updateBackupAllButton();
    if (type === 'manual') {
      selectedJobId = jobId;
      overviewChosen = false;
      renderSidebar();
      renderDetail();
    } else {
      renderSidebar();
      if (selectedJobId === jobId) renderDetail();
    }

    let result;
    try {
      result = await backUpJob(run);
    } catch (err) {
      result = { kind: 'refused', text: errorText(err) };
    }
    runs.endJob(result.kind !== 'up to date');

    if (result.kind === 'up to date') {
      showStatus('All ' + plural(result.totalFiles, 'file') + ' up to date', 'success');
      redrawRun();
    } else if (result.kind === 'refused') {
      if (result.text.includes('cancelled')) {
        showStatus('Backup cancelled', 'warning');
      } else {
        showStatus('Backup failed: ' + result.text, 'error');
        window.alert('Backup error: ' + result.text);
      }
      redrawRun();
    } else {
      showStatus(...jobRunStatus(result.outcome, runs.progress));
      await loadJobs();
      updateBackupAllButton();
    }
    runs.drain();
  }

  // Runs one job in the core: { kind: 'up to date', totalFiles } when the
  // estimate of a manual run finds nothing to copy (no run is started), else
  // { kind: 'ended', outcome } once the run has ended, with the end its event
  // told ({} when none came in time). Rejects with the core's refusal.
  async function backUpJob(run) {
    const jobId = run.jobId;
    const started = Date.now();
    if (run.type === 'manual') {
      try {
        const estimate = await invoke('estimate_backup', { jobId });
        if (estimate && estimate.filesToCopy === 0) return { kind: 'up to date', totalFiles: estimate.totalFiles };
        if (estimate) {
          setStatus('Backing up ' + plural(estimate.filesToCopy, 'file') + ' (' + formatBytes(estimate.bytesToCopy) + ')...');
        }
      } catch (err) {
        console.warn('Estimation skipped:', err);
      }
    }
    await invoke('start_backup', { jobId, backupType: run.type });
    // The running state stays on screen long enough to be seen.
    const elapsed = Date.now() - started;
    if (elapsed < MIN_DISPLAY_MS) await sleep(MIN_DISPLAY_MS - elapsed);
    await runs.waitForEnd(run);
    return { kind: 'ended', outcome: run.ended || {} };
  }

  // The status line's text and kind for a run that ended.
  function jobRunStatus(outcome, progress) {
    if (outcome.status === 'cancelled') return ['Backup cancelled', 'warning'];
    if (outcome.status === 'failed' && outcome.filesCopied > 0 && typeof outcome.lastError === 'string') {
      // Failed after copying (its drive went away, say): the reason, not a count.
      return ['Backup failed: ' + outcome.lastError.split('\n')[0], 'error'];
    }
    if (outcome.status === 'failed') {
      const errs = outcome.errorsCount || 0;
      return ['Backup failed: ' + errs + (errs === 1 ? ' error' : ' errors') + ', no files backed up', 'error'];
    }
    if (progress.total === 0) return ['No files to backup'];
    if (progress.copied === 0) return ['All ' + plural(progress.total, 'file') + ' up to date \u2713', 'success'];
    return [plural(progress.copied, 'file') + ' synced \u2713', 'success'];
  }

  async function cancelBackup(jobId) {
    try {
      await invoke('cancel_backup', { jobId });
      const fileLine = $('detail-progress-file');
      if (fileLine) fileLine.textContent = 'Cancelling...';
    } catch (err) {
      console.error('Cancel error:', err);
    }
  }

  // A Back up all pass, start to end, as runBackup is for one job.
  async function runAllBackups() {
    if (!jobs.length) return;
    const pass = runs.beginAll();
    if (!pass) return;
    updateBackupAllButton();
    setStatus('Running all backups...');
    let failure = null;
    try {
      await invoke('start_all_backups', {});
    } catch (err) {
      failure = errorText(err);
    }
    runs.endAll();

    if (failure !== null) {
      // Every job ran; the error names those that could not, one per job.
      showStatus('Backups failed: ' + failure, 'error');
      window.alert('Backup error: ' + failure);
    } else if (pass.failed || pass.cancelled) {
      const parts = [];
      if (pass.failed) parts.push(pass.failed + ' failed');
      if (pass.cancelled) parts.push(pass.cancelled + ' cancelled');
      showStatus('Backups finished: ' + parts.join(', '), pass.failed ? 'error' : 'warning');
    } else {
      showStatus('All backups complete!', 'success');
    }
    await loadJobs();
    updateBackupAllButton();
    runs.drain();
  }

  function triggerStatus(jobId, type) {
    const job = findJob(jobId);
    const name = job ? ' (' + job.name + ')' : '';
    if (type === 'scheduled') return 'Scheduled backup triggered' + name;
    const drive = runs.takeDrive(jobId);
    if (drive !== undefined) return 'Drive connected: ' + drive + ' \u2014 backup triggered' + name;
    return 'Folder changed \u2014 auto-sync triggered' + name;
  }

  // The run of a remembered trigger, started by the run state when its turn
  // has come.
  function runTriggered(jobId, type) {
    setStatus(triggerStatus(jobId, type));
    runBackup(jobId, type);
  }

  // ---------------------------------------------------------------- events

  function onProgress(p) {
    const pct = (p.percentage || 0) + '%';
    let count = (p.current || 0) + ' / ' + (p.total || 0) + ' checked';
    const fileName = typeof p.fileName === 'string' ? p.fileName : '';
    if (p.filesCopied > 0) {
      count += SEP + p.filesCopied + (fileName.startsWith('\u2601') ? ' uploaded' : ' copied');
    }
    const shown = runs.shown;
    if (shown && (!p.jobId || p.jobId === shown.jobId)) {
      if (shown.jobId === selectedJobId) {
        if (shown.type === 'manual') {
          const fill = $('detail-ring-fill');
          if (fill) fill.style.strokeDashoffset = String(RING_CIRCUMFERENCE - RING_CIRCUMFERENCE * (p.percentage || 0) / 100);
          const ringText = $('detail-ring-text');
          if (ringText) ringText.textContent = pct;
          const stats = $('detail-progress-stats');
          if (stats) stats.textContent = count;
          const file = $('detail-progress-file');
          if (file) file.textContent = fileName;
        } else {
          const label = $('auto-sync-label');
          if (label) label.textContent = 'Syncing ' + pct;
          const stats = $('auto-sync-stats');
          if (stats) stats.textContent = count;
        }
      }
      const row = rowOf(shown.jobId);
      const stat = row && row.querySelector('.job-row-stat');
      if (stat) stat.textContent = pct;
    } else if (runs.busy) {
      setStatus(pct + ' \u2014 ' + (fileName || 'Processing...'));
    }
    runs.noteProgress(p);
  }

  function onComplete(p) {
    const payload = p || {};
    runs.backupCompleted(payload);

    const parts = [];
    if (payload.filesCopied > 0) parts.push(payload.filesCopied + ' copied');
    if (payload.cloudFilesUploaded > 0) parts.push(payload.cloudFilesUploaded + ' uploaded to cloud');
    if (payload.filesSkipped > 0) parts.push(payload.filesSkipped + ' skipped');
    const summary = parts.length ? parts.join(', ') : 'no changes';
    if (payload.status === 'success') showStatus('Backup completed: ' + summary, 'success');
    else if (payload.status === 'partial_failure') {
      showStatus('Backup completed with ' + plural(payload.errorsCount || 0, 'error') + '. ' + summary, 'warning');
    }
    loadJobs();
    updateBackupAllButton();
  }

  function onCancelled(jobId) {
    runs.backupCancelled(jobId);
    showStatus('Cancelled', 'warning');
    redrawRun();
  }

  function onNotification(p) {
    const payload = p || {};
    const title = [payload.icon, payload.title].filter((s) => s).join(' ');
    showToast(title, payload.message, payload.notificationType);
    try {
      if (typeof Notification === 'undefined') return;
      if (Notification.permission === 'default') {
        const asked = Notification.requestPermission();
        if (asked && typeof asked.catch === 'function') asked.catch(() => {});
      } else if (Notification.permission === 'granted' &&
                 (payload.notificationType === 'success' || payload.notificationType === 'error')) {
        new Notification(payload.title || '', { body: payload.message || '', tag: payload.jobId || undefined });
      }
    } catch (err) {
      console.warn('Notification error:', err);
    }
  }

  function onDriveConnected(p) {
    const payload = p || {};
    const matching = Array.isArray(payload.matchingJobs) ? payload.matchingJobs : [];
    if (!matching.length) return;
    const names = matching.map((id) => {
      const job = findJob(id);
      return job ? job.name : String(id);
    });
    const drive = String(payload.driveLetter || '');
    matching.forEach((id) => runs.noteDrive(String(id), drive));
    showToast('Drive Connected', 'Drive connected: ' + drive + ' \u2014 backing up ' + names.join(', '), 'info');
  }

  function onRestoreProgress(p) {
    const payload = p || {};
    const pct = (payload.percentage || 0) + '%';
    if (els.restoreProgressFill) els.restoreProgressFill.style.width = pct;
    if (els.restoreProgressText) els.restoreProgressText.textContent = pct;
    if (els.restoreProgressFiles) {
      els.restoreProgressFiles.textContent = (payload.current || 0) + ' / ' + (payload.total || 0) + ' files';
    }
    if (els.restoreProgressFile) els.restoreProgressFile.textContent = payload.fileName || '';
  }

  function onRestoreComplete(p) {
    const payload = p || {};
    runs.restoreCompleted(payload.jobId);
    const restored = payload.filesRestored || 0;
    const skipped = payload.filesSkipped || 0;
    if (payload.errorsCount > 0) {
      showStatus('Restore completed with ' + plural(payload.errorsCount, 'error') + '. ' + restored + ' restored, ' + skipped + ' skipped.', 'warning');
    } else {
      showStatus('Restore completed: ' + restored + ' restored, ' + skipped + ' skipped', 'success');
    }
  }

  function onRestoreCancelled(jobId) {
    runs.restoreCancelled(jobId);
  }

  const handlers = {
    'backup-progress': onProgress,
    'backup-complete': onComplete,
    'backup-error': (p) => {
      const e = p || {};
      console.warn('[BACKUP ERROR]', (e.errorType || '') + ':', e.message);
      if (e.filePath) console.warn('  File:', e.filePath);
      if (e.severity === 'error') showStatus('Backup error: ' + (e.message || ''), 'error');
    },
    'backup-cancelled': onCancelled,
    'backup-warning': (p) => showToast('Warning', (p && p.message) || 'Backup warning', 'warning'),
    'notification': onNotification,
    // The watcher counts change notices, not files.
    'file-changed': (p) => showStatus('Changes detected: ' + plural((p && p.changedCount) || 0, 'change')),
    'trigger-backup': (jobId) => runs.trigger(jobId, 'auto'),
    'schedule-triggered': (jobId) => runs.trigger(jobId, 'scheduled'),
    'tray-backup-all': () => runAllBackups(),
    'drive-connected': onDriveConnected,
    'verification-progress': (p) => {
      const v = p || {};
      setStatus('Verifying: ' + (v.current || 0) + '/' + (v.total || 0) + ' files (' + (v.percentage || 0) + '%)');
    },
    'restore-progress': onRestoreProgress,
    'restore-complete': onRestoreComplete,
    'restore-cancelled': onRestoreCancelled,
    'ransomware-warning': (p) => openRansomwareModal(p || {}),
  };

  function subscribeAll() {
    if (!listen) return;
    for (const [name, handler] of Object.entries(handlers)) {
      Promise.resolve(listen(name, (event) => {
        try {
          handler(event ? event.payload : undefined);
        } catch (err) {
          console.error('Event handler failed:', name, err);
        }
      })).then((unlisten) => {
        if (typeof unlisten === 'function') unlisteners.push(unlisten);
      }).catch((err) => console.error('Could not subscribe to', name, err));
    }
    window.addEventListener('beforeunload', () => {
      unlisteners.forEach((fn) => {
        try { fn(); } catch (_) { /* the page is going away */ }
      });
    });
  }

  // ---------------------------------------------------------------- editor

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

  function dayBoxes() {
    return Array.from(els.scheduleDays.querySelectorAll('input[type="checkbox"]'));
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

  // Problems found at Save are shown in the dialog beside the field they
  // concern (the status line lies under the dialog's overlay).
  function clearFieldErrors() {
    els.modalOverlay.querySelectorAll('.field-error').forEach((el) => el.remove());
    els.modalOverlay.querySelectorAll('.field-invalid').forEach((el) => el.classList.remove('field-invalid'));
  }

  function showFieldError(field, message) {
    const group = field.closest('.form-group') || field.parentElement;
    const note = h('div', { class: 'field-error', text: message, attrs: { role: 'alert' } });
    const place = group.querySelector(':scope > .field-hint');
    if (place) place.before(note); else group.append(note);
    field.classList.add('field-invalid');
    note.scrollIntoView({ block: 'nearest' });
    if (typeof field.focus === 'function') field.focus();
  }

  // A failed save command's text, beside the field it is about when the text
  // says which, otherwise under the dialog's buttons.
  function showSaveError(text) {
    if (text === 'Source and destination cannot be the same folder') showFieldError(els.jobDest, text);
    else if (text.startsWith('Invalid exclusion pattern')) showFieldError(els.jobExclusions, text);
    else {
      const actions = els.btnModalSave.closest('.modal-actions');
      const note = h('div', { class: 'field-error', text: 'Error saving: ' + text, attrs: { role: 'alert' } });
      actions.before(note);
      note.scrollIntoView({ block: 'nearest' });
    }
  }

  // What the editor can tell before anything is sent: values the core would
  // refuse or a schedule that would never run. The first problem found, as
  // [field, message], or null.
  function editorProblem() {
    const source = els.jobSource.value.trim();
    const dest = els.jobDest.value.trim();
    const bare = (p) => p.replace(/[\\/]+$/, '');
    if (dest && bare(dest).toLowerCase() === bare(source).toLowerCase()) {
      return [els.jobDest, 'Source and destination cannot be the same folder'];
    }
    // Both numbers are saved whether their option is on or not.
    const max = leadingInt(els.jobMaxVersions.value);
    if (max !== null && max < 0) return [els.jobMaxVersions, 'Keep at least one version (a whole number from 1)'];
    const delay = leadingInt(els.jobSyncDelay.value);
    if (delay !== null && delay < 0) return [els.jobSyncDelay, 'The delay is a whole number of seconds'];
    if (els.jobScheduleEnabled.checked && !els.jobAutoSync.checked && els.jobScheduleType.value === 'weekly' &&
        !dayBoxes().some((b) => b.checked)) {
      return [els.scheduleDays, 'Choose at least one day for a weekly schedule'];
    }
    return null;
  }

  // A note beside the destination while it lies inside the source: allowed,
  // and the run leaves it out of what it backs up.
  function setDestinationNote() {
    const old = els.modalOverlay.querySelector('.dest-inside-note');
    if (old) old.remove();
    const source = els.jobSource.value.trim().replace(/\/+$/, '');
    const dest = els.jobDest.value.trim().replace(/\/+$/, '');
    if (source && dest && dest.startsWith(source + '/')) {
      const group = els.jobDest.closest('.form-group');
      group.append(h('div', {
        class: 'field-hint dest-inside-note',
        text: 'The destination is inside the source folder; it is left out of the backup.',
      }));
    }
  }

  function openAddModal() {
    editingJobId = null;
    clearFieldErrors();
    els.modalTitle.textContent = 'Add Backup Job';
    fillEditor(null);
    renderCloudDestinations([]);
    setDestinationNote();
    els.modalOverlay.classList.remove('hidden');
    els.jobName.focus();
  }

  function openEditModal(job) {
    editingJobId = job.id;
    clearFieldErrors();
    els.modalTitle.textContent = 'Edit Backup Job';
    fillEditor(job);
    renderCloudDestinations(job.cloud_destinations || []);
    setDestinationNote();
    els.modalOverlay.classList.remove('hidden');
    els.jobName.focus();
  }

  function closeModal() {
    els.modalOverlay.classList.add('hidden');
    editingJobId = null;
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
    if (!name || !source) {
      window.alert('Please fill in Name and Source Folder');
      return;
    }
    const problem = editorProblem();
    if (problem) {
      showFieldError(problem[0], problem[1]);
      return;
    }
    const password = els.jobPassword.value;
    const withPassword = els.jobEncryption.checked && password !== '';
    if (withPassword && password !== els.jobPasswordConfirm.value) {
      window.alert('Encryption passwords do not match');
      return;
    }
    const scheduleOn = els.jobScheduleEnabled.checked;
    const autoSync = els.jobAutoSync.checked;

    // The job went away while the editor was open: nothing to update, and
    // the list is brought up to date.
    const jobGone = async () => {
      window.alert('Error saving: ' + JOB_NOT_FOUND);
      closeModal();
      await loadJobs();
    };

    let jobId;
    try {
      if (editingJobId) {
        const stored = findJob(editingJobId);
        if (!stored) {
          await jobGone();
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
        editingJobId = jobId;
        els.modalTitle.textContent = 'Edit Backup Job';
        await invoke('update_job', { job: applyEditorValues(created, false) });
        if (withPassword) await invoke('set_encryption_password', { jobId, password });
        selectedJobId = jobId;
        if (scheduleOn) await invokeQuietly('start_scheduler', { jobId });
      }
    } catch (err) {
      if (editingJobId && errorText(err) === JOB_NOT_FOUND) {
        await jobGone();
        return;
      }
      // A job made by this Save is in the list now, for the retry to find.
      if (jobId && !findJob(jobId)) await loadJobs();
      showSaveError(errorText(err));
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

  // Background commands whose failure the page does not report.
  function invokeQuietly(cmd, args) {
    return invoke(cmd, args).catch((err) => console.warn(cmd + ' failed:', err));
  }

  function deleteJob(jobId, jobName) {
    els.deleteText.textContent = 'Delete "' + jobName + '"?';
    const close = () => {
      els.deleteOverlay.classList.add('hidden');
      els.deleteNo.onclick = null;
      els.deleteYes.onclick = null;
      els.deleteOverlay.onclick = null;
    };
    els.deleteNo.onclick = close;
    els.deleteOverlay.onclick = (e) => {
      if (e.target === els.deleteOverlay) close();
    };
    els.deleteYes.onclick = async () => {
      close();
      const row = rowOf(jobId);
      if (row) {
        row.style.maxHeight = row.offsetHeight + 'px';
        void row.offsetHeight;
        row.classList.add('deleting');
      }
      runs.forget(jobId);
      await invokeQuietly('stop_watching_job', { jobId });
      await invokeQuietly('stop_scheduler', { jobId });
      try {
        await invoke('delete_job', { jobId });
      } catch (err) {
        window.alert('Error deleting: ' + errorText(err));
        await loadJobs();
        return;
      }
      await sleep(450);
      if (selectedJobId === jobId) selectedJobId = null;
      await loadJobs();
      showStatus('Deleted', 'success');
    };
    els.deleteOverlay.classList.remove('hidden');
    els.deleteNo.focus();
  }

  // ---------------------------------------------------------------- cloud

  const PROVIDER_ICONS = {
    GoogleDrive: '\u{1F4C1}',
    OneDrive: '\u2601\uFE0F',
    Dropbox: '\u{1F4E6}',
  };
  let cloudListWired = false;

  function renderCloudDestinations(list) {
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
          h('span', { class: 'cloud-item-icon', text: PROVIDER_ICONS[dest.provider] || '\u{1F310}' }),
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
            class: 'btn-icon-small', title: 'Remove', text: '\u2715',
            attrs: Object.assign({ 'data-action': 'remove-cloud', 'aria-label': 'Remove' }, marks),
          }))));
    }
  }

  window.toggleCloudDestination = async (destinationId, enabled) => {
    try {
      await invoke('toggle_cloud_destination', { jobId: editingJobId, destinationId, enabled });
      setStatus(enabled ? 'Cloud destination enabled' : 'Cloud destination disabled');
    } catch (err) {
      setStatus('Error: ' + errorText(err));
    }
  };

  window.removeCloudDestination = async (destinationId) => {
    const ok = await window.confirm('Remove this cloud destination? This will not delete files from the cloud.');
    if (!ok) return;
    const jobId = editingJobId;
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
    if (!editingJobId) {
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
        editingJobId = created.id;
        selectedJobId = created.id;
        els.modalTitle.textContent = 'Edit Backup Job';
        await loadJobs();
      } catch (err) {
        window.alert('Error saving job: ' + errorText(err));
        return;
      }
    }
    currentJobIdForCloud = editingJobId;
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

  // ---------------------------------------------------------------- restore

  function resetRestoreProgress() {
    els.restoreProgressFill.style.width = '0%';
    els.restoreProgressText.textContent = '0%';
    els.restoreProgressFiles.textContent = '0 / 0 files';
    els.restoreProgressFile.textContent = 'Scanning files...';
  }

  function openRestoreModal(job) {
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

  // ---------------------------------------------------------------- verify

  async function verifyBackup(jobId) {
    if (runs.busy) return;
    showToast('Verification Started', 'Checking backup integrity...', 'info');
    setStatus('Verifying backup integrity...');
    try {
      const r = await invoke('verify_backup', { jobId });
      if (!r.mismatched && !r.missing) {
        showToast('Verification Passed', plural(r.verifiedOk, 'file') + ' verified OK (' + r.durationSecs + 's)', 'success');
        showStatus('Verification passed: ' + plural(r.verifiedOk, 'file') + ' OK', 'success');
      } else {
        const msg = r.mismatched + ' mismatched, ' + r.missing + ' missing out of ' + r.total;
        showToast('Verification Issues', msg, 'warning');
        showStatus('Verification: ' + msg, 'warning');
        openVerifyModal(r, msg);
      }
    } catch (err) {
      showToast('Verification Failed', errorText(err), 'error');
      showStatus('Verification error', 'error');
    }
  }

  // Names every damaged and missing copy; the next backup copies them again.
  function openVerifyModal(r, msg) {
    const section = (title, names) => (Array.isArray(names) && names.length
      ? [h('h3', { text: title + ' (' + names.length + ')' }), h('ul', null, ...names.map((n) => h('li', { text: n })))]
      : []);
    els.verifyMessage.textContent = msg + '. The next backup copies these files again.';
    els.verifyFiles.replaceChildren(...section('Damaged', r.mismatchedFiles), ...section('Missing', r.missingFiles));
    els.verifyModal.classList.remove('hidden');
  }

  // ---------------------------------------------------------------- ransomware

  function openRansomwareModal(p) {
    const reasons = Array.isArray(p.reasons) ? p.reasons : [];
    const waits = runs.waitsForAnswer(p.jobId);
    ransomwareJobId = waits ? p.jobId : null;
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
  }

  async function answerRansomware(action) {
    const jobId = ransomwareJobId;
    if (jobId) {
      try {
        await invoke('ransomware_acknowledge', { jobId, action });
      } catch (_) {
        // A run that no longer waits has nothing to hear.
      }
    }
    els.ransomwareModal.classList.add('hidden');
    ransomwareJobId = null;
  }

  // ---------------------------------------------------------------- settings

  async function loadAutostartSetting() {
    const autostart = bridge.autostart;
    if (!autostart || typeof autostart.isEnabled !== 'function') return;
    try {
      els.settingAutostart.checked = !!(await autostart.isEnabled());
    } catch (err) {
      console.warn('Autostart not available:', err);
      els.settingAutostart.checked = false;
    }
  }

  // The choice the core holds, shown again when a change is refused.
  let shownSpeedLimit = '';

  async function loadSettings() {
    try {
      els.settingNotifications.checked = !!(await invoke('get_desktop_notifications', {}));
    } catch (err) {
      console.warn('Could not load notification setting:', err);
    }
    try {
      els.settingRansomware.checked = !!(await invoke('get_ransomware_protection', {}));
    } catch (err) {
      console.warn('Could not load ransomware setting:', err);
    }
    try {
      const kbps = await invoke('get_upload_speed_limit', {});
      // A stored value that no choice offers leaves the list without a choice.
      els.settingSpeedLimit.value = kbps ? String(kbps) : '';
      shownSpeedLimit = els.settingSpeedLimit.value;
    } catch (err) {
      console.warn('Could not load speed limit setting:', err);
    }
  }

  function wireSettings() {
    els.settingAutostart.addEventListener('change', async () => {
      const autostart = bridge.autostart;
      if (!autostart) return;
      const on = els.settingAutostart.checked;
      try {
        await (on ? autostart.enable() : autostart.disable());
      } catch (err) {
        console.error('Autostart error:', err);
        els.settingAutostart.checked = !on;
      }
    });
    const toggleSetting = (box, cmd, label) => box.addEventListener('change', async () => {
      const on = box.checked;
      try {
        await invoke(cmd, { enabled: on });
      } catch (err) {
        console.error(label, err);
        box.checked = !on;
      }
    });
    toggleSetting(els.settingNotifications, 'toggle_desktop_notifications', 'Toggle notifications error:');
    toggleSetting(els.settingRansomware, 'toggle_ransomware_protection', 'Toggle ransomware error:');
    els.settingSpeedLimit.addEventListener('change', async () => {
      const value = els.settingSpeedLimit.value;
      try {
        await invoke('set_upload_speed_limit', { kbps: value === '' ? null : parseInt(value, 10) });
        shownSpeedLimit = value;
      } catch (err) {
        console.error('Set speed limit error:', err);
        els.settingSpeedLimit.value = shownSpeedLimit;
        showStatus('Could not change the upload limit: ' + errorText(err), 'error');
      }
    });
    els.btnCheckUpdates.addEventListener('click', () => checkForUpdates(true));
    // The window's own Quit: where no tray shows the icon, the tray menu's
    // Quit cannot be reached.
    els.btnQuit.addEventListener('click', () => {
      invoke('quit_app', {}).catch((err) => setStatus('Quit failed: ' + err));
    });
  }

  // Banners lie fixed across the top; the page keeps their height free so
  // they never hide the controls below them.
  const bannerObserver = typeof ResizeObserver === 'function' ? new ResizeObserver(() => fitBanners()) : null;

  function fitBanners() {
    const heights = Array.from(document.querySelectorAll('.recovery-banner, #update-banner'))
      .map((el) => el.offsetHeight);
    document.body.style.paddingTop = heights.length ? Math.max(...heights) + 'px' : '';
  }

  function banner(props, ...children) {
    const el = h('div', props, ...children);
    document.body.appendChild(el);
    if (bannerObserver) bannerObserver.observe(el);
    fitBanners();
    return el;
  }

  function removeBanner(el) {
    if (bannerObserver) bannerObserver.unobserve(el);
    el.remove();
    fitBanners();
  }

  async function checkStartupWarnings() {
    let warnings;
    try {
      warnings = await invoke('get_startup_warnings', {});
    } catch (err) {
      console.warn('startup warnings check failed:', err);
      return;
    }
    const state = warnings && warnings.configRecovery;
    if (!state || state === 'ok') return;
    const degraded = state === 'degraded';
    const message = degraded
      ? 'Your settings file was corrupted and no backup was available. Running with defaults \u2014 the damaged file was preserved as config.json.corrupt-*.'
      : 'Your settings were corrupted and automatically restored from backup. The damaged file was preserved as config.json.corrupt-*.';
    const dismiss = h('button', { class: 'banner-dismiss', text: '\u2715', title: 'Dismiss', attrs: { 'aria-label': 'Dismiss' } });
    const reset = degraded ? h('button', { class: 'banner-primary', text: 'Reset settings' }) : null;
    const el = banner({ class: 'recovery-banner' + (degraded ? ' degraded' : ''), attrs: { role: 'alert' } },
      h('span', { class: 'banner-message', text: message }), reset, dismiss);
    dismiss.addEventListener('click', () => removeBanner(el));
    if (reset) {
      reset.addEventListener('click', async () => {
        try {
          await invoke('reset_settings', {});
        } catch (err) {
          console.error('reset failed:', err);
        }
        removeBanner(el);
        await loadJobs();
      });
    }
  }

  async function checkForUpdates(manual) {
    if (manual) {
      els.btnCheckUpdates.disabled = true;
      els.btnCheckUpdates.textContent = 'Checking\u2026';
    }
    try {
      const info = await invoke('check_for_update', {});
      els.appVersion.textContent = 'v' + info.currentVersion;
      if (info.available) showUpdateBanner(info);
      else if (manual) showToast('Up to date', 'You have the latest version (v' + info.currentVersion + ').', 'success');
    } catch (err) {
      if (manual) showToast('Update check failed', errorText(err), 'error');
      else console.warn('update check failed:', err);
    } finally {
      if (manual) {
        els.btnCheckUpdates.disabled = false;
        els.btnCheckUpdates.textContent = 'Check now';
      }
    }
  }

  function showUpdateBanner(info) {
    if (document.getElementById('update-banner')) return;
    const install = h('button', { class: 'banner-primary', text: 'Install & Restart' });
    const later = h('button', { class: 'banner-later', text: 'Later' });
    const el = banner({ id: 'update-banner', attrs: { role: 'status' } },
      h('span', { class: 'banner-message', text: 'Update available: v' + info.newVersion + ' (you have v' + info.currentVersion + ').' }),
      install, later);
    later.addEventListener('click', () => removeBanner(el));
    install.addEventListener('click', async () => {
      install.disabled = true;
      install.textContent = 'Downloading\u2026';
      let unlisten = null;
      try {
        if (listen) {
          unlisten = await listen('update-download-progress', (event) => {
            const p = (event && event.payload) || {};
            if (p.total) install.textContent = 'Downloading ' + Math.round((p.downloaded || 0) / p.total * 100) + '%';
            else install.textContent = 'Downloading ' + formatBytes(p.downloaded || 0) + '\u2026';
          });
        }
        await invoke('install_update', {});
      } catch (err) {
        install.disabled = false;
        install.textContent = 'Install & Restart';
        showToast('Update failed', errorText(err), 'error');
      } finally {
        if (typeof unlisten === 'function') unlisten();
      }
    });
  }

  // ---------------------------------------------------------------- wiring

  els.btnSettings.addEventListener('click', (e) => {
    e.stopPropagation();
    els.settingsPopover.classList.toggle('hidden');
  });
  document.addEventListener('click', (e) => {
    if (!els.settingsPopover.classList.contains('hidden') && !els.settingsPopover.contains(e.target)) {
      els.settingsPopover.classList.add('hidden');
    }
  });

  els.btnAddJob.addEventListener('click', openAddModal);
  // The logo leads back to the overview of all jobs.
  const overviewLink = document.querySelector('.sidebar-header .logo');
  if (overviewLink) {
    overviewLink.setAttribute('role', 'button');
    overviewLink.setAttribute('tabindex', '0');
    overviewLink.setAttribute('title', 'Overview');
    overviewLink.addEventListener('click', () => selectJob(null));
    overviewLink.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        selectJob(null);
      }
    });
  }
  els.btnBackupAll.addEventListener('click', runAllBackups);
  els.btnModalCancel.addEventListener('click', closeModal);
  els.btnModalSave.addEventListener('click', saveJob);
  els.modalOverlay.addEventListener('click', (e) => {
    if (e.target === els.modalOverlay) closeModal();
  });

  els.jobVersioning.addEventListener('change', setVersionState);
  els.jobAutoSync.addEventListener('change', () => {
    setSyncState();
    if (els.jobAutoSync.checked) {
      hide(els.scheduleSection);
      els.jobScheduleEnabled.checked = false;
      hide(els.scheduleOptions);
    } else {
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
    const path = await openFolderDialog('Select folder to backup');
    if (!path) return;
    els.jobSource.value = path;
    setDestinationNote();
    if (!els.jobName.value.trim()) {
      const parts = path.split(/[\\/]/);
      els.jobName.value = parts[parts.length - 1] || '';
    }
  });
  els.jobSource.addEventListener('click', () => els.btnBrowseSource.click());
  els.btnBrowseDest.addEventListener('click', async () => {
    const path = await openFolderDialog('Select backup destination');
    if (!path) return;
    els.jobDest.value = path;
    setDriveConnectState();
    setDestinationNote();
  });

  els.addCloudBtn.addEventListener('click', openCloudModal);
  els.cloudCancelBtn.addEventListener('click', () => els.cloudModal.classList.add('hidden'));
  els.cloudConnectBtn.addEventListener('click', connectCloud);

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

  els.verifyClose.addEventListener('click', () => els.verifyModal.classList.add('hidden'));
  els.ransomwareAbort.addEventListener('click', () => answerRansomware('abort'));
  els.ransomwareProceed.addEventListener('click', () => answerRansomware('proceed'));

  wireSettings();
  subscribeAll();

  // ---------------------------------------------------------------- start-up

  // The running version, also for a build that cannot check for updates.
  invoke('plugin:app|version', {}).then((version) => {
    if (typeof version === 'string' && !els.appVersion.textContent) els.appVersion.textContent = 'v' + version;
  }).catch((err) => console.warn('version not available:', err));

  markStart('script-started');
  loadJobs().then(() => {
    loadAutostartSetting();
    loadSettings();
    checkStartupWarnings();
    checkForUpdates(false);
    setStatus('Ready');
    markStart('ready');
    // The frame after the jobs were drawn with their last runs.
    requestAnimationFrame(() => markStart('history-painted', true));
    startMarks = false;
  });
});
