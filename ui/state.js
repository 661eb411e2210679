// What the page knows and has chosen, shared by every view through this
// module: the jobs, their last runs, the selection, the run state, and the
// one hook through which the page redraws.
//
// Whoever changes what the views show (a loader, an action, an event)
// announces it here; main.js subscribes the views, and each redraws what the
// change concerns. Nothing below the views imports a view.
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
  // The job whose restore dialog is open (null: none).
  restoreJobId: null,
  // The job whose run waits for the answer to the ransomware warning.
  ransomwareJobId: null,
  // The job the cloud dialog adds a destination to.
  cloudJobId: null,
};

// The changes announced, and what each means to the views:
//   'jobs'         the jobs and their history were (re)loaded, or a run's
//                  end was taken in: the list, the panel and Back up all;
//   'jobs-listed'  the jobs arrived ahead of their history: the list only;
//   'selection'    another job (or the overview) was chosen: list and panel;
//   'run'          a run began (`data`: its job): Back up all, the list, and
//                  the panel if it shows that job;
//   'busy'         the run state changed: Back up all;
//   'progress'     the shown run's progress (`data`: { jobId, type, view,
//                  finishing: the copies a cancel waits for, or null
//                  before a cancel });
//   'restore-shown', 'restore-hidden'  the dialog of the restore under way
//                  was shown again, or closed while the restore goes on;
//   'cancel'       a cancel of the shown run was asked for (`data`: its job);
//   'deleting'     a job is being deleted (`data`: its job);
//   'restore-progress'  the restore's progress event (`data`: its payload).
const subscribers = [];

export function subscribe(fn) {
  subscribers.push(fn);
}

export function announce(change, data) {
  for (const fn of subscribers) fn(change, data);
}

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
