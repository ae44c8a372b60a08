// The home page of a paired computer: the day, the tracking switch, the
// update card and the settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { CaptureSetupNote, Mark, UpdateRow, WORDMARK_URL, useCaptureSetup, useUpdate } from '../shared/UpdateRow.jsx';
import { ThemeToggle } from '../frame/ThemeToggle.jsx';
import { format_duration } from '../frame/format.js';
import { invoke } from '../frame/shell.js';
import { error_text } from '../shared/visible_poll.js';
import { ConnectView, SIGN_IN_FAILED } from './ConnectViews.jsx';
import { chip_of, saved_text } from './home_texts.js';

const COPIED_FOR_MS = 2000;

function SignedOutCard({ status, sign_in }) {
  if (sign_in.connecting) {
    return <section class="vn-card"><ConnectView status={status} sign_in={sign_in} /></section>;
  }
  return (
    <section class="vn-card vn-card-signed-out">
      <div class="vn-label">You've been signed out</div>
      <p class="vn-card-text">Nothing was lost — your time is kept safe on this computer and syncs the moment you're back in.</p>
      {sign_in.failed ? <div class="vn-error" role="alert">{SIGN_IN_FAILED}</div> : null}
      <button type="button" class="vn-btn" disabled={sign_in.busy} onClick={sign_in.start}>
        {sign_in.busy ? 'Opening your browser…' : 'Sign in again'}
      </button>
    </section>
  );
}

function ScreenAccessCard() {
  const [requested, set_requested] = useState(false);
  const allow = () => {
    set_requested(true);
    invoke('request_screen_access').catch(() => {});
  };
  return (
    <section class="vn-card vn-row vn-screen-card">
      <div class="vn-row-text">
        <div class="vn-row-title">Allow Screen Recording</div>
        <p class="vn-fine">
          {requested
            ? 'Switch Vantrel on in System Settings → Privacy & Security → Screen Recording, then quit and reopen Vantrel.'
            : 'macOS only shows window titles to apps you allow — without it, Vantrel sees app names only. Nothing is recorded as video.'}
        </p>
      </div>
      <button type="button" class="vn-btn-ghost" onClick={allow}>Allow</button>
    </section>
  );
}

function Check({ label, fine, checked, onChange }) {
  return (
    <label class="vn-check-row">
      <input type="checkbox" checked={checked} onChange={onChange} />
      <span>
        <span class="vn-check-label">{label}</span>
        <span class="vn-fine vn-block">{fine}</span>
      </span>
    </label>
  );
}

function SettingsCard({ settings, setup, change }) {
  const capture = setup.support;
  const [copied, set_copied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(String(settings.listener_key ?? '')))
      .then(() => {
        set_copied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => set_copied(false), COPIED_FOR_MS);
      }, () => {});
  };
  const privacy = (which) => () => {
    const next = { screenshots: settings.screenshots === true, ocr: settings.ocr === true };
    next[which] = !next[which];
    change('set_privacy', next, false);
  };
  return (
    <details class="vn-card vn-disclosure vn-settings" data-screen={capture ? String(capture.screen) : 'unknown'}>
      <summary>Settings</summary>
      <div class="vn-settings-body">
        <Check label="Start when my computer starts" fine="Recommended — so no day goes untracked."
          checked={settings.autostart === true} onChange={() => change('set_autostart', { on: settings.autostart !== true }, false)} />
        <div class="vn-label">Privacy</div>
        {capture?.screen === true ? (
          <>
            <Check label="Capture screenshots" fine="One per minute, of the window you're using."
              checked={settings.screenshots === true} onChange={privacy('screenshots')} />
            <Check label="Read on-screen text" fine="How Vantrel spots AI working inside terminals and remote sessions."
              checked={settings.ocr === true} onChange={privacy('ocr')} />
            <p class="vn-fine">
              Both are on by default so Vantrel can see the full picture — including AI tools running over SSH. They capture whatever is on screen: the text is read on this computer, then uploaded to your account with your activity (and may be used to classify it). Turn either off any time; then only app names and window titles are recorded.
            </p>
          </>
        ) : (
          <>
            <p class="vn-fine">
              Vantrel records the app and window title you're working in. Screenshots and on-screen text aren't available in this session, so nothing like that is taken on this computer.
            </p>
            <CaptureSetupNote setup={setup} />
          </>
        )}
        <div class="vn-label">Browser extension (optional)</div>
        <p class="vn-fine">To count AI work inside your browser too, paste this key into the Vantrel extension settings as “Desktop app key”:</p>
        <div class="vn-row vn-key-row">
          <code class="vn-mono vn-key">{String(settings.listener_key ?? '')}</code>
          <button type="button" class="vn-btn-ghost" onClick={copy}>{copied ? 'Copied' : 'Copy'}</button>
        </div>
      </div>
    </details>
  );
}

