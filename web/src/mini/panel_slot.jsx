// The widget's panel: every page the floating widget shows in "panel" mode.
// The frame (the bar, the modes, the polling) draws `<Panel>` under the bar,
// or above it when the panel opens upwards; the panel draws its own box
// (class "panel" with the caret, the header, the scrolling body and the
// footer) and picks its page.
//
// Props (only `status` is required; whatever the frame leaves out the panel
// does itself, through the page bridge):
//   status       the latest `get_status` object.
//   statusAt     when it was accepted (epoch ms), or absent.
//   detail, detailError, loading
//                the last `session_detail` result, its error code ("offline",
//                "unpaired", "signed_out", "server") and the loading flag.
//                With neither `detail` nor `detailError` given, the panel
//                fetches the details itself: at once, whenever the scope
//                changes and every 15 s (`sinceMs` today's local midnight for
//                scope "today", else null; `haveIcons` the icon keys it keeps).
//   icons        the merged icon map (key -> image URL); without it the panel
//                merges the details' icons with `get_app_icons` (called on
//                mount and whenever the status's `icon_count` changes).
//   scope, onScope(scope)   "today" or "session"; else the panel's own, "today".
//   page, onPage(page)      "home", "recent", "settings" or "extension"; else
//                the panel's own, starting at "home".
//   now          the time in epoch ms (the pages show only its day); else the
//                panel's own, which moves on when the date changes.
//   up           true when the panel opens above the bar (the caret then
//                points down).
//   update       { version, required } of the widget's update hook; without
//                it the settings page runs the update checks while it is open.
//   failed       the widget's action-failed flag; without it the panel keeps
//                its own and draws "That didn't work — open settings" itself.
//   actions      any of the widget's action set, each replacing the panel's
//                own: pause(minutes | null), stop(), start(), openDashboard(),
//                openSettings(), openActivity(), closeSettings(), close(),
//                ok(), fail(), signedOut(), reloadStatus(), reloadDetail().
//                The panel's own: `pause_tracking` {minutes}, `stop_session`,
//                `start_session` (success clears the flag and reloads the
//                status with `get_status`, failure raises the flag);
//                `open_dashboard`; close calls `set_widget_mode` {mode:
//                "pill"} itself (the shell's "widget-mode" event then tells
//                the frame); the page actions change `page`.
// Corrections and the rule suggestion are always sent by the panel itself
// (`correct_activity` {body}), followed by reloadDetail() on success; the
// project prompt calls `answer_project_prompt`, the sign-in page
// `start_connect`, the ready page `start_session` and `open_dashboard`, the
// extension prompt `show_main_window` or `open_extension_page` and
// `dismiss_extension_prompt`, the settings page `get_config`,
// `set_autostart`, `set_privacy`, `unpair`, `capture_support` and
// `install_update`.
//
// The work question's bar form and its rule are exported for the frame:
// `WorkQuestion` (form "pill"), `question_to_show(detail, signed_out,
// ready)`, which reads the skip store, and `useSkips()`, which redraws its
// caller whenever a question is postponed or answered anywhere.
import './panel/panel.css';
import { ExtensionPage, ReadyPage, SignInPage } from './panel/AccountPages.jsx';
import { HomePage } from './panel/HomePage.jsx';
import { RecentPage } from './panel/RecentPage.jsx';
import { SettingsPage } from './panel/SettingsPage.jsx';
import { usePanelState } from './panel/panel_state.js';

export { WorkQuestion, question_to_show } from './panel/Questions.jsx';
export { useSkips } from './panel/skip_store.js';

export const ACTION_FAILED = "That didn't work — open settings";

// [name, page] of the page to draw.
function page_of(p) {
  if (p.page === 'settings') return ['settings', SettingsPage];
  const plain = !p.signedOut && !p.ready;
  if (p.page === 'extension' && plain) return ['extension', ExtensionPage];
  if (p.page === 'recent' && plain) return ['recent', RecentPage];
  if (p.signedOut) return ['sign-in', SignInPage];
  if (p.ready) return ['ready', ReadyPage];
  return ['home', HomePage];
}

export function Panel(props) {
  const p = usePanelState(props);
  const [name, Page] = page_of(p);
  return (
    <div class={`panel${p.up ? ' up' : ''}`} data-page={name}>
      {p.drawsAlert && p.failed ? <p class="vn-panel-alert" role="alert">{ACTION_FAILED}</p> : null}
      <Page {...p} />
    </div>
  );
}

// The frame's slot: the frame (Mini.jsx) picks the page and hands over its
// state and actions in its own names; the panel takes them in its own. The
// page belongs to the frame, so the panel's own page changes (a back button,
// the extension prompt's answer) go to `set_page`.
import { WorkQuestion as PillQuestion } from './panel/Questions.jsx';
import { invoke } from '../frame/shell.js';

export function PanelSlot({ page, set_page, status, detail, detail_error, loading, question, icons, scope, set_scope,
                            up, update, actions }) {
  if (page === 'pill-ask') {
    if (!question) return null;
    const correct = (body) => invoke('correct_activity', { body }).then(() => true, () => false);
    return <PillQuestion run={question} form="pill" correct={correct} onSaved={actions.reload_detail} />;
  }
  const own_page = page === 'signin' || page === 'ready' ? 'home' : page;
  return (
    <Panel
      status={status}
      detail={detail}
      detailError={detail_error}
      loading={loading}
      icons={icons}
      scope={scope}
      onScope={set_scope}
      page={own_page}
      onPage={set_page}
      up={up}
      update={update}
      actions={{
        pause: actions.pause,
        stop: actions.stop,
        start: actions.start,
        openDashboard: actions.open_dashboard,
        openSettings: actions.open_settings,
        openActivity: actions.open_activity,
        closeSettings: actions.close_settings,
        close: actions.close,
        ok: actions.ok,
        fail: actions.fail,
        signedOut: actions.signed_out,
        reloadStatus: actions.reload_status,
        reloadDetail: actions.reload_detail,
      }}
    />
  );
}
