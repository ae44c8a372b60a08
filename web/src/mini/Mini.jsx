// The floating widget's module: the dot, the bar and the bar with its panel,
// following the shell's window; the polling behind them; the decisions that
// open and close the panel by themselves.
import './mini.css';
import { options } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useUpdate } from '../shared/UpdateRow.jsx';
import { invoke } from '../frame/shell.js';
import { bar_model, ready_of, signed_out_of } from './bar_model.js';
import { useModes } from './use_modes.js';
import { useWidgetData } from './use_widget_data.js';
import { useDrag } from './use_drag.js';
import { Dot } from './Dot.jsx';
import { Bar } from './Bar.jsx';
import { PanelSlot, question_to_show, useSkips } from './panel_slot.jsx';
import { correction_body } from './correction.js';

// Effects run in a task of their own rather than after the next animation
// frame: asking for a frame starts WebKit's display link, which then runs
// for half a second, some thirty wake-ups of both processes after every
// status answer.
options.requestAnimationFrame = (callback) => setTimeout(callback);

export const COLLAPSE_AFTER_MS = 10_000;
export const EXTENSION_PROMPT_AFTER_MS = 120_000;

// The panel page to draw for the page asked for and the account's state.
function panel_page(page, signed_out, ready) {
  if (page === 'settings') return 'settings';
  const account = !signed_out && !ready;
  if (page === 'extension' && account) return 'extension';
  if (page === 'recent' && account) return 'recent';
  if (signed_out) return 'signin';
  if (ready) return 'ready';
  return 'home';
}

export default function Mini() {
  const update = useUpdate();
  const [page, set_page] = useState('home');
  const [scope, set_scope] = useState('today');
  const [failed, set_failed] = useState(false);
  const hovered = useRef(false);

  const modes = useModes(() => set_page('home'));
  const { mode, up, switch_mode } = modes;
  const data = useWidgetData(mode, scope);
  const { status } = data;
  const drag = useDrag();

  const signed_out = signed_out_of(status);
  const ready = ready_of(status);
  // The skip store is shared with the panel: a question postponed or
  // answered anywhere leaves the bar, the dot and the panel together.
  const skipped = useSkips();
  const question = question_to_show(data.detail, signed_out, ready, skipped);

  // The action set the pages call.
  const settle = useCallback((promise) => promise.then(() => {
    set_failed(false);
    data.reload_status();
  }, () => set_failed(true)), [data.reload_status]);
  const actions = {
    pause: (minutes) => settle(invoke('pause_tracking', { minutes })),
    stop: () => settle(invoke('stop_session')),
    start: () => settle(invoke('start_session')),
    open_settings: () => set_page('settings'),
    open_dashboard: () => invoke('open_dashboard').catch(() => set_failed(true)),
    open_activity: () => set_page('recent'),
    close: () => switch_mode('pill'),
    close_settings: () => set_page('home'),
    ok: () => set_failed(false),
    fail: () => set_failed(true),
    signed_out: () => {
      set_failed(false);
      set_page('home');
      data.reload_status();
    },
    correct: (run, change, then) =>
      invoke('correct_activity', { body: correction_body(run, change) }).then(() => {
        then?.();
        data.reload_detail();
        return true;
      }, () => false),
    reload_status: data.reload_status,
    reload_detail: data.reload_detail,
  };

  // The bar folds into the dot 10 s after the pointer left it.
  const collapse_timer = useRef(null);
  const arm_collapse = useCallback(() => {
    clearTimeout(collapse_timer.current);
    collapse_timer.current = setTimeout(function fire() {
      if (hovered.current) collapse_timer.current = setTimeout(fire, COLLAPSE_AFTER_MS);
      else switch_mode('dot');
    }, COLLAPSE_AFTER_MS);
  }, [switch_mode]);
  useEffect(() => {
    if (mode !== 'pill') return undefined;
    arm_collapse();
    return () => clearTimeout(collapse_timer.current);
  }, [mode, arm_collapse]);

  // The open panel folds to the bar when another window takes the focus,
  // but not while it is still opening.
  useEffect(() => {
    const on_blur = () => {
      hovered.current = false;
      if (modes.current.current === 'panel' && !modes.opening.current) switch_mode('pill');
    };
    window.addEventListener('blur', on_blur);
    return () => window.removeEventListener('blur', on_blur);
  }, [switch_mode]);

  // A finished sign-in opens the panel on its ready page, once.
  const ready_latch = useRef(false);
  useEffect(() => {
    if (ready && !ready_latch.current) {
      ready_latch.current = true;
      switch_mode('panel');
    } else if (!ready) ready_latch.current = false;
  }, [ready, switch_mode]);

  // A browser in front for two minutes without the extension: offer it,
  // once per page load.
  const prompt_shown = useRef(false);
  const prompt_due = Boolean(status) && status.browser_focused === true && status.extension_active !== true
    && status.extension_prompted !== true && !signed_out && !ready;
  useEffect(() => {
    if (!prompt_due || prompt_shown.current) return undefined;
    const timer = setTimeout(() => {
      prompt_shown.current = true;
      const opened = modes.current.current === 'panel' ? Promise.resolve() : switch_mode('panel');
      opened.then(() => set_page('extension'));
    }, EXTENSION_PROMPT_AFTER_MS);
    return () => clearTimeout(timer);
  }, [prompt_due, switch_mode]);
  useEffect(() => {
    if (status?.extension_active === true && page === 'extension') {
      set_page('home');
      prompt_shown.current = false;
    }
  }, [status?.extension_active, page]);

  const hover_on = () => {
    hovered.current = true;
  };
  const hover_off = () => {
    hovered.current = false;
  };
  const pointer_left = () => {
    hovered.current = false;
    if (modes.current.current === 'pill') arm_collapse();
  };

  const open = mode === 'panel';
  const classes = ['widget', `mode-${mode}`];
  if (up) classes.push('up');
  const slot = {
    status, detail: data.detail, detail_error: data.error, loading: data.loading, question, icons: data.icons,
    scope, set_scope, up, update, set_page, actions,
  };
  return (
    <div class={classes.join(' ')} data-slot="widget" data-status-at={data.status_at ?? ''}
      onPointerEnter={hover_on} onPointerLeave={pointer_left} onFocusIn={hover_on} onFocusOut={hover_off}>
      {mode === 'dot' ? (
        <Dot status={status} question={question} drag={drag} onOpen={() => switch_mode('pill')} />
      ) : (
        <>
          <Bar
            model={bar_model({
              status, score: data.detail?.focusScore ?? null,
              today_tracked: data.today_tracked, status_at: data.status_at, open,
            })}
            open={open}
            drag={drag}
            onCollapse={() => switch_mode(open ? 'pill' : 'dot')}
            onToggle={() => {
              set_page('home');
              switch_mode(modes.desired.current === 'panel' ? 'pill' : 'panel');
            }}
          />
          {failed ? <div class="pill-alert" role="alert">That didn't work — open settings</div> : null}
          {mode === 'pill' && !failed && question ? <PanelSlot page="pill-ask" {...slot} /> : null}
          {open ? (
            <div class="panel" data-shell-opaque>
              <PanelSlot page={panel_page(page, signed_out, ready)} {...slot} />
            </div>
          ) : null}
        </>
      )}
    </div>
  );
}

