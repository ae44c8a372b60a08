// The shared images: the mark (drawn inline), the word mark and the white app
// icon. The mark and the word mark are drawn dark and inverted in the dark
// theme (class "vn-invert").
import wordmark from '../images/vantrel-wordmark.svg';
import app_icon_white from '../images/app-icon-white.png';

export const WORDMARK_URL = wordmark;
export const APP_ICON_WHITE_URL = app_icon_white;

export function Mark({ size = 24, className = '' }) {
  return (
    <svg class={`vn-mark ${className}`.trim()} viewBox="0 0 32 32" width={size} height={size} role="img" aria-label="Vantrel">
      <path d="M4 6h6.2L16 20.4 21.8 6H28L18.6 27h-5.2z" fill="#141414" />
      <circle cx="25.5" cy="24.5" r="3" fill="#141414" />
    </svg>
  );
}
