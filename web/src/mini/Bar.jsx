// The bar: the mark that collapses, and the face (clock, wave, score) that
// opens and closes the panel.
import { APP_ICON_WHITE_URL } from '../shared/UpdateRow.jsx';
import { useRef } from 'preact/hooks';
import { SessionClock } from './session_clock.jsx';
import { SHELL_DRAWN, describe_breath, resize_breath, useShellMotion } from './shell_motion.js';
import { BREATH, useSteppedHeights, useSteppedMotion } from './stepped_motion.js';

const Chevron = () => (
  <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">
    <path d="M6 9l6 6 6-6" />
  </svg>
);

export function Bar({ model, open, drag, onCollapse, onToggle }) {
  const unless_dragged = (action) => () => {
    if (!drag.was_dragged()) action();
  };
  const wave = useRef(null);
  const breath_drawn = useShellMotion(wave, 'breath', BREATH, model.live ? 'live' : null, describe_breath, resize_breath);
  useSteppedMotion(wave, BREATH, model.live && !breath_drawn);
  useSteppedHeights(wave, model.wave);
  return (
    <div class={model.class_name} data-shell-opaque onPointerDown={drag.onPointerDown}>
      <button type="button" class="pill-mark" title={model.mark_title} aria-label={model.mark_title} onClick={unless_dragged(onCollapse)}>
        <img src={APP_ICON_WHITE_URL} alt="" width="26" draggable={false} />
      </button>
      <button type="button" class="pill-face" title={model.face_title} onClick={unless_dragged(onToggle)}>
        <span class="vn-sr-only">{`${model.face_title}: `}</span>
        <span class="pill-clock">
          <span class="pill-label">{model.label}</span>
          <SessionClock clock={model.clock} />
        </span>
        <span ref={wave} class={`pill-wave${model.live ? ' live' : ''}${breath_drawn ? ` ${SHELL_DRAWN}` : ''}`} aria-hidden="true">
          {model.wave.map((_, i) => <span class="pill-wave-bar" key={i} />)}
        </span>
        {model.signed_out ? (
          <span class="pill-chip">Not signed in</span>
        ) : (
          <span class="pill-score">
            <span class="pill-score-number">{model.score_text}</span>
            <span class={`pill-band ${model.band_tone}`}>{model.band_label}</span>
          </span>
        )}
        <span class={`pill-toggle${open ? ' open' : ''}`} aria-hidden="true"><Chevron /></span>
      </button>
    </div>
  );
}
