// The widget's mode and the shell's window size behind it. Switches are sent
// one after another, each with the mode most recently asked for when its turn
// comes, so a burst of clicks ends in the last one; the shell's own switches
// ("widget-mode") are adopted without being sent back. A switch still
// waiting when the shell switched the widget itself (it shows it again as
// the dot) is dropped: the panel folding on the blur of its hiding must not
// turn the shown dot into the bar.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../frame/shell.js';

export const OPENING_GUARD_MS = 800;
const DRAWN = new Set(['dot', 'pill', 'panel']);

const next_frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// `on_panel` runs whenever the panel opens (its page starts at "home").
export function useModes(on_panel) {
  const [view, set_view] = useState({ mode: 'dot', up: false });
  const mode = useRef('dot');
  const desired = useRef('dot');
  const chain = useRef(Promise.resolve());
  const opening = useRef(false);
  const live = useRef(true);
  const panel_opened = useRef(on_panel);
  panel_opened.current = on_panel;
  useEffect(() => () => {
    live.current = false;
  }, []);

  const draw = (m, up) => {
    mode.current = m;
    set_view((v) => (v.mode === m && v.up === up ? v : { mode: m, up }));
  };

  // Resolves once this switch (and every one before it) has been made.
  const switch_mode = useCallback((m) => {
    desired.current = m;
    chain.current = chain.current.then(async () => {
      const w = desired.current;
      if (mode.current === 'panel' && w !== 'panel') {
        // Shrink the content before the window shrinks around it.
        draw(w, false);
        await next_frame();
        // Meanwhile the shell may have switched it (and a switch asked
        // for since waits behind this one).
        if (desired.current !== w) return;
      }
      opening.current = w === 'panel';
      let answer;
      try {
        answer = await invoke('set_widget_mode', { mode: w });
      } catch {
        answer = 'down';
      }
      if (!live.current) return;
      draw(w, answer === 'up');
      if (w === 'panel') {
        panel_opened.current();
        setTimeout(() => {
          opening.current = false;
        }, OPENING_GUARD_MS);
      }
    });
    return chain.current;
  }, []);

  const adopt = useCallback((payload) => {
    if (!payload || typeof payload.mode !== 'string') return;
    const m = DRAWN.has(payload.mode) ? payload.mode : 'panel';
    desired.current = m;
    draw(m, payload.up === true);
    if (m === 'panel') panel_opened.current();
  }, []);

  useEffect(() => {
    invoke('get_widget_mode').then((answer) => {
      if (live.current && answer && typeof answer.mode === 'string' && answer.mode !== 'dot') adopt(answer);
    }, () => {});
    let unlisten = null;
    let gone = false;
    listen('widget-mode', (event) => adopt(event && 'payload' in event ? event.payload : event)).then(
      (stop) => (gone ? stop() : (unlisten = stop)),
      () => {},
    );
    return () => {
      gone = true;
      if (unlisten) unlisten();
    };
  }, [adopt]);

  return { mode: view.mode, up: view.up, switch_mode, desired, current: mode, opening };
}
