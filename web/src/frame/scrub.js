// What an error report may carry: no e-mail addresses, and of a URL in a
// message only its scheme and host, of a URL in a stack no query or fragment.

export const MESSAGE_LIMIT = 1000;
export const STACK_LIMIT = 4000;

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
// Scheme and host (to white space, "/", "?", "#", a quote or an angle
// bracket), then the rest of the URL (to white space, a quote, an angle
// bracket or ")").
const MESSAGE_URL = /([a-z][a-z0-9+.-]*:\/\/[^\s/?#"'<>]*)[^\s"'<>)]*/gi;
// A URL up to its query or fragment, then the query or fragment up to white
// space, ":", a quote, an angle bracket or ")": line and column numbers stay.
const STACK_QUERY = /([a-z][a-z0-9+.-]*:\/\/[^\s?#"'<>]*)[?#][^\s:"'<>)]*/gi;

export function scrub_message(text) {
  return String(text)
    .replace(EMAIL, '[email]')
    .replace(MESSAGE_URL, '$1/…')
    .slice(0, MESSAGE_LIMIT);
}

export function scrub_stack(text) {
  return String(text)
    .replace(EMAIL, '[email]')
    .replace(STACK_QUERY, '$1')
    .slice(0, STACK_LIMIT);
}
