// Whether screenshots and on-screen text can be taken here (null while
// unknown), and the set-up the session still needs, with its action.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../frame/shell.js';
import { error_text } from './visible_poll.js';

const record_of = (answer) =>
  answer && typeof answer === 'object' ? { screen: answer.screen === true, setup: answer.setup } : null;

export function useCaptureSetup() {
  const [support, set_support] = useState(null);
  const [installing, set_installing] = useState(false);
  const [error, set_error] = useState(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    invoke('capture_support').then((answer) => {
      const record = record_of(answer);
      if (live.current && record) set_support(record);
    }, () => {});
    return () => {
      live.current = false;
    };
  }, []);
  // The install answers with the support record as it is afterwards.
  const install = () => {
    if (installing) return;
    set_installing(true);
    set_error(null);
    invoke('install_gnome_extension').then(
      (answer) => {
        if (!live.current) return;
        const record = record_of(answer);
        if (record) set_support(record);
        set_installing(false);
      },
      (e) => {
        if (!live.current) return;
        set_error(error_text(e));
        set_installing(false);
      },
    );
  };
  return { support, install, installing, error };
}

// What a page says about a set-up code: a sentence and, where the user can
// act, the action's label; null where there is nothing to say.
export function setup_text(setup) {
  switch (setup) {
    case 'install_gnome_extension':
      return {
        line: "On GNOME, Vantrel needs its small desktop extension to see the app you're using, notice when you step away, and take screenshots.",
        action: 'Install the GNOME extension',
      };
    case 'log_in_again':
      return { line: 'The Vantrel GNOME extension is installed. Log out and back in to turn it on.', action: null };
    case 'allow_kde_screenshots':
      return {
        line: "On KDE Plasma, Vantrel needs your permission to take screenshots of the app you're using.",
        action: 'Allow screenshots',
      };
    case 'failed':
      return {
        line: "The Vantrel GNOME extension isn't running. Install it again, then log out and back in.",
        action: 'Install again',
      };
    default:
      return null;
  }
}
