// A stand-in for the widget's frame in panel mode, for the panel's page
// tests: a bar-sized gap, then the panel with the status polled every 2 s.
// The panel is drawn through the frame's own slot, so it gets exactly the
// props the widget gives it: the page (window.__panel_page, "home" unless
// set before load) and its setter, and whatever else of the frame's state
// a test sets in the frame's names through window.__panel_slot; what is
// left out the panel does itself.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import '../../src/styles/main.css';
import '../../src/mini/mini.css';
import { invoke } from '../../src/frame/shell.js';
import { ThemeKeeper } from '../../src/frame/ThemeKeeper.jsx';
import { PanelSlot } from '../../src/mini/panel_slot.jsx';

function Frame() {
  const [status, set_status] = useState(null);
  useEffect(() => {
    const poll = () => invoke('get_status').then((s) => set_status(s), () => {});
    poll();
    const timer = setInterval(poll, 2000);
    return () => clearInterval(timer);
  }, []);
  const [page, set_page] = useState(window.__panel_page ?? 'home');
  const slot = { actions: {}, ...(window.__panel_slot ?? {}) };
  return (
    <div class={`widget mode-panel${slot.up ? ' up' : ''}`}>
      <div class="bar" />
      {status ? <PanelSlot page={page} set_page={set_page} status={status} {...slot} /> : null}
    </div>
  );
}

render(<><ThemeKeeper /><Frame /></>, document.getElementById('root'));
