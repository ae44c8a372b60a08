// What the widget draws from its panel side: the pages inside the open
// panel, and the short question under the bar. The frame (Mini.jsx) decides
// which one; this file draws it.
//
// <PanelSlot> props:
//   page       which view to draw: "home", "recent", "settings", "extension",
//              "signin" (home while signed out), "ready" (home after a
//              finished sign-in) inside the panel box, or "pill-ask" (the
//              question in its bar form, under the bar in "pill" mode)
//   status     the last accepted `get_status` object (or null)
//   detail     the last `session_detail` answer (or null); detail_error: its
//              error code ("offline", "unpaired", "signed_out", "server") or
//              null; loading: a detail request is in flight
//   question   the detail's `ask` when it is to be shown, else null
//   icons      merged icon map, key ("host:…", "app:…", app name) -> image URL
//   scope      "today" or "session"; set_scope(scope) refetches the details
//   now        epoch ms, refreshed every second outside the dot
//   up         the panel opens above the bar
//   update     { version, required } of the widget's update hook
//   skipped    the set of question keys skipped today; set_skipped(set)
//   actions    the widget's action set: pause(minutes|null), stop(), start(),
//              open_settings(), open_dashboard(), open_activity(), close(),
//              close_settings(), ok(), fail(), signed_out(),
//              correct(run, change, then?) -> Promise<boolean>,
//              reload_status(), reload_detail()
import { Mark } from '../shared/UpdateRow.jsx';

const TITLES = {
  home: 'Session details',
  recent: 'Recent activity',
  settings: 'Settings',
  extension: 'Browser extension',
  signin: 'Sign in',
  ready: "You're all set",
};

export function PanelSlot({ page, actions }) {
  if (page === 'pill-ask') return null;
  return (
    <section class="panel-page" aria-label={TITLES[page] ?? ''} data-page={page}>
      <header class="panel-head">
        <Mark size={24} className="vn-invert" />
        <button type="button" class="panel-close" aria-label="Close" title="Close" onClick={actions.close}>×</button>
      </header>
    </section>
  );
}

// The skipped question keys when the page loads.
export function initial_skipped() {
  return new Set();
}
