// The page of a computer that is not paired: sign in by browser, or pair by
// hand with a server URL and a device token.
import { useState } from 'preact/hooks';
import { Mark, WORDMARK_URL } from '../shared/UpdateRow.jsx';
import { invoke } from '../frame/shell.js';
import { error_text } from '../shared/visible_poll.js';
import { ConnectView, SIGN_IN_FAILED } from './ConnectViews.jsx';

function ManualForm({ settings, busy, onPaired, pairing, set_pairing }) {
  const [server_url, set_server_url] = useState(typeof settings?.server_url === 'string' ? settings.server_url : '');
  const [token, set_token] = useState('');
  const [error, set_error] = useState(null);
  const submit = (event) => {
    event.preventDefault();
    set_pairing(true);
    set_error(null);
    invoke('pair', { serverUrl: server_url, deviceToken: token.trim() }).then(
      (answer) => {
        set_pairing(false);
        onPaired(answer);
      },
      (e) => {
        set_pairing(false);
        set_error(error_text(e));
      },
    );
  };
  return (
    <details class="vn-disclosure">
      <summary>Advanced: connect manually</summary>
      <form class="vn-form" onSubmit={submit}>
        <label class="vn-field">
          <span class="vn-label">Server URL</span>
          <input type="text" name="serverUrl" value={server_url} onInput={(e) => set_server_url(e.currentTarget.value)} />
        </label>
        <label class="vn-field">
          <span class="vn-label">Device token</span>
          <input type="text" name="deviceToken" placeholder="vant_…" value={token} onInput={(e) => set_token(e.currentTarget.value)} />
        </label>
        {error !== null ? <div class="vn-error" role="alert">{`Couldn't connect: ${error}`}</div> : null}
        <button type="submit" class="vn-btn" disabled={busy || pairing}>{pairing ? 'Pairing…' : 'Pair'}</button>
      </form>
    </details>
  );
}

export function SignInPage({ settings, status, sign_in, onPaired }) {
  const [pairing, set_pairing] = useState(false);
  return (
    <main class="vn-page welcome">
      <div class="vn-hero">
        <Mark size={58} className="vn-invert vn-hero-mark" />
        <img class="vn-wordmark vn-invert" src={WORDMARK_URL} alt="Vantrel" />
        <p class="vn-hero-text">
          See where your time goes — yours, and your AI's. Sign in once and Vantrel runs by itself. No timers, nothing to remember.
        </p>
      </div>
      {sign_in.connecting ? (
        <div class="vn-card"><ConnectView status={status} sign_in={sign_in} /></div>
      ) : (
        <>
          {sign_in.failed ? <div class="vn-error" role="alert">{SIGN_IN_FAILED}</div> : null}
          <button type="button" class="vn-btn vn-btn-cta" disabled={sign_in.busy || pairing} onClick={sign_in.start}>
            {sign_in.busy ? 'Opening your browser…' : 'Sign in with your browser'}
          </button>
          <p class="vn-fine vn-center">Takes under a minute. Your password never touches this app.</p>
          <ManualForm settings={settings} busy={sign_in.busy} pairing={pairing} set_pairing={set_pairing} onPaired={onPaired} />
        </>
      )}
    </main>
  );
}
