// The overview of every job's health, shown when no job is selected.
import { invoke } from './bridge.js';
import { els, h, show, hide } from './dom.js';
import { plural } from './format.js';
import { page } from './state.js';

// The panel's placeholder: with no job at all it says how to make the first
// one (there is nothing in the sidebar to choose).
export function showPlaceholder() {
  const none = !page.jobs.length;
  els.detailEmpty.querySelector('.detail-empty-title').textContent = none ? 'No backup jobs yet' : 'Select a job';
  els.detailEmpty.querySelector('.detail-empty-hint').textContent = none
    ? 'Click + at the top of the sidebar to add your first backup job'
    : 'Choose a backup job from the sidebar to view details';
  show(els.detailEmpty, 'flex');
}

// Drawn into the detail panel, which its caller has cleared.
export async function renderHealthDashboard() {
  const seq = page.detailDrawSeq;
  hide(els.detailEmpty);
  if (!page.jobs.length) {
    showPlaceholder();
    return;
  }
  let summary;
  try {
    summary = await invoke('get_health_summary', {});
  } catch (_) {
    if (seq === page.detailDrawSeq) showPlaceholder();
    return;
  }
  // A later draw has taken the panel meanwhile.
  if (seq !== page.detailDrawSeq) return;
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