export function HomePage({ settings, status, sign_in, store_settings, reload }) {
  const update = useUpdate();
  const setup = useCaptureSetup();
  const [error, set_error] = useState(null);
  const live = useRef(true);
  useEffect(() => () => {
    live.current = false;
  }, []);

  // A settings command: store what it returns, or show why it failed.
  const change = (command, args, then_reload) =>
    invoke(command, args).then(
      (answer) => {
        if (!live.current) return;
        store_settings(answer);
        set_error(null);
        if (then_reload) reload();
      },
      (e) => live.current && set_error(error_text(e)),
    );
  const dashboard = () =>
    invoke('open_dashboard').catch(() => {
      if (live.current) set_error(`Couldn't open your browser — visit ${settings.server_url ?? ''} directly.`);
    });

  const chip = chip_of(settings, status);
  const tracking = settings.tracking === true;
  const ai_sec = Number(status?.ai_today_sec) || 0;
  return (
    <main class="vn-page home">
      <header class="vn-head">
        <Mark size={28} className="vn-invert" />
        <img class="vn-wordmark vn-invert" src={WORDMARK_URL} alt="Vantrel" height="18" />
        <span class={`vn-chip vn-chip-${chip.tone} vn-head-end`}>{chip.text}</span>
        <ThemeToggle />
      </header>
      {status?.auth_failed === true ? <SignedOutCard status={status} sign_in={sign_in} /> : null}
      {status?.screen_access === false ? <ScreenAccessCard /> : null}
      <section class="vn-card vn-today">
        <div class="vn-label">You've focused today</div>
        <div class="vn-big-time">{format_duration(status?.today_sec ?? 0)}</div>
        {ai_sec > 0
          ? <div class="vn-ai-line">{`⚡ Your AI worked ${format_duration(ai_sec)} for you today`}</div>
          : <p class="vn-fine">When your AI tools work, their time shows up here too.</p>}
      </section>
      <button type="button" class="vn-btn vn-btn-cta" onClick={dashboard}>Open my dashboard ↗</button>
      <section class="vn-card vn-row vn-tracking">
        <div class="vn-row-text">
          <div class="vn-row-title">{tracking ? 'Tracking is on' : 'Tracking is paused'}</div>
          <p class="vn-fine">{tracking ? saved_text(status?.buffered, status?.buffered_ai) : 'Nothing is recorded while paused.'}</p>
        </div>
        <button type="button" class="vn-btn-ghost" onClick={() => change('set_tracking', { on: !tracking }, true)}>
          {tracking ? 'Pause' : 'Resume'}
        </button>
      </section>
      <UpdateRow version={update.version} required={update.required} />
      {error !== null ? <div class="vn-error" role="alert">{error}</div> : null}
      <SettingsCard settings={settings} setup={setup} change={change} />
      <p class="vn-fine vn-center">You can close this window — Vantrel keeps running quietly near your clock.</p>
    </main>
  );
}
