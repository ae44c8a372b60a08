// The main window's update card; the widget shows the same texts in its
// settings page.
import { update_text } from '../frame/update_text.js';
import { useInstall } from './update_hooks.js';

export { update_text } from '../frame/update_text.js';
export { useInstall, useUpdate } from './update_hooks.js';
export { setup_text, useCaptureSetup } from './capture_support.js';
export { CaptureSetupNote } from './CaptureSetup.jsx';
export { Mark, WORDMARK_URL, APP_ICON_WHITE_URL } from './images.jsx';

export function UpdateRow({ version, required }) {
  const [install_state, install] = useInstall();
  const text = update_text({ version, required }, install_state);
  if (!text) return null;
  const installing = install_state === 'installing';
  return (
    <div class="vn-card vn-row vn-update-row">
      <div class="vn-row-text">
        <div class="vn-row-title">{text.title}</div>
        <div class="vn-fine">{text.detail}</div>
      </div>
      {version ? (
        <button type="button" class="vn-btn-ghost" disabled={installing} onClick={install}>
          {installing ? 'Updating…' : 'Restart'}
        </button>
      ) : null}
    </div>
  );
}
