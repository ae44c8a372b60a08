// What the panel's pages call things: categories, verdicts, site and app
// names, agents, icon keys and colours, the quote of the day and the notes
// for a failed detail fetch. No page access here, so the rules can be
// checked on their own.
import { format_duration, format_time_of_day, local_formatter } from '../../frame/format.js';

export const CATEGORIES = [
  ['coding', 'Coding'],
  ['design', 'Design'],
  ['writing', 'Writing'],
  ['email', 'Email'],
  ['comms', 'Chat'],
  ['meetings', 'Meetings'],
  ['research', 'Research'],
  ['learning', 'Learning'],
  ['marketing', 'Marketing'],
  ['sales', 'Sales'],
  ['admin', 'Admin'],
  ['ai-assisted', 'Coding'],
  ['browsing', 'Browsing'],
  ['social', 'Social'],
  ['entertainment', 'Entertainment'],
  ['other', 'Other'],
];
const CATEGORY_LABELS = new Map(CATEGORIES);

// The categories a correction may pick: "ai-assisted" is shown as coding.
export const CORRECTION_CATEGORIES = CATEGORIES.filter(([id]) => id !== 'ai-assisted');

const capitalised = (text) => (text ? text[0].toUpperCase() + text.slice(1) : text);

export function category_label(id) {
  if (typeof id !== 'string' || id === '') return '';
  return CATEGORY_LABELS.get(id) ?? capitalised(id);
}

export const VERDICT_LABELS = { productive: 'Productive', unproductive: 'Unproductive' };
// A verdict travels to the service as a focus word.
export const FOCUS_OF_VERDICT = { productive: 'productive', unproductive: 'distraction' };

export const verdict_label = (verdict) => VERDICT_LABELS[verdict] ?? '';

// Bare site hosts and the names the pages show for them.
export const SITE_NAMES = new Map([
  ['youtube.com', 'YouTube'],
  ['mail.google.com', 'Gmail'],
  ['gmail.com', 'Gmail'],
  ['docs.google.com', 'Google Docs'],
  ['calendar.google.com', 'Google Calendar'],
  ['meet.google.com', 'Google Meet'],
  ['drive.google.com', 'Google Drive'],
  ['chat.google.com', 'Google Chat'],
  ['keep.google.com', 'Google Keep'],
  ['sites.google.com', 'Google Sites'],
  ['classroom.google.com', 'Google Classroom'],
  ['maps.google.com', 'Google Maps'],
  ['translate.google.com', 'Google Translate'],
  ['analytics.google.com', 'Google Analytics'],
  ['ads.google.com', 'Google Ads'],
  ['search.google.com', 'Search Console'],
  ['lookerstudio.google.com', 'Looker Studio'],
  ['console.cloud.google.com', 'Google Cloud'],
  ['notebooklm.google.com', 'NotebookLM'],
  ['aistudio.google.com', 'Google AI Studio'],
  ['teams.microsoft.com', 'Microsoft Teams'],
  ['teams.live.com', 'Microsoft Teams'],
  ['onedrive.live.com', 'OneDrive'],
  ['instagram.com', 'Instagram'],
]);

const text_or_empty = (value) => (typeof value === 'string' ? value : '');

export const bare_host = (host) => text_or_empty(host).replace(/^www\./i, '');

// The name of a site from its host: the table's name when `with_table`, else
// the second-to-last label capitalised, or the whole bare host when that
// label is two characters or fewer.
export function site_name(host, with_table = true) {
  const bare = bare_host(host);
  if (with_table && SITE_NAMES.has(bare)) return SITE_NAMES.get(bare);
  const labels = bare.split('.');
  const label = labels.length > 1 ? labels[labels.length - 2] : bare;
  return label.length > 2 ? capitalised(label) : bare;
}

// What lists and questions call a run; the current card passes false.
export function display_name(run, with_table = true) {
  if (!run) return '';
  return run.urlHost ? site_name(run.urlHost, with_table) : text_or_empty(run.appName);
}

// "tool · project" per agent, repeats counted in order of first appearance.
export function agents_text(agents) {
  if (!Array.isArray(agents) || agents.length === 0) return '';
  const counts = new Map();
  for (const agent of agents) {
    if (!agent || typeof agent !== 'object') continue;
    const tool = text_or_empty(agent.tool);
    const text = agent.projectName ? `${tool} · ${agent.projectName}` : tool;
    counts.set(text, (counts.get(text) ?? 0) + 1);
  }
  return [...counts].map(([text, n]) => (n > 1 ? `${text} × ${n}` : text)).join(', ');
}

// The project line of a list row.
export const project_line = (run) => agents_text(run?.agents) || run?.projectName || 'No project';

// The key of a run in the icon maps.
export function icon_key(run) {
  if (run?.urlHost) return `host:${bare_host(run.urlHost).toLowerCase()}`;
  return `app:${text_or_empty(run?.appName)}`;
}

export const ICON_COLOURS = ['#1c1c1e', '#e8743b', '#3b6fe8', '#2f9e6a', '#8a5cf5', '#d4476b', '#5f6b7a'];

export function icon_colour(name) {
  let h = 0;
  for (const ch of text_or_empty(name)) h = (Math.imul(h, 31) + ch.codePointAt(0)) >>> 0;
  return ICON_COLOURS[h % ICON_COLOURS.length];
}

