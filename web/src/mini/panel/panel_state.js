// What the panel's pages draw from: the props the widget's frame passes,
// and for whatever it leaves out the panel's own polling, page, scope,
// clock and action set, so that the panel works with the status alone.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke } from '../../frame/shell.js';
import { local_day } from './skip_store.js';

export const DETAIL_EVERY_MS = 15_000;
export const CLOCK_EVERY_MS = 1000;

export function local_midnight_ms(now = Date.now()) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The keys to keep of a detail's icons and their images, old ones kept
// where the service sent only the key.
export function next_icon_cache(cache, detail) {
  const icons = detail && typeof detail.icons === 'object' && detail.icons ? detail.icons : {};
  const keys = Array.isArray(detail?.iconKeys) ? detail.iconKeys : Object.keys(icons);
  const next = {};
  for (const key of keys) {
    const url = typeof icons[key] === 'string' ? icons[key] : cache[key];
    if (typeof url === 'string') next[key] = url;
  }
  return next;
}

export function app_icon_map(answer) {
  const map = {};
  if (!answer || typeof answer !== 'object') return map;
  for (const [name, url] of Object.entries(answer)) {
    if (typeof url !== 'string') continue;
    map[name] = url;
    map[`app:${name}`] = url;
  }
  return map;
}

const visible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';
const code_of = (error) => (typeof error === 'string' ? error : 'offline');

// The session details of `scope`, fetched at once and every 15 s.
function useOwnDetail(enabled, scope) {
  const [state, set_state] = useState({ detail: null, error: null, loading: false, cache: {} });
  const cache = useRef({});
  const counter = useRef(0);
  const live = useRef(true);
  useEffect(() => () => {
    live.current = false;
  }, []);
  const fetch_detail = useCallback(() => {
    if (!enabled) return;
    const request = ++counter.current;
    set_state((s) => ({ ...s, loading: true }));
    const args = { sinceMs: scope === 'today' ? local_midnight_ms() : null, haveIcons: Object.keys(cache.current) };
    invoke('session_detail', args).then(
      (detail) => {
        if (!live.current || request !== counter.current) return;
        cache.current = next_icon_cache(cache.current, detail);
        set_state({ detail, error: null, loading: false, cache: cache.current });
      },
      (error) => {
        if (!live.current || request !== counter.current) return;
        set_state((s) => ({ ...s, error: code_of(error), loading: false }));
      },
    );
  }, [enabled, scope]);
  useEffect(() => {
    if (!enabled) return undefined;
    fetch_detail();
    const timer = setInterval(() => {
      if (visible()) fetch_detail();
    }, DETAIL_EVERY_MS);
    return () => clearInterval(timer);
  }, [enabled, fetch_detail]);
  return [state, fetch_detail];
}

function useOwnAppIcons(enabled, icon_count) {
  const [map, set_map] = useState({});
  useEffect(() => {
    if (!enabled) return undefined;
    let live = true;
    invoke('get_app_icons').then((answer) => {
      if (live && answer && typeof answer === 'object') set_map(app_icon_map(answer));
    }, () => {});
    return () => {
      live = false;
    };
  }, [enabled, icon_count]);
  return map;
}

// The time as the pages show it: only the day of it (the date, the quote of
// the day, the questions put off for the day). It is looked at every second
// but moves on only when the local or the UTC date changed, so that nothing
// of the panel is drawn again in between.
const same_day = (a, b) => local_day(a) === local_day(b) && Math.floor(a / 86_400_000) === Math.floor(b / 86_400_000);

function useDayClock(enabled) {
  const [now, set_now] = useState(() => Date.now());
  useEffect(() => {
    if (!enabled) return undefined;
    const timer = setInterval(() => {
      const t = Date.now();
      set_now((shown) => (same_day(shown, t) ? shown : t));
    }, CLOCK_EVERY_MS);
    return () => clearInterval(timer);
  }, [enabled]);
  return now;
}

