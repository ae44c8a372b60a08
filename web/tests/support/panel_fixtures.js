// Status objects and session details as the program and the service send
// them, for the panel's page tests. The fake clock stands at NOW: Monday
// 14 December 2026, 15:30 in New York (TIMEZONE), 20:30 UTC.
export const TIMEZONE = 'America/New_York';
export const NOW = Date.parse('2026-12-14T20:30:00Z');
export const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

export function session(overrides = {}) {
  return {
    state: 'active',
    started_at_ms: Date.parse('2026-12-14T18:05:00Z'),
    current_app: 'Code',
    current_title: 'panel_slot.jsx — vantrel',
    streak_sec: 1500,
    wave: [0.5, 0.8, 1.0],
    pause: null,
    ...overrides,
  };
}

export function status(overrides = {}) {
  return {
    paired: true,
    tracking: true,
    buffered: 0,
    buffered_ai: 0,
    auth_failed: false,
    today_sec: 3600,
    ai_today_sec: 600,
    ai_active: false,
    connect_state: 'idle',
    session: session(),
    icon_count: 0,
    os: 'macos',
    screen_access: true,
    extension_active: false,
    extension_needs_key: false,
    browser_focused: false,
    extension_prompted: false,
    project_prompt: null,
    ...overrides,
  };
}

export function run(overrides = {}) {
  return {
    start: '2026-12-14T20:00:00Z',
    appName: 'Code',
    category: 'coding',
    verdict: 'productive',
    reason: 'Writing code',
    durationSec: 1500,
    guess: false,
    agents: [],
    projectName: 'vantrel',
    aiAssisted: false,
    ...overrides,
  };
}

export function detail(overrides = {}) {
  return {
    name: 'Widget panel',
    since: '2026-12-14T18:05:00Z',
    trackedSec: 3600,
    aiSec: 600,
    idleSec: 120,
    focusScore: 78,
    averageFocusScore: 71,
    split: { productive: 1800, unproductive: 600 },
    current: run({ title: 'old title' }),
    recent: [
      run({ start: '2026-12-14T20:00:00Z', agents: [{ tool: 'Claude Code', projectName: 'vantrel' }, { tool: 'Claude Code', projectName: 'vantrel' }] }),
      run({ start: '2026-12-14T19:40:00Z', appName: 'Safari', urlHost: 'www.youtube.com', title: 'Lo-fi beats', category: 'entertainment', verdict: 'unproductive', reason: 'Video', durationSec: 300, guess: true, projectName: null }),
      run({ start: '2026-12-14T19:20:00Z', appName: 'Safari', urlHost: 'docs.rs', title: 'preact hooks', category: 'research', durationSec: 600 }),
      run({ start: '2026-12-14T19:00:00Z', appName: 'Safari', urlHost: 'news.ycombinator.com', title: 'Hacker News', category: 'browsing', verdict: 'unproductive', durationSec: 240, projectName: null }),
      run({ start: '2026-12-14T18:50:00Z', appName: 'Slack', category: 'comms', durationSec: 420, projectName: null }),
    ],
    ask: null,
    suggestion: null,
    icons: { 'app:Code': PNG },
    iconKeys: ['app:Code'],
    ...overrides,
  };
}
