// Debian's Chromium, driven by playwright-core, against the stand-in server,
// with a stub of the shell's page bridge that records calls and answers as
// each test scripts it.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start_app_server } from './app_server.js';

export const CHROMIUM = process.env.VANTREL_CHROMIUM ?? '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The stub bridge, run in the page before any of its scripts. `setup` holds
// the window label and the scripted replies: command -> { value } (resolves),
// { error } (rejects with that text) or { pending: true } (never settles).
function install_stub_shell(setup) {
  const state = { calls: [], replies: setup.replies ?? {}, listeners: {}, violations: [], theme_at_body: undefined };
  window.__shell = state;
  const reply = (command) => {
    const r = state.replies[command];
    if (!r) return Promise.resolve(null);
    if (r.pending) return new Promise(() => {});
    if ('error' in r) return Promise.reject(r.error);
    return Promise.resolve(r.value);
  };
  window.vantrelShell = {
    label: setup.label,
    invoke(command, args) {
      state.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
      return reply(command);
    },
    listen(event, callback) {
      (state.listeners[event] ??= []).push(callback);
      return Promise.resolve(() => {
        state.listeners[event] = state.listeners[event].filter((c) => c !== callback);
      });
    },
    window: {
      startDragging() {
        state.calls.push({ command: 'window.startDragging' });
        return Promise.resolve();
      },
      hide() {
        state.calls.push({ command: 'window.hide' });
        return Promise.resolve();
      },
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    state.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  // The theme the page had when its body began: what the first paint shows.
  new MutationObserver((_, observer) => {
    if (document.body) {
      state.theme_at_body = document.documentElement.getAttribute('data-theme');
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

// One browser with its own empty profile and one server, for one test.
// options: { colorScheme, reducedMotion, viewport, timezoneId, dist (the
// built pages to serve, the web build by default) }.
export async function open_browser(options = {}) {
  const server = await start_app_server(options.dist);
  const profile = mkdtempSync(join(tmpdir(), 'vantrel-web-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
    viewport: options.viewport ?? { width: 420, height: 620 },
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  const opened = [];
  return {
    server,
    context,
    // A new page of window `label` with the scripted replies; `before`
    // prepares the page (a fake clock) before it navigates.
    async open(label, { replies = {}, path = '/', storage, before } = {}) {
      const page = await context.newPage();
      opened.push(page);
      page.requested = [];
      page.on('request', (r) => page.requested.push(new URL(r.url()).pathname));
      page.page_errors = [];
      page.on('pageerror', (e) => page.page_errors.push(String(e)));
      if (storage) {
        await page.addInitScript((entries) => {
          if (!sessionStorage.getItem('__seeded')) {
            sessionStorage.setItem('__seeded', '1');
            for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
          }
        }, storage);
      }
      await page.addInitScript(install_stub_shell, { label, replies });
      if (before) await before(page);
      await page.goto(server.origin + path);
      return page;
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const calls = (page, command) =>
  page.evaluate((c) => window.__shell.calls.filter((x) => !c || x.command === c), command);

export const shell_state = (page) => page.evaluate(() => window.__shell);

// A stand-in for the shell's painter of the widget's motions, for `before`:
// each draw(name, motion) lands in window.__motions.
export const with_painter = (page) =>
  page.addInitScript(() => {
    window.__motions = [];
    window.vantrelWidgetMotion = Object.freeze({ draw: (name, motion) => window.__motions.push({ name, motion }) });
  });

export const set_reply = (page, command, reply) =>
  page.evaluate(([c, r]) => {
    window.__shell.replies[c] = r;
  }, [command, reply]);

// Waits until `fn` (run in the page) returns a truthy value.
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5000 });

// The fake clock runs on between two commands, and a pause aimed at a time it
// has passed is refused: under load even the gap between two commands can be
// over a second.
const PAST = /Cannot fast-forward to the past/;
const AIMS = 20;

// Time stands still from here (half a second on, which may fire what falls
// due in it); a refused aim is aimed again from where the clock is then.
export async function stand_still(page) {
  for (let aim = 1; ; aim += 1) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 500);
      return;
    } catch (error) {
      if (aim >= AIMS || !PAST.test(String(error))) throw error;
    }
  }
}

// For `before`: the clock installed and standing still at `time`, before any
// of the page's scripts ran. Installed a minute early, since the clock runs
// on between the two commands; no page timer exists yet for the jump to fire.
export async function install_paused_clock(page, time) {
  await page.clock.install({ time: time - 60_000 });
  await page.clock.pauseAt(time);
}