const given = (props, key) => props[key] !== undefined;

export function usePanelState(props) {
  const own_detail = !given(props, 'detail') && !given(props, 'detailError');
  const [own_scope, set_own_scope] = useState('today');
  const scope = props.scope ?? own_scope;
  const set_scope = props.onScope ?? set_own_scope;
  const [own_page, set_own_page] = useState('home');
  const page = props.page ?? own_page;
  const set_page = props.onPage ?? set_own_page;
  const [own_failed, set_own_failed] = useState(false);

  // A status fetched by the panel itself after an action, until the frame
  // hands over its next one.
  const [fresh_status, set_fresh_status] = useState(null);
  useEffect(() => set_fresh_status(null), [props.status]);
  const status = fresh_status ?? props.status ?? null;

  const [own, reload_own_detail] = useOwnDetail(own_detail, scope);
  const app_icons = useOwnAppIcons(!given(props, 'icons'), status?.icon_count);
  const own_now = useDayClock(!given(props, 'now'));

  const icons = useMemo(() => props.icons ?? { ...own.cache, ...app_icons }, [props.icons, own.cache, app_icons]);
  const given_actions = props.actions ?? {};

  const actions = useMemo(() => {
    const ok = given_actions.ok ?? (() => set_own_failed(false));
    const fail = given_actions.fail ?? (() => set_own_failed(true));
    const reload_status = given_actions.reloadStatus ?? (() => {
      invoke('get_status').then((answer) => {
        if (answer && typeof answer === 'object') set_fresh_status(answer);
      }, () => {});
    });
    const reload_detail = given_actions.reloadDetail ?? reload_own_detail;
    const run = (command, args) => invoke(command, args).then(() => {
      ok();
      reload_status();
    }, fail);
    // The body is built by the page (a run's correction or a rule
    // suggestion), so this is always the panel's own.
    const correct = (body) => invoke('correct_activity', { body }).then(() => {
      reload_detail();
      return true;
    }, () => false);
    return {
      ok,
      fail,
      reloadStatus: reload_status,
      reloadDetail: reload_detail,
      pause: given_actions.pause ?? ((minutes) => run('pause_tracking', { minutes })),
      stop: given_actions.stop ?? (() => run('stop_session')),
      start: given_actions.start ?? (() => run('start_session')),
      openDashboard: given_actions.openDashboard ?? (() => invoke('open_dashboard').catch(fail)),
      openSettings: given_actions.openSettings ?? (() => set_page('settings')),
      openActivity: given_actions.openActivity ?? (() => set_page('recent')),
      closeSettings: given_actions.closeSettings ?? (() => set_page('home')),
      close: given_actions.close ?? (() => invoke('set_widget_mode', { mode: 'pill' }).catch(() => {})),
      signedOut: given_actions.signedOut ?? (() => {
        ok();
        set_page('home');
        reload_status();
      }),
      // Sends a correction body; resolves true when the service took it.
      correct,
    };
  }, [props.actions, reload_own_detail, set_page]);

  const paired = status?.paired === true;
  const signed_out = Boolean(status) && (!paired || status.auth_failed === true);
  const ready = Boolean(status) && paired && status.auth_failed !== true && status.connect_state === 'done';

  return {
    status,
    session: status?.session ?? null,
    statusAt: props.statusAt ?? null,
    detail: own_detail ? own.detail : props.detail ?? null,
    detailError: own_detail ? own.error : props.detailError ?? null,
    loading: own_detail ? own.loading : Boolean(props.loading),
    icons,
    scope,
    setScope: set_scope,
    now: props.now ?? own_now,
    up: Boolean(props.up),
    page,
    setPage: set_page,
    update: props.update,
    failed: props.failed ?? own_failed,
    drawsAlert: props.failed === undefined && props.actions?.fail === undefined,
    actions,
    signedOut: signed_out,
    ready,
  };
}
