// Settings and status objects as the program answers them, with the parts a
// test cares about changed.

export function config(over = {}) {
  return {
    server_url: 'https://vantrel.example.test',
    device_token: 'vant_token',
    tracking: true,
    screenshots: true,
    ocr: true,
    autostart: true,
    listener_key: 'lk_0123456789abcdef',
    ...over,
  };
}

export function session(over = {}) {
  return {
    state: 'active',
    started_at_ms: null,
    current_app: null,
    current_title: null,
    streak_sec: 0,
    wave: Array(30).fill(0),
    pause: null,
    ...over,
  };
}

export function status(over = {}) {
  const { session: s, ...rest } = over;
  return {
    paired: true,
    tracking: true,
    buffered: 0,
    buffered_ai: 0,
    auth_failed: false,
    today_sec: 0,
    ai_today_sec: 0,
    ai_active: false,
    connect_state: 'idle',
    session: session(s),
    icon_count: 0,
    os: 'macos',
    screen_access: true,
    extension_active: false,
    extension_needs_key: false,
    browser_focused: false,
    extension_prompted: false,
    project_prompt: null,
    ...rest,
  };
}

export const unpaired_config = (over = {}) => config({ device_token: '', tracking: false, ...over });
export const unpaired_status = (over = {}) =>
  status({ paired: false, tracking: false, session: { state: 'off' }, ...over });

// The replies of a paired computer's main window.
export const paired_replies = (over = {}) => ({
  get_config: { value: config() },
  get_status: { value: status() },
  ...over,
});
