// What the dot and the bar show, worked out from the status, the details
// and the time; no page access here.

export const SIGNED_OUT_WAVE = [0.22, 0.55, 0.38, 0.72, 0.48, 0.88, 0.34, 1, 0.42, 0.78, 0.3, 0.62, 0.95, 0.5];
export const WAVE_BARS = 20;

export function signed_out_of(status) {
  return Boolean(status) && (status.paired !== true || status.auth_failed === true);
}

// A finished sign-in not yet confirmed with "Start tracking".
export function ready_of(status) {
  return Boolean(status) && status.paired === true && status.auth_failed !== true && status.connect_state === 'done';
}

export function tracking_look(status) {
  const state = status?.session?.state;
  if (status?.session) return state === 'active' || state === 'idle';
  return status?.tracking === true;
}

// The dot's class, title and accessible label.
export function dot_face(status) {
  const tone = signed_out_of(status) ? 'warn' : tracking_look(status) ? 'on' : 'off';
  let word = 'paused';
  if (signed_out_of(status)) word = 'not signed in';
  else if (ready_of(status)) word = 'ready';
  else if (tracking_look(status)) word = 'tracking';
  return { tone, title: `Vantrel — ${word}`, label: `Vantrel: ${word}. Open` };
}

// Band of a focus score: label and tone.
export function score_band(score) {
  if (score === null || score === undefined) return { label: 'Warming up', tone: 'none' };
  if (score >= 80) return { label: 'In flow', tone: 'flow' };
  if (score >= 60) return { label: 'Productive', tone: 'good' };
  if (score >= 40) return { label: 'Mixed', tone: 'mixed' };
  return { label: 'Distracted', tone: 'low' };
}

const clamp01 = (v) => Math.min(1, Math.max(0, Number(v) || 0));

// The seconds the bar's clock shows at `now` (epoch ms) for its `clock`.
export function clock_seconds(clock, now) {
  if (clock.until !== undefined) return Math.max(0, clock.until - Math.floor(now / 1000));
  if (clock.since !== undefined) return clock.seconds + Math.max(0, Math.floor((now - clock.since) / 1000));
  return clock.seconds;
}

// Everything the bar draws. `today_tracked` is the last day's total from the
// details, used when the status carries no seconds of its own. The clock is
// described rather than read at a time, so that only the clock itself moves
// every second: { seconds } stands still, { until } counts down to that epoch
// second, { seconds, since } counts up from `since` (epoch ms).
export function bar_model({ status, score, today_tracked, status_at, open }) {
  const signed_out = signed_out_of(status);
  const ready = ready_of(status);
  const session = status?.session ?? null;
  const state = session?.state;
  const has_score = typeof score === 'number' && Number.isFinite(score);
  const band = score_band(has_score ? score : null);

  let label;
  if (signed_out) label = 'Vantrel';
  else if (ready) label = 'READY';
  else if (state === 'paused') label = 'PAUSED';
  else if (state === 'stopped' || state === 'off') label = 'STOPPED';
  else if (state === 'idle') label = 'IDLE';
  else label = has_score && score >= 80 ? 'FLOW' : 'SESSION';

  let clock;
  const until = session?.pause?.until;
  if (signed_out || ready) clock = { seconds: 0 };
  else if (state === 'paused' && until !== null && until !== undefined) clock = { until };
  else {
    const today = status?.today_sec ?? today_tracked ?? 0;
    clock = { seconds: Math.max(0, Math.floor(Number(today) || 0)) };
    if (state === 'active' && status_at) clock.since = status_at;
  }

  const source = signed_out || ready ? SIGNED_OUT_WAVE : Array.isArray(session?.wave) ? session.wave : [];
  const wave = source.slice(-WAVE_BARS).map((v) => Math.round(18 + 82 * clamp01(v)));
  const live = !signed_out && !ready && state === 'active';
  const lively = !signed_out && !ready && (state === 'active' || state === 'idle');

  let face_title;
  if (signed_out) face_title = open ? 'Hide sign in' : 'Show sign in';
  else if (ready) face_title = open ? 'Hide confirmation' : 'Show confirmation';
  else face_title = open ? 'Hide session details' : 'Show session details';

  const classes = ['pill'];
  if (signed_out) classes.push('signed-out');
  if (ready) classes.push('ready');
  if (!lively && !signed_out && !ready) classes.push('dim');

  return {
    signed_out, ready, label, clock, wave, live, band,
    score_text: ready ? '100%' : has_score ? String(Math.round(score)) : '—',
    band_label: ready ? 'Connected' : band.label,
    band_tone: ready ? 'ready' : band.tone,
    face_title,
    mark_title: open ? 'Collapse to the bar' : 'Collapse to Vantrel',
    class_name: classes.join(' '),
  };
}
