// The page's theme: the root element's data-theme and colour scheme, the two
// cookies and the stored choice.
import { RESOLVED_COOKIE, THEME_KEY, reduce_theme_choice, resolve_theme, theme_cookie } from './theme_choice.js';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function system_prefers_dark() {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function dark_preference() {
  return window.matchMedia(DARK_QUERY);
}

export function stored_theme_choice() {
  try {
    return reduce_theme_choice(window.localStorage.getItem(THEME_KEY));
  } catch {
    return 'system';
  }
}

// Applies a theme choice and remembers it; returns the resolved theme.
export function apply_theme(choice, prefers_dark = system_prefers_dark()) {
  const resolved = resolve_theme(choice, prefers_dark);
  const root = document.documentElement;
  root.setAttribute('data-theme', resolved);
  root.style.colorScheme = resolved;
  const protocol = window.location.protocol;
  document.cookie = theme_cookie(THEME_KEY, choice, protocol);
  document.cookie = theme_cookie(RESOLVED_COOKIE, resolved, protocol);
  try {
    window.localStorage.setItem(THEME_KEY, choice);
  } catch {
    // Without storage the choice lasts as long as the page.
  }
  return resolved;
}
