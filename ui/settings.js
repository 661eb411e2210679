// The settings popover, the start-up banners and updates.
import { bridge, invoke, listen } from './bridge.js';
import { els, h, icon, setStatus, showStatus, showToast } from './dom.js';
import { formatBytes, errorText } from './format.js';
import { loadJobs } from './load.js';

export async function loadAutostartSetting() {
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

export async function loadSettings() {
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

export function wireSettings() {
  els.btnSettings.addEventListener('click', (e) => {
    e.stopPropagation();
    els.settingsPopover.classList.toggle('hidden');
  });
  document.addEventListener('click', (e) => {
    if (!els.settingsPopover.classList.contains('hidden') && !els.settingsPopover.contains(e.target)) {
      els.settingsPopover.classList.add('hidden');
    }
  });
  // Escape closes it, as it closes a dialog, and the focus goes back to the
  // gear that opened it.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || els.settingsPopover.classList.contains('hidden')) return;
    e.preventDefault();
    els.settingsPopover.classList.add('hidden');
    els.btnSettings.focus();
  });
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

export async function checkStartupWarnings() {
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
  const dismiss = h('button', { class: 'banner-dismiss', title: 'Dismiss', attrs: { 'aria-label': 'Dismiss' } }, icon('close', 12));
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

export async function checkForUpdates(manual) {
  if (manual) {
    els.btnCheckUpdates.disabled = true;
    els.btnCheckUpdates.textContent = 'Checking\u2026';
  }
  try {
    const info = await invoke('check_for_update', {});
    els.appVersion.textContent = 'v' + info.currentVersion;
    if (info.configured === false) {
      // A build made without updates: nothing to check, and nothing failed.
      els.btnCheckUpdates.hidden = true;
      els.updatesNote.textContent = 'Not available in this build';
      els.updatesNote.hidden = false;
      return;
    }
    if (info.available) showUpdateBanner(info);
    else if (manual) showToast('Up to date', 'You have the latest version (v' + info.currentVersion + ').', 'success');
  } catch (err) {
    if (manual) showToast('Update check failed', errorText(err), 'error');
    else console.warn('update check failed:', err);
  } finally {
    if (manual && !els.btnCheckUpdates.hidden) {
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
