// The pages around the account: the extension prompt, sign-in and the
// ready page after a sign-in.
import { useRef, useState } from 'preact/hooks';
import { invoke } from '../../frame/shell.js';
import { DOWNLOAD_PAGE } from '../../frame/build_settings.js';
import { Mark } from '../../shared/UpdateRow.jsx';
import { Caret, PanelHeader } from './Header.jsx';
import { Arrow, Chart, Check, Clock, Lock, OutArrow, Play, Spark } from './glyphs.jsx';
import { state_chip, web_host } from './vocabulary.js';

function Features({ items }) {
  return (
    <ul class="vn-features">
      {items.map(([Icon, title, line]) => (
        <li key={title}>
          <span class="vn-feature-icon"><Icon /></span>
          <span><b>{title}</b><span class="vn-muted">{line}</span></span>
        </li>
      ))}
    </ul>
  );
}

// The first answer wins; then home, the chosen command, the dismissal and a
// fresh status, stopping at the first failure.
export function ExtensionPage(p) {
  const { session, status, actions } = p;
  const answered = useRef(false);
  const app = session?.current_app || 'Your browser';
  const needs_key = status?.extension_needs_key === true;
  const respond = (accepted) => {
    if (answered.current) return;
    answered.current = true;
    p.setPage('home');
    let chain = Promise.resolve();
    if (accepted) chain = chain.then(() => invoke(needs_key ? 'show_main_window' : 'open_extension_page'));
    chain
      .then(() => invoke('dismiss_extension_prompt'))
      .then(() => actions.reloadStatus(), () => actions.fail());
  };
  return (
    <section class="vn-panel-page extension" aria-label="Browser extension">
      <Caret />
      <PanelHeader chip={state_chip(session)} theme={false} onSettings={() => p.setPage('settings')} onClose={() => respond(false)} />
      <div class="vn-panel-body vn-center">
        {needs_key ? (
          <>
            <h2>Paste this computer's key</h2>
            <p class="vn-lead">The extension is installed, but it has not checked in with this computer's key. Paste the key into the extension options, and {app} is saved as the site — YouTube, not only the window — including video or AI in another tab.</p>
          </>
        ) : (
          <>
            <h2>See the site, not just {app}</h2>
            <p class="vn-lead">{app} is in front. The extension records the site — YouTube, not only {app} — and video or AI running in another tab. Without it, this window is saved as {app}.</p>
          </>
        )}
        <button type="button" class="vn-btn-dark wide" onClick={() => respond(true)}>
          {needs_key ? 'Show the key' : 'Install the extension'}
        </button>
        <button type="button" class="vn-link" onClick={() => respond(false)}>Not now</button>
      </div>
    </section>
  );
}

// One command at a time from a page's main button: a second press while it
// runs does nothing; a rejection raises the page's failure line; `on_done`
// gets the answer.
function useOneCall(command, on_done = () => {}) {
  const [busy, set_busy] = useState(false);
  const [failed, set_failed] = useState(false);
  const run = () => {
    if (busy) return;
    set_busy(true);
    set_failed(false);
    invoke(command).then((answer) => {
      set_busy(false);
      on_done(answer);
    }, () => {
      set_busy(false);
      set_failed(true);
    });
  };
  return { busy, failed, set_failed, run };
}

// The sign-in page's address when no browser could be opened for it.
function unopened_address(answer) {
  return answer?.opened === false && typeof answer.url === 'string' ? answer.url : null;
}

