// The main window's module: loads the settings and the status, keeps the
// status polled while the window is visible, and shows one page for the
// state it finds (load error, all set, home, sign-in, loading).
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { WORDMARK_URL } from '../shared/UpdateRow.jsx';
import { hide_window, invoke } from '../frame/shell.js';
import { error_text, useVisiblePoll } from '../shared/visible_poll.js';
import { token_of } from './home_texts.js';
import { useSignIn } from './use_sign_in.js';
import { SignInPage } from './SignInPage.jsx';
import { AllSetPage } from './AllSetPage.jsx';
import { HomePage } from './HomePage.jsx';

export const STATUS_POLL_MS = 3000;

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function LoadingPage() {
  return (
    <main class="vn-page vn-loading">
      <div class="vn-spinner" />
      <span class="vn-sr-only" role="status">Loading Vantrel…</span>
    </main>
  );
}

function ErrorPage({ error, onRetry }) {
  return (
    <main class="vn-page">
      <img class="vn-wordmark vn-invert" src={WORDMARK_URL} alt="Vantrel" />
      <section class="vn-card">
        <div class="vn-error" role="alert">{`Something went wrong loading Vantrel: ${error}`}</div>
        <button type="button" class="vn-btn" onClick={onRetry}>Try again</button>
      </section>
    </main>
  );
}

export default function App() {
  const [settings, set_settings] = useState(null);
  const [status, set_status] = useState(null);
  const [load_error, set_load_error] = useState(null);
  const [all_set, set_all_set] = useState(false);
  const settings_ref = useRef(null);
  // The device token last seen; undefined until the first settings arrive,
  // so that opening the window on a paired computer shows the home page.
  const last_token = useRef(undefined);

  const store_settings = useCallback((answer) => {
    if (!is_object(answer)) return;
    const token = token_of(answer);
    if (last_token.current === '' && token !== '') set_all_set(true);
    last_token.current = token;
    settings_ref.current = answer;
    set_settings(answer);
  }, []);
  const store_status = useCallback((answer) => {
    if (is_object(answer)) set_status(answer);
  }, []);

  const load = useCallback(async () => {
    try {
      store_settings(await invoke('get_config'));
      store_status(await invoke('get_status'));
      set_load_error(null);
    } catch (e) {
      set_load_error(error_text(e));
    }
  }, [store_settings, store_status]);
  useEffect(() => {
    load();
  }, [load]);

  // A pairing or unpairing made elsewhere (the widget, the browser sign-in)
  // shows up as `paired` disagreeing with the settings held here.
  useVisiblePoll(() => {
    invoke('get_status').then((answer) => {
      if (!is_object(answer)) return;
      set_status(answer);
      if (Boolean(answer.paired) !== (token_of(settings_ref.current) !== '')) {
        invoke('get_config').then(store_settings, () => {});
      }
    }, () => {});
  }, STATUS_POLL_MS);

  const sign_in = useSignIn((polled_settings, polled_status) => {
    store_settings(polled_settings);
    store_status(polled_status);
  });

  const paired_by_hand = (answer) => {
    store_settings(answer);
    load();
  };
  const got_it = () => {
    set_all_set(false);
    hide_window();
  };

  let page;
  if (load_error !== null) page = <ErrorPage error={load_error} onRetry={load} />;
  else if (settings && token_of(settings) !== '') {
    page = all_set
      ? <AllSetPage onDone={got_it} />
      : <HomePage settings={settings} status={status} sign_in={sign_in} store_settings={store_settings} reload={load} />;
  } else if (settings) page = <SignInPage settings={settings} status={status} sign_in={sign_in} onPaired={paired_by_hand} />;
  else page = <LoadingPage />;
  return <div class="vn-app" data-slot="main-window">{page}</div>;
}
