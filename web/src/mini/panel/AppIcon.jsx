// An app's or site's icon: the image the service or the program sent, else a
// coloured square with the name's first letter.
import { useState } from 'preact/hooks';
import { bare_host, drawable_icon, icon_colour, icon_key } from './vocabulary.js';

// Keys whose image failed to load are not tried again during this page load.
const failed = new Set();

export function icon_url(run, icons) {
  if (!icons) return null;
  const key = icon_key(run);
  if (failed.has(key)) return null;
  let url = icons[key];
  if (!url && !run?.urlHost && run?.appName) url = icons[run.appName];
  return drawable_icon(url) ? url : null;
}

export function AppIcon({ run, icons, size, radius }) {
  const [, set_failures] = useState(0);
  const url = icon_url(run, icons);
  const box = { width: `${size}px`, height: `${size}px`, borderRadius: `${radius}px` };
  if (url) {
    const on_error = () => {
      failed.add(icon_key(run));
      set_failures((n) => n + 1);
    };
    return <img class="vn-app-icon" src={url} alt="" width={size} height={size} style={box} onError={on_error} />;
  }
  const name = run?.urlHost ? bare_host(run.urlHost) : String(run?.appName ?? '');
  const letter = name ? String.fromCodePoint(name.codePointAt(0)).toUpperCase() : '';
  return (
    <span class="vn-app-icon letter" aria-hidden="true"
      style={{ ...box, background: icon_colour(name), fontSize: `${size * 0.44}px` }}>
      {letter}
    </span>
  );
}
