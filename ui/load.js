// Loading the jobs and their history from the core into the page state; the
// views hear of each step through the state's announcements.
import { invoke } from './bridge.js';
import { setStatus, afterNextFrame } from './dom.js';
import { errorText } from './format.js';
import { page, findJob, announce } from './state.js';
import { markStart } from './marks.js';

// The runs kept per job in the page: the sidebar and the detail panel show
// the newest 10 and count the rest.
const JOB_HISTORY_LIMIT = 50;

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
  const byJob = new Map(page.jobs.map((job) => [job.id, []]));
  for (const record of all) {
    const records = record && byJob.get(record.jobId);
    if (records && records.length < JOB_HISTORY_LIMIT) records.push(record);
  }
  page.history.clear();
  for (const [jobId, records] of byJob) page.history.set(jobId, records);
}

// The first load takes the jobs the page asked for as it began to load.
let firstLoad = window.__MOSSGROVE_FIRST_LOAD__ || null;
delete window.__MOSSGROVE_FIRST_LOAD__;

export async function loadJobs() {
  const asked = firstLoad;
  firstLoad = null;
  try {
    const first = !page.historyKnown;
    let history = first ? null : fetchHistory();
    const list = await (asked ? asked.jobs : invoke('get_jobs', {}));
    markStart('jobs-answered');
    page.jobs = Array.isArray(list) ? list : [];
    if (first) {
      announce('jobs-listed');
      markStart('job-list-shown');
      // A large history arrives in many small pieces, and while they come
      // in the page draws no frame: it is asked for once the jobs are on
      // the screen.
      await afterNextFrame();
      markStart('job-list-painted', true);
      history = fetchHistory();
    }
    setHistory(await history);
    page.historyKnown = true;
    markStart('history-loaded');
    if (page.selectedJobId && !findJob(page.selectedJobId)) {
      page.selectedJobId = page.jobs.length ? page.jobs[0].id : null;
    }
    if (!page.selectedJobId && page.jobs.length && !page.overviewChosen) page.selectedJobId = page.jobs[0].id;
    announce('jobs');
    markStart('history-shown');
  } catch (err) {
    console.error('Failed to load jobs:', err);
    setStatus('Error loading: ' + errorText(err));
  }
}
