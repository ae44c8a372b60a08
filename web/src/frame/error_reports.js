// Reports of the page's own uncaught errors and unhandled rejections to the
// program, at most a handful per page load.
import { scrub_message, scrub_stack } from './scrub.js';

export const REPORTS_PER_LOAD = 5;

function as_error(value) {
  if (value instanceof Error) return value;
  if (typeof value === 'string') return new Error(value);
  return new Error('Non-error thrown');
}

// The two argument keys of `report_ui_error` for a thrown value.
export function build_report(value) {
  const error = as_error(value);
  const stack = typeof error.stack === 'string' ? scrub_stack(error.stack) : null;
  return { message: scrub_message(`${error.name}: ${error.message}`), stack };
}

// Listens on `target` (the window); `invoke` sends one command.
export function start_error_reports(target, invoke) {
  let sent = 0;
  const report = (value) => {
    try {
      if (sent >= REPORTS_PER_LOAD) return;
      sent += 1;
      Promise.resolve(invoke('report_ui_error', build_report(value))).catch(() => {});
    } catch {
      // A faulty report must never raise another one.
    }
  };
  target.addEventListener('error', (event) => report(event.error != null ? event.error : event.message));
  target.addEventListener('unhandledrejection', (event) => report(event.reason));
}
