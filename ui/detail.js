// The detail panel of the selected job: its actions, its last run, paths,
// destinations, configuration and history.
import { $, els, h, icon, show, hide, agoSpan } from './dom.js';
import { SEP, CANCELLING, OUTCOME, cancellingText, plural, runSummary, scheduleText, lastAttempt, attemptDotClass, restoringText } from './format.js';
import { page, runs, findJob, historyOf, hasLocalDestination } from './state.js';
import { renderHealthDashboard, showPlaceholder } from './health.js';
import { runBackup, cancelBackup } from './backup.js';
import { openEditModal } from './editor.js';
import { openRestoreModal, showRunningRestore } from './restore.js';
import { verifyBackup } from './verify.js';
import { deleteJob } from './delete.js';

const RING_CIRCUMFERENCE = 2 * Math.PI * 36;

function clearDetail() {
  els.detailPanel.querySelectorAll('.detail-content').forEach((el) => el.remove());
}

function actionButton(action, label, iconName, opts) {
  const o = opts || {};
  // The page draws the tip itself: the window's own tooltip stayed on top of
  // a dialog the button opened. Under an open dialog's overlay it is gone.
  const btn = h('button', {
    class: 'btn-action' + (o.extraClass ? ' ' + o.extraClass : ''),
    attrs: { 'data-action': action, 'data-tip': o.title || undefined },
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
  if (job.schedule && job.schedule.enabled) add('Schedule', scheduleText(job.schedule));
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
      h('div', { id: 'detail-progress-file', class: 'progress-detail-file', text: runs.cancelRequested(job.id) ? CANCELLING : '' }));
  } else if (run === 'auto') {
    zone.append(h('div', { id: 'auto-sync-bar', class: 'auto-sync-bar' },
      h('span', { class: 'auto-sync-indicator' }),
      h('span', { id: 'auto-sync-label', class: 'auto-sync-label', text: 'Syncing...' }),
      h('span', { id: 'auto-sync-stats', class: 'auto-sync-stats' })));
  } else if (latest) {
    const attempt = lastAttempt(latest);
    const cls = attempt.tone;
    zone.append(
      h('div', { class: 'status-icon ' + cls }, icon(attempt.icon, 24)),
      h('div', { class: 'status-text', text: attempt.text }),
      h('div', { class: 'status-sub' }, agoSpan(latest.startedAt),
        SEP + [runSummary(latest).join(SEP), (latest.durationSecs || 0) + 's'].join(SEP)));
    // append() would write a missing line as the text "null".
    if (attempt.progress) zone.append(h('div', { class: 'status-progress', text: attempt.progress }));
    if (attempt.reason) zone.append(h('div', { class: 'status-reason', text: attempt.reason }));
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
  let kind = '';
  if (record.backupType === 'auto') kind = ' (auto)';
  else if (record.backupType === 'scheduled') kind = ' (sched)';
  // A run that did not complete says how it ended before its counts.
  const ending = record.outcome && record.outcome !== OUTCOME.completed ? [lastAttempt(record).text] : [];
  const stats = h('span', {
    class: 'history-stats', text: ending.concat(runSummary(record), (record.durationSecs || 0) + 's').join(SEP),
  });
  row.append(h('span', { class: 'history-dot ' + attemptDotClass(record) }),
    agoSpan(record.startedAt, kind, 'history-time'), stats);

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
  page.detailDrawSeq++;
  clearDetail();
  if (!page.selectedJobId) {
    renderHealthDashboard();
    return;
  }
  const job = findJob(page.selectedJobId);
  if (!job) {
    showPlaceholder();
    return;
  }
  hide(els.detailEmpty);

  const run = runs.shownAs(job.id);
  const manual = run === 'manual';
  // A restore of the job runs: nothing else starts on it until it ends.
  const restoring = runs.restoring(job.id);
  const records = historyOf(job.id);
  const local = hasLocalDestination(job);

  const actions = h('div', { class: 'detail-actions' },
    manual
      ? actionButton('cancel', 'Cancel', 'stop', { extraClass: 'btn-cancel-backup' })
      : actionButton('run', 'Run', 'play', { extraClass: 'btn-run', disabled: restoring }),
    actionButton('edit', 'Edit', 'pencil', { disabled: manual }),
    actionButton('restore', 'Restore', 'restore', {
      disabled: manual || !local || restoring, title: local ? 'Restore' : 'No local backup',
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
      h('span', { class: 'dest-chip-icon' }, icon('drive', 13)),
      h('span', { class: 'dest-chip-text', text: 'Local: ' + job.destination_path })));
  }
  for (const dest of job.cloud_destinations || []) {
    const label = dest.name + ': ' + dest.folder_path + (dest.enabled ? '' : ' (disabled)');
    chips.append(h('span', { class: 'dest-chip' + (dest.enabled ? '' : ' disabled') },
      h('span', { class: 'dest-chip-icon' }, icon(dest.provider === 'GoogleDrive' ? 'cloud' : 'globe', 13)),
      h('span', { class: 'dest-chip-text', text: label })));
  }
  chips.append(h('button', { class: 'btn-add-cloud', disabled: true, title: 'Cloud backup is coming soon' },
    icon('cloud', 12), ' Cloud (coming soon)'));

  const restoreLine = restoring
    ? h('div', { class: 'detail-restoring', attrs: { role: 'status' } },
      h('span', { id: 'detail-restore-text', text: restoringText(runs.restore.progress) }),
      h('button', { class: 'btn-secondary btn-show-restore', text: 'Show restore', attrs: { 'data-action': 'show-restore' } }))
    : null;
  const content = h('div', { class: 'detail-content' },
    h('div', { class: 'detail-header' }, h('h1', { class: 'detail-title', text: job.name, title: job.name }), actions),
    statusZone(job, run, records[0] || null),
    restoreLine,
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

  if (restoreLine) restoreLine.querySelector('button').addEventListener('click', showRunningRestore);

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

// The shown run's progress: the ring of a manual run, the bar of an
// automatic one.
function paintProgress(progress) {
  if (progress.jobId !== page.selectedJobId) return;
  const view = progress.view;
  if (progress.type === 'manual') {
    const fill = $('detail-ring-fill');
    if (fill) fill.style.strokeDashoffset = String(RING_CIRCUMFERENCE - RING_CIRCUMFERENCE * view.percentage / 100);
    const ringText = $('detail-ring-text');
    if (ringText) ringText.textContent = view.pct;
    const stats = $('detail-progress-stats');
    if (stats) stats.textContent = view.stats;
    const file = $('detail-progress-file');
    // Once cancelled the line says so until the run has ended, and what
    // the cancel waits for when the core tells.
    // The count falls as each copy ends, down to none.
    if (file && typeof progress.finishing === 'number') file.textContent = cancellingText(progress.finishing);
    else if (file && !runs.cancelRequested(progress.jobId)) file.textContent = view.file;
  } else {
    const label = $('auto-sync-label');
    if (label) label.textContent = 'Syncing ' + view.pct;
    const stats = $('auto-sync-stats');
    if (stats) stats.textContent = view.stats;
  }
}

// What each announced change redraws in the panel (see state.js).
export function onPageChange(change, data) {
  switch (change) {
    case 'jobs':
    case 'selection':
      renderDetail();
      break;
    case 'run':
      if (data === undefined || data === page.selectedJobId) renderDetail();
      break;
    case 'progress':
      paintProgress(data);
      break;
    case 'restore-progress': {
      const line = $('detail-restore-text');
      if (line && runs.restore) line.textContent = restoringText(runs.restore.progress);
      break;
    }
    case 'cancel': {
      // The count of copies the cancel waits for stays, if the core told it.
      const file = $('detail-progress-file');
      if (file) file.textContent = cancellingText(runs.finishing(data) ?? 0);
      break;
    }
    default:
      break;
  }
}
