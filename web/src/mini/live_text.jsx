// Text that changes while the widget rests (the running clock, the streak),
// written as a new text node rather than through Preact's update of the old
// one: WebKit answers a change of a text node's data by running its display
// link for half a second, some thirty wake-ups of the program and its web
// process for every second the clock moves; a node put in its place costs
// only the repaint of the text.
import { useLayoutEffect, useRef } from 'preact/hooks';

export function LiveText({ as: Tag = 'span', text, ...props }) {
  const ref = useRef(null);
  useLayoutEffect(() => {
    if (ref.current.textContent !== text) ref.current.textContent = text;
  }, [text]);
  return <Tag ref={ref} {...props} />;
}
