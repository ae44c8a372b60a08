// The widget's icon maps: the icons the details sent (kept between fetches,
// so that the service need not send them again) and the app icons of this
// computer, which win on equal keys.

const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The cache after a successful detail fetch: the keys the service wants kept
// (else the keys it sent), each with the value just sent or the one held.
export function next_detail_icons(cache, detail) {
  const sent = is_object(detail?.icons) ? detail.icons : {};
  const keys = Array.isArray(detail?.iconKeys) ? detail.iconKeys : Object.keys(sent);
  const next = {};
  for (const key of keys) {
    if (typeof key !== 'string') continue;
    const value = typeof sent[key] === 'string' ? sent[key] : cache[key];
    if (typeof value === 'string') next[key] = value;
  }
  return next;
}

// The app-icon map from `get_app_icons`: each app under its name and under
// "app:" and its name.
export function app_icon_map(answer) {
  const map = {};
  if (!is_object(answer)) return map;
  for (const [name, url] of Object.entries(answer)) {
    if (typeof url !== 'string') continue;
    map[name] = url;
    map[`app:${name}`] = url;
  }
  return map;
}

export const merge_icons = (detail_icons, app_icons) => ({ ...detail_icons, ...app_icons });
