// Theme choice, its resolution and the cookies that carry it; no page access
// here, so the rules can be checked on their own.

export const THEME_KEY = 'vantrel-theme';
export const RESOLVED_COOKIE = 'vantrel-resolved';
const COOKIE_MAX_AGE = 3600 * 24 * 365;

// Anything but the three known words reads as "system".
export function reduce_theme_choice(value) {
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'system';
}

export function resolve_theme(choice, prefers_dark) {
  if (choice === 'dark') return 'dark';
  if (choice === 'light') return 'light';
  return prefers_dark ? 'dark' : 'light';
}

export function theme_cookie(name, value, protocol) {
  const secure = protocol === 'https:' ? ';secure' : '';
  return `${name}=${value};path=/;max-age=${COOKIE_MAX_AGE};samesite=lax${secure}`;
}
