// The sign-in by browser, shared by the sign-in page and the signed-out card:
// start it, poll the settings and the status while it is under way, retry or
// give up on it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../frame/shell.js';

export const SIGN_IN_POLL_MS = 1500;

// `store` receives each polled (settings, status) pair.
export function useSignIn(store) {
  const [connecting, set_connecting] = useState(false);
  const [busy, set_busy] = useState(false);
  const [failed, set_failed] = useState(false);
  // The sign-in page's address when no browser could be opened for it: the
  // sign-in waits all the same, for a browser elsewhere.
  const [address, set_address] = useState(null);
  const live = useRef(true);
  const store_ref = useRef(store);
  store_ref.current = store;
  useEffect(() => () => {
    live.current = false;
  }, []);

  const start = useCallback(() => {
    set_busy(true);
    set_failed(false);
    invoke('start_connect').then(
      (answer) => {
        if (!live.current) return;
        set_address(answer?.opened === false && typeof answer.url === 'string' ? answer.url : null);
        set_connecting(true);
      },
      () => live.current && set_failed(true),
    ).finally(() => live.current && set_busy(false));
  }, []);

  useEffect(() => {
    if (!connecting) return undefined;
    let on = true;
    const timer = setInterval(async () => {
      try {
        const settings = await invoke('get_config');
        const status = await invoke('get_status');
        if (!on) return;
        store_ref.current(settings, status);
        if (status?.connect_state === 'done') set_connecting(false);
      } catch {
        // The next poll tries again.
      }
    }, SIGN_IN_POLL_MS);
    return () => {
      on = false;
      clearInterval(timer);
    };
  }, [connecting]);

  const retry = useCallback(() => {
    set_connecting(false);
    start();
  }, [start]);
  const cancel = useCallback(() => set_connecting(false), []);

  return { connecting, busy, failed, address, start, retry, cancel };
}
