// The one-time confirmation after this computer was paired.
import { APP_ICON_WHITE_URL } from '../shared/UpdateRow.jsx';

export function AllSetPage({ onDone }) {
  return (
    <main class="vn-page allset">
      <div class="vn-check" aria-hidden="true">✓</div>
      <h1 class="vn-allset-title">You're all set</h1>
      <p class="vn-allset-text">
        Vantrel now runs by itself — it starts with your computer and quietly notices when you and your AI are working.
      </p>
      <div class="vn-hint">
        <span class="vn-hint-badge"><img src={APP_ICON_WHITE_URL} alt="" width="16" height="16" /></span>
        <span>This little stopwatch now floats near your clock. Click it any time to see your day — drag it anywhere it suits you.</span>
      </div>
      <button type="button" class="vn-btn vn-btn-cta" onClick={onDone}>Got it</button>
    </main>
  );
}
