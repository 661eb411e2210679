// What the page knows and has chosen, shared by every view through this
// module: the jobs, their last runs, the selection, and the run state.
import { createRuns } from './runs.js';

export const page = {
  jobs: [],
  // Each job's last runs, newest first.
  history: new Map(),
  // Until the first history has come in, the list shows each job without a
  // last run: neither "never" nor an old status, just a quiet dot. The whole
  // history of a thousand jobs takes a good part of a second to arrive, and
  // the jobs themselves need not wait for it.
  historyKnown: false,
  selectedJobId: null,
  // The user chose the overview (the health dashboard) over a job: reloads
  // keep it instead of selecting the first job again.
  overviewChosen: false,
  // The job the editor edits (null: a new one).
  editingJobId: null,
  // Counts the detail panel's drawings, so a late answer leaves a newer one be.
  detailDrawSeq: 0,
};

export const runs = createRuns({ hasJob: (id) => !!findJob(id) });

export function findJob(id) {
  return page.jobs.find((j) => j.id === id) || null;
}

export function historyOf(jobId) {
  return page.history.get(jobId) || [];
}

export function hasLocalDestination(job) {
  return typeof job.destination_path === 'string' && job.destination_path !== '';
}

export function enabledCloudCount(job) {
  return (job.cloud_destinations || []).filter((d) => d.enabled).length;
}