// Once the browser was asked to open the sign-in page, the page says so
// until the sign-in ends: a browser that comes up slowly, or behind other
// windows, must not look like a click that did nothing. Where no browser
// could be opened, the sign-in still waits: the page shows its address to
// be opened in a browser elsewhere.
export function SignInPage(p) {
  const [started, set_started] = useState(false);
  const [address, set_address] = useState(null);
  const { busy, failed, run: start } = useOneCall('start_connect', (answer) => {
    set_started(true);
    set_address(unopened_address(answer));
  });
  const expired = p.status?.connect_state === 'expired';
  const waiting = started && !expired && !failed;
  const host = web_host(DOWNLOAD_PAGE);
  return (
    <section class="vn-panel-page sign-in" aria-label="Sign in">
      <Caret />
      <PanelHeader chip={null} theme={false} onSettings={p.actions.openSettings} onClose={p.actions.close} />
      <div class="vn-panel-body vn-center">
        <span class="vn-hero-mark"><Mark size={34} className="vn-invert" /></span>
        <h2>Sign in to Vantrel</h2>
        <p class="vn-lead">Connect your account to start tracking your time across apps, websites, and projects.</p>
        <Features items={[
          [Clock, 'Automatic tracking', 'See where your time goes'],
          [Spark, 'AI-powered classification', "Understand what you're doing"],
          [Chart, 'Clear insights', 'Build better habits'],
        ]} />
        {failed ? <p class="vn-error" role="alert">We couldn't open the sign-in page. Check your internet and try again.</p> : null}
        {started && expired && !busy ? <p class="vn-error" role="alert">That sign-in took too long. Continue in your browser again.</p> : null}
        {waiting && address ? (
          <div class="vn-sign-in-waiting no-browser">
            <b role="alert">We couldn't open a web browser</b>
            <p class="vn-fine">Copy this address into a browser to sign in. Vantrel moves on by itself once you're signed in.</p>
            <p class="vn-sign-in-address" aria-label="Sign-in address">{address}</p>
            <button type="button" class="vn-link" disabled={busy} onClick={start}>
              {busy ? 'Opening your browser…' : 'Try your browser again'}
            </button>
          </div>
        ) : waiting ? (
          <div class="vn-sign-in-waiting" aria-live="polite">
            <b>Finish signing in in your browser</b>
            <p class="vn-fine">A tab of {host} just opened in your default browser. Vantrel moves on by itself once you're signed in.</p>
            <button type="button" class="vn-link" disabled={busy} onClick={start}>
              {busy ? 'Opening your browser…' : 'Open the sign-in page again'}
            </button>
          </div>
        ) : (
          <>
            <button type="button" class="vn-btn-dark wide" disabled={busy} onClick={start}>
              {busy ? 'Opening your browser…' : <><OutArrow />Continue in browser<Arrow /></>}
            </button>
            <p class="vn-fine">This will open {host} in your default browser to securely sign in.</p>
          </>
        )}
      </div>
    </section>
  );
}

export function ReadyPage(p) {
  const { busy, failed, set_failed, run: start } = useOneCall('start_session', () => {
    p.actions.ok();
    p.actions.reloadStatus();
  });
  const open = () => invoke('open_dashboard').catch(() => set_failed(true));
  return (
    <section class="vn-panel-page ready" aria-label="You're all set">
      <Caret />
      <PanelHeader chip={['Connected', 'on']} theme={false} onSettings={p.actions.openSettings} onClose={p.actions.close} />
      <div class="vn-panel-body vn-center">
        <span class="vn-ready-check"><Check /></span>
        <h2>You’re all set.</h2>
        <p class="vn-lead">Vantrel is connected and ready to track your activity.</p>
        <div class="vn-feature-card">
          <Features items={[
            [Clock, 'Automatic tracking', 'Track apps, websites and AI tools'],
            [Spark, 'AI-powered classification', "Understand what you're doing"],
            [Lock, 'Private and secure', 'Your data is always yours'],
          ]} />
        </div>
        {failed ? <p class="vn-error" role="alert">We couldn't start tracking. Try again.</p> : null}
        <button type="button" class="vn-btn-dark wide" disabled={busy} onClick={start}>
          {busy ? 'Starting…' : <><Play />Start tracking<Arrow /></>}
        </button>
      </div>
      <footer class="vn-panel-foot">
        <button type="button" class="vn-open-link" onClick={open}>
          <Mark size={16} className="vn-invert" />
          Open Vantrel
          <OutArrow />
        </button>
      </footer>
    </section>
  );
}
