// The floating widget as the program loads it: the built pages in the window
// "mini", and a stub shell that switches the window the way the shell does.
// A `set_widget_mode` gives the page the mode's window size, tells every
// page through "widget-mode", then answers; `get_widget_mode` answers the
// mode the window is in.
import { install_paused_clock, open_browser } from './browser.js';
import { NOW, TIMEZONE } from './panel_fixtures.js';

// The window's size in each mode, as the shell sizes it.
export const WIDGET_SIZES = {
  dot: { width: 64, height: 64 },
  pill: { width: 457, height: 80 },
  panel: { width: 547, height: 980 },
};

export const open_widget_browser = (options = {}) =>
  open_browser({ viewport: WIDGET_SIZES.dot, timezoneId: TIMEZONE, ...options });

// Runs in the page after the stub bridge is in place.
function emulate_widget_window(initial) {
  const shell = window.__shell;
  const widget = { mode: initial };
  window.__widget = widget;
  const inner = window.vantrelShell.invoke;
  window.vantrelShell.invoke = (command, args) => {
    if (command === 'get_widget_mode') {
      shell.replies.get_widget_mode = { value: { mode: widget.mode, up: false } };
      return inner(command, args);
    }
    if (command !== 'set_widget_mode') return inner(command, args);
    shell.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    const mode = args?.mode;
    return window.__resize_widget(mode).then((known) => {
      if (!known) return 'down';
      widget.mode = mode;
      for (const callback of shell.listeners['widget-mode'] ?? []) {
        callback({ event: 'widget-mode', payload: { mode, up: false } });
      }
      return 'down';
    });
  };
}

// Opens the widget in `mode` with the fake clock at NOW, running unless
// `paused` (then time moves only by the test's runFor).
export async function open_widget(browser, replies, { mode = 'dot', storage, paused = false } = {}) {
  const page = await browser.open('mini', {
    replies,
    storage,
    before: async (p) => {
      await p.setViewportSize(WIDGET_SIZES[mode]);
      await p.exposeFunction('__resize_widget', async (m) => {
        if (!WIDGET_SIZES[m]) return false;
        await p.setViewportSize(WIDGET_SIZES[m]);
        return true;
      });
      // The clock belongs to the whole browser context: a test before this
      // one may have paused it.
      if (paused) {
        await install_paused_clock(p, NOW);
      } else {
        await p.clock.install({ time: NOW - 1000 });
        await p.clock.resume();
      }
      await p.addInitScript(emulate_widget_window, mode);
    },
  });
  const drawn = (m) => document.querySelector(`.widget.mode-${m}`);
  if (!paused) {
    await settle(page, drawn, mode);
    return page;
  }
  // A paused clock: moved on in small steps until the widget is drawn.
  for (let i = 0; i < 100; i += 1) {
    if (await page.evaluate(drawn, mode)) return page;
    await page.clock.runFor(50);
  }
  throw new Error(`the widget was never drawn as the ${mode}`);
}

// Waits in real time, without moving the page's clock, until `fn` (run in
// the page) returns a truthy value.
export async function settle(page, fn, arg) {
  for (let i = 0; i < 250; i += 1) {
    if (await page.evaluate(fn, arg)) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`never true: ${fn}`);
}
