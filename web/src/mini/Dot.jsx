// The widget as a round button; a click that was not a drag opens the bar.
import { APP_ICON_WHITE_URL } from '../shared/UpdateRow.jsx';
import { useRef } from 'preact/hooks';
import { dot_face } from './bar_model.js';
import { SHELL_DRAWN, describe_ring, useShellMotion } from './shell_motion.js';
import { RING, useSteppedMotion } from './stepped_motion.js';

export function Dot({ status, question, drag, onOpen }) {
  const face = dot_face(status);
  const ref = useRef(null);
  const ring = face.tone === 'on' || face.tone === 'warn' ? face.tone : null;
  const shell_draws = useShellMotion(ref, 'ring', RING, ring, describe_ring);
  useSteppedMotion(ref, RING, ring !== null && !shell_draws);
  const click = () => {
    if (!drag.was_dragged()) onOpen();
  };
  return (
    <button type="button" ref={ref} class={`dot ${face.tone}${shell_draws ? ` ${SHELL_DRAWN}` : ''}`} title={face.title} aria-label={face.label}
      onPointerDown={drag.onPointerDown} onClick={click}>
      <img class="dot-icon" src={APP_ICON_WHITE_URL} alt="" width="22" draggable={false} />
      {status?.ai_active === true ? <span class="dot-badge ai" aria-hidden="true" /> : null}
      {question ? <span class="dot-badge question" aria-hidden="true" /> : null}
    </button>
  );
}
