// The update hook and the install action, used by the main window's home page
// and by the widget for its whole life.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../frame/shell.js';

export const CHECK_UPDATE_EVERY_MS = 21_600_000;
export const UPDATE_REQUIRED_EVERY_MS = 600_000;

const ignore = () => {};

// { version, required }: what is offered and whether this version is still supported.
export function useUpdate() {
  const [state, set_state] = useState({ version: null, required: false });
  useEffect(() => {
    let live = true;
    const check = () =>
      invoke('check_update').then((answer) => {
        if (live) set_state((s) => ({ ...s, version: typeof answer === 'string' && answer !== '' ? answer : null }));
      }, ignore);
    const ask_required = () =>
      invoke('update_required').then((answer) => {
        if (!live) return;
        const required = Boolean(answer);
        set_state((s) => ({ ...s, required }));
        if (required) check();
      }, ignore);
    check();
    ask_required();
    const check_timer = setInterval(check, CHECK_UPDATE_EVERY_MS);
    const required_timer = setInterval(ask_required, UPDATE_REQUIRED_EVERY_MS);
    return () => {
      live = false;
      clearInterval(check_timer);
      clearInterval(required_timer);
    };
  }, []);
  return state;
}

// [install state ("idle", "installing", "error"), install]. Success restarts
// the program, so nothing follows it on the page.
export function useInstall() {
  const [state, set_state] = useState('idle');
  const live = useRef(true);
  useEffect(() => () => {
    live.current = false;
  }, []);
  const install = useCallback(() => {
    set_state('installing');
    invoke('install_update').catch(() => {
      if (live.current) set_state('error');
    });
  }, []);
  return [state, install];
}
