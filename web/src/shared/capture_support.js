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
        line: "On GNOME, Vantrel needs its small desktop extension to see the windows of apps made for Wayland — most of GNOME's own apps among them — and to take screenshots.",
        action: 'Install the GNOME extension',
      };
    case 'log_in_again':
      return { line: 'The Vantrel GNOME extension is installed. Log out and back in to turn it on.', action: null };
    case 'log_in_again_extensions_on':
      return {
        line: "The Vantrel GNOME extension is installed, and GNOME's user extensions, which were turned off, are turned on again. Log out and back in to turn it on.",
        action: null,
      };
    case 'extensions_turned_on':
      return {
        line: "The Vantrel GNOME extension is on. GNOME's user extensions were turned off, and are turned on again.",
        action: null,
      };
    case 'update_gnome_extension':
      return {
        line: 'A newer Vantrel GNOME extension comes with this version of Vantrel. The one running now keeps working until you log in again.',
        action: 'Update the GNOME extension',
      };
    case 'log_in_to_update':
      return {
        line: 'The Vantrel GNOME extension is updated. The new version starts when you log out and back in; the one running now keeps working until then.',
        action: null,
      };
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
