// Small line drawings of the panel's buttons.
const line = { fill: 'none', stroke: 'currentColor', 'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' };

const glyph = (path, size = 16) => function Glyph() {
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} aria-hidden="true" {...line}>
      {path}
    </svg>
  );
};

export const Gear = glyph(<><circle cx="12" cy="12" r="3" /><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" /></>);
export const Cross = glyph(<path d="M6 6l12 12M18 6L6 18" />);
export const Chevron = glyph(<path d="M6 9l6 6 6-6" />, 14);
export const ChevronRight = glyph(<path d="M9 6l6 6-6 6" />, 14);
export const Back = glyph(<path d="M15 6l-6 6 6 6" />);
export const Arrow = glyph(<path d="M5 12h14M13 6l6 6-6 6" />, 14);
export const OutArrow = glyph(<path d="M7 17L17 7M8 7h9v9" />, 14);
export const Play = glyph(<path d="M7 5l12 7-12 7z" />, 14);
export const Check = glyph(<path d="M5 12.5l4.5 4.5L19 7.5" />, 30);
export const Clock = glyph(<><circle cx="12" cy="12" r="9" /><path d="M12 7v5l3 2" /></>, 18);
export const Spark = glyph(<path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z" />, 18);
export const Chart = glyph(<path d="M4 20V10M10 20V4M16 20v-7M22 20H2" />, 18);
export const Lock = glyph(<><rect x="5" y="11" width="14" height="9" rx="2" /><path d="M8 11V8a4 4 0 0 1 8 0v3" /></>, 18);
export const Download = glyph(<path d="M12 4v11M7 10l5 5 5-5M5 20h14" />, 18);
export const Up = glyph(<path d="M12 19V5M6 11l6-6 6 6" />, 12);
export const Down = glyph(<path d="M12 5v14M6 13l6 6 6-6" />, 12);
