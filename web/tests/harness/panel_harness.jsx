// A stand-in for the widget's frame in panel mode, for the panel's page
// tests: a bar-sized gap, then the panel with the status polled every 2 s.
// Tests pass further props through window.__panel_props (set before load);
// window.__panel_page makes the stand-in keep the page and hand it over.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import '../../src/styles/main.css';
import '../../src/mini/mini.css';
import { invoke } from '../../src/frame/shell.js';
import { ThemeKeeper } from '../../src/frame/ThemeKeeper.jsx';
import { Panel } from '../../src/mini/panel_slot.jsx';

function Frame() {
  const [status, set_status] = useState(null);
  useEffect(() => {
    const poll = () => invoke('get_status').then((s) => set_status(s), () => {});
    poll();
    const timer = setInterval(poll, 2000);
    return () => clearInterval(timer);
  }, []);
  const [page, set_page] = useState(window.__panel_page);
  const extra = { ...(window.__panel_props ?? {}) };
  if (page !== undefined) Object.assign(extra, { page, onPage: set_page });
  return (
    <div class={`widget mode-panel${extra.up ? ' up' : ''}`}>
      <div class="bar" />
      {status ? <Panel status={status} {...extra} /> : null}
    </div>
  );
}

render(<><ThemeKeeper /><Frame /></>, document.getElementById('root'));
