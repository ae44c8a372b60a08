// What the widget polls: the status (at the mode's rate, repeats dropped),
// the session details (with the icons the page already holds), the app
// icons while the panel is open.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../frame/shell.js';
import { page_visible, useVisiblePoll } from '../shared/visible_poll.js';
import { app_icon_map, merge_icons, next_detail_icons } from './icon_cache.js';

export const STATUS_EVERY_MS = { dot: 5000, pill: 2000, panel: 2000 };
export const DETAIL_EVERY_MS = { dot: 300_000, pill: 20_000, panel: 15_000 };

function local_midnight_ms(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function useWidgetData(mode, scope) {
  const live = useRef(true);
  useEffect(() => () => {
    live.current = false;
  }, []);

  // Status: an answer identical to the last accepted one is not drawn again,
  // unless the session is active (its clock runs from `statusAt`).
  const [polled, set_polled] = useState({ status: null, status_at: null });
  const last_text = useRef(null);
  const poll_status = useCallback(() => {
    invoke('get_status').then((answer) => {
      if (!live.current) return;
      const text = JSON.stringify(answer);
      if (text === last_text.current && answer?.session?.state !== 'active') return;
      last_text.current = text;
      set_polled({ status: answer, status_at: Date.now() });
    }, () => {});
  }, []);
  // Every mode change polls at once, also between the bar and the panel,
  // which share their period.
  useVisiblePoll(poll_status, STATUS_EVERY_MS[mode], mode);

  // Details: only the answer of the latest request is applied.
  const [details, set_details] = useState({ detail: null, error: null, loading: false, today_tracked: 0 });
  const request = useRef(0);
  const detail_icons = useRef({});
  const app_icons = useRef({});
  const [icons, set_icons] = useState({});
  const fetch_detail = useCallback(() => {
    const id = ++request.current;
    set_details((d) => ({ ...d, loading: true }));
    const args = {
      sinceMs: scope === 'today' ? local_midnight_ms(Date.now()) : null,
      haveIcons: Object.keys(detail_icons.current),
    };
    const latest = () => live.current && id === request.current;
    invoke('session_detail', args).then(
      (detail) => {
        if (!latest()) return;
        detail_icons.current = next_detail_icons(detail_icons.current, detail);
        set_icons(merge_icons(detail_icons.current, app_icons.current));
        set_details((d) => ({
          detail,
          error: null,
          loading: false,
          today_tracked: scope === 'today' ? Number(detail?.trackedSec) || 0 : d.today_tracked,
        }));
      },
      (e) => {
        if (!latest()) return;
        set_details((d) => ({ ...d, error: typeof e === 'string' ? e : 'offline', loading: false }));
      },
    );
  }, [scope]);
  useEffect(() => {
    fetch_detail();
    const timer = setInterval(() => {
      if (page_visible()) fetch_detail();
    }, DETAIL_EVERY_MS[mode]);
    return () => clearInterval(timer);
  }, [mode, fetch_detail]);

  // App icons of this computer, while the panel is open.
  const icon_count = polled.status?.icon_count;
  useEffect(() => {
    if (mode !== 'panel') return;
    invoke('get_app_icons').then((answer) => {
      if (!live.current || answer === null || typeof answer !== 'object') return;
      app_icons.current = app_icon_map(answer);
      set_icons(merge_icons(detail_icons.current, app_icons.current));
    }, () => {});
  }, [mode, icon_count]);

  return { ...polled, ...details, icons, reload_status: poll_status, reload_detail: fetch_detail };
}
