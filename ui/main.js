// The page's start: it checks the bridge, subscribes the views to the page
// state's announcements, wires every part's controls, listens to the core's
// events and loads the jobs.
//
// Imports run one way (scripts/check_imports.py fails on a circle):
//   main -> views (joblist, detail, health) and dialogs -> actions (backup,
//   editor, cloud, restore, verify, delete, ransomware, settings, events)
//   -> load -> state, runs, dom, bridge, format, marks, dialog_keys.
// Whatever changes what a view shows announces it through state.js.
//
// Every text that comes from a job, a history record, an event or a command
// result reaches the document through textContent or an attribute set with
// setAttribute: no markup is ever assembled from such values.
import { bridge, invoke, listen } from './bridge.js';
import { els, setStatus, refreshAgo } from './dom.js';
import { runs, subscribe } from './state.js';
import { markStart, endStartMarks } from './marks.js';
import { loadJobs } from './load.js';
import * as joblist from './joblist.js';
import * as detail from './detail.js';
import { runAllBackups, runTriggered } from './backup.js';
import { subscribeAll } from './events.js';
import { wireEditor } from './editor.js';
import * as restore from './restore.js';
import { wireVerify } from './verify.js';
import { wireRansomware } from './ransomware.js';
import { wireSettings, loadAutostartSetting, loadSettings, checkStartupWarnings, checkForUpdates } from './settings.js';

const AGO_REFRESH_MS = 20000;

function start() {
  setStatus('Starting...');
  if (!bridge) {
    setStatus('Error: MossGrove bridge not found');
    return;
  }
  if (!invoke) {
    setStatus('Error: invoke not available');
    return;
  }
  runs.env.startTriggered = runTriggered;
  runs.env.events = !!listen;
  subscribe(joblist.onPageChange);
  subscribe(detail.onPageChange);
  subscribe(restore.onPageChange);

  // The logo leads back to the overview of all jobs.
  const overviewLink = document.querySelector('.sidebar-header .logo');
  if (overviewLink) {
    overviewLink.setAttribute('role', 'button');
    overviewLink.setAttribute('tabindex', '0');
    overviewLink.setAttribute('title', 'Overview');
    overviewLink.addEventListener('click', () => joblist.selectJob(null));
    overviewLink.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        joblist.selectJob(null);
      }
    });
  }
  els.btnBackupAll.addEventListener('click', runAllBackups);
  wireEditor();
  restore.wireRestore();
  wireVerify();
  wireRansomware();
  wireSettings();
  subscribeAll();
  // "… ago" texts stay true while the window stays open.
  setInterval(refreshAgo, AGO_REFRESH_MS);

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
    endStartMarks();
  });
}

document.addEventListener('DOMContentLoaded', start);
