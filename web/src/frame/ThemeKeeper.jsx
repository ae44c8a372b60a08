// Keeps the theme in step with the system preference and with the other
// window (which announces its change through the storage event).
import { useEffect } from 'preact/hooks';
import { THEME_KEY, reduce_theme_choice } from './theme_choice.js';
import { apply_theme, dark_preference, stored_theme_choice } from './theme.js';

export function ThemeKeeper() {
  useEffect(() => {
    apply_theme(stored_theme_choice());
    const media = dark_preference();
    const on_system = (event) => {
      if (stored_theme_choice() === 'system') apply_theme('system', event.matches);
    };
    const on_storage = (event) => {
      if (event.key === THEME_KEY) apply_theme(reduce_theme_choice(event.newValue));
    };
    media.addEventListener('change', on_system);
    window.addEventListener('storage', on_storage);
    return () => {
      media.removeEventListener('change', on_system);
      window.removeEventListener('storage', on_storage);
    };
  }, []);
  return null;
}
