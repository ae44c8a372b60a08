// The light/dark switch: always leaves an explicit choice, never "system".
import { useEffect, useState } from 'preact/hooks';
import { apply_theme } from './theme.js';

function current_theme() {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

const Sun = () => (
  <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round">
    <circle cx="12" cy="12" r="4" />
    <path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
  </svg>
);

const Moon = () => (
  <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round">
    <path d="M20 14.5A8 8 0 0 1 9.5 4 8 8 0 1 0 20 14.5z" />
  </svg>
);

export function ThemeToggle({ onChange, className = '' }) {
  const [theme, set_theme] = useState('light');
  useEffect(() => {
    const root = document.documentElement;
    set_theme(current_theme());
    const observer = new MutationObserver(() => set_theme(current_theme()));
    observer.observe(root, { attributes: true, attributeFilter: ['data-theme'] });
    return () => observer.disconnect();
  }, []);
  const dark = theme === 'dark';
  const toggle = () => {
    const next = dark ? 'light' : 'dark';
    apply_theme(next);
    onChange?.(next);
  };
  return (
    <button type="button" class={`vn-theme-toggle ${className}`.trim()} aria-pressed={dark ? 'true' : 'false'}
      aria-label="Dark mode" title={dark ? 'Light' : 'Dark'} onClick={toggle}>
      {dark ? <Moon /> : <Sun />}
    </button>
  );
}
