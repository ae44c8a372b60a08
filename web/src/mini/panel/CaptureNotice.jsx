// The home page's word to a GNOME user whose desktop extension doesn't run
// yet: the time in apps made for Wayland goes unrecorded until it does. It
// shows until the extension runs or the user closes it; closed, it stays
// away (the settings keep the set-up row).
import { useState } from 'preact/hooks';
import { setup_text, useCaptureSetup } from '../../shared/capture_support.js';

export const CAPTURE_NOTICE_KEY = 'vantrel.capture-notice.closed';
export const CAPTURE_NOTICE_TITLE = "Some apps aren't recorded yet";
const NOTICE_CODES = new Set(['install_gnome_extension', 'log_in_again', 'failed']);

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const was_closed = () => storage()?.getItem(CAPTURE_NOTICE_KEY) === '1';

export function CaptureNotice() {
  const setup = useCaptureSetup();
  const [closed, set_closed] = useState(was_closed);
  const code = setup.support?.setup;
  if (closed || !NOTICE_CODES.has(code)) return null;
  const text = setup_text(code);
  const close = () => {
    try {
      storage()?.setItem(CAPTURE_NOTICE_KEY, '1');
    } catch {
      // Not kept: it shows again next time.
    }
    set_closed(true);
  };
  return (
    <section class="vn-capture-notice" aria-label="Apps not recorded" data-setup={code}>
      <b>{CAPTURE_NOTICE_TITLE}</b>
      <p>{text.line}</p>
      {setup.error ? <p class="vn-capture-notice-error" role="alert">{setup.error}</p> : null}
      <div class="vn-capture-notice-actions">
        {text.action ? (
          <button type="button" class="vn-btn-dark" disabled={setup.installing} onClick={setup.install}>
            {setup.installing ? 'Installing…' : text.action}
          </button>
        ) : null}
        <button type="button" class="vn-link" onClick={close}>{text.action ? 'Not now' : 'OK'}</button>
      </div>
    </section>
  );
}
