// The questions the user postponed or answered today, kept in local storage
// so that "Ask again tomorrow" holds across reloads. The set in memory keeps
// the day it belongs to: once the local date has changed it counts as empty,
// so a page that stays open for days asks again the next morning.
import { useEffect, useState } from 'preact/hooks';

export const SKIP_KEY = 'vantrel.ask.skipped';

// The local date as "2026-3-7".
export function local_day(ms = Date.now()) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

// The key of a question: its host, else its app, in lower case.
export function question_key(run) {
  const key = run?.urlHost || run?.appName;
  return typeof key === 'string' ? key.toLowerCase() : '';
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// { day, keys } as stored for today, else an empty set of today.
export function read_skips(now = Date.now()) {
  const day = local_day(now);
  try {
    const stored = JSON.parse(storage()?.getItem(SKIP_KEY) ?? 'null');
    if (stored && stored.day === day) {
      const keys = Array.isArray(stored.keys) ? stored.keys.filter((k) => typeof k === 'string') : [];
      return { day, keys: new Set(keys) };
    }
  } catch {
    // Anything unreadable counts as nothing skipped.
  }
  return { day, keys: new Set() };
}

let skipped = null;
const watchers = new Set();

function current() {
  if (!skipped) skipped = read_skips();
  return skipped;
}

export function is_skipped(key, now = Date.now()) {
  const set = current();
  return set.day === local_day(now) && set.keys.has(key);
}

// Adds a key for today and stores the set; a failed write is ignored.
export function skip_question(key, now = Date.now()) {
  const next = read_skips(now);
  next.keys.add(key);
  try {
    storage()?.setItem(SKIP_KEY, JSON.stringify({ day: next.day, keys: [...next.keys] }));
  } catch {
    // Without storage the set lasts as long as the page.
  }
  skipped = next;
  for (const watcher of watchers) watcher(next);
  return next;
}

// Redraws the caller after each add.
export function useSkips() {
  const [, set_version] = useState(0);
  useEffect(() => {
    const watcher = () => set_version((v) => v + 1);
    watchers.add(watcher);
    return () => watchers.delete(watcher);
  }, []);
  return is_skipped;
}
