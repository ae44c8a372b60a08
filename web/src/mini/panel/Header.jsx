// The top of every panel page: the caret pointing at the bar, the mark, the
// word mark, an optional state chip and the header's buttons.
import { Mark, WORDMARK_URL } from '../../shared/UpdateRow.jsx';
import { ThemeToggle } from '../../frame/ThemeToggle.jsx';
import { Cross, Gear } from './glyphs.jsx';
import { useRef } from 'preact/hooks';
import { SHELL_DRAWN, describe_pulse, useShellMotion } from '../shell_motion.js';
import { PULSE, useSteppedMotion } from '../stepped_motion.js';

export function Caret() {
  return <span class="vn-panel-caret" aria-hidden="true" />;
}

// chip: [text, class] or null; onSettings / onClose: the buttons (absent
// buttons are not drawn); theme: whether the theme toggle is shown.
export function PanelHeader({ chip, onSettings, settingsPressed = false, onClose, theme = true }) {
  const chip_ref = useRef(null);
  const on = chip?.[1] === 'on';
  const pulse_drawn = useShellMotion(chip_ref, 'pulse', PULSE, on ? 'on' : null, describe_pulse);
  useSteppedMotion(chip_ref, PULSE, on && !pulse_drawn);
  return (
    <header class="vn-panel-head">
      <Mark size={24} className="vn-invert" />
      <img class="vn-panel-wordmark vn-invert" src={WORDMARK_URL} alt="Vantrel" height="17" />
      {chip ? (
        <span ref={chip_ref} class={`vn-state-chip ${chip[1]}${pulse_drawn ? ` ${SHELL_DRAWN}` : ''}`}>
          <span class="vn-state-dot" aria-hidden="true" />
          {chip[0]}
        </span>
      ) : null}
      <span class="vn-panel-head-end">
        {theme ? <ThemeToggle className="vn-icon-btn" /> : null}
        {onSettings ? (
          <button type="button" class="vn-icon-btn" aria-label="Settings" title="Settings"
            aria-pressed={settingsPressed ? 'true' : 'false'} onClick={onSettings}>
            <Gear />
          </button>
        ) : null}
        {onClose ? (
          <button type="button" class="vn-icon-btn" aria-label="Close" title="Close" onClick={onClose}>
            <Cross />
          </button>
        ) : null}
      </span>
    </header>
  );
}

// A titled page section (recent, settings): back button, heading, subtitle.
export function TitleRow({ title, subtitle, onBack, end = null, className = '' }) {
  return (
    <div class={`vn-title-row ${className}`.trim()}>
      <button type="button" class="vn-icon-btn vn-back" aria-label="Back" onClick={onBack}>
        <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M15 6l-6 6 6 6" /></svg>
      </button>
      <div class="vn-title-text">
        <h2>{title}</h2>
        {subtitle ? <p class="vn-muted">{subtitle}</p> : null}
      </div>
      {end}
    </div>
  );
}
