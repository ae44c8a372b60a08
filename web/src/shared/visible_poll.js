// Polling that follows the page's visibility: at once and then every
// `period_ms` while the document is visible, nothing while it is hidden, and
// at once again when it becomes visible. A change of the period or of
// `restart_key` restarts the timer with an immediate poll.
import { useEffect, useRef } from 'preact/hooks';

export function page_visible() {
  return document.visibilityState !== 'hidden';
}

export function useVisiblePoll(poll, period_ms, restart_key) {
  const latest = useRef(poll);
  latest.current = poll;
  useEffect(() => {
    let timer = null;
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const start = () => {
      stop();
      latest.current();
      timer = setInterval(() => latest.current(), period_ms);
    };
    const on_visibility = () => (page_visible() ? start() : stop());
    if (page_visible()) start();
    document.addEventListener('visibilitychange', on_visibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', on_visibility);
    };
  }, [period_ms, restart_key]);
}

// The text a failed command rejected with.
export function error_text(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
