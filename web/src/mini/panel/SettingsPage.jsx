// The widget's settings: the offered update, launch on login, the browser
// extension, the capture switches and the account.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../frame/shell.js';
import { setup_text, update_text, useCaptureSetup, useInstall, useUpdate } from '../../shared/UpdateRow.jsx';
import { Caret, PanelHeader, TitleRow } from './Header.jsx';
import { ChevronRight, Download } from './glyphs.jsx';

function Switch({ label, on, onToggle }) {
  return (
    <button type="button" class="vn-switch" role="switch" aria-pressed={on ? 'true' : 'false'} aria-checked={on ? 'true' : 'false'}
      aria-label={label} onClick={onToggle}>
      <span class="vn-knob" />
    </button>
  );
}

function Row({ title, line, children, className = '' }) {
  return (
    <div class={`vn-set-row ${className}`.trim()}>
      <div class="vn-set-text"><b>{title}</b><span class="vn-muted">{line}</span></div>
      {children}
    </div>
  );
}

function Group({ title, children }) {
  return (
    <section class="vn-set-group" aria-label={title}>
      <h3 class="vn-set-title">{title}</h3>
      <div class="vn-set-card">{children}</div>
    </section>
  );
}

function UpdateGroup({ update }) {
  const [install_state, install] = useInstall();
  const text = update_text(update, install_state);
  if (!text) return null;
  const installing = install_state === 'installing';
  const body = (
    <>
      <span class="vn-set-icon"><Download /></span>
      <span class="vn-set-text"><b>{text.title}</b><span class="vn-muted">{installing ? 'Updating…' : text.detail}</span></span>
    </>
  );
  return (
    <Group title="Update">
      {update.version ? (
        <button type="button" class="vn-set-row button" aria-label="Restart to update" disabled={installing} onClick={install}>
          {body}<ChevronRight />
        </button>
      ) : (
        <div class="vn-set-row">{body}</div>
      )}
    </Group>
  );
}

// The set-up the session still needs, if any (with screen capture: only an
// update of the GNOME extension); the row runs its action where there is one.
function SetupGroup({ setup }) {
  const text = setup.support ? setup_text(setup.support.setup) : null;
  if (!text) return null;
  const body = (
    <span class="vn-set-text">
      <b>{setup.installing ? 'Installing…' : text.action ?? 'GNOME extension'}</b>
      <span class="vn-muted" role={setup.error ? 'alert' : undefined}>{setup.error ?? text.line}</span>
    </span>
  );
  return (
    <Group title="Screen capture">
      {text.action ? (
        <button type="button" class="vn-set-row button vn-capture-setup" aria-label={text.action} disabled={setup.installing}
          onClick={setup.install}>
          {body}<ChevronRight />
        </button>
      ) : (
        <div class="vn-set-row vn-capture-setup">{body}</div>
      )}
    </Group>
  );
}

// The update state the frame passes, else the settings page's own check.
function OwnUpdate() {
  return <UpdateGroup update={useUpdate()} />;
}

function LogOut({ onConfirm }) {
  const [armed, set_armed] = useState(false);
  const click = () => {
    if (armed) {
      set_armed(false);
      onConfirm();
    } else {
      set_armed(true);
    }
  };
  return (
    <button type="button" class="vn-set-row button danger" aria-label={armed ? 'Confirm log out' : 'Log out'}
      onClick={click} onBlur={() => set_armed(false)}>
      <span class="vn-set-text">
        <b>{armed ? 'Click again to log out' : 'Log out'}</b>
        <span class="vn-muted">Stop tracking on this computer until you sign in.</span>
      </span>
    </button>
  );
}

export function SettingsPage(p) {
  const { actions, status } = p;
  const [config, set_config] = useState(null);
  const setup = useCaptureSetup();
  const capture = setup.support;
  const apply = (promise) => promise.then((answer) => {
    if (answer && typeof answer === 'object') set_config(answer);
    actions.ok();
  }, actions.fail);
  useEffect(() => {
    apply(invoke('get_config'));
  }, []);
  const autostart = config ? config.autostart !== false : true;
  const screenshots = config ? config.screenshots !== false : true;
  const ocr = config ? config.ocr !== false : true;
  const unpair = () => invoke('unpair').then(actions.signedOut, actions.fail);
  return (
    <section class="vn-panel-page settings" aria-label="Settings">
      <Caret />
      <PanelHeader chip={null} onSettings={actions.closeSettings} settingsPressed onClose={actions.close} />
      <TitleRow title="Settings" subtitle="Customize how Vantrel works for you." onBack={actions.closeSettings} />
      <div class="vn-panel-body">
        {p.update ? <UpdateGroup update={p.update} /> : <OwnUpdate />}
        <Group title="General">
          <Row title="Launch on login" line="Start Vantrel when this computer starts.">
            <Switch label="Launch on login" on={autostart} onToggle={() => apply(invoke('set_autostart', { on: !autostart }))} />
          </Row>
          <Row title="Browser extension" line={status?.extension_active
            ? 'Connected. Sites are recorded on the browser window.'
            : 'Not detected. The browser is recorded as the app.'}>
            <span class={`vn-status-word ${status?.extension_active ? 'on' : 'off'}`}>{status?.extension_active ? 'On' : 'Off'}</span>
          </Row>
        </Group>
        {capture?.screen ? (<>
          <Group title="Privacy">
            <Row title="Capture screenshots" line="One per minute, of the window you're using.">
              <Switch label="Capture screenshots" on={screenshots}
                onToggle={() => apply(invoke('set_privacy', { screenshots: !screenshots, ocr }))} />
            </Row>
            <Row title="Read on-screen text" line="How Vantrel spots AI in terminals and remote sessions.">
              <Switch label="Read on-screen text" on={ocr}
                onToggle={() => apply(invoke('set_privacy', { screenshots, ocr: !ocr }))} />
            </Row>
          </Group>
          {/* an update of the GNOME extension, due at the next log-in */}
          <SetupGroup setup={setup} />
        </>) : <SetupGroup setup={setup} />}
        <Group title="Account">
          <button type="button" class="vn-set-row button" aria-label="Open Vantrel" onClick={actions.openDashboard}>
            <span class="vn-set-text"><b>Open Vantrel</b><span class="vn-muted">Dashboard, apps, and export.</span></span>
            <ChevronRight />
          </button>
          {typeof config?.device_token === 'string' && config.device_token !== '' ? <LogOut onConfirm={unpair} /> : null}
          {/* The tray's last item, here too: a desktop without a tray host shows no tray. */}
          <button type="button" class="vn-set-row button" aria-label="Quit Vantrel"
            onClick={() => invoke('quit_app').catch(() => actions.fail())}>
            <span class="vn-set-text"><b>Quit Vantrel</b><span class="vn-muted">Stop tracking until Vantrel starts again.</span></span>
            <ChevronRight />
          </button>
        </Group>
      </div>
    </section>
  );
}
