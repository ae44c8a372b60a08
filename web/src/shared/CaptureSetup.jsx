// The set-up sentence and its action, where a page shows the capture
// settings and screen capture isn't available yet.
import { setup_text } from './capture_support.js';

export function CaptureSetupNote({ setup, className = 'vn-fine' }) {
  const text = setup.support ? setup_text(setup.support.setup) : null;
  if (!text) return null;
  return (
    <div class="vn-capture-setup" data-setup={setup.support.setup}>
      <p class={className}>{text.line}</p>
      {text.action ? (
        <button type="button" class="vn-btn-ghost" disabled={setup.installing} onClick={setup.install}>
          {setup.installing ? 'Installing…' : text.action}
        </button>
      ) : null}
      {setup.error ? <p class={className} role="alert">{setup.error}</p> : null}
    </div>
  );
}
