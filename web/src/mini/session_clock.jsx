// The bar's clock: the only part of the widget that moves every second, so
// it keeps its own time and redraws nothing but itself. It ticks in step
// with the status it was given, so that a running session's time moves on a
// full second after each answer; a clock that stands still does not tick.
import { useEffect, useState } from 'preact/hooks';
import { format_clock } from '../frame/format.js';
import { clock_seconds } from './bar_model.js';
import { LiveText } from './live_text.jsx';

export const CLOCK_EVERY_MS = 1000;

export function SessionClock({ clock }) {
  const [now, set_now] = useState(() => Date.now());
  const moves = clock.until !== undefined || clock.since !== undefined;
  useEffect(() => {
    if (!moves) return undefined;
    set_now(Date.now());
    const timer = setInterval(() => set_now(Date.now()), CLOCK_EVERY_MS);
    return () => clearInterval(timer);
  }, [moves, clock.until, clock.since]);
  const text = format_clock(clock_seconds(clock, now));
  return <LiveText class="pill-time" aria-label={`Session time ${text}`} text={text} />;
}
