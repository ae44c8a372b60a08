// Draws a module once it has been fetched; nothing in its place before.
import { useEffect, useState } from 'preact/hooks';

export function OnDemand({ load }) {
  const [view, set_view] = useState(null);
  useEffect(() => {
    let live = true;
    load().then((module) => {
      if (live) set_view(() => module.default);
    });
    return () => {
      live = false;
    };
  }, [load]);
  const View = view;
  return View ? <View /> : null;
}
