// The shared ways the pages write times.

function whole_seconds(s) {
  const n = Math.floor(Number(s));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

const two = (n) => String(n).padStart(2, '0');

// Running time as hours:minutes:seconds; hours are not capped.
export function format_clock(s) {
  const t = whole_seconds(s);
  return `${two(Math.floor(t / 3600))}:${two(Math.floor((t % 3600) / 60))}:${two(t % 60)}`;
}

// A date formatter made once and kept while the local offset from UTC stays
// (a formatter holds the time zone it was made in): making one for each
// call, as toLocaleTimeString does, costs far more than the formatting, and
// the panel writes its rows' times at every status.
export function local_formatter(locales, options) {
  let format = null;
  let offset = null;
  return (ms) => {
    const current = new Date().getTimezoneOffset();
    if (!format || current !== offset) {
      format = new Intl.DateTimeFormat(locales, options);
      offset = current;
    }
    const date = new Date(ms);
    // What toLocale…String writes for it; a formatter would throw.
    return Number.isNaN(date.getTime()) ? 'Invalid Date' : format.format(date);
  };
}

// Local 24-hour time of day of an instant in epoch milliseconds, in the
// system locale's form (09:05).
export const format_time_of_day = local_formatter([], { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

// Totals: 45s, 12m, 1h 05m; seconds are dropped from one minute on.
export function format_duration(s) {
  const t = whole_seconds(s);
  if (t < 60) return `${t}s`;
  const hours = Math.floor(t / 3600);
  const minutes = Math.floor((t % 3600) / 60);
  return hours > 0 ? `${hours}h ${two(minutes)}m` : `${minutes}m`;
}