// Only images carried inside the page's data may be drawn; anything else
// would be a request the policy refuses, so it falls back to the letter.
export const drawable_icon = (url) => typeof url === 'string' && /^data:image\//i.test(url);

export const QUOTES = [
  ['Consistent work', 'creates extraordinary results.'],
  ['Small focused hours', 'add up to big things.'],
  ['Guard your attention;', 'it builds everything else.'],
  ['Do the deep work first.', 'The rest will wait.'],
  ['Momentum loves', 'a quiet, single task.'],
  ['Progress, not perfection —', 'one block at a time.'],
  ['What you repeat,', 'you become.'],
];

// Changes at midnight UTC.
export const quote_of_day = (now_ms) => QUOTES[((Math.floor(now_ms / 86_400_000) % 7) + 7) % 7];

export const DETAIL_ERRORS = {
  offline: "Can't reach Vantrel right now — your time is still being tracked on this computer.",
  unpaired: "This computer isn't connected to your account yet.",
  signed_out: "You've been signed out — open settings to sign in again.",
  server: "Vantrel couldn't load your session. It will try again shortly.",
};

export const detail_error_text = (code) => (code ? DETAIL_ERRORS[code] ?? '' : '');

// The line under the session name for a stopped or paused session.
export function status_line(session) {
  if (!session) return '';
  if (session.state === 'stopped' || session.state === 'off') return 'Tracking is stopped';
  if (session.state === 'paused') {
    const until = session.pause?.until;
    return typeof until === 'number' ? `Paused · back at ${format_time_of_day(until * 1000)}` : 'Paused until you resume';
  }
  return '';
}

export const is_live_state = (state) => state === 'active' || state === 'idle';

// The state chip of the panel header: [text, class].
export function state_chip(session) {
  if (!session) return ['Stopped', 'off'];
  if (is_live_state(session.state)) return ['Tracking', 'on'];
  if (session.state === 'paused') return ['Paused', 'paused'];
  return ['Stopped', text_or_empty(session.state) || 'off'];
}

// The body of `correct_activity` for a run and a change
// ({ category } and/or { verdict }).
export function correction_body(run, change) {
  const body = { scope: 'rule', match: run.urlHost ? { host: run.urlHost } : { app: run.appName } };
  if (change.category) body.category = change.category;
  if (change.verdict) body.focus = FOCUS_OF_VERDICT[change.verdict];
  const segment = { appName: run.appName };
  if (run.urlHost) segment.urlHost = run.urlHost;
  if (run.title) segment.windowTitle = run.title;
  body.segment = segment;
  return body;
}

// Epoch ms of an instant's text, or null.
export function time_of(text) {
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
}

// "Dec 14, 2026".
export const short_date = local_formatter('en-US', { month: 'short', day: 'numeric', year: 'numeric' });

// The service's web host, named by the sign-in page: the host of the
// service's own pages (the download page lives there).
export function web_host(page_url) {
  try {
    return new URL(page_url).host;
  } catch {
    return '';
  }
}

// The home page's summary texts.

export function session_name(detail, session) {
  if (detail?.name) return detail.name;
  return is_live_state(session?.state) ? 'Getting started' : 'No session';
}

export function meta_line({ detail, session, scope }) {
  let start = null;
  if (scope === 'session') start = session?.started_at_ms ?? time_of(detail?.since);
  let text = status_line(session);
  if (!text) text = start != null ? `Started at ${format_time_of_day(start)}` : 'Today so far';
  const tracked = Number(detail?.trackedSec) || 0;
  return tracked > 0 ? `${text} • ${format_duration(tracked)}` : text;
}

// { score, delta, title, note } of the score block.
export function score_view(detail) {
  const score = typeof detail?.focusScore === 'number' ? detail.focusScore : null;
  const average = typeof detail?.averageFocusScore === 'number' ? detail.averageFocusScore : null;
  // The average may carry a fraction: the delta is judged and shown as the
  // two numbers give it, only the binary rounding noise of the subtraction
  // (72 − 71.6 = 0.4000000000000057) taken off.
  const delta = score != null && average != null ? Number((score - average).toPrecision(12)) : null;
  let note = 'Your average appears after a few days';
  if (delta > 0) note = 'Higher than your average';
  else if (delta < 0) note = 'Lower than your average';
  else if (delta === 0) note = 'Right on your average';
  const size = delta == null ? 0 : Math.abs(delta);
  const title = delta ? `${size} point${size === 1 ? '' : 's'} ${delta > 0 ? 'above' : 'below'} your average` : '';
  return { score, delta, size, title, note };
}

// Widths of the split bar and the legend's texts.
export function split_view(detail) {
  const productive = Number(detail?.split?.productive) || 0;
  const unproductive = Number(detail?.split?.unproductive) || 0;
  const total = productive + unproductive;
  const tracked = Number(detail?.trackedSec) || 0;
  const share = (v) => (tracked > 0 ? Math.round((v / tracked) * 100) : 0);
  return {
    bar: total > 0 ? [(productive / total) * 100, (unproductive / total) * 100] : null,
    productive: `${format_duration(productive)} (${share(productive)}%)`,
    unproductive: `${format_duration(unproductive)} (${share(unproductive)}%)`,
  };
}

export function count_text(agreeing, corrections) {
  return agreeing === corrections ? `${agreeing} times` : `${agreeing} of ${corrections} times`;
}
