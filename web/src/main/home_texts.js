// Texts of the home page that depend on the settings and the status.

// What the tracking card says about records not yet uploaded.
export function saved_text(buffered, buffered_ai) {
  const count = (Number(buffered) || 0) + (Number(buffered_ai) || 0);
  if (count === 0) return 'Everything is saved ✓';
  return `${count} moment${count === 1 ? '' : 's'} kept safe — they'll sync by themselves.`;
}

// The header chip: { text, tone } with tone "warn", "on" or "off".
export function chip_of(settings, status) {
  if (status?.auth_failed === true) return { text: 'Signed out', tone: 'warn' };
  if (settings?.tracking === true) return { text: '● Tracking', tone: 'on' };
  return { text: 'Paused', tone: 'off' };
}

export const token_of = (settings) => (typeof settings?.device_token === 'string' ? settings.device_token : '');
